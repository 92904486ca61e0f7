#include "server/ServeTool.h"

#include "agent/ProcessRefs.h"
#include "automation/AutomationError.h"
#include "automation/BusConnection.h"
#include "automation/CallTrace.h"
#include "automation/ClassFactory.h"
#include "automation/ObjectBroker.h"
#include "automation/RemoteObject.h"
#include "platform/RegistryStore.h"
#include "server/modMain.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcServe, "kestrine.serve")

namespace kestrine::server {

using namespace automation;

namespace {

// The host of the live agent left: end the agent the proper way. Its calls
// to the departed host fail and are ignored, as termination ignores every
// step's error.
void terminateAgentOfHost(const QString& departed)
{
    auto* host = dynamic_cast<RemoteObject*>(g_objContext.get());
    if (!g_objLiveAgent || !host || host->busName() != departed)
        return;
    qCInfo(lcServe) << "the host" << departed << "left the bus; terminating its agent";
    ObjectRef agent = g_objLiveAgent;
    try {
        agent->call(u"Terminate");
    } catch (const AutomationError& e) {
        qCWarning(lcServe) << "Terminate after the host left:" << e.what();
    }
}

} // namespace

QString ServeTool::usage()
{
    return QStringLiteral(
        "usage: kestrine serve [options]\n"
        "\n"
        "Serves Kestrine.Agent on a message bus for host applications in other\n"
        "processes (docs/dbus.md). Normally started by the bus on the first\n"
        "creation (kestrine regserver installs the service file).\n"
        "\n"
        "options:\n"
        "  --address ADDR   serve on the bus at this D-Bus address instead of the\n"
        "                   session bus (also taken from DBUS_STARTER_ADDRESS when\n"
        "                   the bus started the server)\n"
        "  --name NAME      the bus name to take (default org.kestrine.Kestrine1)\n"
        "  --trace FILE     write the trace of every call across the agent's boundary\n"
        "                   (JSON Lines, see docs/trace.md)\n"
        "  --registry FILE  use this settings store\n"
        "  --grace MS       how long to stay without objects before ending (default 5000)\n"
        "  --help           show this help\n"
        "\n"
        "exit status: 0 ended after its last object, 2 bad command line, 3 no bus,\n"
        "             4 the bus name is taken, 5 the bus went away, 6 trace not writable\n");
}

int ServeTool::main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QString address, name = QString::fromLatin1(BusName), tracePath, registryPath;
    int graceMs = 5000;
    auto usageError = [](const QString& message) {
        std::fprintf(stderr, "kestrine serve: %s\n\n%s", qPrintable(message), qPrintable(usage()));
        return int(BadCommandLine);
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString a = args[i];
        QString inlineValue;
        bool hasInline = false;
        if (a.startsWith(QLatin1String("--")) && a.contains(u'=')) {
            inlineValue = a.section(u'=', 1);
            a = a.section(u'=', 0, 0);
            hasInline = true;
        }
        auto value = [&](QString* into) {
            if (hasInline) {
                *into = inlineValue;
                return !into->isEmpty();
            }
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return false;
            *into = args[++i];
            return true;
        };
        QString text;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(qPrintable(usage()), stdout);
            return Ok;
        } else if (a == QLatin1String("--address")) {
            if (!value(&address))
                return usageError(QStringLiteral("--address needs a D-Bus address"));
        } else if (a == QLatin1String("--name")) {
            if (!value(&name))
                return usageError(QStringLiteral("--name needs a bus name"));
        } else if (a == QLatin1String("--trace")) {
            if (!value(&tracePath))
                return usageError(QStringLiteral("--trace needs a file name"));
        } else if (a == QLatin1String("--registry")) {
            if (!value(&registryPath))
                return usageError(QStringLiteral("--registry needs a file name"));
        } else if (a == QLatin1String("--grace")) {
            bool ok = false;
            if (!value(&text) || (graceMs = text.toInt(&ok), !ok) || graceMs < 0)
                return usageError(QStringLiteral("--grace needs a number of milliseconds"));
        } else {
            return usageError(QStringLiteral("unknown argument %1").arg(args[i]));
        }
    }
    if (address.isEmpty())
        address = qEnvironmentVariable("DBUS_STARTER_ADDRESS");
    if (!registryPath.isEmpty())
        platform::RegistryStore::setDefaultPath(QFileInfo(registryPath).absoluteFilePath());

    QFile trace;
    if (!tracePath.isEmpty()) {
        trace.setFileName(tracePath);
        if (!trace.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "kestrine serve: cannot write the trace %s: %s\n", qPrintable(tracePath),
                         qPrintable(trace.errorString()));
            return TraceFailed;
        }
        CallTrace::instance().start([&trace](const QByteArray& line) {
            trace.write(line + '\n');
            trace.flush();  // line by line, so a watcher can follow
        });
    }

    QString error;
    std::unique_ptr<BusConnection> connection = BusConnection::connectTo(address, &error);
    if (!connection) {
        std::fprintf(stderr, "kestrine serve: %s\n", qPrintable(error));
        return NoBus;
    }
    ObjectBroker broker(connection.get());
    ObjectBroker::setProcessBroker(&broker);
    // Only this user's processes are served, whatever the bus lets through.
    broker.setAllowedUser(qint64(::geteuid()));

    modMain::RegisterClasses();
    auto* factory = new ClassFactory;
    factory->addClass(QStringLiteral("Kestrine.Agent"));
    broker.publish(QString::fromLatin1(FactoryPath), ObjectRef(factory));
    if (!connection->requestName(name, &error)) {
        std::fprintf(stderr, "kestrine serve: %s\n", qPrintable(error));
        ObjectBroker::setProcessBroker(nullptr);
        return NameTaken;
    }
    qCInfo(lcServe) << "serving on" << (address.isEmpty() ? QStringLiteral("the session bus") : address) << "as" << name;

    int exitCode = Ok;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(graceMs);
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (broker.countedExports() == 0 && !g_objLiveAgent)
            QCoreApplication::exit(Ok);
    });
    QObject::connect(&broker, &ObjectBroker::lastExportReleased, &idle, qOverload<>(&QTimer::start));
    QObject::connect(&broker, &ObjectBroker::peerGone, [](const QString& departed) { terminateAgentOfHost(departed); });
    QObject::connect(connection.get(), &BusConnection::disconnected, [&] {
        qCWarning(lcServe) << "the bus went away";
        exitCode = BusLost;
        if (g_objLiveAgent) {
            ObjectRef agent = g_objLiveAgent;
            try {
                agent->call(u"Terminate");
            } catch (const AutomationError&) {
            }
        }
        QCoreApplication::exit(BusLost);
    });
    idle.start();  // a server nobody uses does not stay

    const int code = app->exec();
    CallTrace::instance().stop();
    ObjectBroker::setProcessBroker(nullptr);
    return exitCode != Ok ? exitCode : code;
}

} // namespace kestrine::server

#include "server/ServeTool.h"

#include "agent/AgentDiagnostics.h"

#include "peers/ProcessRefs.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "automation/CallDeadline.h"
#include "automation/CallTrace.h"
#include "automation/DrivenClock.h"
#include "activation/ClassFactory.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "platform/RegistryStore.h"
#include "platform/SignalWatch.h"
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"
#include "server/modMain.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <optional>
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

// SIGINT or SIGTERM: the live agent ends as it does when the bus goes away
// (its host hears AgentComplete), then the server.
void endOnSignal(int signalNumber)
{
    qCInfo(lcServe) << platform::SignalWatch::nameOf(signalNumber) << "received; ending";
    // Whatever the peers do, the server ends soon: every call, those that
    // wait now included, gives up by then.
    CallDeadline::endProcessBy(CallDeadline::Clock::now() + ServeTool::SignalCallDeadline);
    if (g_objLiveAgent) {
        ObjectRef agent = g_objLiveAgent;
        try {
            agent->call(u"Terminate");
        } catch (const AutomationError& e) {
            qCWarning(lcServe) << "Terminate on" << platform::SignalWatch::nameOf(signalNumber) << e.what();
        }
    }
    QCoreApplication::exit(platform::SignalWatch::exitStatusFor(signalNumber));
}

} // namespace

QString ServeTool::usage()
{
    return HelpText::help(*HelpText::command(u"serve"));
}

int ServeTool::main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    // SIGINT and SIGTERM: the live agent is terminated, then the server ends.
    platform::SignalWatch signalWatch({SIGINT, SIGTERM});
    // The clean end bounds every call (SignalCallDeadline); should anything
    // else hold it, the process still ends, with 128 + the signal.
    signalWatch.setEndDeadline(SignalEndSeconds);
    QObject::connect(&signalWatch, &platform::SignalWatch::received, &signalWatch, &endOnSignal);
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    const HelpText::Command& self = *HelpText::command(u"serve");
    QTextStream err(stderr);
    OptionReader reader({self.options});
    if (!reader.read(args))
        return HelpText::usageError(err, self, reader.errorText());
    if (reader.has("--help")) {
        std::fputs(qPrintable(usage()), stdout);
        return Ok;
    }
    if (!reader.arguments().isEmpty())
        return HelpText::usageError(err, self, QStringLiteral("unexpected argument %1").arg(reader.arguments()[0]));
    QString address = reader.value("--address"), tracePath = reader.value("--trace");
    const QString registryPath = reader.value("--registry");
    const QString name = reader.has("--name") ? reader.value("--name") : QString::fromLatin1(BusName);
    int graceMs = 5000;
    if (reader.has("--grace")) {
        bool ok = false;
        graceMs = reader.value("--grace").toInt(&ok);
        if (!ok || graceMs < 0)
            return HelpText::usageError(err, self, QStringLiteral("--grace needs a number of milliseconds"));
    }
    if (reader.has("--verbose"))
        CommandLine::setVerboseLogging(true);
    // For simulations and tests: the agent's timed waits take no real time.
    DrivenClock drivenClock;
    std::optional<WaitClock::Use> useDrivenClock;
    if (reader.has("--driven-clock"))
        useDrivenClock.emplace(drivenClock);
    if (address.isEmpty())
        address = qEnvironmentVariable("DBUS_STARTER_ADDRESS");
    if (!registryPath.isEmpty())
        platform::RegistryStore::setDefaultPath(QFileInfo(registryPath).absoluteFilePath());
    // A settings write that finds the store held by another process serves
    // the other clients while it waits; opening cannot, so the store is
    // opened now, before anyone is served (docs/registry.md).
    modMain::PumpApartmentWhileStoreWaits();
    platform::RegistryStore::instance();

    // "-": the trace on standard output, which the server has no other use for.
    QFile trace;
    if (!tracePath.isEmpty()) {
        trace.setFileName(tracePath);
        const bool opened = tracePath == QLatin1String("-")
                                ? trace.open(stdout, QIODevice::WriteOnly)
                                : trace.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (!opened) {
            std::fprintf(stderr, "kestrine serve: cannot write the trace %s: %s\n", qPrintable(tracePath),
                         qPrintable(trace.errorString()));
            return TraceFailed;
        }
        CallTrace::instance().start([&trace](const QByteArray& line) {
            trace.write(line + '\n');
            trace.flush();  // line by line, so a watcher can follow
        });
    }

    std::unique_ptr<BusConnection> connection;
    if (const platform::Status connected = BusConnection::connectTo(address, &connection); !connected.isOk()) {
        std::fprintf(stderr, "kestrine serve: %s\n", qPrintable(connected.message()));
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
    // The live agent's state for `kestrine status` and integrators.
    broker.publish(QString::fromLatin1(AgentDiagnostics::Path), ObjectRef(new AgentDiagnostics));
    if (const platform::Status named = connection->requestName(name); !named.isOk()) {
        std::fprintf(stderr, "kestrine serve: %s\n", qPrintable(named.message()));
        ObjectBroker::setProcessBroker(nullptr);
        return NameTaken;
    }
    qCInfo(lcServe) << "serving on" << (address.isEmpty() ? QStringLiteral("the session bus") : address) << "as" << name;

    int exitCode = Ok;
    // The server ends a grace period after it was last in use: no object
    // held by a client and no live agent. The agent may outlive the last
    // reference to it (its host left during its shutdown wait): then the
    // grace period starts again once it has ended.
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(graceMs);
    QTimer agentEnd;
    agentEnd.setInterval(int(Apartment::RecheckInterval.count()));
    QObject::connect(&agentEnd, &QTimer::timeout, [&] {
        if (g_objLiveAgent)
            return;
        agentEnd.stop();
        if (broker.countedExports() == 0)
            idle.start();
    });
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (broker.countedExports() != 0)
            return;
        if (g_objLiveAgent)
            agentEnd.start();
        else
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
    if (signalWatch.firstSignal() != 0)
        return platform::SignalWatch::exitStatusFor(signalWatch.firstSignal());
    return exitCode != Ok ? exitCode : code;
}

} // namespace kestrine::server

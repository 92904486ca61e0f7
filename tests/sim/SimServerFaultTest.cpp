// Processes that die while the agent works in `kestrine serve`: the host
// killed in mid-measurement, in mid-scan and while the agent waits for a
// command's completion, and the data port's process killed while the agent
// still sends to it. Each must end with no hang, no server left behind and
// a clear message.
//
// The test owns the bus and the server; the host (the simulated host,
// machine and data port) runs in a child process, this same test executable
// started in the child role below, and the data port may run in a second
// child. A child is killed with SIGKILL at a line of its transcript.
#include "support/ScenarioSupport.h"

#include "automation/Apartment.h"
#include "bus/BusConnection.h"
#include "bus/BusMessage.h"
#include "activation/ClassFactory.h"
#include "activation/ClassTable.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"
#include "platform/RegistryStore.h"
#include "sim/SimPeers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace kestrine;
using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

const char* const ServerName = "org.kestrine.Kestrine1";
const char* const DataPortName = "org.kestrine.test.DataPort";
constexpr int DeadlineMs = 60000;

QString kestrineExecutable()
{
    return QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine");
}

// ---- The child roles ---------------------------------------------------------------------

// KESTRINE_FAULT_ROLE=host: runs the scenario in KESTRINE_FAULT_SCENARIO as
// the host, with the agent in the server on KESTRINE_FAULT_BUS, printing the
// transcript line by line. KESTRINE_FAULT_ROLE=dataport: serves the
// simulated data port on DataPortName until killed.
TEST(SimServerFaultChild, Run)
{
    const QByteArray role = qgetenv("KESTRINE_FAULT_ROLE");
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of SimServerFaultTest";
    const QString address = qEnvironmentVariable("KESTRINE_FAULT_BUS");
    if (role == "dataport") {
        std::unique_ptr<BusConnection> connection;
        const auto connected = BusConnection::connectTo(address, &connection);
        ASSERT_TRUE(connected.isOk()) << connected.toString().toStdString();
        ObjectBroker broker(connection.get());
        ObjectBroker::setProcessBroker(&broker);
        SimRig rig = SimPeers::makeRig();
        auto* factory = new ClassFactory;
        factory->addClass(SimPeers::DataPortProgId);
        broker.publish(QString::fromLatin1(ClassTable::ClassFactoryPath), ObjectRef(factory));
        const auto named = connection->requestName(QString::fromLatin1(DataPortName));
        ASSERT_TRUE(named.isOk()) << named.toString().toStdString();
        std::printf("ready\n");
        std::fflush(stdout);
        QDeadlineTimer deadline(DeadlineMs);
        while (!deadline.hasExpired() && connection->isOpen())
            Apartment::pumpOnce(std::chrono::milliseconds(100));
        ObjectBroker::setProcessBroker(nullptr);
        return;
    }
    QFile file(qEnvironmentVariable("KESTRINE_FAULT_SCENARIO"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ScenarioRunner::Options options;
    options.registryPath = qEnvironmentVariable("KESTRINE_FAULT_STORE");
    options.server = true;
    options.serverBusAddress = address;
    options.dataPortBusName = qEnvironmentVariable("KESTRINE_FAULT_DATAPORT");
    options.programFolder = textFolder();
    options.output = [](const QString& line) {
        std::printf("%s\n", line.toLocal8Bit().constData());
        std::fflush(stdout);
    };
    ScenarioRunner runner(scenarioOf(file.readAll()), options);
    const ScenarioRunner::Outcome outcome = runner.run();
    std::printf("run ended: exit %d: %s\n", outcome.exitStatus, outcome.error.toLocal8Bit().constData());
    std::fflush(stdout);
}

// ---- The parent ----------------------------------------------------------------------------

class SimServerFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        const auto connected = BusConnection::connectTo(bus.address(), &connection);
        ASSERT_TRUE(connected.isOk()) << connected.toString().toStdString();
    }

    void TearDown() override
    {
        lock = {};
        broker.reset();
        for (QProcess* p : {&host, &dataPort, &server}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    bool nameHasOwner(const char* name)
    {
        BusMessage call;
        if (sd_bus_message_new_method_call(connection->bus(), call.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner") < 0
            || sd_bus_message_append(call.get(), "s", name) < 0)
            return false;
        BusMessage reply;
        int owned = 0;
        return connection->call(call.get(), &reply, 2'000'000).isOk()
               && !sd_bus_message_is_method_error(reply.get(), nullptr)
               && sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned;
    }

    QString storePath() const { return dir.filePath(QStringLiteral("registry.db")); }
    QString serverTrace() const { return dir.filePath(QStringLiteral("server-trace.jsonl")); }

    bool serverTraceHas(const char* text) const
    {
        QFile file(serverTrace());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    }
    QString serverLog() const { return dir.filePath(QStringLiteral("server.log")); }

    // This process holds the server's lock from its start until letGo(),
    // however long the children take to start: its grace period can be
    // short. With `drivenClock` its agent's shutdown wait takes no real time.
    void startServer(bool drivenClock = true)
    {
        QStringList arguments{QStringLiteral("serve"), QStringLiteral("--address"), bus.address(),
                              QStringLiteral("--registry"), storePath(), QStringLiteral("--grace"),
                              QString::number(GraceMs), QStringLiteral("--trace"), serverTrace()};
        if (drivenClock)
            arguments << QStringLiteral("--driven-clock");
        server.setProgram(kestrineExecutable());
        server.setArguments(arguments);
        server.setStandardErrorFile(serverLog());
        server.setStandardOutputFile(QProcess::nullDevice());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        server.setProcessEnvironment(env);
        server.start();
        ASSERT_TRUE(server.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return nameHasOwner(ServerName) || server.state() == QProcess::NotRunning; },
                                    15000));
        ASSERT_EQ(server.state(), QProcess::Running);
        if (!broker)
            broker = std::make_unique<ObjectBroker>(connection.get());
        ObjectRef factory = broker->importObject(QString::fromLatin1(ServerName), QString::fromLatin1(ServerName),
                                                 QString::fromLatin1(ClassTable::ClassFactoryPath));
        lock = factory->call(u"LockServer").toObject();
        ASSERT_TRUE(lock);
    }

    // From here on only the server's other clients keep it.
    void letGo() { lock.release(); }

    void startChild(QProcess& child, const char* role, const QByteArray& scenario = {}, bool ownDataPort = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINE_FAULT_ROLE"), QLatin1String(role));
        env.insert(QStringLiteral("KESTRINE_FAULT_BUS"), bus.address());
        env.insert(QStringLiteral("KESTRINE_FAULT_STORE"), storePath());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (ownDataPort)
            env.insert(QStringLiteral("KESTRINE_FAULT_DATAPORT"), QLatin1String(DataPortName));
        if (!scenario.isEmpty()) {
            const QString path = dir.filePath(QStringLiteral("%1.json").arg(QLatin1String(role)));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(scenario);
            env.insert(QStringLiteral("KESTRINE_FAULT_SCENARIO"), path);
        }
        child.setProcessEnvironment(env);
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--gtest_filter=SimServerFaultChild.Run")});
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.setStandardErrorFile(dir.filePath(QStringLiteral("%1.err").arg(QLatin1String(role))));
        child.start();
        ASSERT_TRUE(child.waitForStarted(10000));
    }

    // Reads the child's output until a line holds `marker`; everything read
    // is kept in `seen`.
    bool waitForLine(QProcess& child, const QString& marker, QString* seen)
    {
        QDeadlineTimer deadline(DeadlineMs);
        while (!deadline.hasExpired()) {
            while (child.canReadLine()) {
                const QString line = QString::fromLocal8Bit(child.readLine());
                *seen += line;
                if (line.contains(marker))
                    return true;
            }
            if (child.state() == QProcess::NotRunning && !child.canReadLine())
                return false;
            // Serve this process's bus connection while waiting (nothing of
            // ours is on it but the name queries).
            QTest::qWait(20);
            child.waitForReadyRead(50);
        }
        return false;
    }

    QString readServerLog() const
    {
        QFile file(serverLog());
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    static constexpr int GraceMs = 300;
    platform::PrivateBus bus;
    QTemporaryDir dir;
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
    ObjectRef lock;
    QProcess server, host, dataPort;
};

// waitForFinished() says false for a process that has ended already.
bool ends(QProcess& process, int ms)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
}

QByteArray scenarioJson(const char* controller, const char* steps)
{
    return QByteArray(R"({"name": "fault", "settings": {"base": "demo"}, "timeout": 120000, "controller": )") + controller
           + R"(, "steps": )" + steps + "}";
}

} // namespace

TEST_F(SimServerFaultTest, AKilledHostEndsItsAgentAndTheServer)
{
    static const struct {
        const char* name;
        const char* controller;
        const char* steps;
        const char* killAt;  // a transcript line holding this; null: "ZZ" posted, in the server's trace
    } cases[] = {
        {"in mid-measurement", "{}",
         R"([{"waitFor": "measuring"}, {"note": "KILL HERE"}, {"wait": 100000}])", "KILL HERE"},
        {"in mid-scan", R"({"timeScale": 20})",
         R"([{"waitFor": "measuring", "timeout": 60000}, {"dataport": "MsgrRectangularPattern"},
             {"waitFor": {"scanPoints": 20}, "timeout": 60000},
             {"note": "KILL HERE"}, {"wait": 100000}])",
         "KILL HERE"},
        {"inside a send-and-wait", R"({"answers": [{"command": "ZZ", "hold": true}]})",
         R"([{"waitFor": "measuring"}, {"host": "InternalSendCommand", "args": ["ZZ"]}, {"wait": 100000}])",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startServer();
        startChild(host, "host", scenarioJson(c.controller, c.steps));
        QString seen;
        if (c.killAt) {
            ASSERT_TRUE(waitForLine(host, QLatin1String(c.killAt), &seen)) << seen.toStdString();
        } else {
            // The agent waits for the held command's completion once its
            // CommandPost has returned, which the server's trace shows.
            ASSERT_TRUE(QTest::qWaitFor([&] { return serverTraceHas(R"({"str":"ZZ"})"); }, DeadlineMs))
                << readServerLog().toStdString();
        }
        ::kill(pid_t(host.processId()), SIGKILL);
        ASSERT_TRUE(ends(host, 10000));

        // The server hears of it, ends the agent, lets go of it and ends.
        letGo();
        ASSERT_TRUE(ends(server, 30000)) << "the server outlived its killed host";
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), 0);
        const QString log = readServerLog();
        EXPECT_TRUE(log.contains(QLatin1String("left the bus; terminating its agent"))) << log.toStdString();
        EXPECT_FALSE(nameHasOwner(ServerName));
    }
}

TEST_F(SimServerFaultTest, AKilledDataPortIsAClearErrorAndTheRunEnds)
{
    startServer();
    startChild(dataPort, "dataport");
    QString ready;
    ASSERT_TRUE(waitForLine(dataPort, QStringLiteral("ready"), &ready)) << ready.toStdString();
    startChild(host, "host",
               scenarioJson("{}", R"([{"waitFor": "measuring"}, {"note": "KILL HERE"}, {"wait": 500},
                                      {"touches": 1}, {"wait": 500}])"),
               true);
    QString seen;
    ASSERT_TRUE(waitForLine(host, QStringLiteral("KILL HERE"), &seen)) << seen.toStdString();
    ::kill(pid_t(dataPort.processId()), SIGKILL);
    ASSERT_TRUE(ends(dataPort, 10000));

    // The host's run goes on and ends by itself; the touch's result cannot
    // reach the data port, and the host hears why.
    ASSERT_TRUE(waitForLine(host, QStringLiteral("run ended"), &seen)) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QLatin1String("462"))) << seen.toStdString();
    ASSERT_TRUE(ends(host, 30000)) << (seen + QString::fromLocal8Bit(host.readAll())).toStdString();
    letGo();
    ASSERT_TRUE(ends(server, 30000)) << "the server outlived its host";
    EXPECT_EQ(server.exitCode(), 0);
}

// The host dies while its agent is in Terminate's shutdown wait: its
// references go at once, the grace period (shorter than the wait, which runs
// on the real clock here) runs out while the agent is still live, and must
// start again once it has ended.
TEST_F(SimServerFaultTest, AHostThatDiesInTheShutdownWaitStillLetsTheServerEnd)
{
    static_assert(GraceMs < 1000, "the grace period must run out within the agent's shutdown wait");
    startServer(false);
    startChild(host, "host", scenarioJson("{}", R"([{"waitFor": "measuring"}, {"note": "MEASURING"}])"));
    QString seen;
    ASSERT_TRUE(waitForLine(host, QStringLiteral("MEASURING"), &seen)) << seen.toStdString();
    letGo();
    // AgentComplete has been answered: the agent is in its shutdown wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverTraceHas(R"("member":"AgentComplete")"); }, DeadlineMs))
        << readServerLog().toStdString();
    ::kill(pid_t(host.processId()), SIGKILL);
    ASSERT_TRUE(ends(host, 10000));
    ASSERT_TRUE(ends(server, 30000)) << "the server outlived its agent's end";
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_FALSE(nameHasOwner(ServerName));
}

// The server's diagnostics interface shows a live agent's state to
// `kestrine status`, and an error notice the agent posts is in the server's
// log with its number, source and text.
TEST_F(SimServerFaultTest, StatusShowsTheLiveAgentAndTheServerLogsItsErrorNotices)
{
    startServer();
    startChild(host, "host",
               scenarioJson("{}", R"([{"waitFor": "measuring"}, {"touches": 2}, {"waitFor": "measuring"},
                                      {"note": "STATUS NOW"}, {"wait": 100000}])"));
    QString seen;
    ASSERT_TRUE(waitForLine(host, QStringLiteral("STATUS NOW"), &seen)) << seen.toStdString();
    QProcess status;
    status.setProgram(kestrineExecutable());
    status.setArguments({QStringLiteral("status"), QStringLiteral("--address"), bus.address(), QStringLiteral("--json")});
    status.start();
    ASSERT_TRUE(status.waitForFinished(30000));
    ASSERT_EQ(status.exitCode(), 0) << status.readAllStandardError().toStdString();
    const QJsonObject all = QJsonDocument::fromJson(status.readAllStandardOutput()).object();
    const QJsonArray servers = all.value(QStringLiteral("servers")).toArray();
    ASSERT_EQ(servers.size(), 1) << QJsonDocument(all).toJson().toStdString();
    const QJsonObject agent = servers[0].toObject().value(QStringLiteral("agent")).toObject();
    EXPECT_EQ(servers[0].toObject().value(QStringLiteral("name")).toString(), QLatin1String(ServerName));
    EXPECT_EQ(agent.value(QStringLiteral("State")).toString(), QStringLiteral("running"));
    EXPECT_EQ(agent.value(QStringLiteral("Units")).toString(), QStringLiteral("Metric"));
    EXPECT_EQ(agent.value(QStringLiteral("PointsMeasured")).toInteger(), 2);
    EXPECT_TRUE(agent.value(QStringLiteral("Measuring")).toBool());
    EXPECT_TRUE(agent.value(QStringLiteral("AwaitedCommand")).toString().startsWith(QLatin1String("QQ $CR")))
        << QJsonDocument(agent).toJson().toStdString();
    ::kill(pid_t(host.processId()), SIGKILL);
    ASSERT_TRUE(ends(host, 10000));
    letGo();
    ASSERT_TRUE(ends(server, 30000));

    // A host that does not announce its probe: the start-up's tip lookup
    // fails, and only an error notice tells the host; the server says it too.
    startServer();
    startChild(host, "host",
               QByteArray(R"({"name": "fault", "settings": {"base": "demo"}, "timeout": 60000, "probe": {"announce": false},
                              "steps": [{"wait": 3000}]})"));
    ASSERT_TRUE(ends(host, 60000)) << "the host's run did not end";
    letGo();
    ASSERT_TRUE(ends(server, 30000));
    const QString log = readServerLog();
    EXPECT_TRUE(log.contains(QLatin1String("error 5001 (RegEntry.OpenInternal)"))) << log.toStdString();
}

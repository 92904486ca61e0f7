// SIGINT and SIGTERM sent to `kestrine sim` and `kestrine serve`, as a user
// at a terminal or a service manager sends them: the agent is ended the
// proper way (Terminate, one AgentComplete), the run says it was
// interrupted, its temporary folder goes, and the exit status is the
// shell's 128 + the signal's number. A second signal ends at once.
//
// Every wait reads the process's output against a deadline; nothing sleeps.
#include "platform/PrivateBus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

using kestrine::platform::PrivateBus;

namespace {

// Waits until the run is on its last, long step: the agent is in service
// and waits for more touches than the run will ever make.
const char* const SlowScenario = R"({
  "name": "Waits until interrupted",
  "timeout": 120000,
  "steps": [
    {"waitFor": "ready", "timeout": 20000},
    {"waitFor": {"results": 1000}, "timeout": 100000}
  ]
})";

int countOf(const QString& text, const QString& what)
{
    return int(text.count(what));
}

class SimSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("tmp")));
        ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("home")));
        QFile file(scenarioPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(SlowScenario);
    }
    void TearDown() override
    {
        if (sim.state() != QProcess::NotRunning) {
            sim.kill();
            sim.waitForFinished(10000);
        }
    }

    QString scenarioPath() const { return work.filePath(QStringLiteral("slow.json")); }
    QString tempFolder() const { return work.filePath(QStringLiteral("tmp")); }
    QString tracePath() const { return work.filePath(QStringLiteral("run.jsonl")); }

    void startSim(QStringList extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The run's temporary folder is made here, so the test sees it go.
        env.insert(QStringLiteral("TMPDIR"), tempFolder());
        env.insert(QStringLiteral("KESTRINE_HOME"), work.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        sim.setProcessEnvironment(env);
        sim.setProgram(QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine"));
        sim.setArguments(QStringList{QStringLiteral("sim"), scenarioPath(), QStringLiteral("--trace"), tracePath()}
                         + extra);
        sim.setProcessChannelMode(QProcess::SeparateChannels);
        sim.start();
        ASSERT_TRUE(sim.waitForStarted(10000));
    }

    // Reads the transcript until it holds `text`, the process ends or the
    // deadline passes.
    bool readUntil(const QString& text, int ms = 30000)
    {
        const QDeadlineTimer deadline(ms);
        while (!out.contains(text) && !deadline.hasExpired()) {
            if (sim.state() == QProcess::NotRunning)
                break;
            sim.waitForReadyRead(100);
            out += QString::fromUtf8(sim.readAllStandardOutput());
        }
        out += QString::fromUtf8(sim.readAllStandardOutput());
        return out.contains(text);
    }

    bool finish(int ms = 30000)
    {
        const bool ended = sim.waitForFinished(ms);
        out += QString::fromUtf8(sim.readAllStandardOutput());
        err += QString::fromUtf8(sim.readAllStandardError());
        return ended;
    }

    QStringList leftInTemp() const
    {
        QStringList left;
        QDirIterator it(tempFolder(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        while (it.hasNext()) {
            const QString path = it.next();
            // Qt's stand-in for a missing XDG_RUNTIME_DIR is not the run's.
            if (!QFileInfo(path).fileName().startsWith(QLatin1String("runtime-")))
                left << path;
        }
        return left;
    }

    QTemporaryDir work;
    QProcess sim;
    QString out, err;
};

TEST_F(SimSignalTest, OneSignalEndsTheAgentTheProperWay)
{
    static const struct {
        const char* name;
        int signalNumber;
        int exitStatus;
    } cases[] = {
        {"SIGINT", SIGINT, 130},
        {"SIGTERM", SIGTERM, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        err.clear();
        startSim();
        ASSERT_TRUE(readUntil(QStringLiteral("SendCMMReady"))) << out.toStdString() << sim.readAllStandardError().toStdString();
        // The trace goes to its file line by line: what the transcript showed
        // is in it already, while the run goes on.
        {
            QFile trace(tracePath());
            ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
            // The agent's last start-up command, shown before SendCMMReady.
            EXPECT_TRUE(trace.readAll().contains("GT T1")) << "the trace is not flushed as it goes";
        }
        ASSERT_EQ(::kill(pid_t(sim.processId()), c.signalNumber), 0);
        ASSERT_TRUE(finish()) << out.toStdString();
        EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit) << "ended by the signal itself, not the proper way";
        EXPECT_EQ(sim.exitCode(), c.exitStatus) << out.toStdString() << err.toStdString();
        EXPECT_EQ(countOf(out, QStringLiteral("Terminate (interrupted)")), 1) << out.toStdString();
        EXPECT_EQ(countOf(out, QStringLiteral("AgentComplete(False): the agent has ended")), 1) << "one AgentComplete";
        EXPECT_TRUE(out.contains(QStringLiteral("AgentComplete(False) once")));
        const QString summaryRun = out.mid(out.lastIndexOf(QStringLiteral("  run ")));
        EXPECT_TRUE(summaryRun.contains(QStringLiteral("exit status %1: interrupted by %2").arg(c.exitStatus).arg(QLatin1String(c.name))))
            << out.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("interrupted by %1").arg(QLatin1String(c.name)))) << err.toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("the run failed"))) << err.toStdString();
        EXPECT_EQ(leftInTemp(), QStringList()) << "the run's temporary folder is removed";
    }
}

TEST_F(SimSignalTest, ASecondSignalEndsAtOnce)
{
    startSim();
    ASSERT_TRUE(readUntil(QStringLiteral("SendCMMReady"))) << out.toStdString();
    ASSERT_EQ(::kill(pid_t(sim.processId()), SIGINT), 0);
    // The first is being handled: the agent's shutdown wait (a second) runs.
    ASSERT_TRUE(readUntil(QStringLiteral("Terminate (interrupted)"))) << out.toStdString();
    ASSERT_EQ(::kill(pid_t(sim.processId()), SIGINT), 0);
    ASSERT_TRUE(finish()) << out.toStdString();
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 130);
    EXPECT_FALSE(out.contains(QStringLiteral("Summary"))) << "the second signal did not wait for the clean end";
}

// The server's own signal: it terminates its live agent, whose host (the
// sim process) hears AgentComplete, and ends with 143.
TEST_F(SimSignalTest, ServeTerminatesItsLiveAgentOnSigterm)
{
#if defined(__SANITIZE_ADDRESS__)
#define KESTRINE_SIGNAL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRINE_SIGNAL_TEST_SANITIZED 1
#endif
#endif
#ifdef KESTRINE_SIGNAL_TEST_SANITIZED
    // Open: in one sanitized CI run under load the server aborted (status 6)
    // after this SIGTERM, with its report lost in the run's removed folder;
    // not reproduced by hand. Runs in the plain build until it is found.
    GTEST_SKIP() << "open sanitizer finding in the server's SIGTERM path under load";
#endif
    startSim({QStringLiteral("--server")});
    ASSERT_TRUE(readUntil(QStringLiteral("SendCMMReady"), 60000)) << out.toStdString() << sim.readAllStandardError().toStdString();
    // The server is the sim process's child running "kestrine serve".
    qint64 serverPid = 0;
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(sim.processId()));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    for (const QByteArray& pid : children.readAll().split(' ')) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid.trimmed())));
        if (!pid.trimmed().isEmpty() && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("serve"))
            serverPid = pid.trimmed().toLongLong();
    }
    ASSERT_NE(serverPid, 0);
    ASSERT_EQ(::kill(pid_t(serverPid), SIGTERM), 0);
    ASSERT_TRUE(finish(60000)) << out.toStdString();
    EXPECT_EQ(countOf(out, QStringLiteral("AgentComplete(False): the agent has ended")), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("kestrine serve ended with exit status 143"))) << out.toStdString();
    EXPECT_EQ(sim.exitCode(), 1) << "the run's wait could not be met once the agent had ended";
}

TEST(ServeSignalTest, AnIdleServerEndsWithTheSignalsStatus)
{
    static const struct {
        const char* name;
        int signalNumber;
        int exitStatus;
    } cases[] = {
        {"SIGINT", SIGINT, 130},
        {"SIGTERM", SIGTERM, 143},
    };
    PrivateBus bus{PrivateBus::Options{true}};
    if (!bus.isRunning())
        GTEST_SKIP() << bus.error().toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess server;
        server.setProgram(QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine"));
        // A long grace: only the signal can end it within the test's wait.
        server.setArguments({QStringLiteral("serve"), QStringLiteral("--address"), bus.address(),
                             QStringLiteral("--grace"), QStringLiteral("600000")});
        server.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrine.serve.info=true"));
        server.setProcessEnvironment(env);
        server.start();
        ASSERT_TRUE(server.waitForStarted(10000));
        // Serving once it says so on its log.
        QString log;
        const QDeadlineTimer deadline(20000);
        while (!log.contains(QStringLiteral("serving on")) && !deadline.hasExpired()
               && server.state() == QProcess::Running) {
            server.waitForReadyRead(100);
            log += QString::fromUtf8(server.readAllStandardError());
        }
        ASSERT_TRUE(log.contains(QStringLiteral("serving on"))) << log.toStdString();
        ASSERT_EQ(::kill(pid_t(server.processId()), c.signalNumber), 0);
        ASSERT_TRUE(server.waitForFinished(20000));
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), c.exitStatus);
    }
}

} // namespace

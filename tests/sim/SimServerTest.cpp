// The simulation with the agent in another process (`kestrine sim --server`):
// every example scenario and the demo, run once in this process and once
// with the agent in `kestrine serve`, must make the same calls across the
// agent's boundary, each pair of parties seeing its calls in the same order,
// and end with the same counts.
#include "support/ScenarioSupport.h"
#include "support/TraceRecorder.h"

#include "sim/SimServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::sim;
using namespace kestrine::test;

// Under the sanitizers every process runs several times slower while the
// simulated machine keeps its real clock, so its completions meet the
// agent's work at other moments than in the plain build: there the calls are
// compared in order, here only the run's outcome and counts.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRINE_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRINE_TESTS_SANITIZED 1
#endif
#endif
#ifdef KESTRINE_TESTS_SANITIZED
constexpr bool CompareOrder = false;
#else
constexpr bool CompareOrder = true;
#endif

namespace {

QString kestrineExecutable()
{
    return QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine");
}

// What two traces are compared on: times, sequence and depth aside.
QString comparable(const QJsonObject& call)
{
    QJsonObject c;
    for (const char* field : {"from", "to", "kind", "member", "args", "ret", "out", "err"}) {
        if (call.contains(QLatin1String(field)))
            c.insert(QLatin1String(field), call.value(QLatin1String(field)));
    }
    return QString::fromUtf8(QJsonDocument(c).toJson(QJsonDocument::Compact));
}

bool crossesAgent(const QJsonObject& call)
{
    for (const char* side : {"from", "to"}) {
        const QString party = call.value(QLatin1String(side)).toString();
        if (party == QLatin1String("agent") || party == QLatin1String("monitor"))
            return true;
    }
    return false;
}

// Creation through the class factories is a call only when it crosses the
// bus: the host creating the agent, the agent creating its peers.
bool factoryCall(const QJsonObject& call)
{
    // The run's own lock on the server is a factory call too.
    const QString member = call.value(QLatin1String("member")).toString();
    return member == QLatin1String("CreateObject") || member == QLatin1String("LockServer");
}

std::vector<QJsonObject> sortedBySeq(std::vector<QJsonObject> calls)
{
    std::sort(calls.begin(), calls.end(),
              [](const QJsonObject& a, const QJsonObject& b) { return a["seq"].toInteger() < b["seq"].toInteger(); });
    return calls;
}

// The calls of one run, all of them in order and split by the pair of
// parties they pass between ("host->agent"). The simulated machine finishes
// commands on a real clock, so how the calls between one pair interleave
// with those between another is timing; within one pair the order is the
// run's own. A wait that polls machine state reads it as often as time
// allows: a run of the same read with the same answer counts once.
struct Calls {
    QStringList all;
    QMap<QString, QStringList> byPair;

    void add(const QJsonObject& call)
    {
        const QString text = comparable(call);
        const QString pair = call.value(QLatin1String("from")).toString() + QLatin1String("->")
                             + call.value(QLatin1String("to")).toString();
        QStringList& mine = byPair[pair];
        const bool read = call.value(QLatin1String("kind")).toString() == QLatin1String("get");
        if (read && !mine.isEmpty() && mine.last() == text)
            return;
        mine << text;
        all << text;
    }
};

Calls inProcessCalls(const TraceRecorder& trace)
{
    Calls calls;
    for (const QJsonObject& c : trace.calls()) {
        if (crossesAgent(c))
            calls.add(c);
    }
    return calls;
}

Calls serverCalls(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    std::vector<QJsonObject> lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines.push_back(QJsonDocument::fromJson(line).object());
    }
    Calls calls;
    for (const QJsonObject& c : sortedBySeq(lines)) {
        if (!factoryCall(c))
            calls.add(c);
    }
    return calls;
}

struct Counts {
    int exitStatus, measured, scanPoints, scans, calibrations, touches, questions, ready, completionErrors, aborted;
    QStringList commands;
    std::size_t agentCompletes;
    bool operator==(const Counts&) const = default;
};

Counts countsOf(const ScenarioRunner::Outcome& o)
{
    return {o.exitStatus, o.measuredPoints, o.scanPoints, o.scans, o.calibrations, o.touches, o.questions,
            o.readyCount, o.completionErrors, o.abortedCommands, o.commands, o.agentCompleteArgs.size()};
}

std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "exit " << c.exitStatus << ", measured " << c.measured << ", scan points " << c.scanPoints
              << ", scans " << c.scans << ", calibrations " << c.calibrations << ", touches " << c.touches
              << ", questions " << c.questions << ", ready " << c.ready << ", completion errors "
              << c.completionErrors << ", aborted " << c.aborted << ", commands " << c.commands.size()
              << ", AgentComplete " << c.agentCompletes;
}

class SimServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(QFileInfo(kestrineExecutable()).isExecutable())
            << "build the kestrine target first: " << kestrineExecutable().toStdString();
        ASSERT_TRUE(dir.isValid());
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(SimServerTest, EveryExampleMakesTheSameCallsWithTheAgentInAnotherProcess)
{
    static const struct {
        const char* name;
        const char* file;  // in examples/; null: the built-in demo
    } cases[] = {
        {"fault injection", "fault-injection.json"},
        {"machine not ready", "not-ready.json"},
        {"operator cancels", "operator-cancel.json"},
        {"step by step", "step-by-step.json"},
        {"demo.json", "demo.json"},
        {"demo", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulated machine takes no time at all: the calls and their
        // order are the point here, not how long the machine takes. With
        // every delay zero each completion and event is posted and handled in
        // the order it was raised, in one process as across two; a delay
        // would make a timer race the calls in flight, and a waiting call
        // hands out posted events before timers get their turn, so how fast
        // the calls are would decide the order.
        auto load = [&] {
            Scenario s = Scenario::demo();
            if (c.file) {
                ScenarioError error;
                std::optional<Scenario> loaded = Scenario::load(examplesDir() + u'/' + QLatin1String(c.file), &error);
                EXPECT_TRUE(loaded.has_value()) << error.toString().toStdString();
                s = loaded ? std::move(*loaded) : Scenario{};
            }
            s.controller.timeScale = 0;
            return s;
        };

        Calls local;
        Counts localCounts;
        {
            TraceRecorder trace;
            const ScenarioRun run(load(), drivenAgentClock());
            ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();
            local = inProcessCalls(trace);
            localCounts = countsOf(run.outcome);
        }

        const QString serverTrace = dir.filePath(QStringLiteral("%1.jsonl").arg(QLatin1String(c.name)));
        ScenarioRunner::Options options = drivenAgentClock();
        options.server = true;
        options.serverExecutable = kestrineExecutable();
        options.serverTracePath = serverTrace;
        const ScenarioRun remote(load(), options);
        ASSERT_EQ(remote.outcome.exitStatus, 0) << remote.outcome.error.toStdString() << "\n" << remote.text().toStdString();
        EXPECT_EQ(countsOf(remote.outcome), localCounts);

        const Calls served = serverCalls(serverTrace);
        ASSERT_FALSE(served.all.isEmpty());
        if (!CompareOrder)
            continue;
        EXPECT_EQ(served.byPair.keys(), local.byPair.keys());
        bool same = true;
        for (auto it = local.byPair.cbegin(); it != local.byPair.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            const QStringList& mine = it.value();
            const QStringList theirs = served.byPair.value(it.key());
            // The first difference tells more than two long lists.
            const qsizetype n = std::min(mine.size(), theirs.size());
            qsizetype at = 0;
            while (at < n && mine[at] == theirs[at])
                ++at;
            EXPECT_EQ(at, n) << "call " << at << " differs:\n  in process: " << mine[at].toStdString()
                             << "\n  server:     " << theirs[at].toStdString();
            EXPECT_EQ(theirs.size(), mine.size());
            same = same && at == n && theirs.size() == mine.size();
        }
        if (!same) {
            // Both runs' calls in order go to the test artefacts for a diff.
            const QString folder = qEnvironmentVariable("KESTRINE_TEST_ARTIFACTS");
            QDir().mkpath(folder);
            const std::pair<const char*, const QStringList*> lists[] = {{"in-process", &local.all}, {"server", &served.all}};
            for (const auto& [suffix, calls] : lists) {
                QFile out(QStringLiteral("%1/sim-server-%2.%3.txt")
                              .arg(folder, QString::fromLatin1(c.name).replace(u' ', u'-'), QLatin1String(suffix)));
                if (out.open(QIODevice::WriteOnly))
                    out.write(calls->join(u'\n').toUtf8() + '\n');
            }
        }
    }
}

// What a scenario expects right after a step holds across processes as in
// one: the agent's units are read from the server's diagnostics, and an
// event step ends only once the agent in the server has taken the event
// (its tip information at the data port, in the new units).
TEST_F(SimServerTest, ExpectationsRightAfterAStepHoldAcrossProcesses)
{
    const QByteArray json = R"({
      "name": "Right after",
      "settings": {"base": "demo"},
      "machine": {"warmUp": 0},
      "steps": [
        {"waitFor": "measuring"},
        {"expect": {"metric": true}},
        {"host": "SetUnits", "args": [false, false]},
        {"expect": {"metric": false}},
        {"event": 6, "data": [4, "T1"]},
        {"expect": {"tipName": "T1", "tipRadius": 0.0984251968503937}},
        {"host": "SetUnits", "args": [true, false]},
        {"event": 6, "data": [4, "T1"]},
        {"expect": {"metric": true, "tipRadius": 2.5}},
        {"host": "Terminate"}
      ]
    })";
    for (const bool server : {false, true}) {
        SCOPED_TRACE(server ? "agent in kestrine serve" : "agent in this process");
        ScenarioRunner::Options options;
        options.server = server;
        options.serverExecutable = kestrineExecutable();
        const ScenarioRun run(scenarioOf(json), options);
        EXPECT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();
    }
}

TEST_F(SimServerTest, AServerThatCannotStartIsAClearErrorAndNothingRuns)
{
    ScenarioRunner::Options options;
    options.server = true;
    options.serverExecutable = dir.filePath(QStringLiteral("no-such-kestrine"));
    const ScenarioRun run(Scenario::demo(), options);
    EXPECT_EQ(run.outcome.exitStatus, 2);
    EXPECT_TRUE(run.outcome.error.contains(QLatin1String("serve"))) << run.outcome.error.toStdString();
    EXPECT_EQ(run.outcome.touches, 0);
}

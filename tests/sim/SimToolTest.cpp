// `kestrine sim`: the command line in-process, and the built executable as a
// user runs it.
#include "server/SimTool.h"

#include "support/ScenarioSupport.h"
#include "scenario/SimDemo.h"
#include "support/TraceRecorder.h"

#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "text/modStringRes.h"

#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::test;
using kestrine::server::SimTool;

namespace {

// Runs `SimTool::run` in this process with the given arguments, collecting what it writes into
// `out` and `err` and its return code into `status`. The whole run happens in the constructor, so
// a `ToolRun` is complete once it exists; `status` stays -1 only if `run` never returns.
struct ToolRun {
    int status = -1;
    QString out, err;
    explicit ToolRun(const QStringList& args)
    {
        // The operator texts are in the build's bin/ folder, not beside the
        // test executable.
        const QString before = modStringRes::ResProgramFolder();
        // The operator texts are read from the build's folder only while the tool runs; the
        // previous folder is put back once `run` returns, so other tests in this executable see it
        // unchanged.
        modStringRes::SetResProgramFolder(textFolder());
        // Both streams are destroyed at the end of the constructor, which flushes anything they
        // still buffer into `out` and `err` before a test reads them.
        QTextStream o(&out), e(&err);
        status = SimTool::run(args, o, e);
        modStringRes::SetResProgramFolder(before);
    }
};

// Each test gets its own temporary folder, removed with the fixture, so scenario, trace and store
// files never carry over from one test to the next.
class SimToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Uses `EXPECT_TRUE` rather than `ASSERT_TRUE` because gtest's fatal assertions need a
    // function returning void; on a failed open the path is still returned and the test goes on to
    // fail at its own checks.
    QString write(const char* name, const QByteArray& text)
    {
        const QString path = m_dir.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QTemporaryDir m_dir;
};

} // namespace

// Every case must fail before anything runs: status 2, the case's own message followed by the
// usage text on the error stream, and nothing at all on standard output.
TEST_F(SimToolTest, CommandLineMistakesAreUsageErrors)
{
    static const struct {
        const char* name;
        QStringList args;
        const char* message;
    } cases[] = {
        {"trace without a file", {"--trace"}, "--trace needs a file name"},
        {"registry without a file", {"--registry"}, "--registry needs a file name"},
        {"unknown option", {"--fast"}, "unknown option --fast"},
        {"two scenarios", {"a.json", "b.json"}, "one scenario at a time (a.json and b.json)"},
        {"store in a folder that does not exist", {"--registry", "/nonexistent/dir/store.db"}, "no folder for the store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh `ToolRun` per case, so each case's output holds only its own messages.
        const ToolRun run(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("usage: kestrine sim"));
        // An empty standard output shows the arguments were rejected before any scenario or
        // summary was printed.
        EXPECT_TRUE(run.out.isEmpty()) << "nothing ran";
    }
}

TEST_F(SimToolTest, HelpAndTheDemoScenario)
{
    // Help is a success (status 0) and goes to standard output, not the error stream.
    const ToolRun help({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("usage: kestrine sim [SCENARIO.json] [options]"));
    const ToolRun demo({"--print-demo"});
    EXPECT_EQ(demo.status, 0);
    // `--print-demo` writes exactly the demo's JSON bytes, with no heading or trailing text, so
    // the output can be saved and run as a scenario.
    EXPECT_EQ(demo.out.toUtf8(), sim::SimDemo::scenarioJson());
}

TEST_F(SimToolTest, ABadScenarioFileIsNamedWithItsPlaceAndNothingRuns)
{
    // The scenario is valid JSON with a feature name the tool does not accept, so the error comes
    // from checking the scenario, not from parsing it.
    const QString path = write("bad.json", R"({"steps": [{"touch": {"feature": "lid"}}]})");
    // The recorder exists before the run, so any automation call the tool made would be in it;
    // `calls().empty()` then proves the bad scenario stopped the run before the agent was started.
    TraceRecorder trace;
    const ToolRun run({path});
    EXPECT_EQ(run.status, 2);
    // An exact match: the message names the file, then the JSON path of the bad value, then the
    // accepted names, and ends with one newline.
    EXPECT_EQ(run.err, QStringLiteral("kestrine sim: %1: steps[0].touch.feature: no feature \"lid\" (expected top, "
                                      "front, back, left, right, bore or sphere)\n")
                           .arg(path));
    EXPECT_TRUE(trace.calls().empty());

    // A file that does not exist gets the same status 2 as one that fails its checks.
    const ToolRun missing({m_dir.filePath("missing.json")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.contains("cannot read the file")) << missing.err.toStdString();
}

TEST_F(SimToolTest, TraceAndStoreFilesAreWritten)
{
    // A short run: ready, one sphere touch, then Terminate. The settings lines put a `Mark` value
    // into the store, which is read back after the run.
    const QString scenario = write("quick.json", R"({
        "controller": {"timeScale": 0}, "machine": {"warmUp": 0},
        "settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Extra]", "\"Mark\"=\"from the scenario\""]},
        "steps": [{"waitFor": "ready"}, {"touch": "sphere"}, {"host": "Terminate"}]})");
    const QString tracePath = m_dir.filePath("trace.jsonl");
    const QString storePath = m_dir.filePath("store.db");
    // `--quiet` leaves only the summary on standard output, so `out` starts with the summary's
    // heading.
    const ToolRun run({scenario, "--quiet", "--trace", tracePath, "--registry", storePath});
    ASSERT_EQ(run.status, 0) << run.err.toStdString() << run.out.toStdString();
    // A store named on the command line that did not exist is announced, once.
    EXPECT_EQ(run.err, QStringLiteral("kestrine sim: creating new settings store %1\n").arg(QFileInfo(storePath).absoluteFilePath()))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("\nSummary\n")) << "quiet: the summary only\n" << run.out.toStdString();
    // One measured point, from the scenario's single touch.
    EXPECT_TRUE(run.out.contains("measured points     1"));

    QFile trace(tracePath);
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    // A file whose last line ends in a newline splits into one more, empty, piece; checking that
    // piece is empty proves the last line ended, and the loop below parses every piece but that
    // one.
    const QList<QByteArray> lines = trace.readAll().split('\n');
    ASSERT_GT(lines.size(), 20);
    EXPECT_TRUE(lines.last().isEmpty()) << "every line ends";
    QStringList posted;
    QJsonObject first;
    // Each line must be one JSON object. The call numbered 1 is kept as the first call, and the
    // text of every `CommandPost` is collected in the order the lines were written.
    for (const QByteArray& line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError e;
        const QJsonObject o = QJsonDocument::fromJson(line, &e).object();
        ASSERT_EQ(e.error, QJsonParseError::NoError) << line.toStdString();
        if (o["seq"].toInt() == 1)
            first = o;
        if (o["member"] == "CommandPost")
            posted << TraceRecorder::plain(o["args"].toArray().at(0));
    }
    EXPECT_EQ(first["member"], "Initialize");
    EXPECT_EQ(first["from"], "host");
    EXPECT_EQ(first["to"], "agent");
    EXPECT_TRUE(posted.contains("#%B62,2"));
    EXPECT_TRUE(posted.contains("CP"));

    // Opening the store file again after the run shows the scenario's settings were written to it,
    // not only held in memory.
    RegEntry store(platform::RegistryStore::open(storePath));
    store.OpenKey(QStringLiteral("Extra"));
    EXPECT_EQ(store.GetString(QStringLiteral("Mark")), "from the scenario");
}

TEST_F(SimToolTest, ATraceFileThatCannotBeWrittenStopsTheRun)
{
    // An unwritable trace path is a usage error (status 2), found before the run starts, so
    // nothing reaches standard output.
    const ToolRun run({"--trace", "/nonexistent/dir/trace.jsonl"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.contains("cannot write the trace file /nonexistent/dir/trace.jsonl")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

// The README's command, as a user runs it: the executable, no display, no
// terminal, a fresh home with an empty settings store.
TEST_F(SimToolTest, TheExecutableRunsTheDemo)
{
    const QString exe = QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine");
    if (!QFile::exists(exe))
        GTEST_SKIP() << "kestrine is not built in " << KESTRINE_BINARY_DIR;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without display variables or a platform override the executable must still start, as it
    // would on a machine with no display.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    // With `KESTRINE_REGISTRY` removed, the only settings location the run is given is the fresh
    // `KESTRINE_HOME`.
    env.remove("KESTRINE_REGISTRY");
    env.insert("KESTRINE_HOME", m_dir.filePath("home"));
    p.setProcessEnvironment(env);
    // Standard input is the null device, so the run cannot wait on a terminal.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(exe, {"sim"});
    ASSERT_TRUE(p.waitForFinished(60000)) << "the demo did not end within a minute";
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();
    EXPECT_TRUE(out.startsWith("Kestrine simulation: Built-in demo\n"));
    EXPECT_TRUE(out.contains("SendCMMReady: the machine is ready"));
    // The demo's fixed counts: 10 measured points and 352 forwarded scan points; changing the demo
    // scenario changes these.
    EXPECT_TRUE(out.contains("measured points     10\n"));
    EXPECT_TRUE(out.contains("scan points         352 forwarded"));
    EXPECT_TRUE(out.contains("AgentComplete(False) once"));
    // The demo runs without creating a store in the home folder it was given.
    EXPECT_FALSE(QFile::exists(m_dir.filePath("home/registry.db"))) << "the user's own store is not touched";
}

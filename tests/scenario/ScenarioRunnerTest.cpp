/*
 * Runs whole scenarios end to end and checks what happened in three places: the trace of calls
 * between host, agent, monitor, data port and operator; the run's outcome counters and error; and
 * its transcript text. Each test makes a TraceRecorder before the ScenarioRun and reads it
 * afterwards without ever passing it to the run, so the recorder must exist before the run is
 * constructed. The helpers below read typed JSON values out of recorded calls and split the data
 * port's results into measured and scan points. The cases cover the built-in demo, every example
 * file, the ways a run fails, where the settings store lives, and steps that drive agent and
 * machine at run time.
 */
#include "scenario/ScenarioRunner.h"

#include "support/Printers.h"
#include "support/ScenarioSupport.h"
#include "support/TraceRecorder.h"

#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "text/modStringRes.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace kestrine;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Gives the plain text of a typed trace value, as TraceRecorder::plain renders it, so string
// arguments can be compared directly.
QString str(const QJsonValue& typed)
{
    return TraceRecorder::plain(typed);
}

double r8(const QJsonValue& typed)
{
    // A recorded double is held as {"r8": value}. Any other shape, or a missing key, yields NaN,
    // so an EXPECT_NEAR against it fails instead of quietly matching zero.
    return typed.toObject().value("r8").toDouble(std::nan(""));
}

// The data port's SendMeasurementResult calls that it took (an injected
// fault makes one fail), split into measured points (seventh argument a
// truth value) and scan points.
struct Results {
    // Both lists keep trace order, so measured[i] is the i-th accepted measured point and
    // scanned[i] the i-th scan point.
    std::vector<QJsonObject> measured, scanned;
    explicit Results(const TraceRecorder& trace)
    {
        for (const QJsonObject& c : trace.callsTo("dataport", "SendMeasurementResult")) {
            // A call recorded with an "err" entry failed, for example through an injected fault,
            // so it is not counted as a result.
            if (c.contains("err"))
                continue;
            // Index 6 is the seventh argument. A "bool" value there marks a measured point;
            // otherwise the call is a scan point, whose seventh argument the demo test reads as an
            // "i4" point number.
            const QJsonArray args = c["args"].toArray();
            (args.at(6).toObject().contains("bool") ? measured : scanned).push_back(c);
        }
    }
};

long long seqOf(const QJsonObject& call)
{
    // The sequence number orders calls across all recorded objects, so comparing two of them tells
    // which call came first.
    return call["seq"].toInteger();
}

// The trace of a run must always show the agent ending exactly once.
void expectOneAgentComplete(const TraceRecorder& trace)
{
    const auto completes = trace.callsTo("host", "AgentComplete");
    // An ASSERT inside a void helper only returns from the helper; the calling test keeps running
    // after a failure here.
    ASSERT_EQ(completes.size(), 1u);
    // The one end notice must come from the agent itself, not from another object in the trace.
    EXPECT_EQ(completes[0]["from"].toString(), "agent");
}

} // namespace

TEST(ScenarioRunnerTest, TheDemoRunsFromStartUpToShutdown)
{
    const Scenario demo = Scenario::demo();
    TraceRecorder trace;
    // The whole run happens inside the constructor. The outcome, transcript and trace are only
    // read after it returns.
    const ScenarioRun run(demo, drivenAgentClock());
    // Exit status 0 means every step passed. On failure, the message adds the error and the full
    // run text.
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();
    expectOneAgentComplete(trace);
    // The first argument of the demo's AgentComplete is expected to be false.
    EXPECT_EQ(trace.callsTo("host", "AgentComplete")[0]["args"].toArray().at(0).toObject()["bool"], false);

    // Start-up, in order, after the host announced the probe.
    const QStringList commands = trace.commands();
    // These are the exact first commands, in order. The three PM lines take their text from string
    // resources 70024, 70025 and 70026, so this expectation follows the resource table rather than
    // fixed text.
    const QStringList startUp = {"#%B62,2", "AG BLOCK-120X80 /NOCODE", "AG BLOCK-FRAMES /NOCODE", "GT", "M9",
                                 "PM @" + modStringRes::GetResString(70024) + "@", "PM @" + modStringRes::GetResString(70025) + "@",
                                 "PM @" + modStringRes::GetResString(70026) + "@", "GT T1", "MN", "QQ $CRS"};
    // Asserting the length first makes a short command list fail here with a clear message, before
    // the prefix comparison.
    ASSERT_GE(commands.size(), startUp.size());
    EXPECT_EQ(commands.mid(0, startUp.size()), startUp);
    const auto events = trace.callsTo("monitor", "ProcessEvent");
    ASSERT_FALSE(events.empty());
    // The first monitor event's second argument is an array, and its second item must be the probe
    // name P1.
    EXPECT_EQ(str(events[0]["args"].toArray().at(1).toObject()["array"].toObject()["items"].toArray().at(1)), "P1");
    // The probe event's sequence number must be lower than the first CommandPost's, so the monitor
    // heard of the probe before any start-up command.
    EXPECT_LT(seqOf(events[0]), seqOf(trace.callsTo("host", "CommandPost")[0])) << "the probe is known before start-up";
    EXPECT_EQ(trace.callsTo("dataport", "SendCMMReady").size(), 1u);

    // The operations, in the order the scenario asks for them.
    auto at = [&](const char* c) { return commands.indexOf(QLatin1String(c)); };
    // Each check compares first occurrences in the command list, so only the order of the
    // operations is tested.
    EXPECT_LT(at("GT T1"), at("AG CALIBRATE_TIP"));
    EXPECT_LT(at("AG CALIBRATE_TIP"), at("AG SCAN_RECT_PATTERN"));
    EXPECT_LT(at("AG SCAN_RECT_PATTERN"), at("IN"));
    EXPECT_LT(at("IN"), at("ME"));

    // Ten measured points, each the touched surface point with the
    // difference vector along the inward normal, as long as the back-off.
    std::vector<SurfacePoint> touched;
    // The expected points come from the demo's own touch steps, in step order, so this check
    // follows any change to the demo's touches.
    for (const Scenario::Step& s : demo.steps) {
        if (const TouchStep* touch = s.as<TouchStep>())
            touched.insert(touched.end(), touch->touches.begin(), touch->touches.end());
    }
    ASSERT_EQ(touched.size(), 10u);
    const Results results(trace);
    ASSERT_EQ(results.measured.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const QJsonArray a = results.measured[i]["args"].toArray();
        EXPECT_EQ(results.measured[i]["from"].toString(), "agent");
        EXPECT_NEAR(r8(a.at(0)), touched[i].point.x, 1e-9);
        EXPECT_NEAR(r8(a.at(1)), touched[i].point.y, 1e-9);
        EXPECT_NEAR(r8(a.at(2)), touched[i].point.z, 1e-9);
        // The difference vector is the normal times -2: the inward direction, scaled by a back-off
        // of 2.
        EXPECT_NEAR(r8(a.at(3)), -2 * touched[i].normal.x, 1e-9);
        EXPECT_NEAR(r8(a.at(4)), -2 * touched[i].normal.y, 1e-9);
        EXPECT_NEAR(r8(a.at(5)), -2 * touched[i].normal.z, 1e-9);
    }

    // The scan: every point forwarded through the monitor and the agent,
    // numbered in order, then the end notice.
    ASSERT_EQ(results.scanned.size(), 352u);
    // Scan points are numbered from 1 in trace order. The ASSERT stops at the first point that is
    // out of sequence.
    for (std::size_t i = 0; i < results.scanned.size(); ++i)
        ASSERT_EQ(results.scanned[i]["args"].toArray().at(6).toObject()["i4"].toInt(), int(i + 1));
    const auto ends = trace.callsTo("dataport", "TerminateRectangularPattern");
    ASSERT_EQ(ends.size(), 1u);
    // The end notice must come after the last scan point.
    EXPECT_GT(seqOf(ends[0]), seqOf(results.scanned.back()));
    int cloudEvents = 0;
    for (const QJsonObject& e : events)
        cloudEvents += e["args"].toArray().at(0).toObject()["i2"].toInt() == 16;
    EXPECT_EQ(cloudEvents, 352 + 2);

    // The tip calibration reached the monitor; tip information in inches,
    // then in millimetres.
    const auto tips = trace.callsTo("dataport", "SendTipInfo");
    ASSERT_EQ(tips.size(), 2u);
    // The same 2.5 tip value is reported twice: first converted to inches (2.5 / 25.4 ≈ 0.0984),
    // then in millimetres.
    EXPECT_NEAR(r8(tips[0]["args"].toArray().at(1)), 2.5 / 25.4, 1e-12);
    EXPECT_NEAR(r8(tips[1]["args"].toArray().at(1)), 2.5, 1e-12);

    EXPECT_EQ(run.outcome.measuredPoints, 10);
    EXPECT_EQ(run.outcome.scanPoints, 352);
    EXPECT_EQ(run.outcome.calibrations, 1);
    EXPECT_EQ(run.outcome.questions, 0);
    // The outcome's command list equals the trace's ordinary commands followed by its priority
    // commands.
    EXPECT_EQ(run.outcome.commands, trace.commands() + trace.priorityCommands());
    EXPECT_TRUE(run.text().contains("touch 10")) << run.text().toStdString();
    EXPECT_TRUE(run.text().contains("352/352 points: done"));
    EXPECT_TRUE(run.transcript.contains("Summary"));
}

TEST(ScenarioRunnerTest, EveryExampleRunsAsItsDescriptionSays)
{
    static const struct {
        const char* file;
        int measured, scanPoints, questions, completionErrors;
        QStringList firstCommands;
    } cases[] = {
        {"not-ready.json", 3, 72, 2, 0, {"#%B62,2", "OW @Machine starting - keep clear@", "ZZ", "AG HOUSING-7 /NOCODE"}},
        {"operator-cancel.json", 0, 0, 1, 0, {"#%B62,2"}},
        {"fault-injection.json", 2, 0, 0, 1, {"#%B62,2", "AG BLOCK-120X80 /NOCODE"}},
        {"step-by-step.json", 1, 0, 0, 0, {"#%B62,2", "AG BLOCK-120X80 /NOCODE"}},
    };
    // Every example has its row here (demo.json is the built-in demo, run above).
    QStringList files = QDir(examplesDir()).entryList({QStringLiteral("*.json")}, QDir::Files);
    // The demo is left out of the file list because the test above already runs it.
    files.removeOne(QStringLiteral("demo.json"));
    QStringList rows;
    for (const auto& c : cases)
        rows << QLatin1String(c.file);
    // Both lists are sorted, so the comparison ignores order. A new example file fails this check
    // until it has a row, and so does a row whose file is gone.
    files.sort();
    rows.sort();
    EXPECT_EQ(files, rows) << "an example without a row, or a row without an example";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ScenarioError error;
        // On failure, load returns an empty optional and fills error; the ASSERT prints that
        // error.
        std::optional<Scenario> s = Scenario::load(QDir(examplesDir()).filePath(QLatin1String(c.file)), &error);
        ASSERT_TRUE(s) << error.toString().toStdString();
        TraceRecorder trace;
        // The loaded scenario is moved into the run, since it is not needed again.
        const ScenarioRun run(std::move(*s), drivenAgentClock());
        ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();
        expectOneAgentComplete(trace);
        const Results results(trace);
        EXPECT_EQ(int(results.measured.size()), c.measured);
        EXPECT_EQ(int(results.scanned.size()), c.scanPoints);
        // An operator question is counted as one ShowMessage call on the operator.
        EXPECT_EQ(int(trace.callsTo("operator", "ShowMessage").size()), c.questions);
        EXPECT_EQ(run.outcome.completionErrors, c.completionErrors);
        // Only each row's listed prefix of commands is compared; later commands may differ.
        EXPECT_EQ(trace.commands().mid(0, c.firstCommands.size()), c.firstCommands);
    }
}

TEST(ScenarioRunnerTest, AFailedRunSaysWhereAndEndsTheAgentOnce)
{
    // Fast machines: no warm-up, no command time.
    static const char* const fast = R"("controller": {"timeScale": 0}, "machine": {"warmUp": 0})";
    static const struct {
        const char* name;
        QByteArray body;
        int exitStatus;
        const char* error;
    } cases[] = {
        {"a wait that never ends", R"("steps": [{"waitFor": {"results": 1}, "timeout": 100}])", 1,
         "steps[0] (waitFor): waited 100 ms for 1 measured points at the data port"},
        {"a call that fails",
         R"("steps": [{"waitFor": "ready"}, {"fault": {"object": "host", "member": "UserKey"}}, {"host": "GetUnits"}])", 1,
         "steps[2] (host GetUnits): error 5000 (Simulated.UserKey): injected fault"},
        {"a failure the scenario expects",
         R"("steps": [{"waitFor": "ready"}, {"fault": {"object": "host", "member": "UserKey"}}, {"host": "GetUnits", "error": 5000}])",
         0, ""},
        {"an unmet expectation", R"("steps": [{"waitFor": "ready"}, {"expect": {"results": 5, "ready": 1}}])", 1,
         "steps[1] (expect): measured points 0, expected 5"},
        {"an unexpected result", R"("steps": [{"waitFor": "ready"}, {"host": "GetUnits", "returns": "Inch"}])", 1,
         "steps[1] (host GetUnits): returned \"Metric\", expected \"Inch\""},
        {"the agent refuses to start", R"("machine": {"initialize": false, "warmUp": 0}, "steps": [{"wait": 1}])", 1,
         "the agent refused to start (Initialize returned 0)"},
        {"the run's own deadline", R"("timeout": 300, "steps": [{"wait": 60000}])", 1,
         "the run took longer than its timeout of 300 ms (at steps[0] (wait))"},
        {"a touch without a measure command",
         R"("host": {"machineProperties": {"SerialNumber": null}}, "steps": [{"waitFor": "ready"}, {"touch": "top", "timeout": 100}])", 1,
         "steps[1] (touch): waited 100 ms for a measure command waiting for a touch"},
        {"the agent ends during a wait",
         R"("machine": {"ready": false, "warmUp": 0}, "operator": {"answers": ["Cancel"]}, "steps": [{"waitFor": "ready"}])", 1,
         "steps[0] (waitFor): the agent has ended; still waiting for the data port to hear SendCMMReady"},
        {"a call that does not return",
         R"("controller": {"timeScale": 0, "answers": [{"command": "ZZ", "hold": true}]},
            "steps": [{"waitFor": "ready"}, {"host": "InternalSendCommand", "args": ["ZZ"], "timeout": 100}])", 1,
         "steps[1] (host InternalSendCommand): the call has not returned after 100 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Case bodies are written without braces; the braces are added here.
        QByteArray json = "{" + c.body + "}";
        if (!c.body.contains("\"controller\"") && !c.body.contains("\"machine\""))
            json = "{" + QByteArray(fast) + ", " + c.body + "}";
        TraceRecorder trace;
        const ScenarioRun run(scenarioOf(json), drivenAgentClock());
        EXPECT_EQ(run.outcome.exitStatus, c.exitStatus) << run.text().toStdString();
        EXPECT_EQ(run.outcome.error, QLatin1String(c.error)) << run.text().toStdString();
        // An initializeResult of -1 means the agent started, so it must end exactly once. When it
        // refused to start (returned 0), no AgentComplete may appear at all.
        if (run.outcome.initializeResult == -1) {
            expectOneAgentComplete(trace);
        } else {
            EXPECT_TRUE(trace.callsTo("host", "AgentComplete").empty());
        }
        if (c.exitStatus != 0) {
            // A failed run's text carries the same error, prefixed with "FAILED: ".
            EXPECT_TRUE(run.text().contains(QStringLiteral("FAILED: ") + QLatin1String(c.error)));
        }
    }
}

TEST(ScenarioRunnerTest, TheStoreIsTemporaryUnlessOneIsGiven)
{
    const QString defaultPath = platform::RegistryStore::defaultPath();
    // Both values are recorded before the run so the test can check the run puts them back.
    const QString textFolderBefore = modStringRes::ResProgramFolder();
    const QByteArray json = R"({"controller": {"timeScale": 0}, "machine": {"warmUp": 0},
                               "settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Extra]", "\"Mark\"=\"given\""]},
                               "steps": [{"waitFor": "ready"}]})";
    {
        // No registryPath is given, so the run works on a temporary store. By the time the
        // constructor returns, the process's default path and text folder are back to what they
        // were.
        const ScenarioRun run(scenarioOf(json), drivenAgentClock());
        ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString();
        EXPECT_EQ(platform::RegistryStore::defaultPath(), defaultPath) << "the process's store is back";
        EXPECT_EQ(modStringRes::ResProgramFolder(), textFolderBefore);
        RegEntry reg;
        // A RegEntry on the process's own store must not see the "Extra" key that the scenario's
        // settings wrote.
        EXPECT_FALSE(reg.TestKey(QStringLiteral("Extra"))) << "nothing written to the process's own store";
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ScenarioRunner::Options options = drivenAgentClock();
    // Given a path, the run writes its store there, and the file stays behind to be reopened
    // below.
    options.registryPath = dir.filePath(QStringLiteral("given.db"));
    const ScenarioRun run(scenarioOf(json), options);
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString();
    RegEntry given(platform::RegistryStore::open(options.registryPath));
    given.OpenKey(QStringLiteral("Extra"));
    EXPECT_EQ(given.GetString(QStringLiteral("Mark")), "given");
    given.OpenKey(QStringLiteral("Orvanta"));
    // Besides the scenario's one key, the store also holds the demo settings that the run writes
    // itself.
    EXPECT_EQ(given.GetString(QStringLiteral("AgentCalibrateTip")), "CALIBRATE_TIP") << "the demo settings too";
    // The drive key lives under a different root, so the root is switched before opening "Drives".
    given.setDefaultRoot(QStringLiteral("SOFTWARE\\Kestrine"));
    given.OpenKey(QStringLiteral("Drives"));
    EXPECT_FALSE(given.GetString(QStringLiteral("T:")).isEmpty()) << "drive T: is written as well";
}

TEST(ScenarioRunnerTest, AStoreThatCannotBeOpenedStopsTheRunBeforeTheAgent)
{
    TraceRecorder trace;
    ScenarioRunner::Options options;
    // A store under a folder that does not exist cannot be opened.
    options.registryPath = QStringLiteral("/nonexistent/folder/store.db");
    const ScenarioRun run(scenarioOf(R"({"steps": [{"wait": 1}]})"), options);
    // Exit status 2 marks a run that could not start, as opposed to 1 for a failed step.
    EXPECT_EQ(run.outcome.exitStatus, 2);
    EXPECT_TRUE(run.outcome.error.startsWith("cannot open the settings store")) << run.outcome.error.toStdString();
    // The run stops before the agent: not a single call is recorded.
    EXPECT_TRUE(trace.calls().empty()) << "nothing ran";
}

TEST(ScenarioRunnerTest, StepsDriveTheAgentHostAndMachineAtRunTime)
{
    // The controller holds "ZZ" unanswered until the complete step releases it, and answers "AG
    // ESTABLISH_DATUM" by setting s1 to 1. The touch on the right face at y 10, z 5.08 mm comes
    // after the machine has switched to inches.
    const QByteArray json = R"({
        "controller": {"timeScale": 0, "answers": [
            {"command": "ZZ", "hold": true},
            {"command": "AG ESTABLISH_DATUM", "set": {"s1": 1}}
        ]},
        "machine": {"warmUp": 0},
        "steps": [
            {"waitFor": "ready"},
            {"host": "InternalSendCommand", "args": ["ZZ"], "async": true},
            {"waitFor": {"command": "ZZ"}},
            {"complete": "next"},
            {"waitFor": "idle"},
            {"dataport": "MsgrEstablishDatum"},
            {"waitFor": "measuring"},
            {"event": 7, "data": [0, 16, "DATUM 16"]},
            {"event": 7, "data": [0, 17, "DATUM 17"]},
            {"machine": {"units": "inch"}},
            {"touch": {"feature": "right", "y": 10, "z": 5.08}},
            {"host": "GetAgentCommand", "args": ["AgentShape"], "returns": "SCAN_SHAPE"},
            {"expect": {"workingPlane": -1, "datumInfo": "DATUM 16", "results": 1, "touches": 1}}
        ]})";
    TraceRecorder trace;
    const ScenarioRun run(scenarioOf(json), drivenAgentClock());
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();

    // The async call returned only after the held "ZZ" was completed by the
    // complete step: its line comes after that step's completion.
    const auto sends = trace.callsTo("agent", "InternalSendCommand");
    ASSERT_EQ(sends.size(), 1u);
    // The async call's recorded return value is true.
    EXPECT_EQ(sends[0]["ret"].toObject()["bool"], true);
    // The rule's s1 = 1 is the data port's working plane -1; datum 17 is
    // not a datum the agent passes on.
    EXPECT_EQ(trace.callsTo("dataport", "SendDatumInfo").size(), 2u) << "the establishment's own, and datum 16";
    // Inches: the machine reports the point divided by 25.4.
    const Results results(trace);
    ASSERT_EQ(results.measured.size(), 1u);
    const QJsonArray a = results.measured[0]["args"].toArray();
    // In inches, x is 120 / 25.4, and z is 5.08 / 25.4 = 0.2 exactly.
    EXPECT_NEAR(r8(a.at(0)), 120 / 25.4, 1e-12);
    EXPECT_NEAR(r8(a.at(2)), 0.2, 1e-12);
    // The back-off of 2 along x, converted to inches: -2 / 25.4.
    EXPECT_NEAR(r8(a.at(3)), -2 / 25.4, 1e-12);
}

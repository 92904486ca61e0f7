// Steps that change the run while it goes (settings, host properties), calls
// on the agent's monitor, a second agent from the same host, and how the
// transcript tells them: truth values in words, a command shown before it
// is shown aborted, what the agent waits for while the machine is off line.
#include "support/ScenarioSupport.h"

#include "automation/SafeArray.h"
#include "scenario/Transcript.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Returns the index of the first line at or after from that contains part, or -1 when there is
// none, including when from is past the end.
qsizetype lineIndex(const QStringList& lines, const QString& part, qsizetype from = 0)
{
    for (qsizetype i = from; i < lines.size(); ++i) {
        if (lines[i].contains(part))
            return i;
    }
    return -1;
}

TEST(ScenarioStepsTest, SettingsAndHostPropertiesChangeWhileTheRunGoes)
{
    // A settings step takes either one string of newline-separated lines or {"lines": [...]}.
    // Switching the UserKey host property then makes GetQualify and GetUnits read the Guest values
    // written just before.
    const ScenarioRun run(scenarioOf(R"({"steps": [
        {"waitFor": "ready"},
        {"host": "GetUnits", "returns": "Metric"},
        {"settings": "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Users\\Operator]\n\"Units\"=\"Inch\""},
        {"host": "GetUnits", "returns": "Inch"},
        {"settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Users\\Guest]", "\"Units\"=\"Metric\"",
                                "\"TouchMode\"=\"Non-Qualify\""]}},
        {"hostProperty": {"name": "UserKey", "value": "Users\\Guest"}},
        {"host": "GetQualify", "returns": "Non-Qualify"},
        {"host": "GetUnits", "returns": "Metric"}
    ]})"), drivenAgentClock());
    EXPECT_EQ(run.outcome.exitStatus, 0) << run.text().toStdString();
    // The transcript shows the changed settings lines joined by a space. Each line starts with a
    // source name padded to ten characters: "run" plus seven spaces, "host" plus six.
    EXPECT_TRUE(run.text().contains(QStringLiteral(
        "run       settings changed: [HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Users\\Operator] \"Units\"=\"Inch\"")))
        << run.text().toStdString();
    EXPECT_TRUE(run.text().contains(QStringLiteral("host      property UserKey = \"Users\\Guest\"")));
}

TEST(ScenarioStepsTest, TheHostCallsTheMonitorWithAnyEvent)
{
    // An event number the monitor did not register for must not fail the run; the later tip event
    // still sets tipName to T1.
    const ScenarioRun run(scenarioOf(R"({"steps": [
        {"waitFor": "ready"},
        {"note": "an event the monitor did not register for, then a tip report"},
        {"monitor": "ProcessEvent", "args": [99, [1, "x"]]},
        {"monitor": "ProcessEvent", "args": [6, [4, "T1"]]},
        {"expect": {"tipName": "T1"}},
        {"monitor": "LastTipCalibrated"}
    ]})"), drivenAgentClock());
    EXPECT_EQ(run.outcome.exitStatus, 0) << run.text().toStdString();
    EXPECT_TRUE(run.text().contains(QStringLiteral("host      monitor ProcessEvent(99, [1, \"x\"])"))) << run.text().toStdString();
}

TEST(ScenarioStepsTest, AMonitorStepWithoutAMonitorFailsTheRun)
{
    // After the host's Terminate there is no monitor to call, so step 1 fails the run with exit
    // status 1.
    const ScenarioRun run(scenarioOf(R"({"steps": [
        {"host": "Terminate"},
        {"monitor": "ProcessEvent", "args": [6, [4]]}
    ]})"), drivenAgentClock());
    EXPECT_EQ(run.outcome.exitStatus, 1);
    EXPECT_TRUE(run.outcome.error.contains(QStringLiteral("steps[1] (monitor ProcessEvent): no monitor is attached")))
        << run.outcome.error.toStdString();
}

TEST(ScenarioStepsTest, ASecondAgentIsRefusedAndTheFirstGoesOn)
{
    // While the first agent is measuring, a second Initialize returns 0. The first agent is not
    // ended and still takes the touch.
    const ScenarioRun run(scenarioOf(R"({"steps": [
        {"waitFor": "measuring"},
        {"host": "CreateSecondAgent", "returns": 0},
        {"expect": {"agentComplete": 0}},
        {"touch": "top"},
        {"expect": {"results": 1}}
    ]})"), drivenAgentClock());
    EXPECT_EQ(run.outcome.exitStatus, 0) << run.text().toStdString();
    EXPECT_TRUE(run.text().contains(QStringLiteral("second agent: Initialize -> 0: refused, the first agent goes on")))
        << run.text().toStdString();
    // Only one end notice is recorded: the refused agent adds none.
    EXPECT_EQ(run.outcome.agentCompleteArgs.size(), 1u) << "only the first agent's end, once";

    // Expecting -1 where the refused agent returns 0 fails the run with a returned-versus-expected
    // message.
    const ScenarioRun wrong(scenarioOf(R"({"steps": [{"waitFor": "ready"}, {"host": "CreateSecondAgent", "returns": -1}]})"), drivenAgentClock());
    EXPECT_EQ(wrong.outcome.exitStatus, 1);
    EXPECT_TRUE(wrong.outcome.error.contains(QStringLiteral("returned 0, expected -1"))) << wrong.outcome.error.toStdString();
}

// A host that makes a new agent once its first one has ended works with the
// new one: each command's completion goes back to the agent that posted it,
// so the new agent starts up and measures; and however the run ends (its
// steps done, a step's timeout, the run's timeout, a failure while the new
// agent waits inside its start-up), every agent is ended and the run
// returns. Both with the agent in this process and in `kestrine serve`.
TEST(ScenarioStepsTest, ANewAgentAfterTheFirstEndedIsServedAndEnded)
{
    // The host's first agent goes into service and is ended by the host;
    // then the host makes a new one, which goes live.
    const QByteArray firstThenNew = R"(
        {"waitFor": "ready"},
        {"host": "Terminate"},
        {"waitFor": "agentComplete"},
        {"host": "CreateSecondAgent", "returns": -1})";
    // The four firstThenNew steps take indices 0 to 3, so a case's own steps start at index 4;
    // "steps[5]" names the second of them.
    static const struct {
        const char* name;
        QByteArray head;   // keys before "steps"
        QByteArray steps;  // after firstThenNew
        int exitStatus;
        const char* error;
    } cases[] = {
        {"served until the steps end", R"("controller": {"timeScale": 0.1},)",
         R"({"waitFor": "ready"}, {"waitFor": "measuring"}, {"touch": "top"},
            {"expect": {"results": 1, "ready": 2, "agentComplete": 1}})",
         0, ""},
        {"a step's timeout", R"("controller": {"timeScale": 0.1},)",
         R"({"waitFor": "measuring"}, {"waitFor": {"results": 1}, "timeout": 300})", 1,
         "steps[5] (waitFor): waited 300 ms for 1 measured points"},
        {"the run's timeout", R"("timeout": 2000, "controller": {"timeScale": 0.1},)",
         R"({"waitFor": "measuring"}, {"waitFor": {"results": 1}, "timeout": 60000})", 1,
         "the run took longer than its timeout of 2000 ms"},
        {"a failure while the new agent waits in its start-up",
         R"("controller": {"timeScale": 0.1, "answers": [{"command": "#%B62,2", "times": 1}, {"command": "#%B62,2", "hold": true}]},)",
         R"({"waitFor": {"command": "#%B62,2"}}, {"waitFor": "ready", "timeout": 100})", 1,
         "waited 100 ms for the data port to hear SendCMMReady"},
    };
    // The cases with the agent in a server process need dbus-daemon. Without it they are reported
    // as a failure instead of being skipped silently.
    const bool haveBus = !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
    for (const bool server : {false, true}) {
        if (server && !haveBus) {
            ADD_FAILURE() << "dbus-daemon is not installed: the cases with the agent in kestrine serve did not run";
            continue;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (server ? ", agent in kestrine serve" : ", agent in this process"));
            ScenarioRunner::Options options;
            options.server = server;
            options.drivenAgentClock = true;
            options.serverExecutable = QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine");
            const HangWatch hang(40000);
            // Each head ends with a comma, so "steps" can follow it directly inside one object.
            const ScenarioRun run(scenarioOf("{" + c.head + R"("steps": [)" + firstThenNew + "," + c.steps + "]}"), options);
            EXPECT_FALSE(hang.fired()) << "the run did not return until its agent was ended from outside\n"
                                       << run.text().toStdString();
            EXPECT_EQ(run.outcome.exitStatus, c.exitStatus) << run.outcome.error.toStdString() << "\n" << run.text().toStdString();
            EXPECT_TRUE(run.outcome.error.contains(QLatin1String(c.error))) << run.outcome.error.toStdString();
            EXPECT_TRUE(run.text().contains(QStringLiteral("second agent: Initialize -> -1: it is live; the host works with it")))
                << run.text().toStdString();
            EXPECT_EQ(run.outcome.agentCompleteArgs.size(), 2u) << "each agent ends once\n" << run.text().toStdString();
            // An agent still live after the run is reported, then terminated, so the next case
            // does not start with it.
            if (const ObjectRef left = g_objLiveAgent) {
                ADD_FAILURE() << "an agent is left live after the run";
                left->call(u"Terminate");  // so that the next case starts clean
            }
        }
    }
}

TEST(ScenarioStepsTest, HostCallsShowTruthValuesInWords)
{
    // callText writes the truth values of SetUnits, SetQualify and MsgrAgentComplete as words.
    // Non-truth arguments are shown as they are, other members print True, and a call without
    // arguments has no parentheses.
    static const struct {
        const char* name;
        const char* member;
        std::vector<Variant> args;
        const char* shown;
    } cases[] = {
        {"units", "SetUnits", {Variant(true), Variant(false)}, "SetUnits(metric, setting not saved)"},
        {"inch, saved", "SetUnits", {Variant(false), Variant(true)}, "SetUnits(inch, setting saved)"},
        {"touch mode", "SetQualify", {Variant(false), Variant(true)}, "SetQualify(non-qualify, setting saved)"},
        {"agent complete", "MsgrAgentComplete", {Variant(true)}, "MsgrAgentComplete(aborted)"},
        {"not a truth value", "SetUnits", {Variant(qint32(1)), Variant(false)}, "SetUnits(1, setting not saved)"},
        {"other members unchanged", "MeasurePoint", {Variant(true)}, "MeasurePoint(True)"},
        {"no arguments", "GetUnits", {}, "GetUnits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Transcript::callText(QString::fromLatin1(c.member), c.args), QLatin1String(c.shown));
    }
}

// An aborted command that the transcript had left out when it was posted
// (it shows most commands once they are done) is shown posted first.
TEST(ScenarioStepsTest, ACommandIsShownBeforeItIsShownAborted)
{
    // The controller holds "AG CALIBRATE_TIP". SetUnits is then called while the calibration is
    // still outstanding, and the test checks how the transcript orders that command's lines.
    const ScenarioRun run(scenarioOf(R"({
        "controller": {"answers": [{"command": "AG CALIBRATE_TIP", "hold": true}]},
        "steps": [
        {"waitFor": "ready"},
        {"dataport": "MsgrCalibrateTip", "async": true},
        {"waitFor": {"command": "AG CALIBRATE_TIP"}},
        {"host": "SetUnits", "args": [false, false]},
        {"waitFor": "measuring"}
    ]})"), drivenAgentClock());
    // "<-" marks the command's aborted line and "->" its posted line; the posted line must come
    // first.
    const qsizetype aborted = lineIndex(run.transcript, QStringLiteral("<- AG CALIBRATE_TIP"));
    ASSERT_GE(aborted, 0) << run.text().toStdString();
    const qsizetype posted = lineIndex(run.transcript, QStringLiteral("-> AG CALIBRATE_TIP"));
    ASSERT_GE(posted, 0) << run.text().toStdString();
    EXPECT_LT(posted, aborted) << run.text().toStdString();
    // The arguments [false, false] are shown as inch, setting not saved.
    EXPECT_GE(lineIndex(run.transcript, QStringLiteral("host      SetUnits(inch, setting not saved)")), 0) << run.text().toStdString();
}

TEST(ScenarioStepsTest, TheTranscriptSaysWhatTheAgentWaitsForOffLine)
{
    static const struct {
        const char* name;
        QByteArray json;
        bool waits;
    } cases[] = {
        {"warm-up", R"({"machine": {"warmUp": 150}, "steps": [{"waitFor": "ready"}]})", true},
        {"off line until a step", R"({"machine": {"online": false}, "steps": [{"wait": 300},
            {"machine": {"online": true}}, {"waitFor": "ready"}]})", true},
        {"on line at once", R"({"machine": {"warmUp": 0}, "steps": [{"waitFor": "ready"}]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScenarioRun run(scenarioOf(c.json), drivenAgentClock());
        EXPECT_EQ(run.outcome.exitStatus, 0) << run.text().toStdString();
        const qsizetype waiting = lineIndex(run.transcript, QStringLiteral("agent     waiting for the machine to come on line"));
        EXPECT_EQ(waiting >= 0, c.waits) << run.text().toStdString();
        if (c.waits) {
            // The search starts after the waiting line, because that line itself contains "on
            // line".
            const qsizetype online = lineIndex(run.transcript, QStringLiteral("on line"), waiting + 1);
            EXPECT_GT(online, waiting) << run.text().toStdString();
            // The waiting line appears only once, even if the agent waits across several checks.
            EXPECT_EQ(run.text().count(QStringLiteral("waiting for the machine")), 1) << "said once";
        }
    }
}

} // namespace

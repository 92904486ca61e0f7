/*
 * Drives a SimController over a simulated host and machine and checks what it leaves behind.
 * ControllerRig posts commands through a test agent as the agent would. The controller completes
 * them, writes values and result slots on the machine, and raises host events that the attached
 * monitor records. A Log observer hears of completions, events and scan ends in the order they
 * happen. Measure commands stay pending until touch() supplies a point, and a newer one replaces
 * an older one; other commands complete by themselves unless a rule holds them or auto-complete is
 * off.
 */
#include "sim/SimController.h"

#include "sim/SimHost.h"
#include "sim/SimMachine.h"
#include "sim/SimPeers.h"

#include "EventLoopWait.h"
#include "support/Printers.h"
#include "TestAgent.h"
#include "TestMonitor.h"

#include "automation/SafeArray.h"

#include <gtest/gtest.h>

using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Records what the controller tells, in order, as short texts.
struct Log : SimController::Observer {
    QStringList entries;
    // Each completion becomes "done" or "aborted", the command text, a bar and the outcome; the
    // command id is not recorded.
    void commandCompleted(qint32, const QString& text, const QString& outcome, bool aborted) override
    {
        entries << (aborted ? QStringLiteral("aborted ") : QStringLiteral("done ")) + text + u'|' + outcome;
    }
    void hostEvent(std::int16_t event, const Variant& data) override
    {
        // Keeps the event number and the first element of the data array read as an integer, e.g.
        // event 6 with data {1, "T1"} gives "event 6.1".
        entries << QStringLiteral("event %1.%2").arg(event).arg(data.array().at(0).toInteger());
    }
    void scanEnded(int sent, int total, bool aborted) override
    {
        // Gives e.g. "scan 11/11", or "scan 3/40 aborted" when the scan was cut short.
        entries << QStringLiteral("scan %1/%2%3").arg(sent).arg(total).arg(aborted ? " aborted" : "");
    }
};

// The simulated host and machine with a controller, a stand-in agent that
// posts commands as the agent does, and a monitor attached for the host's
// events 6, 7 and 16.
struct ControllerRig {
    // Members are built in declaration order: each reference is bound after the ObjectRef it
    // casts, and the controller after the rig whose host and machine it takes, so this order must
    // be kept.
    SimRig rig = SimPeers::makeRig();
    ObjectRef agentRef{new TestAgent};
    TestAgent& agent = static_cast<TestAgent&>(*agentRef.get());
    ObjectRef monitorRef{new TestMonitor};
    TestMonitor& monitor = static_cast<TestMonitor&>(*monitorRef.get());
    SimController controller{rig.h(), rig.m()};
    Log log;

    ControllerRig()
    {
        agent.host = rig.host;
        rig.h().setAgent(agentRef);
        // Event numbers are 16-bit integers, the type the tests compare the recorded events
        // against.
        Variant events = SafeArray::of({Variant(std::int16_t(6)), Variant(std::int16_t(7)), Variant(std::int16_t(16))});
        Arg attach[] = {Arg(monitorRef), Arg::byRef(events)};
        rig.host->call(u"MonitorAttach", attach);
        controller.setObserver(&log);
        // Time scale 0 is set before attaching, so operations complete without delay unless a test
        // raises it afterwards.
        controller.setTimeScale(0);
        controller.attach();
    }
    // Undoes the setup in reverse: the controller is detached before the agent and monitors are
    // released, and the agent's reference to the host is dropped last.
    ~ControllerRig()
    {
        controller.detach();
        rig.h().releaseAgent();
        rig.h().detachAllMonitors();
        agent.host.release();
    }

    qint32 post(const QString& text)
    {
        Arg args[] = {Arg(text)};
        // Returns the command id that the agent's Post gives back.
        return agentRef->call(u"Post", args).toLong();
    }
    // Posts and waits for the completion report.
    void run(const QString& text)
    {
        // Counts from the current number of completions, so run works however many commands
        // completed before.
        const std::size_t before = agent.completions.size();
        post(text);
        ASSERT_TRUE(waitUntil([&] { return agent.completions.size() > before; })) << text.toStdString();
    }
    void abort()
    {
        // The host aborts its current command first, then the controller is told, in that order.
        rig.host->call(u"CommandAbortCurrent");
        controller.noteAbort();
    }
    Variant value(const char* name) { return rig.m().value(QLatin1String(name)); }
    // Reads machine result slots 2, 3 and 4 of column 0 as x, y and z of the last reported point.
    Vec3 point() { return {rig.m().result(2, 0), rig.m().result(3, 0), rig.m().result(4, 0)}; }
};

} // namespace

TEST(SimControllerTest, CommandsLeaveWhatTheAgentReads)
{
    static const struct {
        const char* name;
        void (*setup)(SimController&);
        QStringList commands;
        const char* value;
        Variant expected;
    } cases[] = {
        {"status check, ready", nullptr, {"#%B62,2"}, "S0D", Variant("%0")},
        {"status check, not ready", [](SimController& c) { c.setReady(false); }, {"#%B62,2"}, "S0D", Variant("%2")},
        {"statuses in turn", [](SimController& c) { c.setReadyStatuses({"%2", "%5"}); }, {"#%B62,2", "#%B62,2"}, "S0D", Variant("%5")},
        {"homing makes the machine ready", [](SimController& c) { c.setReady(false); }, {"ZZ", "#%B62,2"}, "S0D", Variant("%0")},
        {"active tip", nullptr, {"GT"}, "S0D", Variant("T1")},
        {"head angles A", nullptr, {"M9"}, "S7", Variant(45.0)},
        {"head angles B", nullptr, {"M9"}, "S8", Variant(90.0)},
        {"M9 status", nullptr, {"M9"}, "S0", Variant(std::int16_t(0))},
        {"selecting an unknown tip fails", nullptr, {"GT T9"}, "S0", Variant(std::int16_t(-1))},
        {"selecting an unknown tip keeps the tip", nullptr, {"GT T9", "GT"}, "S0D", Variant("T1")},
        {"selecting a known tip turns the head",
         [](SimController& c) { c.probe().setTip({"T2", 0, -90}); }, {"GT T2", "M9"}, "S8", Variant(-90.0)},
        {"analog probe", [](SimController& c) { c.probe().setAnalog(true); }, {"PB"}, "S8", Variant(1.0)},
        {"touch-trigger probe", nullptr, {"PB"}, "S8", Variant(0.0)},
        {"datum on the XY plane",
         [](SimController& c) { c.setAgentCommand(SimController::Operation::EstablishDatum, "EST"); }, {"AG EST"}, "s1", Variant(3.0)},
    };
    // Each case gets a fresh rig, so no case's setup or commands reach another; "statuses in turn"
    // sees %5 because its two checks take the listed statuses one after the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig r;
        if (c.setup)
            c.setup(r.controller);
        for (const QString& command : c.commands)
            r.run(command);
        EXPECT_EQ(r.value(c.value), c.expected);
    }
}

TEST(SimControllerTest, ATouchGivesThePointAndCPThePositionBackedOff)
{
    static const struct {
        const char* name;
        bool metric;
        double scale;
    } cases[] = {{"millimetres", true, 1.0}, {"inches", false, 1 / 25.4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig r;
        r.controller.setMetric(c.metric);
        // The post only queues the command; the two runQueued passes let the controller take it up
        // before it is checked as pending.
        const qint32 id = r.post("QQ $CRS");
        runQueued();
        runQueued();
        EXPECT_TRUE(r.rig.h().isPending(id)) << "a measure command waits for the touch";
        EXPECT_EQ(r.controller.measureCommand(), id);

        // The touch on this bore point reports (80, 55, 10) mm, the values checked below; in
        // inches each is divided by 25.4, e.g. 80 mm reads about 3.1496.
        const SurfacePoint bore = *r.controller.part().at(VirtualPart::Feature::Bore, 90, 10);
        ASSERT_TRUE(r.controller.touch(bore));
        EXPECT_FALSE(r.controller.touch(bore)) << "one touch per measure command";
        ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 1; }));
        EXPECT_EQ(r.agent.completions[0], Variant(id));
        EXPECT_NEAR(r.point().x, 80 * c.scale, 1e-9);
        EXPECT_NEAR(r.point().y, 55 * c.scale, 1e-9);
        EXPECT_NEAR(r.point().z, 10 * c.scale, 1e-9);

        // Backed off along the normal (towards the bore's axis) by 2 mm.
        r.run("CP");
        EXPECT_NEAR(r.point().x, 80 * c.scale, 1e-9);
        EXPECT_NEAR(r.point().y, 53 * c.scale, 1e-9);
        EXPECT_NEAR(r.point().z, 10 * c.scale, 1e-9);
        EXPECT_EQ(r.controller.touchCount(), 1);
    }
}

TEST(SimControllerTest, ANewerMeasureCommandEndsTheOlderWithoutAPoint)
{
    ControllerRig r;
    // Slot 2 is preset to 7 so any point written for the replaced command would show.
    r.rig.m().setResult(2, 0, 7);
    const qint32 first = r.post("QQ $CRS");
    const qint32 second = r.post("QQ $CRS");
    // The second post ends the first at once, so exactly one completion arrives while the second
    // still waits for a touch.
    ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 1; }));
    EXPECT_EQ(r.agent.completions[0], Variant(first));
    EXPECT_TRUE(r.rig.h().isPending(second));
    EXPECT_EQ(r.controller.measureCommand(), second);
    EXPECT_EQ(r.rig.m().result(2, 0), 7) << "no point for the replaced command";
    EXPECT_EQ(r.controller.abortedCount(), 1);
    ASSERT_FALSE(r.log.entries.isEmpty());
    EXPECT_EQ(r.log.entries.last(), QStringLiteral("aborted QQ $CRS|") + SimController::SupersededOutcome);
}

TEST(SimControllerTest, AnAbortedOperationHasNoEffects)
{
    ControllerRig r;
    r.controller.setTimeScale(100);  // the calibration would take 20 s
    r.controller.setAgentCommand(SimController::Operation::CalibrateTip, "CAL");
    r.post("AG CAL");
    // The abort follows the post straight away, long before the slowed calibration could finish.
    r.abort();
    // The aborted command is still reported to the agent as completed.
    ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 1; }));
    EXPECT_EQ(r.controller.calibrations(), 0);
    EXPECT_TRUE(r.monitor.events.empty()) << "no tip event for a calibration that did not happen";
    EXPECT_EQ(r.log.entries, QStringList{"aborted AG CAL|aborted"});
}

TEST(SimControllerTest, OperationsRaiseTheirHostEventsBeforeTheCompletion)
{
    static const struct {
        const char* name;
        SimController::Operation op;
        std::int16_t event;
        Variant data;
    } cases[] = {
        {"tip calibration", SimController::Operation::CalibrateTip, 6,
         SafeArray::of({Variant(std::int16_t(1)), Variant("T1")})},
        {"tip information", SimController::Operation::ActiveTipInfo, 6,
         SafeArray::of({Variant(std::int16_t(4)), Variant("T1")})},
        {"datum recall", SimController::Operation::RecallDatum, 7,
         SafeArray::of({Variant(std::int16_t(0)), Variant(std::int16_t(1)),
                        Variant("DATUM 1 recalled: XY plane, origin at the block's corner")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig r;
        r.controller.setAgentCommand(c.op, "OP");
        r.run("AG OP");
        ASSERT_EQ(r.monitor.events.size(), 1u);
        EXPECT_EQ(r.monitor.events[0].event, Variant(c.event));
        EXPECT_EQ(r.monitor.events[0].data, c.data);
        // Exactly two log entries, with the host event logged before the completion.
        ASSERT_EQ(r.log.entries.size(), 2);
        EXPECT_TRUE(r.log.entries[0].startsWith("event")) << r.log.entries.join(" / ").toStdString();
        EXPECT_TRUE(r.log.entries[1].startsWith("done AG OP")) << r.log.entries.join(" / ").toStdString();
    }
}

TEST(SimControllerTest, AnswerRulesChangeEffectsForTheirUses)
{
    ControllerRig r;
    SimController::Rule status;
    // The trailing * makes the pattern match both "QQ $CRS" and "QQ $CR"; times = 1 lets it apply
    // once only.
    status.pattern = "QQ $CR*";
    status.values.insert("S0", Variant(std::int16_t(-22)));
    status.times = 1;
    r.controller.addRule(status);
    SimController::Rule result;
    result.pattern = "GT";
    result.values.insert("S0D", Variant("T7"));
    // When GT completes this rule also writes 1.5 into result slot 14, column 0, and raises event
    // 6 with the listed data.
    result.results = {{{14, 0}, 1.5}};
    result.events = {{6, SafeArray::of({Variant(std::int16_t(3)), Variant("T7")})}};
    r.controller.addRule(result);

    // A rule for measure commands is used by the touch, not by the post:
    // the first measure command is replaced unused.
    r.post("QQ $CRS");
    r.post("QQ $CRS");
    ASSERT_TRUE(r.controller.touch(r.controller.part().centerOf(VirtualPart::Feature::Top)));
    ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 2; }));
    // The second measure command took the rule's -22 on its touch, using up the rule's single use.
    EXPECT_EQ(r.value("S0"), Variant(std::int16_t(-22)));
    r.post("QQ $CR");
    ASSERT_TRUE(r.controller.touch(r.controller.part().centerOf(VirtualPart::Feature::Top)));
    ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 3; }));
    EXPECT_EQ(r.value("S0"), Variant(std::int16_t(0))) << "the rule was good for one use";

    r.run("GT");
    EXPECT_EQ(r.value("S0D"), Variant("T7"));
    EXPECT_EQ(r.rig.m().result(14, 0), 1.5);
    ASSERT_EQ(r.monitor.events.size(), 1u);
    EXPECT_EQ(r.monitor.events[0].data.array().at(1), Variant("T7"));
}

TEST(SimControllerTest, HeldAndManualCommandsCompleteOneAtATime)
{
    ControllerRig r;
    SimController::Rule hold;
    // A held rule keeps ZZ pending however many queued passes run.
    hold.pattern = "ZZ";
    hold.hold = true;
    r.controller.addRule(hold);
    const qint32 zz = r.post("ZZ");
    for (int i = 0; i < 5; ++i)
        runQueued();
    EXPECT_TRUE(r.rig.h().isPending(zz)) << "a held command does not complete by itself";

    // With auto-complete off, new commands also wait until completeNext picks them.
    r.controller.setAutoComplete(false);
    const qint32 gt = r.post("GT");
    const qint32 measure = r.post("QQ $CRS");
    runQueued();
    EXPECT_TRUE(r.rig.h().isPending(gt));
    EXPECT_EQ(r.controller.completeNext(), zz) << "the oldest first";
    EXPECT_EQ(r.controller.completeNext(), gt);
    EXPECT_EQ(r.controller.completeNext(), 0) << "a measure command waits for a touch, not for completeNext";
    // Only the two completeNext calls produce completions; the measure command stays pending.
    ASSERT_TRUE(waitUntil([&] { return r.agent.completions.size() == 2; }));
    EXPECT_EQ(r.agent.completions[0], Variant(zz));
    EXPECT_EQ(r.agent.completions[1], Variant(gt));
    EXPECT_TRUE(r.rig.h().isPending(measure));
}

TEST(SimControllerTest, AScanSendsItsPointCloudAndThenCompletes)
{
    ControllerRig r;
    r.controller.setAgentCommand(SimController::Operation::RectangularPattern, "RP");
    SimController::Scan scan;
    scan.columns = 4;
    scan.rows = 3;
    scan.batchSize = 4;
    r.controller.setScan(scan);
    r.run("AG RP");

    const auto expected = r.controller.part().rectangularPattern(4, 3);
    ASSERT_EQ(expected.size(), 11u) << "one grid point falls into the bore";
    // One start event with data {0}, one event 16 per point and one end event with data {1}: 11 +
    // 2 = 13.
    ASSERT_EQ(r.monitor.events.size(), expected.size() + 2);
    EXPECT_EQ(r.monitor.events.front().data, Variant(SafeArray::of({Variant(std::int16_t(0))})));
    EXPECT_EQ(r.monitor.events.back().data, Variant(SafeArray::of({Variant(std::int16_t(1))})));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Variant& data = r.monitor.events[i + 1].data;
        EXPECT_EQ(r.monitor.events[i + 1].event, Variant(std::int16_t(16)));
        const SafeArray& a = data.array();
        // Each point event has eight elements: 2, x, y, z, two unchecked ones, the normal's z of
        // 1.0 and the point's 1-based number.
        ASSERT_EQ(a.size(), 8u);
        EXPECT_EQ(a.at(0), Variant(std::int16_t(2)));
        EXPECT_EQ(a.at(1), Variant(expected[i].point.x));
        EXPECT_EQ(a.at(2), Variant(expected[i].point.y));
        EXPECT_EQ(a.at(3), Variant(40.0));
        EXPECT_EQ(a.at(6), Variant(1.0)) << "the normal of the top face";
        EXPECT_EQ(a.at(7), Variant(qint32(i + 1)));
    }
    // The command's completion is the last thing logged, after every point of the scan.
    EXPECT_EQ(r.log.entries.last(), "done AG RP|rectangular-pattern scan done");
    EXPECT_TRUE(r.log.entries.contains("scan 11/11"));
    EXPECT_EQ(r.controller.scansFinished(), 1);
    EXPECT_EQ(r.controller.scanPointsSent(), 11);
}

TEST(SimControllerTest, AnAbortStopsAScanBetweenBatches)
{
    ControllerRig r;
    // Time scale 1 keeps the 20 ms gaps between batches of five, so the abort lands while points
    // remain; 40 points need eight batches.
    r.controller.setTimeScale(1);
    r.controller.setAgentCommand(SimController::Operation::Shape, "SH");
    SimController::Scan scan;
    scan.shapePoints = 40;
    scan.batchSize = 5;
    scan.batchIntervalMs = 20;
    r.controller.setScan(scan);
    r.post("AG SH");
    ASSERT_TRUE(waitUntil([&] { return r.controller.isScanning(); }));
    r.abort();
    ASSERT_TRUE(waitUntil([&] { return !r.controller.isScanning(); }));

    ASSERT_FALSE(r.monitor.events.empty());
    // An aborted scan ends with data {4} instead of {1}, finishes no scan, and still completes the
    // command exactly once.
    EXPECT_EQ(r.monitor.events.back().data, Variant(SafeArray::of({Variant(std::int16_t(4))})));
    EXPECT_LT(r.controller.scanPointsSent(), 40);
    EXPECT_EQ(r.controller.scansFinished(), 0);
    EXPECT_TRUE(r.log.entries.last().endsWith("aborted")) << r.log.entries.last().toStdString();
    EXPECT_EQ(r.agent.completions.size(), 1u);
}

TEST(SimControllerTest, TheMachineComesOnLineAfterItsWarmUp)
{
    ControllerRig r;
    // The machine reports itself offline until the warm-up set here has passed.
    r.controller.goOnlineAfter(30);
    EXPECT_EQ(r.value("MpOnLine"), Variant(false));
    ASSERT_TRUE(waitUntil([&] { return r.value("MpOnLine") == Variant(true); }));
}

TEST(SimControllerTest, AgentCommandsAreLearntByOperation)
{
    ControllerRig r;
    r.controller.setAgentCommand(SimController::Operation::CalibrateTip, "CAL");
    EXPECT_EQ(r.controller.operationOf("CAL"), SimController::Operation::CalibrateTip);
    // Assigning an operation a new text replaces the old one rather than adding a second.
    r.controller.setAgentCommand(SimController::Operation::CalibrateTip, "CAL2");
    EXPECT_EQ(r.controller.operationOf("CAL"), SimController::Operation::None) << "the old text is forgotten";
    // "PART /NOCODE" maps to StartUpLoad without any setAgentCommand, and unknown text gives None.
    EXPECT_EQ(r.controller.operationOf("PART /NOCODE"), SimController::Operation::StartUpLoad);
    EXPECT_EQ(r.controller.operationOf("ANYTHING"), SimController::Operation::None);
}

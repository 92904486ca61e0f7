/*
 * Exercises SimHost. Commands posted through an agent get increasing identifiers, and their
 * completions reach the agent only from the event loop, whether the mode is manual, immediate or
 * delayed. The tests also cover aborts, priority commands, completion failures, properties,
 * argument counts, the recording of agent and monitor requests, and event routing to attached
 * monitors. HostAndAgent wires a host and a TestAgent to each other; the agent posts through the
 * host and collects the identifiers reported back. Because much of the delivery is queued, results
 * are awaited with waitUntil or runQueued rather than read straight after a call.
 */
#include "support/ErrorNumber.h"
#include "sim/SimHost.h"

#include "EventLoopWait.h"
#include "TestAgent.h"
#include "TestMonitor.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"

#include "support/Printers.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// A host and a test agent that know each other.
struct HostAndAgent {
    // The two owning references are declared before the references below, because members are set
    // up in declaration order and the casts need live objects.
    ObjectRef hostRef{new SimHost};
    ObjectRef agentRef{new TestAgent};
    SimHost& host = static_cast<SimHost&>(*hostRef.get());
    TestAgent& agent = static_cast<TestAgent&>(*agentRef.get());

    // Each side holds a reference to the other: the agent posts through its host, and the host
    // reports completions to its agent.
    HostAndAgent()
    {
        agent.host = hostRef;
        host.setAgent(agentRef);
    }
    // Both links are broken so the two objects stop holding each other and can be released.
    ~HostAndAgent()
    {
        host.releaseAgent();
        agent.host.release();
    }

    // Goes through the agent's Post member. The tests expect the identifier the host gave the
    // command.
    Variant post(const QString& text)
    {
        Arg args[] = {Arg(text)};
        return agentRef->call(u"Post", args);
    }
    // Identifiers arrive as Variants; toLong turns them into plain numbers so whole sequences can
    // be compared.
    std::vector<qint32> completedIds() const
    {
        std::vector<qint32> ids;
        for (const Variant& v : agent.completions)
            ids.push_back(v.toLong());
        return ids;
    }
    // Reports a marker id and waits for it: every completion queued before
    // it has then been delivered.
    void flushWith(qint32 marker)
    {
        // completeWithId reports an identifier even when no command is pending, which makes any
        // number usable as a marker.
        host.completeWithId(marker);
        ASSERT_TRUE(waitUntil([&] { return !agent.completions.empty() && agent.completions.back() == Variant(marker); }));
    }
};

} // namespace

TEST(SimHostTest, CompletionsArriveFromTheEventLoopNeverInsideCommandPost)
{
    // "delayed by nothing" uses Delayed mode with a zero delay, which must still go through the
    // event loop.
    static const struct {
        const char* name;
        SimHost::CompletionMode mode;
        int delayMs;
    } cases[] = {
        {"manual", SimHost::CompletionMode::Manual, 0},
        {"immediate", SimHost::CompletionMode::Immediate, 0},
        {"delayed by nothing", SimHost::CompletionMode::Delayed, 0},
        {"delayed", SimHost::CompletionMode::Delayed, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostAndAgent rig;
        rig.host.setCompletionMode(c.mode, c.delayMs);
        // Records whether the agent was still inside Post when the onCommand hook ran. Expecting
        // true twice shows the hook runs during CommandPost itself.
        std::vector<bool> hookInsidePost;
        std::vector<std::size_t> reportsBeforeHook;
        rig.host.onCommand([&](const SimHost::PostedCommand&) { hookInsidePost.push_back(rig.agent.posting()); });
        // Records how many completions had already reached the agent when onComplete ran. {0, 1}
        // shows each hook runs before its own report.
        rig.host.onComplete([&](const SimHost::PostedCommand&) { reportsBeforeHook.push_back(rig.agent.completions.size()); });

        EXPECT_EQ(rig.post("A"), Variant(qint32(1)));
        EXPECT_EQ(rig.post("B"), Variant(qint32(2)));
        // Even in Immediate mode nothing is delivered during the posting calls; both commands are
        // still pending.
        EXPECT_TRUE(rig.agent.completions.empty());
        EXPECT_EQ(rig.host.pendingCount(), 2);

        if (c.mode == SimHost::CompletionMode::Manual) {
            // In Manual mode, running the queue completes nothing until completeNext asks for it.
            runQueued();
            EXPECT_TRUE(rig.agent.completions.empty());
            EXPECT_TRUE(rig.host.completeNext());
            EXPECT_TRUE(rig.host.completeNext());
            // completeNext only schedules the report; delivery waits for the event loop.
            EXPECT_TRUE(rig.agent.completions.empty()) << "completeNext reported inside the call";
        }
        ASSERT_TRUE(waitUntil([&] { return rig.agent.completions.size() == 2; }));

        // Identifiers arrive as 32-bit integers, in posting order.
        EXPECT_EQ(rig.agent.completions[0], Variant(qint32(1)));
        EXPECT_EQ(rig.agent.completions[1], Variant(qint32(2)));
        // The agent counts completions that arrived while it was posting, and there must be none.
        EXPECT_EQ(rig.agent.completionsInsidePost, 0);
        EXPECT_EQ(hookInsidePost, (std::vector<bool>{true, true}));
        EXPECT_EQ(reportsBeforeHook, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(rig.host.pendingCount(), 0);
        ASSERT_EQ(rig.host.posted().size(), 2u);
        EXPECT_TRUE(rig.host.posted()[0].completed);
        EXPECT_TRUE(rig.host.posted()[1].completed);
        EXPECT_EQ(rig.host.reportedIds(), (std::vector<qint32>{1, 2}));
    }
}

TEST(SimHostTest, ManualModeCompletesOnRequestOnly)
{
    // No mode is set, so the default is used, and the test expects it to be Manual.
    HostAndAgent rig;
    rig.post("A");
    rig.post("B");
    rig.post("C");
    runQueued();
    runQueued();
    EXPECT_TRUE(rig.agent.completions.empty());
    ASSERT_EQ(rig.host.pendingCount(), 3);
    // pendingCommand is the oldest pending command, with the text and both by-reference flags as
    // they were posted.
    EXPECT_EQ(rig.host.pendingCommand()->id, 1);
    EXPECT_EQ(rig.host.pendingCommand()->text, "A");
    EXPECT_EQ(rig.host.pendingCommand()->second, Variant(true));
    EXPECT_EQ(rig.host.pendingCommand()->third, Variant(false));

    // A command completed out of order, then the oldest.
    rig.host.complete(2);
    ASSERT_TRUE(waitUntil([&] { return rig.agent.completions.size() == 1; }));
    EXPECT_EQ(rig.host.pendingCommand()->id, 1);
    // The two calls complete 1 and then 3, the oldest commands not yet due. A third call finds
    // nothing, even though the reports have not been delivered yet.
    EXPECT_TRUE(rig.host.completeNext());
    EXPECT_TRUE(rig.host.completeNext());
    EXPECT_FALSE(rig.host.completeNext()) << "every pending command is already due";
    ASSERT_TRUE(waitUntil([&] { return rig.agent.completions.size() == 3; }));
    EXPECT_FALSE(rig.host.completeNext());
    EXPECT_FALSE(rig.host.pendingCommand());

    // Explicit reports go out even without a (pending) command.
    rig.host.complete(2);
    rig.flushWith(0);
    // Out-of-order 2, then 1 and 3 from completeNext, the repeated 2, and the marker 0.
    EXPECT_EQ(rig.completedIds(), (std::vector<qint32>{2, 1, 3, 2, 0}));
    EXPECT_EQ(rig.host.postedTexts(), (QStringList{"A", "B", "C"}));
}

TEST(SimHostTest, AbortCompletesTheOldestPendingCommandOnce)
{
    static const struct {
        const char* name;
        SimHost::CompletionMode mode;
        int delayMs;
    } cases[] = {
        {"manual", SimHost::CompletionMode::Manual, 0},
        {"immediate", SimHost::CompletionMode::Immediate, 0},
        {"delayed", SimHost::CompletionMode::Delayed, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostAndAgent rig;
        // In Immediate and Delayed modes the second command completes by itself. In Manual mode it
        // needs a second abort.
        rig.host.setCompletionMode(c.mode, c.delayMs);
        rig.post("A");
        rig.post("B");
        // An abort completes the oldest pending command, here identifier 1, and reports it from
        // the event loop like any other completion.
        rig.hostRef->call(u"CommandAbortCurrent");
        EXPECT_TRUE(rig.agent.completions.empty()) << "the abort reported inside the call";
        ASSERT_TRUE(waitUntil([&] { return !rig.agent.completions.empty(); }));
        EXPECT_EQ(rig.agent.completions[0], Variant(qint32(1)));

        if (c.mode == SimHost::CompletionMode::Manual) {
            EXPECT_EQ(rig.host.pendingCommand()->id, 2);
            rig.hostRef->call(u"CommandAbortCurrent");
        }
        ASSERT_TRUE(waitUntil([&] { return rig.agent.completions.size() >= 2; }));
        // Nothing pending: the abort reports nothing.
        rig.hostRef->call(u"CommandAbortCurrent");
        rig.flushWith(99);
        EXPECT_EQ(rig.completedIds(), (std::vector<qint32>{1, 2, 99}));
        EXPECT_EQ(rig.host.pendingCount(), 0);
    }
}

TEST(SimHostTest, PriorityCommandsAreRecordedButNeverCompleted)
{
    HostAndAgent rig;
    rig.host.setCompletionMode(SimHost::CompletionMode::Immediate);
    std::vector<SimHost::PostedCommand> seen;
    rig.host.onCommand([&](const SimHost::PostedCommand& c) { seen.push_back(c); });
    Arg priority[] = {Arg("%&C")};
    // A priority command answers with an empty Variant instead of an identifier.
    EXPECT_EQ(rig.hostRef->call(u"CommandPostPriority", priority), Variant());
    EXPECT_EQ(rig.post("QQ $CRS"), Variant(qint32(1))) << "a priority command takes no identifier";
    rig.flushWith(0);

    EXPECT_EQ(rig.completedIds(), (std::vector<qint32>{1, 0}));
    ASSERT_EQ(rig.host.posted().size(), 2u);
    // A priority command is recorded with identifier 0 and the priority flag, and is never marked
    // completed.
    EXPECT_EQ(rig.host.posted()[0].id, 0);
    EXPECT_TRUE(rig.host.posted()[0].priority);
    EXPECT_FALSE(rig.host.posted()[0].completed);
    EXPECT_EQ(rig.host.postedTexts(), (QStringList{"%&C", "QQ $CRS"}));
    EXPECT_EQ(rig.host.priorityTexts(), QStringList{"%&C"});
    // The onCommand hook also sees priority commands, so it ran twice.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].priority);

    // clearPosted empties the record but not the identifier counter, so the next post gets 2.
    rig.host.clearPosted();
    EXPECT_TRUE(rig.host.posted().empty());
    EXPECT_EQ(rig.post("CP"), Variant(qint32(2)));
}

TEST(SimHostTest, CompletionFailuresAreCountedAndNeverReachTheEventLoop)
{
    HostAndAgent rig;
    // Makes the agent fail when a completion is reported to it. The host must catch the failure,
    // count it and keep it as the last error.
    rig.agent.failCompletion = true;
    rig.post("A");
    rig.host.completeNext();
    ASSERT_TRUE(waitUntil([&] { return rig.host.completionErrors() == 1; }));
    ASSERT_TRUE(rig.host.lastCompletionError());
    // The kept error carries the agent's number and source as the agent raised them.
    EXPECT_EQ(rig.host.lastCompletionError()->number(), 5000);
    EXPECT_EQ(rig.host.lastCompletionError()->source(), "Agent.Fail");

    // A hook that throws skips the report and counts as well.
    rig.agent.failCompletion = false;
    // A hook that throws a standard exception, not an AutomationError, is counted the same way.
    rig.host.onComplete([](const SimHost::PostedCommand&) { throw std::runtime_error("hook"); });
    rig.post("B");
    rig.host.completeNext();
    ASSERT_TRUE(waitUntil([&] { return rig.host.completionErrors() == 2; }));
    rig.flushWith(5);
    // 1 is there despite the agent's failure; 2 is missing because its hook threw before the
    // report. 5 is the flush marker.
    EXPECT_EQ(rig.completedIds(), (std::vector<qint32>{1, 5}));
}

// Reads each property with its expected type and default, then changes some through setProperty
// and one through put.
TEST(SimHostTest, PropertiesAnswerWithTheirAutomationTypes)
{
    ObjectRef ref(new SimHost);
    SimHost& host = static_cast<SimHost&>(*ref.get());
    static const struct {
        const char* member;
        Variant expected;
    } cases[] = {
        {"Language", Variant(qint32(1033))},
        {"CommonDataProcess", Variant(qint32(4096))},
        {"CommonDataHandle", Variant(qint32(1))},
        {"LastErrorStatus", Variant(qint32(0))},
        {"UserKey", Variant("Users\\Operator")},
        {"machinekey", Variant("Machines\\CMM1")},
        {"ProgramInformationFile", Variant("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(ref->get(QString::fromLatin1(c.member)), c.expected);
    }

    // setProperty matches names in any case too; a misspelled name throws invalid_argument instead
    // of adding a property.
    host.setProperty("lasterrorstatus", Variant(qint32(-5)));
    EXPECT_EQ(ref->get(u"LastErrorStatus"), Variant(qint32(-5)));
    host.setProperty("Language", Variant(qint32(1031)));
    EXPECT_EQ(ref->get(u"Language"), Variant(qint32(1031)));
    EXPECT_THROW(host.setProperty("Langauge", Variant()), std::invalid_argument);

    // ProgramInformationFile is writable through put and reads back both through the accessor and
    // as a property.
    ref->put(u"ProgramInformationFile", Variant("C:\\Temp\\PARTINFO.INI"));
    EXPECT_EQ(host.programInformationFile(), "C:\\Temp\\PARTINFO.INI");
    EXPECT_EQ(ref->get(u"ProgramInformationFile"), Variant("C:\\Temp\\PARTINFO.INI"));
    // 438 is the error number for a Language put, which is read-only.
    EXPECT_EQ(errorNumberOf([&] { ref->put(u"Language", Variant(qint32(1))); }), 438) << "Language is read-only";
}

TEST(SimHostTest, MachinePropertiesAnswerNullUnlessSet)
{
    ObjectRef ref(new SimHost);
    SimHost& host = static_cast<SimHost&>(*ref.get());
    auto machineProperty = [&](const char* name) {
        Arg args[] = {Arg(name)};
        return ref->call(u"MachineProperty", args);
    };
    // Name matching ignores case here too ("dccavailable"); an unknown name answers null instead
    // of raising.
    EXPECT_EQ(machineProperty("SerialNumber"), Variant("SIM-0001"));
    EXPECT_EQ(machineProperty("dccavailable"), Variant(true));
    EXPECT_EQ(machineProperty("Other"), Variant::null());
    // Setting a known machine property to null makes it answer null like an unknown one.
    host.setMachineProperty("SerialNumber", Variant::null());
    host.setMachineProperty("DCCAvailable", Variant(false));
    EXPECT_EQ(machineProperty("SerialNumber"), Variant::null());
    EXPECT_EQ(machineProperty("DCCAvailable"), Variant(false));
}

// Every member rejects one argument too many, and one too few where it takes any, with error 450.
// An unknown member gives 438.
TEST(SimHostTest, MembersTakeExactlyTheirArguments)
{
    ObjectRef ref(new SimHost);
    static const struct {
        const char* member;
        CallKind kind;
        int count;
    } cases[] = {
        {"Language", CallKind::Get, 0},
        {"CommandPost", CallKind::Method, 3},
        {"CommandAbortCurrent", CallKind::Method, 0},
        {"CommandPostPriority", CallKind::Method, 1},
        {"MachineProperty", CallKind::Method, 1},
        {"ProgramInformationFile", CallKind::Put, 1},
        {"AgentStart", CallKind::Method, 1},
        {"AgentComplete", CallKind::Method, 1},
        {"AgentAbort", CallKind::Method, 0},
        {"AgentShowTop", CallKind::Method, 0},
        {"MonitorAttach", CallKind::Method, 2},
        {"MonitorDetach", CallKind::Method, 1},
        {"MonitorEventPost", CallKind::Method, 2},
        {"MonitorMessagePost", CallKind::Method, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // All arguments are 32-bit integers: only the argument count is under test, not the
        // argument types.
        std::vector<Arg> tooMany(std::size_t(c.count + 1), Arg(Variant(qint32(1))));
        EXPECT_EQ(errorNumberOf([&] { ref->invoke(QString::fromLatin1(c.member), c.kind, tooMany); }), 450);
        if (c.count > 0) {
            std::vector<Arg> tooFew(std::size_t(c.count - 1), Arg(Variant(qint32(1))));
            EXPECT_EQ(errorNumberOf([&] { ref->invoke(QString::fromLatin1(c.member), c.kind, tooFew); }), 450);
        }
    }
    EXPECT_EQ(errorNumberOf([&] { ref->call(u"CommandPostLater"); }), 438);
}

TEST(SimHostTest, RecordsTheAgentsRequests)
{
    ObjectRef ref(new SimHost);
    SimHost& host = static_cast<SimHost&>(*ref.get());
    // Agent requests are recorded with their argument values, whether those are passed by value or
    // by reference.
    Variant progId("Kestrine.Other"), aborted(false);
    Arg start[] = {Arg::byRef(progId)};
    Arg complete[] = {Arg::byRef(aborted)};
    ref->call(u"AgentStart", start);
    ref->call(u"AgentComplete", complete);
    ref->call(u"AgentAbort");
    ref->call(u"AgentShowTop");
    ref->call(u"AgentShowTop");
    Variant notice(SafeArray::of({Variant(std::int16_t(5)), Variant("Src"), Variant("Msg")}));
    Arg eventPost[] = {Arg(std::int16_t(9)), Arg::byRef(notice)};
    ref->call(u"MonitorEventPost", eventPost);
    Variant key("Monitors\\XYZ");
    Arg messagePost[] = {Arg::byRef(key), Arg(std::int16_t(1)), Arg("")};
    ref->call(u"MonitorMessagePost", messagePost);

    EXPECT_EQ(host.agentStartProgIds(), QStringList{"Kestrine.Other"});
    EXPECT_EQ(host.agentCompleteCount(), 1);
    EXPECT_EQ(host.agentCompleteArgs(), std::vector<Variant>{Variant(false)});
    EXPECT_EQ(host.agentAbortCount(), 1);
    EXPECT_EQ(host.agentShowTopCount(), 2);
    // callCount matches the member name in any case: both AgentShowTop calls are counted under
    // "agentshowtop".
    EXPECT_EQ(host.callCount("agentshowtop"), 2);
    ASSERT_EQ(host.postedEvents().size(), 1u);
    EXPECT_EQ(host.postedEvents()[0].event, Variant(std::int16_t(9)));
    EXPECT_EQ(host.postedEvents()[0].data, notice);
    ASSERT_EQ(host.postedMessages().size(), 1u);
    EXPECT_EQ(host.postedMessages()[0].key, Variant("Monitors\\XYZ"));
    EXPECT_EQ(host.postedMessages()[0].message, Variant(std::int16_t(1)));
    EXPECT_EQ(host.postedMessages()[0].text, Variant(""));
}

TEST(SimHostTest, EventsReachOnlyTheMonitorsAttachedForThem)
{
    ObjectRef ref(new SimHost);
    SimHost& host = static_cast<SimHost&>(*ref.get());
    ObjectRef tipsRef(new TestMonitor), errorsRef(new TestMonitor);
    auto& tips = static_cast<TestMonitor&>(*tipsRef.get());
    auto& errors = static_cast<TestMonitor&>(*errorsRef.get());

    // Each monitor is attached with the array of event numbers it wants. Events 6, 7 and 16 go to
    // the tips monitor, and only 9 goes to the errors monitor.
    Variant tipEvents(SafeArray::of({Variant(std::int16_t(6)), Variant(std::int16_t(7)), Variant(std::int16_t(16))}));
    Variant errorEvents(SafeArray::of({Variant(std::int16_t(9))}));
    // The argument lists hold references of their own: keep them short-lived.
    auto attach = [&](const ObjectRef& monitor, Variant& events) {
        Arg args[] = {Arg(monitor), Arg::byRef(events)};
        ref->call(u"MonitorAttach", args);
    };
    attach(tipsRef, tipEvents);
    attach(errorsRef, errorEvents);
    // A count of 2 is the test's own reference plus the host's.
    EXPECT_EQ(tipsRef->refCount(), 2) << "the host holds an attached monitor";
    EXPECT_EQ(host.attachedMonitors().size(), 2u);
    // lastAttachEvents keeps the events of the latest attach only.
    EXPECT_EQ(host.lastAttachEvents(), errorEvents);

    const Variant datum(SafeArray::of({Variant(std::int16_t(0)), Variant(std::int16_t(3)), Variant("Datum 3")}));
    // raiseEvent returns how many monitors got the event: 7 reaches only tips.
    EXPECT_EQ(host.raiseEvent(7, datum), 1);
    ASSERT_EQ(tips.events.size(), 1u);
    EXPECT_EQ(tips.events[0].event, Variant(std::int16_t(7)));
    EXPECT_EQ(tips.events[0].data, datum);
    // The event data reaches the monitor by reference.
    EXPECT_TRUE(tips.events[0].byRef);
    EXPECT_TRUE(errors.events.empty());

    // No monitor asked for 5, so nobody gets it; 9 reaches only the errors monitor.
    EXPECT_EQ(host.raiseEvent(5, Variant()), 0);
    EXPECT_EQ(host.raiseEvent(9, Variant()), 1);
    EXPECT_EQ(errors.events.size(), 1u);

    {
        Arg args[] = {Arg(tipsRef)};
        ref->call(u"MonitorDetach", args);
    }
    EXPECT_EQ(tipsRef->refCount(), 1) << "a detached monitor is released";
    EXPECT_EQ(host.raiseEvent(7, datum), 0);
    EXPECT_EQ(tips.events.size(), 1u);

    // From the event loop, as the host does while the agent waits.
    host.raiseEventLater(9, Variant("later"));
    ASSERT_TRUE(waitUntil([&] { return errors.events.size() == 2; }));
    EXPECT_EQ(errors.events[1].data, Variant("later"));

    ref.release();
    // Releasing the last reference to the host drops its hold on every monitor still attached.
    EXPECT_EQ(errorsRef->refCount(), 1) << "a host that goes releases its monitors";
}

TEST(SimHostTest, LetsGoOfTheAgentOnRelease)
{
    HostAndAgent rig;
    // 2 is the rig's reference plus the host's; releasing the agent leaves only the rig's.
    EXPECT_EQ(rig.agentRef->refCount(), 2);
    rig.host.releaseAgent();
    EXPECT_EQ(rig.agentRef->refCount(), 1);

    // Completions still come due; there is nobody to tell.
    rig.post("A");
    rig.host.completeNext();
    // The command still completes and is logged in reportedIds, but with no agent set nobody hears
    // of it.
    ASSERT_TRUE(waitUntil([&] { return rig.host.pendingCount() == 0; }));
    EXPECT_TRUE(rig.agent.completions.empty());
    EXPECT_EQ(rig.host.reportedIds(), std::vector<qint32>{1});
}

TEST(SimHostTest, ScheduledCompletionsOfAGoneHostAreDropped)
{
    // Allocated on the heap so it can be destroyed while a completion is still queued. The copied
    // agentRef keeps the agent alive past the rig.
    auto* rig = new HostAndAgent;
    ObjectRef agentRef = rig->agentRef;
    auto& agent = static_cast<TestAgent&>(*agentRef.get());
    rig->host.setCompletionMode(SimHost::CompletionMode::Immediate);
    rig->post("A");
    delete rig;  // the host goes with the completion still queued
    // Two passes give the queued completion every chance to run; it must find its host gone and
    // report nothing.
    runQueued();
    runQueued();
    EXPECT_TRUE(agent.completions.empty());
}

// Agents that each post through a context of their own hear the completions
// of their own commands and of no other's, whatever completes them; the host
// used as the context itself reports to the agent given to setAgent().
// (Every completion used to go to that one agent: a second agent waited for
// ever.)
TEST(SimHostTest, EachCompletionGoesBackToTheAgentThatPostedIt)
{
    // How the posted commands come to complete: by the completion mode itself, by completeNext, or
    // by aborts.
    enum class End { Mode, CompleteNext, Abort };
    static const struct {
        const char* name;
        SimHost::CompletionMode mode;
        int delayMs;
        End end;
    } cases[] = {
        {"immediate", SimHost::CompletionMode::Immediate, 0, End::Mode},
        {"delayed", SimHost::CompletionMode::Delayed, 5, End::Mode},
        {"manual, one by one", SimHost::CompletionMode::Manual, 0, End::CompleteNext},
        {"aborted by another agent", SimHost::CompletionMode::Manual, 0, End::Abort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectRef hostRef{new SimHost};
        SimHost& host = static_cast<SimHost&>(*hostRef.get());
        host.setCompletionMode(c.mode, c.delayMs);
        ObjectRef refs[] = {ObjectRef(new TestAgent), ObjectRef(new TestAgent), ObjectRef(new TestAgent)};
        auto agent = [&refs](int i) -> TestAgent& { return static_cast<TestAgent&>(*refs[i].get()); };
        // Agents 0 and 1 post through their own contexts from contextFor. Agent 2 uses the host
        // directly and is the agent given to setAgent.
        agent(0).host = host.contextFor(refs[0]);
        agent(1).host = host.contextFor(refs[1]);
        agent(2).host = hostRef;  // the host itself
        host.setAgent(refs[2]);

        // Posted in turn: 1 by the first, 2 by the second, 3 on the host, 4 by the first.
        for (int i : {0, 1, 2, 0}) {
            Arg args[] = {Arg(QStringLiteral("C"))};
            refs[i]->call(u"Post", args);
        }
        // In the Mode cases this loop does nothing, and completion is left to the mode.
        for (std::size_t i = 0; i < 4; ++i) {
            if (c.end == End::CompleteNext)
                EXPECT_TRUE(host.completeNext());
            if (c.end == End::Abort) {
                // The oldest one not yet reported, each time.
                agent(1).host->call(u"CommandAbortCurrent");
                ASSERT_TRUE(waitUntil([&] { return host.reportedIds().size() == i + 1; }));
            }
        }
        ASSERT_TRUE(waitUntil([&] { return host.reportedIds().size() == 4; }));
        EXPECT_EQ(agent(0).completions, (std::vector<Variant>{Variant(qint32(1)), Variant(qint32(4))}));
        EXPECT_EQ(agent(1).completions, (std::vector<Variant>{Variant(qint32(2))}));
        EXPECT_EQ(agent(2).completions, (std::vector<Variant>{Variant(qint32(3))}));

        // Breaks the links between the host and the agents and contexts, so none keep each other
        // alive.
        host.releaseAgent();
        for (int i = 0; i < 3; ++i)
            agent(i).host.release();
    }
}

// While a call through an agent's context runs, the host names that agent
// (the run tells the agents' ends apart by it); and each agent's monitor is
// found by its agent.
TEST(SimHostTest, TellsWhichAgentCallsThroughItsContext)
{
    ObjectRef hostRef{new SimHost};
    SimHost& host = static_cast<SimHost&>(*hostRef.get());
    const ObjectRef first{new TestAgent}, second{new TestAgent};
    // One context per agent; calls made through a context are attributed to its agent.
    const ObjectRef contexts[] = {host.contextFor(first), host.contextFor(second)};
    std::vector<std::pair<QString, ObjectRef>> calls;
    // caller() is read during each call, because outside a call it is empty.
    host.observeCalls([&](const QString& member, ArgList&, const Variant&) { calls.emplace_back(member, host.caller()); });

    const ObjectRef monitors[] = {ObjectRef(new TestAgent), ObjectRef(new TestAgent)};
    for (int i : {0, 1}) {
        Variant monitor(monitors[i]), events(qint32(6));
        // The monitor goes in as an object inside a Variant, and the events as a single 32-bit
        // number instead of an array.
        Arg args[] = {Arg::byRef(monitor), Arg::byRef(events)};
        contexts[i]->call(u"MonitorAttach", args);
    }
    Variant aborted(false);
    Arg complete[] = {Arg::byRef(aborted)};
    contexts[0]->call(u"AgentComplete", complete);
    // A call made on the host itself has no calling agent, so its recorded caller is an empty
    // reference.
    hostRef->call(u"AgentShowTop");

    const std::vector<std::pair<QString, ObjectRef>> expected = {
        {QStringLiteral("MonitorAttach"), first},
        {QStringLiteral("MonitorAttach"), second},
        {QStringLiteral("AgentComplete"), first},
        {QStringLiteral("AgentShowTop"), ObjectRef()},
    };
    EXPECT_TRUE(calls == expected);
    EXPECT_TRUE(host.caller().isEmpty()) << "outside a call";
    // monitorOf finds the monitor attached through each agent's context. The host itself, never an
    // agent, has none.
    EXPECT_EQ(host.monitorOf(first), monitors[0]);
    EXPECT_EQ(host.monitorOf(second), monitors[1]);
    EXPECT_TRUE(host.monitorOf(hostRef).isEmpty());
    EXPECT_EQ(contexts[0]->typeName(), QStringLiteral("HostContext"));
    // The observer captures local variables by reference, so it is cleared before they go out of
    // scope. The attached monitors are then let go.
    host.observeCalls(nullptr);
    host.detachAllMonitors();
}

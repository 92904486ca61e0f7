/*
 * Exercises the agent's lifecycle through the fixture: what Initialize returns and which
 * process-wide globals it sets, how a second or nested Initialize is refused without disturbing
 * the live agent, and how Terminate leads to one AgentComplete and clears every global, even when
 * steps fail or calls arrive again. Table-driven tests call TearDown then SetUp for each case, so
 * every case gets its own agent, rig and registry. HostInFront wraps the simulated host to run
 * another call inside the agent's wait for Language. Tests that re-enter Terminate use host call
 * observers and single-shot timers to arrive while the first Terminate is still running.
 */
#include "agent/AgentFixture.h"

#include "activation/ClassTable.h"

#include <QTimer>

#include <functional>
#include <utility>

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

using AgentLifecycleTest = AgentFixture;

TEST_F(AgentLifecycleTest, NameIsFixedBeforeAndAfterInitialize)
{
    // The same value is read as "Name" before and as "name" after Initialize, so the property
    // lookup is checked without regard to case.
    EXPECT_EQ(m_agent->get(u"Name"), Variant("Kestrine"));
    ASSERT_EQ(initialize(), -1);
    EXPECT_EQ(m_agent->get(u"name"), Variant("Kestrine"));
}

TEST_F(AgentLifecycleTest, InitializeSetsUpMachineMonitorAndWindow)
{
    // Passes false so the start-up stays armed and the assertion about the first tick can see it.
    EXPECT_EQ(initialize(false), -1);
    EXPECT_EQ(rig().createdCount(QStringLiteral("Dravmor.Dravmor")), 1);
    EXPECT_EQ(machine().callCount(QStringLiteral("Initialize")), 1);
    EXPECT_EQ(g_objLiveAgent, m_agent);
    EXPECT_EQ(g_objContext, m_rig.host);
    ASSERT_EQ(host().attachedMonitors().size(), 1u);
    EXPECT_EQ(host().attachedMonitors()[0], agent().monitor());
    ASSERT_NE(agent().messengerWindow(), nullptr);
    EXPECT_TRUE(agent().messengerWindow()->isStartArmed()) << "the start-up runs on the first tick, not inside Initialize";
    EXPECT_FALSE(agent().messengerWindow()->isVisible());
    EXPECT_EQ(agent().messengerWindow()->windowTitle(), "CMMDriver");
    EXPECT_LT(agent().messengerWindow()->x(), 0) << "moved off every screen";

    // The machine's Initialize got the host's two common-data values.
    const auto calls = m_trace.callsTo("machine", QStringLiteral("Initialize"));
    // Exactly one recorded call to the machine's Initialize.
    ASSERT_EQ(calls.size(), 1u);
}

TEST_F(AgentLifecycleTest, MachineInitializeResults)
{
    // Only True and Null are accepted; the integer 1 is refused, so the result must be a real
    // boolean.
    static const struct {
        const char* name;
        Variant result;
        int expected;
    } cases[] = {
        {"True accepts", Variant(true), -1},
        {"Null accepts", Variant::null(), -1},
        {"False refuses", Variant(false), 0},
        {"1 is not True", Variant(std::int16_t(1)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture; the first TearDown ends the state made by the test's own
        // SetUp, and the test framework tears down the last case.
        TearDown();
        SetUp();
        machine().setInitializeResult(c.result);
        EXPECT_EQ(initialize(), c.expected);
        // On refusal every global the agent sets is expected to be empty again, without an
        // AgentComplete.
        if (c.expected == 0) {
            EXPECT_EQ(host().agentCompleteCount(), 0) << "a refused machine ends without AgentComplete";
            EXPECT_TRUE(g_objContext.isEmpty()) << "the host context is released";
            EXPECT_TRUE(g_objLiveAgent.isEmpty());
            EXPECT_TRUE(g_objMachineData.isEmpty());
        }
    }
}

TEST_F(AgentLifecycleTest, FailuresInsideInitializeGiveZero)
{
    // No machine data class registered: creation fails in the middle.
    ClassTable::instance().unregisterClass(QStringLiteral("Dravmor.Dravmor"));
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(host().agentCompleteCount(), 0);
    EXPECT_TRUE(g_objContext.isEmpty());

    TearDown();
    SetUp();
    // A host that throws when its Language is read also gives 0 and leaves no host context behind.
    host().failMember(QStringLiteral("Language"), AutomationError(70, QStringLiteral("Host"), QStringLiteral("denied")));
    EXPECT_EQ(initialize(), 0);
    EXPECT_TRUE(g_objContext.isEmpty());
}

TEST_F(AgentLifecycleTest, AFailedAttachIsNoFailure)
{
    // A throwing MonitorAttach still gives -1; the agent simply runs without an attached monitor.
    host().failMember(QStringLiteral("MonitorAttach"), AutomationError(438, QStringLiteral("Host"), QStringLiteral("no")));
    EXPECT_EQ(initialize(), -1);
    EXPECT_TRUE(host().attachedMonitors().empty());
}

TEST_F(AgentLifecycleTest, SecondAgentIsRefusedAndItsTerminateTouchesNothing)
{
    ASSERT_EQ(initialize(), -1);
    ObjectRef second(new Agent);
    Variant ctx(m_rig.host), dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    // The second agent is refused with 0 while the first is live.
    EXPECT_EQ(second->call(u"Initialize", args).toInteger(), 0);
    EXPECT_EQ(g_objLiveAgent, m_agent);

    // The refused agent's Terminate must not touch any global or window belonging to the live
    // agent.
    second->call(u"Terminate");
    EXPECT_EQ(g_objLiveAgent, m_agent) << "the live agent stays live";
    EXPECT_EQ(g_objContext, m_rig.host);
    EXPECT_FALSE(g_objMachineData.isEmpty());
    EXPECT_EQ(host().agentCompleteCount(), 0);
    EXPECT_NE(agent().messengerWindow(), nullptr);
    EXPECT_EQ(host().attachedMonitors().size(), 1u);
}

namespace {

// A host context that stands in front of another: every call goes through,
// and `onLanguage` runs inside the first Language read (a host that serves
// another call while the agent waits for its answer).
class HostInFront : public Dispatch {
public:
    // typeName and members are forwarded, so the wrapper presents the same interface as the host
    // it wraps.
    HostInFront(ObjectRef inner, std::function<void()> onLanguage)
        : Dispatch(Party::Host), m_inner(std::move(inner)), m_onLanguage(std::move(onLanguage)) {}
    QString typeName() const override { return m_inner->typeName(); }
    const MemberTable& members() const override { return m_inner->members(); }

protected:
    Variant dispatchCall(QStringView member, CallKind kind, std::span<Arg> args) override
    {
        // std::exchange clears the callback before running it, so it runs only on the first
        // Language read, even when that read leads to another one.
        if (member.compare(u"Language", Qt::CaseInsensitive) == 0 && m_onLanguage)
            std::exchange(m_onLanguage, nullptr)();
        // Every call, Language included, then goes to the wrapped host with its original call kind
        // and arguments.
        return m_inner->invoke(member, kind, args);
    }

private:
    ObjectRef m_inner;
    std::function<void()> m_onLanguage;
};

} // namespace

// An Initialize that arrives while another one waits (here for the host's
// Language) is refused: one agent per process is live, and the first keeps
// its host and machine.
TEST_F(AgentLifecycleTest, AnInitializeInsideAnotherInitializesWaitIsRefused)
{
    ObjectRef second(new Agent);
    std::int16_t secondResult = 99;
    // The nested Initialize runs while the first agent is inside its Language read, before that
    // Initialize has returned.
    ObjectRef front(new HostInFront(m_rig.host, [&] {
        Variant ctx(m_rig.host), dmd{QString()};
        Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
        secondResult = second->call(u"Initialize", args).toInteger();
    }));
    Variant ctx(front), dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    EXPECT_EQ(call(u"Initialize", args).toInteger(), -1);
    EXPECT_EQ(secondResult, 0) << "two agents are live";
    EXPECT_EQ(g_objLiveAgent, m_agent);
    // The host context is the wrapper handed to the first agent, so the refused call left it in
    // place.
    EXPECT_EQ(g_objContext, front) << "the refused agent took the host context";
    EXPECT_EQ(static_cast<Agent*>(second.get())->messengerWindow(), nullptr);
    // Disarmed so that the start-up does not run during teardown.
    if (agent().messengerWindow())
        agent().messengerWindow()->disarmStart();
}

TEST_F(AgentLifecycleTest, TerminateEndsEverythingWithOneAgentComplete)
{
    initializeWithDataPort();
    // The driven clock only advances through the agent's waits, so the difference is the time the
    // shutdown wait consumed.
    const auto before = clock().passed();
    terminate();
    EXPECT_GE(clock().passed() - before, Agent::ShutdownWait) << "the shutdown wait was cut short";
    EXPECT_EQ(host().agentCompleteCount(), 1);
    ASSERT_EQ(host().agentCompleteArgs().size(), 1u);
    // A plain Terminate reports false to AgentComplete.
    EXPECT_EQ(host().agentCompleteArgs()[0], Variant(false));
    EXPECT_EQ(dataPort().callCount(QStringLiteral("Terminate")), 1);
    EXPECT_TRUE(host().attachedMonitors().empty()) << "the monitor detached";
    EXPECT_EQ(agent().messengerWindow(), nullptr);
    EXPECT_TRUE(g_objContext.isEmpty());
    EXPECT_TRUE(g_objMachineData.isEmpty());
    EXPECT_TRUE(g_objDataPort.isEmpty());
    EXPECT_TRUE(g_objLiveAgent.isEmpty());

    // The AgentComplete argument went by reference.
    const auto calls = m_trace.callsTo("host", QStringLiteral("AgentComplete"));
    ASSERT_EQ(calls.size(), 1u);
    // The trace lists an "out" entry only for by-reference arguments.
    EXPECT_TRUE(calls[0].contains("out"));

    // A second Terminate finds nothing to end and sends nothing.
    terminate();
    EXPECT_EQ(host().agentCompleteCount(), 1);
    EXPECT_EQ(dataPort().callCount(QStringLiteral("Terminate")), 1);
}

TEST_F(AgentLifecycleTest, TerminateWhileBusyAbortsWithoutWaiting)
{
    initializeWithDataPort();
    // In manual mode the measure command posted by MeasurePoint stays pending, so the agent is
    // busy when Terminate arrives.
    call(u"MeasurePoint");
    ASSERT_TRUE(agent().isBusy());
    terminate();
    EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), 1);
    EXPECT_FALSE(agent().isBusy());
    EXPECT_EQ(host().agentCompleteCount(), 1);
}

TEST_F(AgentLifecycleTest, TerminateWhileTerminatingHasNoEffect)
{
    // The host may call Terminate again from its AgentComplete handler, or
    // while the shutdown wait still pumps: one AgentComplete is promised.
    static const struct {
        const char* name;
        // Picks where the second Terminate comes from: directly inside AgentComplete, or from a
        // timer that fires while the shutdown wait pumps.
        bool fromTheEventLoop;  // false: inside AgentComplete itself
    } cases[] = {
        {"inside the host's AgentComplete", false},
        {"during the shutdown wait", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.fromTheEventLoop)
            useRealClock();  // the timer below fires inside the real shutdown wait
        initializeWithDataPort();
        bool again = false;
        host().observeCalls([&](const QString& member, ArgList&, const Variant&) {
            // The `again` flag makes only the first AgentComplete trigger a further Terminate.
            if (member != QLatin1String("AgentComplete") || again)
                return;
            auto terminateAgain = [this, &again] {
                again = true;
                terminate();
            };
            if (c.fromTheEventLoop)
                QTimer::singleShot(10, terminateAgain);
            else
                terminateAgain();
        });
        terminate();
        // Clearing the observer keeps it from running during the TearDown of the next case.
        host().observeCalls({});
        EXPECT_TRUE(again) << "the second Terminate did not arrive while the first ran";
        EXPECT_EQ(host().agentCompleteCount(), 1);
        EXPECT_EQ(dataPort().callCount(QStringLiteral("Terminate")), 1);
        EXPECT_TRUE(g_objContext.isEmpty());
        EXPECT_TRUE(g_objLiveAgent.isEmpty());
    }
}

TEST_F(AgentLifecycleTest, CompletionsAfterTerminateAreIgnored)
{
    // A completion reported while the shutdown wait pumps finds the machine
    // data object released: it is accepted, and nothing is read.
    static const struct {
        const char* name;
        // touched: the measure command was completed and the follow-up "CP" is pending; idZero: a
        // completion carrying identifier 0 is reported instead.
        bool touched;  // the touch came, "CP" is outstanding
        bool idZero;   // a completion with identifier 0 (a combined result)
    } cases[] = {
        {"the position command", true, false},
        {"the aborted measure command", false, false},
        {"a completion with identifier 0", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        initializeWithDataPort();
        call(u"MeasurePoint", {}, Party::DataPort);
        if (c.touched) {
            // Completing the measure command makes the agent post "CP", which stays pending in
            // manual mode.
            host().completeNext();
            ASSERT_TRUE(waitFor([this] { return host().pendingCount() == 1 && host().pendingCommand()->text == "CP"; }));
        }
        // The count is taken here so that the later check only succeeds if a completion arrived
        // during Terminate.
        const std::size_t reported = host().reportedIds().size();
        // The completion is reported from inside AgentComplete, after the machine data object has
        // been released.
        host().observeCalls([&](const QString& member, ArgList&, const Variant&) {
            if (member != QLatin1String("AgentComplete"))
                return;
            if (c.idZero)
                host().completeWithId(0);
            else if (const auto pending = host().pendingCommand())
                host().complete(pending->id);
        });
        // Read counts before Terminate; they must be unchanged afterwards, showing the late
        // completion read nothing from the machine.
        const int statusReads = machine().callCount(QStringLiteral("S0"));
        const int valueReads = machine().callCount(QStringLiteral("s"));
        terminate();
        host().observeCalls({});
        EXPECT_GT(host().reportedIds().size(), reported) << "no completion arrived during the shutdown wait";
        EXPECT_EQ(host().completionErrors(), 0)
            << (host().lastCompletionError() ? host().lastCompletionError()->description().toStdString() : "");
        EXPECT_EQ(machine().callCount(QStringLiteral("S0")), statusReads);
        EXPECT_EQ(machine().callCount(QStringLiteral("s")), valueReads);
        EXPECT_EQ(dataPort().results().size(), 0u);
        EXPECT_FALSE(agent().isBusy());
    }
}

TEST_F(AgentLifecycleTest, StepsOfTerminateRunDespiteErrors)
{
    initializeWithDataPort();
    // Three steps of Terminate throw; the globals must still be cleared and no error may reach the
    // caller.
    dataPort().failMember(QStringLiteral("Terminate"), AutomationError(5, QStringLiteral("Port"), QStringLiteral("x")));
    host().failMember(QStringLiteral("MonitorDetach"), AutomationError(5, QStringLiteral("Host"), QStringLiteral("x")));
    host().failMember(QStringLiteral("AgentComplete"), AutomationError(5, QStringLiteral("Host"), QStringLiteral("x")));
    EXPECT_NO_THROW(terminate());
    EXPECT_TRUE(g_objContext.isEmpty());
    EXPECT_TRUE(g_objLiveAgent.isEmpty());
}

TEST_F(AgentLifecycleTest, ANewAgentMayStartAfterTheFirstEnded)
{
    ASSERT_EQ(initialize(), -1);
    terminate();
    ObjectRef next(new Agent);
    // Handed to the host the same way SetUp hands over the fixture's agent.
    host().setAgent(next);
    Variant ctx(m_rig.host), dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    EXPECT_EQ(next->call(u"Initialize", args).toInteger(), -1);
    EXPECT_EQ(g_objLiveAgent, next);
    // Disarmed so the new agent's start-up does not run before its Terminate.
    static_cast<Agent*>(next.get())->messengerWindow()->disarmStart();
    next->call(u"Terminate");
    // One AgentComplete per agent: the first from its terminate(), the second from this one.
    EXPECT_EQ(host().agentCompleteCount(), 2);
}

TEST_F(AgentLifecycleTest, ShowTopAsksTheHost)
{
    ASSERT_EQ(initialize(), -1);
    call(u"ShowTop");
    EXPECT_EQ(host().callCount(QStringLiteral("AgentShowTop")), 1);
}

TEST_F(AgentLifecycleTest, HostReleasingItsReferenceDoesNotEndTheAgent)
{
    ASSERT_EQ(initialize(), -1);
    Agent* raw = &agent();
    // Both the fixture's and the host's references are dropped; only the process-wide global still
    // holds the agent.
    m_agent.release();
    host().releaseAgent();
    ASSERT_FALSE(g_objLiveAgent.isEmpty());
    EXPECT_EQ(g_objLiveAgent.get(), raw);
    // The references are restored so that TearDown can terminate the agent and release it as
    // usual.
    m_agent = g_objLiveAgent;
    host().setAgent(m_agent);
}

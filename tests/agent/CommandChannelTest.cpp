/*
 * Tests the agent's command channel: InternalSendCommand posting to the host and waiting for the
 * next completion, the abort members, and the Msgr members that forward data-port requests to the
 * host. Because a send blocks while pumping events until a completion arrives, each test completes
 * or interrupts it from a single-shot timer. Order and argument passing are checked in the
 * recorded trace, where an "out" entry keyed by argument index marks a by-reference argument.
 */
#include "agent/AgentFixture.h"

#include <QJsonArray>

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

using CommandChannelTest = AgentFixture;

namespace {

// Calls InternalSendCommand through the interface, optionally with a
// by-reference last-error variable.
Variant sendCommand(ObjectRef& agent, const QString& command, Variant* lastError)
{
    Variant cmd(command);
    // A last-error variable adds a second by-reference argument, which makes the agent fetch
    // LastErrorStatus into it after the wait.
    if (lastError) {
        Arg args[] = {Arg::byRef(cmd), Arg::byRef(*lastError)};
        return agent->call(u"InternalSendCommand", args);
    }
    Arg args[] = {Arg::byRef(cmd)};
    return agent->call(u"InternalSendCommand", args);
}

} // namespace

TEST_F(CommandChannelTest, SendWithoutStatusWaitsForTheNextCompletion)
{
    ASSERT_EQ(initialize(), -1);
    // The send blocks until a completion arrives, so the completion comes 20 ms later from the
    // event loop.
    QTimer::singleShot(20, [this] { host().completeNext(); });
    EXPECT_EQ(sendCommand(m_agent, QStringLiteral("ZZ"), nullptr), Variant(true));
    EXPECT_FALSE(agent().isBusy());
    ASSERT_EQ(host().posted().size(), 1u);
    const auto& posted = host().posted()[0];
    EXPECT_EQ(posted.text, "ZZ");
    // Without a last-error variable both extra CommandPost arguments are true; with one, the third
    // is false (see the next test).
    EXPECT_EQ(posted.second, Variant(true));
    EXPECT_EQ(posted.third, Variant(true));
    EXPECT_EQ(host().callCount(QStringLiteral("LastErrorStatus")), 0);

    // Second argument by value, third by reference.
    const auto calls = m_trace.callsTo("host", QStringLiteral("CommandPost"));
    ASSERT_EQ(calls.size(), 1u);
    // The "out" keys are argument indexes: only index 2, the third argument, went by reference.
    const QJsonObject out = calls[0]["out"].toObject();
    EXPECT_FALSE(out.contains("1"));
    EXPECT_TRUE(out.contains("2"));
}

TEST_F(CommandChannelTest, SendWithStatusFetchesLastErrorStatus)
{
    ASSERT_EQ(initialize(), -1);
    // This preset status is the value expected to be copied into the caller's variable.
    host().setProperty(QStringLiteral("LastErrorStatus"), Variant(std::int32_t(17)));
    QTimer::singleShot(10, [this] { host().completeNext(); });
    Variant lastError(false);
    EXPECT_EQ(sendCommand(m_agent, QStringLiteral("M9"), &lastError), Variant(true));
    EXPECT_EQ(lastError, Variant(std::int32_t(17)));
    EXPECT_EQ(host().posted()[0].third, Variant(false));
}

TEST_F(CommandChannelTest, TerminateDuringTheWaitEndsItWithFalse)
{
    ASSERT_EQ(initialize(), -1);
    // Terminate arrives while the send is waiting; the send returns false and does not write the
    // last-error variable.
    QTimer::singleShot(10, [this] { terminate(); });
    Variant lastError(std::int16_t(5));
    EXPECT_EQ(sendCommand(m_agent, QStringLiteral("GT"), &lastError), Variant(false));
    EXPECT_EQ(lastError, Variant(std::int16_t(5))) << "left unchanged";
    EXPECT_EQ(host().agentCompleteCount(), 1);
}

TEST_F(CommandChannelTest, SendWithoutHostContextPostsNothing)
{
    // Never initialized: no host context.
    EXPECT_EQ(sendCommand(m_agent, QStringLiteral("ZZ"), nullptr), Variant(false));
    EXPECT_TRUE(host().posted().empty());
    EXPECT_FALSE(agent().isBusy());
}

TEST_F(CommandChannelTest, PostErrorReachesTheCallerWithTheChannelIdle)
{
    ASSERT_EQ(initialize(), -1);
    // The host's CommandPost throws; the error number must reach the caller unchanged.
    host().failMember(QStringLiteral("CommandPost"), AutomationError(440, QStringLiteral("Host.CommandPost"), QStringLiteral("link down")));
    try {
        sendCommand(m_agent, QStringLiteral("ZZ"), nullptr);
        FAIL() << "the error did not reach the caller";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 440);
    }
    EXPECT_FALSE(agent().isBusy()) << "no completion can follow, so the channel must be idle";
    // Returns at once because a failed post leaves nothing pending to wait for.
    call(u"MsgrCommandAbort");  // returns: nothing to wait for
}

TEST_F(CommandChannelTest, AbortCurrentWhileIdleTellsTheHostAndReturns)
{
    ASSERT_EQ(initialize(), -1);
    call(u"MsgrCommandAbortCurrent");
    EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), 1);
    // Even with nothing running, the abort marks the measurement as cancelled and stops measuring.
    EXPECT_TRUE(agent().isMeasureCancelled());
    EXPECT_FALSE(agent().isMeasuring());
}

TEST_F(CommandChannelTest, AbortCurrentWaitsForThePendingMeasureAndStopsTheCycle)
{
    initializeWithDataPort();
    // The measure command stays pending in manual mode, so the abort has something to wait for.
    call(u"MeasurePoint");
    ASSERT_EQ(host().posted().size(), 1u);
    call(u"MsgrCommandAbortCurrent");
    EXPECT_FALSE(agent().isBusy());
    // Lets the completion of the aborted command run; it must not lead to another post or a
    // result.
    settle();
    EXPECT_EQ(host().posted().size(), 1u) << "the completion of the aborted command starts no new measurement";
    EXPECT_TRUE(dataPort().results().empty());
}

TEST_F(CommandChannelTest, AbortCurrentTurnsHostErrorsIntoABeep)
{
    ASSERT_EQ(initialize(), -1);
    // The same host failure is swallowed by MsgrCommandAbortCurrent but thrown to the caller by
    // MsgrCommandAbort.
    host().failMember(QStringLiteral("CommandAbortCurrent"), AutomationError(5, QStringLiteral("Host"), QStringLiteral("x")));
    EXPECT_NO_THROW(call(u"MsgrCommandAbortCurrent"));
    host().failMember(QStringLiteral("CommandAbortCurrent"), AutomationError(5, QStringLiteral("Host"), QStringLiteral("x")));
    EXPECT_THROW(call(u"MsgrCommandAbort"), AutomationError) << "the plain abort passes errors on";
}

TEST_F(CommandChannelTest, AbortAfterTerminationCannotHang)
{
    initializeWithDataPort();
    terminate();
    // Nothing can be posted any more, so a new measurement leaves the channel
    // idle and an abort has nothing to wait for.
    call(u"MeasurePoint", {}, Party::DataPort);
    EXPECT_FALSE(agent().isBusy());
    EXPECT_THROW(call(u"MsgrCommandAbort", {}, Party::DataPort), AutomationError) << "no host to tell";
}

TEST_F(CommandChannelTest, PassThroughRequests)
{
    initializeWithDataPort();
    Arg empty[] = {Arg(QString())};
    // An empty ProgID is dropped without calling the host.
    call(u"MsgrAgentStart", empty, Party::DataPort);
    EXPECT_EQ(host().callCount(QStringLiteral("AgentStart")), 0) << "an empty ProgID calls nothing";

    Arg progId[] = {Arg(QStringLiteral("Pellow.Tool"))};
    call(u"MsgrAgentStart", progId, Party::DataPort);
    const auto starts = m_trace.callsTo("host", QStringLiteral("AgentStart"));
    ASSERT_EQ(starts.size(), 1u);
    // The recorded ProgID is the first argument's string, and the "out" entry for index 0 shows it
    // went by reference.
    EXPECT_EQ(starts[0]["args"].toArray()[0].toObject()["str"].toString(), "Pellow.Tool");
    EXPECT_TRUE(starts[0]["out"].toObject().contains("0")) << "passed by reference";

    Arg aborted[] = {Arg(true)};
    // The true flag makes the agent abort the current command and pass true on to the host's
    // AgentComplete, while the agent itself stays live.
    call(u"MsgrAgentComplete", aborted, Party::DataPort);
    EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), 1);
    ASSERT_EQ(host().agentCompleteArgs().size(), 1u);
    EXPECT_EQ(host().agentCompleteArgs()[0], Variant(true));
    EXPECT_TRUE(g_objLiveAgent) << "the agent's own state is untouched";

    call(u"MsgrAgentAbort", {}, Party::DataPort);
    EXPECT_EQ(host().callCount(QStringLiteral("AgentAbort")), 1);
}

TEST_F(CommandChannelTest, ClearErrorAbortsPostsPriorityAndRestarts)
{
    initializeWithDataPort();
    // The clear posts two commands in order: the priority "%&C" first, then "QQ $CRS".
    call(u"MsgrClearMPError", {}, Party::DataPort);
    EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), 1);
    ASSERT_EQ(host().posted().size(), 2u);
    EXPECT_EQ(host().posted()[0].text, "%&C");
    EXPECT_TRUE(host().posted()[0].priority);
    EXPECT_EQ(host().posted()[1].text, "QQ $CRS");

    QStringList order;
    // Collects the host members in call order, so the three calls can be compared by position.
    for (const QJsonObject& c : m_trace.calls()) {
        if (c["to"].toString() == "host")
            order << c["member"].toString();
    }
    const int abortAt = order.indexOf("CommandAbortCurrent");
    const int priorityAt = order.indexOf("CommandPostPriority");
    const int postAt = order.indexOf("CommandPost");
    EXPECT_LT(abortAt, priorityAt);
    EXPECT_LT(priorityAt, postAt);
}

TEST_F(CommandChannelTest, EnableAndDisable)
{
    initializeWithDataPort();
    // Disabling acts on the agent's window and is passed on to the data port; enabling does both
    // in turn.
    call(u"PostDisable");
    EXPECT_FALSE(agent().messengerWindow()->isEnabled());
    EXPECT_EQ(dataPort().callCount(QStringLiteral("PostDisable")), 1);
    call(u"PostEnable");
    EXPECT_TRUE(agent().messengerWindow()->isEnabled());
    EXPECT_EQ(dataPort().callCount(QStringLiteral("PostEnable")), 1);
    terminate();
    // After Terminate the window is gone, so PostEnable throws an automation error.
    EXPECT_THROW(call(u"PostEnable"), AutomationError) << "the window no longer exists";
}

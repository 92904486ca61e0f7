/*
 * Tests how a running agent handles operation requests that arrive from its data port. Each
 * request aborts the host's running command and arms a deferred dispatch on the messenger window.
 * On the next tick, the configured agent command is posted, followed by a measure command. SetUp
 * runs the full start-up and then clears the posted texts and the trace, so each test sees only
 * its own traffic. waitForMeasure is the shared synchronisation point. The cases cover a request
 * replacing an earlier one, operator questions, working-plane reports, aborts, missing settings,
 * requests during a held command, and termination.
 */
#include "agent/AgentFixture.h"

#include "automation/SafeArray.h"
#include "registry/RegEntry.h"
#include "text/OperatorChannel.h"
#include "text/modStringRes.h"

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

// A running agent (start-up done, a measure command pending) whose data port
// asks for operations.
class OperationRequestTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        writeStandardSettings();
        useController();
        ASSERT_TRUE(runStartUp());
        // The start-up ends with exactly one command left pending at the host, so waiting for that
        // count ensures all start-up posts are in before they are cleared.
        ASSERT_TRUE(waitFor([this] { return host().pendingCount() == 1; }));
        // Clearing both the posted texts and the trace means every expectation below sees only
        // what the request under test caused.
        host().clearPosted();
        m_trace.clear();
    }
    // Calls the member as the data port, with no arguments.
    void request(const char16_t* member) { call(member, {}, Party::DataPort); }
    // Waits until the operation's tick has run and the next measure command
    // has been posted.
    bool waitForMeasure()
    {
        // The armed check is needed because, without it, a measure command posted while a later
        // request is still deferred would end the wait too early.
        return waitFor([this] {
            const QStringList c = host().postedTexts();
            return !c.isEmpty() && isMeasureCommand(c.last()) && !agent().messengerWindow()->isDispatchArmed();
        });
    }
};

TEST_F(OperationRequestTest, EachRequestRunsItsAgentCommandThenMeasures)
{
    // forcedManual marks the operation for which an MN is expected between its agent command and
    // the measure command.
    static const struct {
        const char16_t* member;
        const char* command;
        bool forcedManual;
    } cases[] = {
        {u"MsgrSelectTip", "AG SELTIP", false},
        {u"MsgrActiveTipInfo", "AG TIPINFO", false},
        {u"MsgrCalibrateTip", "AG CALTIP", false},
        {u"MsgrLocateSphere", "AG LOCSPH", false},
        {u"MsgrSaveDatum", "AG SAVEDAT", false},
        {u"MsgrRecallDatum", "AG RECDAT", false},
        {u"MsgrEstablishDatum", "AG ESTDAT", false},
        {u"MsgrRectangularPattern", "AG RECTPAT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        host().clearPosted();
        // The abort count is read before each request, so the check holds against a running total
        // across cases.
        const int aborts = host().callCount(QStringLiteral("CommandAbortCurrent"));
        request(c.member);
        EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), aborts + 1) << "the running command is aborted first";
        // Right after the call, the work is only armed and nothing has been posted yet, which
        // shows the operation does not run inside the data port's call.
        EXPECT_TRUE(agent().messengerWindow()->isDispatchArmed()) << "the work is deferred to the tick";
        EXPECT_TRUE(host().postedTexts().isEmpty());
        ASSERT_TRUE(waitForMeasure());
        QStringList expected = {QString::fromLatin1(c.command)};
        if (c.forcedManual)
            expected << QStringLiteral("MN");
        expected << QStringLiteral("QQ $CRS");
        EXPECT_EQ(host().postedTexts(), expected);
    }
    // The rectangular-pattern case comes last and leaves the agent flagged in that mode, so the
    // flag is checked once after the loop.
    EXPECT_TRUE(agent().isRectangularPattern());
}

TEST_F(OperationRequestTest, TwoRequestsBeforeTheTickRunOnlyTheLater)
{
    request(u"MsgrSelectTip");
    request(u"MsgrCalibrateTip");
    // The second request replaces the armed one before the tick runs, which the dispatch tag shows
    // as "2".
    EXPECT_EQ(agent().messengerWindow()->dispatchTag(), "2");
    ASSERT_TRUE(waitForMeasure());
    // After settle, the list still holds only the calibration command, so the first request never
    // ran.
    settle();
    EXPECT_EQ(host().postedTexts(), QStringList({"AG CALTIP", "QQ $CRS"}));
}

TEST_F(OperationRequestTest, ShapeAsksWhenTheProbeIsAnalog)
{
    static const struct {
        const char* name;
        // s8 is what the controller reports after PB; in this table, 1 leads to the operator
        // question and 0 skips it.
        double s8;
        // Scripted answers go to the operator question in order: here 6 gives the analog shape
        // command and 7 gives the plain one.
        QList<int> answers;
        const char* command;
        int questions;
    } cases[] = {
        {"analog, Yes", 1, {6}, "AG SHAPEANA", 1},
        {"analog, No", 1, {7}, "AG SHAPE", 1},
        {"not analog", 0, {}, "AG SHAPE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host().clearPosted();
        // The operator channel is static, so its questions and answers are reset for each case.
        OperatorChannel::clearQuestions();
        OperatorChannel::setScriptedAnswers(c.answers);
        controller.s8AfterPB = c.s8;
        request(u"MsgrShape");
        ASSERT_TRUE(waitForMeasure());
        // Every case posts PB first, because the probe check comes before the choice of command,
        // and ends with MN and then the measure command.
        EXPECT_EQ(host().postedTexts(), QStringList({"PB", c.command, "MN", "QQ $CRS"}));
        ASSERT_EQ(OperatorChannel::questions().size(), c.questions);
        if (c.questions) {
            const auto q = OperatorChannel::questions()[0];
            EXPECT_EQ(q.options, 36);
            EXPECT_EQ(q.text, modStringRes::GetResString(70022));
            EXPECT_EQ(q.title, modStringRes::GetResString(70023));
        }
        EXPECT_FALSE(agent().isRectangularPattern());
    }
}

TEST_F(OperationRequestTest, EstablishDatumReportsTheWorkingPlane)
{
    static const struct {
        double s1;
        int plane;
    } cases[] = {{3, 1}, {1, -1}, {4.5, 2}, {5.5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s1);
        // Records are cleared per case, so the size check of 1 covers only this request.
        dataPort().clearRecords();
        controller.s1 = c.s1;
        request(u"MsgrEstablishDatum");
        ASSERT_TRUE(waitForMeasure());
        ASSERT_EQ(dataPort().workingPlanes().size(), 1u);
        EXPECT_EQ(dataPort().workingPlanes()[0], Variant(std::int16_t(c.plane)));
    }
    // The records are not cleared here, so the count stays at 1 only if the save operation reports
    // no plane.
    request(u"MsgrSaveDatum");
    ASSERT_TRUE(waitForMeasure());
    EXPECT_EQ(dataPort().workingPlanes().size(), 1u) << "no other operation reports a plane";
}

TEST_F(OperationRequestTest, AbortShapeOnlyTellsTheHost)
{
    request(u"MsgrRectangularPattern");
    // The count is taken after the first request has made its own abort, so the check sees only
    // the abort requests.
    const int aborts = host().callCount(QStringLiteral("CommandAbortCurrent"));
    request(u"MsgrAbortShape");
    request(u"MsgrAbortRectangularPattern");
    // Each abort request is passed to the host as an agent abort and leaves the current command
    // running.
    EXPECT_EQ(host().agentAbortCount(), 2);
    EXPECT_EQ(host().callCount(QStringLiteral("CommandAbortCurrent")), aborts);
    EXPECT_TRUE(agent().isRectangularPattern());
    ASSERT_TRUE(waitForMeasure()) << "the armed request still runs";
    EXPECT_EQ(host().postedTexts().first(), "AG RECTPAT");
}

TEST_F(OperationRequestTest, MissingValueSendsBareAGAndMissingKeyIsReported)
{
    // An empty value still produces a post: "AG " with a trailing space.
    setSetting(QStringLiteral("Orvanta"), QStringLiteral("AgentLocateSphere"), QString());
    request(u"MsgrLocateSphere");
    ASSERT_TRUE(waitForMeasure());
    EXPECT_EQ(host().postedTexts().first(), "AG ");

    // Deleting the whole key makes the next request fail; the failure arrives as a posted event
    // whose first data element is 5001.
    RegEntry reg;
    reg.OpenKey(QString());
    reg.DeleteKey(QStringLiteral("Orvanta"));
    host().clearPosted();
    request(u"MsgrSelectTip");
    // No measure command follows a failed operation, so the wait is on the error event instead.
    ASSERT_TRUE(waitFor([this] { return !host().postedEvents().empty(); }));
    const auto& notice = host().postedEvents().back();
    EXPECT_EQ(notice.data.array().at(0), Variant(std::int16_t(5001)));
    EXPECT_TRUE(host().postedTexts().isEmpty()) << "nothing is sent for the operation";
    // The agent stays usable.
    call(u"MeasurePoint");
    EXPECT_TRUE(isMeasureCommand(host().postedTexts().last()));
}

TEST_F(OperationRequestTest, RequestWhileAnEarlierTickWaits)
{
    // The calibration command hangs until aborted; meanwhile the port asks
    // to select a tip.
    holdCommand(QStringLiteral("AG CALTIP"), [this] { request(u"MsgrSelectTip"); });
    request(u"MsgrCalibrateTip");
    ASSERT_TRUE(waitFor([this] { return host().postedTexts().count(QStringLiteral("AG SELTIP")) == 1; }));
    ASSERT_TRUE(waitForMeasure());
    settle();
    const QStringList posted = host().postedTexts();
    EXPECT_EQ(posted.first(), "AG CALTIP");
    EXPECT_TRUE(posted.contains("AG SELTIP"));
    EXPECT_TRUE(isMeasureCommand(posted.last()));
}

TEST_F(OperationRequestTest, ArmedRequestDiesWithTheAgent)
{
    request(u"MsgrCalibrateTip");
    // Terminating before the tick runs must drop the armed request, so its command is never
    // posted.
    terminate();
    settle();
    EXPECT_FALSE(host().postedTexts().contains("AG CALTIP"));
    // After termination the messenger window is gone, so a new request throws.
    EXPECT_THROW(request(u"MsgrCalibrateTip"), AutomationError) << "no window after termination";
}

TEST_F(OperationRequestTest, TerminateWhileTheTickWaitsStopsIt)
{
    // The datum command is held and the agent is terminated while the tick waits on it.
    holdCommand(QStringLiteral("AG ESTDAT"), [this] { terminate(); });
    request(u"MsgrEstablishDatum");
    ASSERT_TRUE(waitFor([this] { return host().agentCompleteCount() == 1; }));
    settle();
    // The operation stops before its plane report, so no plane is recorded.
    EXPECT_TRUE(dataPort().workingPlanes().empty());
    EXPECT_EQ(host().postedTexts().last(), "AG ESTDAT");
    EXPECT_TRUE(host().postedEvents().empty()) << "stopping is no error";
}

/*
 * Tests the agent's measure cycle against the simulated host and machine. MeasurePoint posts QQ
 * $CRS, with MN before it when manual mode is forced. The touch's completion reads status S0 and
 * posts CP, and the completion of CP reads the position, sends the result to the data port and
 * posts the next measure command. The completion identifier selects the step: the touch's, the
 * position's, 0 for a combined result, or an unknown one that only clears the busy flag. The
 * helpers wait until the host has reported the completion, so each check sees the agent after it
 * has handled the completion.
 */
#include "agent/AgentFixture.h"

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

class MeasurementCycleTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        initializeWithDataPort();
    }
    // The force flag goes by reference as a Variant, in the same way a caller from outside would
    // pass it.
    void measure(bool forceManual = false)
    {
        Variant force(forceManual);
        Arg args[] = {Arg::byRef(force)};
        call(u"MeasurePoint", args);
    }
    // Completes the oldest pending command and lets the event loop deliver it.
    void completeNext()
    {
        const std::size_t before = host().reportedIds().size();
        ASSERT_TRUE(host().completeNext());
        ASSERT_TRUE(waitFor([&] { return host().reportedIds().size() > before; }));
    }
    void completeWithId(std::int32_t id)
    {
        const std::size_t before = host().reportedIds().size();
        host().completeWithId(id);
        ASSERT_TRUE(waitFor([&] { return host().reportedIds().size() > before; }));
    }
    // The machine's result rows 2, 3 and 4 at index 0 serve as the x, y and z of the point that is
    // read.
    void setPoint(double x, double y, double z)
    {
        machine().setResult(2, 0, x);
        machine().setResult(3, 0, y);
        machine().setResult(4, 0, z);
    }
};

// MN goes out with the flags false and true, and the measure command with true and false. After
// the posts the agent is both busy and measuring.
TEST_F(MeasurementCycleTest, ForcedManualPostsMNFirst)
{
    measure(true);
    ASSERT_EQ(host().posted().size(), 2u);
    EXPECT_EQ(host().posted()[0].text, "MN");
    EXPECT_EQ(host().posted()[0].second, Variant(false));
    EXPECT_EQ(host().posted()[0].third, Variant(true));
    EXPECT_EQ(host().posted()[1].text, "QQ $CRS");
    EXPECT_EQ(host().posted()[1].second, Variant(true));
    EXPECT_EQ(host().posted()[1].third, Variant(false));
    EXPECT_TRUE(agent().isBusy());
    EXPECT_TRUE(agent().isMeasuring());

    // Both truth values go by reference.
    const auto posts = m_trace.callsTo("host", QStringLiteral("CommandPost"));
    ASSERT_EQ(posts.size(), 2u);
    for (const QJsonObject& p : posts) {
        EXPECT_TRUE(p["out"].toObject().contains("1"));
        EXPECT_TRUE(p["out"].toObject().contains("2"));
    }
}

// The touch point is 10, 20, 30 and the position is 10, 20, 30.5. The six values sent equal the
// touch followed by touch minus position, which gives -0.5 in z. Only then is QQ $CRS posted
// again.
TEST_F(MeasurementCycleTest, TouchPositionResultAndNextMeasure)
{
    measure();
    setPoint(10, 20, 30);
    completeNext();  // the touch
    ASSERT_EQ(host().posted().size(), 2u);
    EXPECT_EQ(host().posted()[1].text, "CP");
    EXPECT_EQ(host().posted()[1].second, Variant(true));
    EXPECT_EQ(host().posted()[1].third, Variant(true));
    EXPECT_FALSE(agent().isBusy()) << "the channel stays idle while CP runs";

    setPoint(10, 20, 30.5);
    completeNext();  // the position
    ASSERT_EQ(dataPort().results().size(), 1u);
    const auto& r = dataPort().results()[0];
    const double expected[6] = {10, 20, 30, 0, 0, -0.5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].type(), VarType::Double);
        EXPECT_DOUBLE_EQ(r[i].toDouble(), expected[i]) << "value " << i;
    }
    EXPECT_EQ(r[6], Variant(false));
    ASSERT_EQ(host().posted().size(), 3u);
    EXPECT_EQ(host().posted()[2].text, "QQ $CRS");

    const auto sends = m_trace.callsTo("dataport", QStringLiteral("SendMeasurementResult"));
    ASSERT_EQ(sends.size(), 1u);
    const QJsonObject out = sends[0]["out"].toObject();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(out.contains(QString::number(i))) << "value " << i << " by reference";
    EXPECT_FALSE(out.contains("6")) << "the flag by value";
}

TEST_F(MeasurementCycleTest, StatusesWhileTheSuffixIsOn)
{
    // Each case rebuilds the fixture through TearDown and SetUp so that it starts with the S
    // suffix on. The statuses -21, -22 and -23 drop the suffix, so the next command is QQ $CR.
    // Status -89 instead calls OnKeyDownRCURETURN and keeps the suffix. No case reads a point.
    static const struct {
        const char* name;
        std::int16_t status;
        const char* nextCommand;
        bool keyDown;
        bool suffixAfter;
    } cases[] = {
        {"-21 drops the suffix", -21, "QQ $CR", false, false},
        {"-22 drops the suffix", -22, "QQ $CR", false, false},
        {"-23 drops the suffix", -23, "QQ $CR", false, false},
        {"-89 is the return key", -89, "QQ $CRS", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        measure();
        machine().setValue(QStringLiteral("S0"), Variant(c.status));
        completeNext();
        EXPECT_TRUE(dataPort().results().empty());
        EXPECT_EQ(machine().callCount(QStringLiteral("s")), 0) << "no point is read";
        ASSERT_EQ(host().posted().size(), 2u);
        EXPECT_EQ(host().posted()[1].text, c.nextCommand);
        EXPECT_EQ(dataPort().callCount(QStringLiteral("OnKeyDownRCURETURN")), c.keyDown ? 1 : 0);
        EXPECT_EQ(agent().hasMeasureSuffixS(), c.suffixAfter);
    }
}

// After the suffix is dropped, S0 is no longer read: a later touch goes straight to CP even though
// -22 is still stored.
TEST_F(MeasurementCycleTest, OnceDroppedTheStatusIsNoLongerExamined)
{
    measure();
    machine().setValue(QStringLiteral("S0"), Variant(std::int16_t(-22)));
    completeNext();
    const int reads = machine().callCount(QStringLiteral("S0"));
    setPoint(1, 2, 3);
    completeNext();  // a touch, status still -22
    EXPECT_EQ(machine().callCount(QStringLiteral("S0")), reads);
    EXPECT_EQ(host().posted().back().text, "CP");
}

// A null S0 is treated like an ordinary status, so the touch proceeds to CP.
TEST_F(MeasurementCycleTest, NullStatusIsNoSpecialStatus)
{
    measure();
    machine().setValue(QStringLiteral("S0"), Variant::null());
    completeNext();
    EXPECT_EQ(host().posted().back().text, "CP");
}

// Identifier 999 matches neither stored identifier. The busy flag clears, but the cycle stays open
// and nothing is posted or sent.
TEST_F(MeasurementCycleTest, UnknownIdentifierOnlyClearsBusy)
{
    measure();
    completeWithId(999);
    EXPECT_FALSE(agent().isBusy());
    EXPECT_TRUE(agent().isMeasuring());
    EXPECT_EQ(host().posted().size(), 1u);
    EXPECT_TRUE(dataPort().results().empty());
}

TEST_F(MeasurementCycleTest, IdentifierZeroIsACombinedResult)
{
    // One full cycle first, so that neither stored identifier is 0 (the
    // position identifier would otherwise match 0 first).
    measure();
    // These two completions are the touch and then the position, which together close one full
    // cycle.
    completeNext();
    completeNext();
    host().clearPosted();
    dataPort().clearRecords();

    setPoint(1, 2, 3);
    // With identifier 0, rows 14 to 16 supply the last three values instead of touch minus
    // position, so r[5] is 0.3.
    machine().setResult(14, 0, 0.1);
    machine().setResult(15, 0, 0.2);
    machine().setResult(16, 0, 0.3);
    completeWithId(0);
    ASSERT_EQ(dataPort().results().size(), 1u);
    const auto& r = dataPort().results()[0];
    EXPECT_DOUBLE_EQ(r[0].toDouble(), 1);
    EXPECT_DOUBLE_EQ(r[5].toDouble(), 0.3);
    EXPECT_EQ(host().postedTexts(), QStringList({"QQ $CRS"})) << "no CP, the next measure at once";
}

// After the abort, the late completion of CP is still reported but must yield neither a result nor
// a new measure command.
TEST_F(MeasurementCycleTest, AbortWhileWaitingForThePosition)
{
    measure();
    completeNext();  // touch -> CP posted
    ASSERT_EQ(host().posted().back().text, "CP");
    const qint32 positionId = host().posted().back().id;
    call(u"MsgrCommandAbortCurrent", {}, Party::DataPort);
    // The host still reports the aborted command's completion.
    ASSERT_TRUE(waitFor([&] {
        const auto& ids = host().reportedIds();
        return std::find(ids.begin(), ids.end(), positionId) != ids.end();
    }));
    settle();
    EXPECT_TRUE(dataPort().results().empty());
    EXPECT_EQ(host().posted().back().text, "CP") << "no new measure command";
}

// A completion that arrives with no cycle in progress only clears the busy flag.
TEST_F(MeasurementCycleTest, IdleCompletionOnlyClearsBusy)
{
    completeWithId(5);
    EXPECT_FALSE(agent().isBusy());
    EXPECT_TRUE(host().posted().empty());
}

// When SendMeasurementResult fails, the error returns to the host as one completion error, and the
// cycle is not re-armed.
TEST_F(MeasurementCycleTest, DataPortFailureReachesTheHostAndStopsTheCycle)
{
    measure();
    completeNext();
    dataPort().failMember(QStringLiteral("SendMeasurementResult"), AutomationError(5, QStringLiteral("Port"), QStringLiteral("full")));
    completeNext();
    EXPECT_EQ(host().completionErrors(), 1);
    EXPECT_EQ(host().posted().back().text, "CP") << "not re-armed until the next MeasurePoint";
}

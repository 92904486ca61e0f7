/*
 * Tests how host events 6 (tip), 7 (datum) and 16 (point cloud) pass through the agent's monitor
 * to the data port. The monitor keeps the probe file and the last calibrated tip from the tip
 * events. It sends tip info, datum info and scan results to the data port according to each
 * event's sub-code, which is the first array element. Malformed events and data port failures met
 * while handling an event are swallowed, but direct calls let errors through. SetUp gives tip T1
 * of probe P1 a stored radius of 2.5 so that the tip info can carry a real value.
 */
#include "agent/AgentFixture.h"

#include "automation/SafeArray.h"
#include "monitor/Monitor.h"

#include <QJsonArray>

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

// Host events through the monitor to the data port.
class ForwardingTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        initializeWithDataPort();
        setSetting(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("Radius"), QStringLiteral("2.5"));
    }
    // Casts the agent's monitor reference to Monitor so the tests can read its properties
    // directly, which relies on the agent's monitor being a Monitor.
    Monitor& monitor() { return *static_cast<Monitor*>(agent().monitor().get()); }
    // Host events carry their data as a SafeArray, and i2 makes the int16 values that the
    // sub-codes and numbers use.
    static Variant data(std::initializer_list<Variant> items) { return SafeArray::of(items); }
    static Variant i2(int v) { return Variant(std::int16_t(v)); }
    void tip(int subCode, const QString& name) { host().raiseEvent(6, data({i2(subCode), Variant(name)})); }
};

TEST_F(ForwardingTest, MonitorAttachedForTipDatumAndPointCloud)
{
    // Initialization must attach the monitor with a zero-based array of exactly the three event
    // numbers 6, 7 and 16 as int16.
    const Variant events = host().lastAttachEvents();
    ASSERT_TRUE(events.isArray());
    EXPECT_EQ(events.array().lowerBound(), 0);
    EXPECT_EQ(events.array().items(), std::vector<Variant>({i2(6), i2(7), i2(16)}));
}

TEST_F(ForwardingTest, TipEventsKeepProbeAndCalibratedTip)
{
    tip(0, QStringLiteral("P1"));
    EXPECT_EQ(monitor().ProbeFile(), "Probes\\P1");
    EXPECT_EQ(monitor().LastTipCalibrated(), "");
    tip(1, QStringLiteral("T1"));
    EXPECT_EQ(monitor().LastTipCalibrated(), "T1");
    tip(2, QStringLiteral("T2"));
    tip(7, QStringLiteral("T3"));
    EXPECT_EQ(monitor().LastTipCalibrated(), "T1") << "sub-codes 2 and above 4 change nothing";
    // Sub-code 3 clears the calibrated tip. None of sub-codes 0 to 3 or 7 sends tip info to the
    // data port.
    tip(3, QString());
    EXPECT_EQ(monitor().LastTipCalibrated(), "");
    EXPECT_TRUE(dataPort().tipInfos().empty());
}

TEST_F(ForwardingTest, TipInfoInBothUnits)
{
    // Sub-code 4 sends the tip's name and radius. In inch mode the stored millimetre radius is
    // divided by 25.4, so 2.5 becomes about 0.0984. A tip with no key under the probe is sent as
    // the name ERROR with radius 0, and the agent's tipName follows whatever name was sent.
    static const struct {
        const char* name;
        bool metric;
        const char* tipName;
        const char* sentName;
        double radius;
    } cases[] = {
        {"metric", true, "T1", "T1", 2.5},
        {"inch", false, "T1", "T1", 2.5 / 25.4},
        {"tip without key", true, "T9", "ERROR", 0},
    };
    tip(0, QStringLiteral("P1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dataPort().clearRecords();
        host().setCompletionMode(sim::SimHost::CompletionMode::Immediate);
        // SetUnits sends "ME"/"IN" and the tip commands: let them complete.
        setSetting(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("IndexA"), QStringLiteral("0"));
        agent().SetUnits(c.metric, false);
        host().setCompletionMode(sim::SimHost::CompletionMode::Manual);
        // Clears the records a second time so that only the tip info produced by the sub-code 4
        // event below is counted.
        dataPort().clearRecords();
        tip(4, QString::fromLatin1(c.tipName));
        ASSERT_EQ(dataPort().tipInfos().size(), 1u);
        EXPECT_EQ(dataPort().tipInfos()[0].name, Variant(c.sentName));
        EXPECT_DOUBLE_EQ(dataPort().tipInfos()[0].radius.toDouble(), c.radius);
        // The radius must arrive as a double even when it is the fallback 0.
        EXPECT_EQ(dataPort().tipInfos()[0].radius.type(), VarType::Double);
        EXPECT_EQ(agent().tipName(), c.sentName);
    }
}

TEST_F(ForwardingTest, DatumEventsInRange)
{
    // Only sub-code 0 with a datum number from 1 to 16 reaches SendDatumInfo. Numbers 0 and 17
    // fall outside that range, and sub-code 1 is not sent at all.
    static const struct {
        int subCode;
        int number;
        bool sent;
    } cases[] = {{0, 0, false}, {0, 1, true}, {0, 16, true}, {0, 17, false}, {1, 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        dataPort().clearRecords();
        host().raiseEvent(7, data({i2(c.subCode), i2(c.number), Variant(QStringLiteral("DATUM A"))}));
        EXPECT_EQ(dataPort().datumInfos().size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(dataPort().datumInfos()[0], Variant("DATUM A"));
        }
    }
}

TEST_F(ForwardingTest, ScanPointsAreForwardedByReference)
{
    // Sub-code 2 carries six doubles and a trailing int16. The seven elements after the sub-code
    // become the arguments of SendMeasurementResult.
    host().raiseEvent(16, data({i2(2), Variant(1.0), Variant(2.0), Variant(3.0), Variant(0.1), Variant(0.2),
                                Variant(0.3), Variant(std::int16_t(1))}));
    ASSERT_EQ(dataPort().results().size(), 1u);
    EXPECT_EQ(dataPort().results()[0][0], Variant(1.0));
    EXPECT_EQ(dataPort().results()[0][6], Variant(std::int16_t(1))) << "elements pass unconverted";
    const auto sends = m_trace.callsTo("dataport", QStringLiteral("SendMeasurementResult"));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["out"].toObject().size(), 7) << "all seven by reference";

    // Counts every data port call first, so the check below proves that sub-codes 5 and 0 trigger
    // no call of any member.
    const std::size_t portCalls = m_trace.callsTo("dataport").size();
    host().raiseEvent(16, data({i2(5)}));
    host().raiseEvent(16, data({i2(0)}));
    EXPECT_EQ(dataPort().results().size(), 1u);
    EXPECT_EQ(m_trace.callsTo("dataport").size(), portCalls) << "sub-codes 0 and 5 reach the port with nothing";
}

TEST_F(ForwardingTest, ScanEndResetAbortFollowThePatternKind)
{
    // Sub-code 1 ends the scan, 3 resets it and 4 aborts it. The data port member that receives
    // the call depends on whether the last request was a rectangular pattern or a shape.
    static const struct {
        const char16_t* request;
        int subCode;
        const char* member;
    } cases[] = {
        {u"MsgrRectangularPattern", 1, "TerminateRectangularPattern"},
        {u"MsgrShape", 1, "TerminateShape"},
        {u"MsgrRectangularPattern", 3, "ResetRectangularPatternScanning"},
        {u"MsgrShape", 3, "ResetShapeScanning"},
        {u"MsgrRectangularPattern", 4, "AbortRectangularPattern"},
        {u"MsgrShape", 4, "AbortShape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        call(c.request, {}, Party::DataPort);
        agent().messengerWindow()->disarmStart();
        const int before = dataPort().callCount(QString::fromLatin1(c.member));
        host().raiseEvent(16, data({i2(c.subCode)}));
        EXPECT_EQ(dataPort().callCount(QString::fromLatin1(c.member)), before + 1);
    }
}

TEST_F(ForwardingTest, BadEventsAreSwallowed)
{
    // Each of these would fail inside the event handler: data that is not an array, too few
    // elements, and a data port that refuses the datum. None of these failures may escape from
    // raiseEvent.
    EXPECT_NO_THROW(host().raiseEvent(6, Variant(QStringLiteral("not an array"))));
    EXPECT_NO_THROW(host().raiseEvent(7, data({i2(0)})));  // missing elements
    EXPECT_NO_THROW(host().raiseEvent(16, data({i2(2), Variant(1.0)})));
    dataPort().failMember(QStringLiteral("SendDatumInfo"), AutomationError(5, QStringLiteral("Port"), QStringLiteral("x")));
    EXPECT_NO_THROW(host().raiseEvent(7, data({i2(0), i2(1), Variant(QStringLiteral("D"))})));
    Variant other = data({i2(0)});
    Arg args[] = {Arg(std::int16_t(99)), Arg::byRef(other)};
    // An unknown event number, 99, passed straight to ProcessEvent is ignored without error and
    // without a result.
    EXPECT_NO_THROW(agent().monitor()->call(u"ProcessEvent", args));
    EXPECT_TRUE(dataPort().results().empty());
}

TEST_F(ForwardingTest, DirectCallsRaiseDataPortErrors)
{
    dataPort().failMember(QStringLiteral("TerminateShape"), AutomationError(5, QStringLiteral("Port"), QStringLiteral("x")));
    // Unlike the forwarding of events, a direct call such as PointCloudEnd lets the data port's
    // error reach the caller.
    EXPECT_THROW(call(u"PointCloudEnd"), AutomationError);
}

TEST_F(ForwardingTest, SignalErrorPostsAnErrorNotice)
{
    // SignalError turns its number, source and message into event 9, posted to the host with those
    // three values as the array.
    Arg args[] = {Arg(std::int16_t(5)), Arg(QStringLiteral("Src")), Arg(QStringLiteral("Msg"))};
    agent().monitor()->call(u"SignalError", args);
    ASSERT_EQ(host().postedEvents().size(), 1u);
    EXPECT_EQ(host().postedEvents()[0].event, i2(9));
    EXPECT_EQ(host().postedEvents()[0].data.array().items(), std::vector<Variant>({i2(5), Variant("Src"), Variant("Msg")}));
    const auto posts = m_trace.callsTo("host", QStringLiteral("MonitorEventPost"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0]["out"].toObject().contains("1")) << "the array by reference";
}

TEST_F(ForwardingTest, MonitorKeepsItsFactsAfterTerminate)
{
    tip(0, QStringLiteral("P1"));
    tip(1, QStringLiteral("T1"));
    // Holds the monitor reference across terminate to show that the monitor is detached from the
    // host but still answers its property reads.
    ObjectRef monitorRef = agent().monitor();
    terminate();
    EXPECT_TRUE(host().attachedMonitors().empty());
    EXPECT_EQ(monitorRef->get(u"ProbeFile"), Variant("Probes\\P1"));
    EXPECT_EQ(monitorRef->get(u"LastTipCalibrated"), Variant("T1"));
}

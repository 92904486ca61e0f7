#include "agent/AgentFixture.h"

#include "automation/SafeArray.h"

#include <QJsonArray>

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

// Every member of the host, the machine and the data port raises an error,
// in turn, through a whole run: start-up, a touch, an operation, host events,
// a change of units, shutdown. Whatever fails, the process survives, no wait
// hangs, the agent ends with at most one AgentComplete, and the error is
// reported: returned to the party that called in, posted to the host as an
// error notice (event 9), or swallowed where the agent is defined to swallow
// it.
struct Injection {
    const char* peer;  // "host", "machine", "dataport"
    const char* member;
};

void PrintTo(const Injection& injection, std::ostream* os)
{
    *os << injection.peer << '.' << injection.member;
}

class FaultInjectionTest : public AgentFixture, public ::testing::WithParamInterface<Injection> {
protected:
    static constexpr int ErrorNumber = 31337;
    void SetUp() override
    {
        AgentFixture::SetUp();
        writeStandardSettings();
        useController();
    }
    sim::SimObject& peer(const char* name)
    {
        if (qstrcmp(name, "host") == 0)
            return host();
        if (qstrcmp(name, "machine") == 0)
            return machine();
        return dataPort();
    }
    // Where an error of this member is swallowed by design rather than
    // reported: the monitor's members, the steps of Terminate, the beep of
    // the aborting call, and the tip report.
    static bool swallowedByDesign(const QString& member)
    {
        static const QStringList members = {"MonitorAttach", "MonitorDetach", "MonitorEventPost", "AgentComplete",
                                            "Terminate", "CommandAbortCurrent", "SendTipInfo", "SendDatumInfo"};
        return members.contains(member, Qt::CaseInsensitive);
    }
    bool errorReported()
    {
        for (const auto& e : host().postedEvents()) {
            if (e.data.isArray() && e.data.array().size() > 0 && e.data.array().at(0).toLong() == ErrorNumber)
                return true;
        }
        for (const QJsonObject& c : m_trace.calls()) {
            const QString to = c["to"].toString();
            if ((to == "agent" || to == "monitor") && c["err"].toObject()["number"].toInt() == ErrorNumber)
                return true;
        }
        return false;
    }
};

TEST_P(FaultInjectionTest, RunSurvivesAndReports)
{
    const Injection& injection = GetParam();
    const QString member = QString::fromLatin1(injection.member);
    peer(injection.peer).failMember(member, AutomationError(ErrorNumber, QStringLiteral("Injected.") + member,
                                                            QStringLiteral("injected fault")), -1);

    const std::int16_t initialized = initialize(false);
    if (initialized == -1) {
        host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
        waitFor([this] {
            return dataPort().readyCount() > 0 || agent().isTerminating() || !host().postedEvents().empty();
        });
        settle();
        // A touch, when a measure command is waiting for one.
        if (const auto pending = host().pendingCommand(); pending && isMeasureCommand(pending->text)) {
            host().complete(pending->id);
            settle();
        }
        if (!agent().isTerminating()) {
            dataPort().requestLater(QStringLiteral("MsgrCalibrateTip"));
            waitFor([this] { return dataPort().requestsDone() > 0; });
            waitFor([this] { return !agent().messengerWindow() || !agent().messengerWindow()->isDispatchArmed(); });
            settle();
        }
        host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(4)), Variant(QStringLiteral("T1"))}));
        host().raiseEvent(7, SafeArray::of({Variant(std::int16_t(0)), Variant(std::int16_t(1)), Variant(QStringLiteral("D"))}));
        host().raiseEvent(16, SafeArray::of({Variant(std::int16_t(0))}));
        if (!agent().isTerminating()) {
            Arg args[] = {Arg(false), Arg(false)};
            try {
                call(u"SetUnits", args);
            } catch (const AutomationError&) {
            }
        }
    }
    EXPECT_NO_THROW(terminate());

    EXPECT_LE(host().agentCompleteCount(), 1);
    EXPECT_TRUE(g_objLiveAgent.isEmpty());
    EXPECT_TRUE(g_objContext.isEmpty());
    // A failed Initialize is reported by its result 0.
    if (initialized == -1 && peer(injection.peer).callCount(member) > 0 && !swallowedByDesign(member)) {
        EXPECT_TRUE(errorReported()) << "an error of " << injection.member << " was lost";
    }
}

static const Injection injections[] = {
    {"host", "Language"}, {"host", "CommonDataProcess"}, {"host", "CommonDataHandle"}, {"host", "CommandPost"},
    {"host", "LastErrorStatus"}, {"host", "CommandAbortCurrent"}, {"host", "CommandPostPriority"},
    {"host", "MachineProperty"}, {"host", "ProgramInformationFile"}, {"host", "UserKey"}, {"host", "MachineKey"},
    {"host", "AgentStart"}, {"host", "AgentComplete"}, {"host", "AgentAbort"}, {"host", "AgentShowTop"},
    {"host", "MonitorAttach"}, {"host", "MonitorDetach"}, {"host", "MonitorEventPost"}, {"host", "MonitorMessagePost"},
    {"machine", "Initialize"}, {"machine", "MpOnLine"}, {"machine", "S0"}, {"machine", "S0D"}, {"machine", "S7"},
    {"machine", "S8"}, {"machine", "s1"}, {"machine", "s"},
    {"dataport", "Initialize"}, {"dataport", "SendCMMReady"}, {"dataport", "SendMeasurementResult"},
    {"dataport", "OnKeyDownRCURETURN"}, {"dataport", "SendTipInfo"}, {"dataport", "SendDatumInfo"},
    {"dataport", "WorkingPlane"}, {"dataport", "PostEnable"}, {"dataport", "PostDisable"}, {"dataport", "Terminate"},
    {"dataport", "TerminateRectangularPattern"}, {"dataport", "TerminateShape"},
    {"dataport", "ResetRectangularPatternScanning"}, {"dataport", "ResetShapeScanning"},
    {"dataport", "AbortRectangularPattern"}, {"dataport", "AbortShape"},
};

INSTANTIATE_TEST_SUITE_P(EveryPeerMember, FaultInjectionTest, ::testing::ValuesIn(injections),
                         [](const ::testing::TestParamInfo<Injection>& info) {
                             return std::string(info.param.peer) + "_" + info.param.member;
                         });

// A measure command whose post fails leaves no command behind, so no
// completion will ever clear the busy flag: the flag must not stay set, or
// the data port's next abort waits for ever. Every way into MeasurePoint, with
// the host refusing exactly that post (the fault is armed once the command
// before it has gone out).
using MeasurePostFailureTest = AgentFixture;

TEST_F(MeasurePostFailureTest, BusyFlagIsClearedWhenTheMeasurePostFails)
{
    static const struct {
        const char* name;
        const char* armAfter;  // the post after which the measure post comes; nullptr: the first post
        const char16_t* member;
        Party from;
        bool touchFirst;  // start a cycle and touch, so the failing post follows "CP"
        bool status22;    // the touch reports status -22, so the post follows the status check
    } cases[] = {
        {"MeasurePoint", nullptr, u"MeasurePoint", Party::DataPort, false, false},
        {"MsgrClearMPError", "%&C", u"MsgrClearMPError", Party::DataPort, false, false},
        {"MsgrQualify", nullptr, u"MsgrQualify", Party::DataPort, false, false},
        {"MsgrNonQualify", nullptr, u"MsgrNonQualify", Party::DataPort, false, false},
        {"SetQualify", "MN", u"SetQualify", Party::Host, false, false},
        {"SetUnits", "GT T1", u"SetUnits", Party::Host, false, false},
        {"CommandComplete of the position", "CP", nullptr, Party::Host, true, false},
        {"CommandComplete with status -22", "QQ $CRS", nullptr, Party::Host, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writeStandardSettings();
        useController();
        initializeWithDataPort();
        // The loaded probe, for the tip check of SetUnits.
        host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));

        constexpr int Refused = 31338;
        const AutomationError refusal(Refused, QStringLiteral("Host.CommandPost"), QStringLiteral("refused"));
        bool armed = false;
        int postsWhenArmed = 0;
        auto arm = [&] {
            armed = true;
            postsWhenArmed = host().callCount(QStringLiteral("CommandPost"));
            host().failMember(QStringLiteral("CommandPost"), refusal, 1);
        };
        host().onCommand([&](const sim::SimHost::PostedCommand& posted) {
            if (!armed && c.armAfter && posted.text == QLatin1String(c.armAfter))
                arm();
            if (!posted.priority && !isMeasureCommand(posted.text))
                host().complete(posted.id);
        });

        if (c.touchFirst) {
            call(u"MeasurePoint", {}, Party::DataPort);
            if (c.status22)
                machine().setValue(QStringLiteral("S0"), Variant(std::int16_t(-22)));
            const auto pending = host().pendingCommand();
            ASSERT_TRUE(pending.has_value());
            host().complete(pending->id);
        } else {
            if (!c.armAfter)
                arm();
            Arg args[] = {Arg(true), Arg(false)};
            const bool twoArgs = c.member == std::u16string_view(u"SetQualify") || c.member == std::u16string_view(u"SetUnits");
            try {
                call(c.member, twoArgs ? std::span<Arg>(args) : std::span<Arg>(), c.from);
            } catch (const AutomationError& e) {
                EXPECT_EQ(e.number(), Refused) << "the refusal reaches the caller";
            }
        }
        ASSERT_TRUE(waitFor([&] { return armed && host().callCount(QStringLiteral("CommandPost")) > postsWhenArmed; }))
            << "the measure post was never tried";
        settle();

        EXPECT_EQ(host().pendingCount(), 0) << "nothing is left that could complete";
        EXPECT_FALSE(agent().isBusy()) << "busy although no completion can follow";
        if (!agent().isBusy()) {
            // The data port's abort returns at once instead of waiting for ever.
            call(u"MsgrCommandAbort", {}, Party::DataPort);
        }
    }
}

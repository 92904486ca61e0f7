/*
 * Tests the agent's unit and touch-mode members and its active-tip query on a live agent that has
 * skipped the start-up sequence. SetUp initializes the agent with a data port and raises host
 * event 6 to load probe P1, so commands() afterwards holds only what each call posts. The helpers
 * read saved user values back from the user key and pass two boolean arguments. They also build
 * the expected tip sequence: GT, M9, an optional OW warning, three PM texts and GT T1.
 */
#include "agent/AgentFixture.h"

#include "automation/SafeArray.h"

#include <QJsonArray>
#include "registry/RegEntry.h"
#include "text/modStringRes.h"

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

// A live agent with its data port, the standard settings and the simple
// controller, probe P1 loaded; no start-up sequence.
class UnitsAndTipTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        writeStandardSettings();
        useController();
        initializeWithDataPort();
        host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
    }
    QString userValue(const QString& name)
    {
        RegEntry reg;
        reg.OpenKey(QStringLiteral("Users\\Operator"));
        return reg.GetString(name);
    }
    // In the tests below, a is the setting's value (metric or qualified) and b says whether to
    // save it under the user key.
    void callWith(const char16_t* member, bool a, bool b)
    {
        Arg args[] = {Arg(a), Arg(b)};
        call(member, args);
    }
    static QString pm(int id) { return QStringLiteral("PM @") + modStringRes::GetResString(id) + u'@'; }
    QStringList tipSequence(bool withOW) const
    {
        QStringList s = {"GT", "M9"};
        // The OW warning sits between M9 and the PM texts; it appears only when the stored index
        // differs from the head.
        if (withOW)
            s << QStringLiteral("OW @") + modStringRes::GetResString(70021) + u'@';
        s << pm(70024) << pm(70025) << pm(70026) << "GT T1";
        return s;
    }
};

TEST_F(UnitsAndTipTest, SetUnitsWithoutSaving)
{
    callWith(u"SetUnits", true, false);
    // SetUnits posts ME, re-reads the tip and then posts the measure command; with b false, the
    // stored Units value is not changed.
    EXPECT_EQ(commands(), QStringList({"ME"}) + tipSequence(false) + QStringList({"QQ $CRS"}));
    EXPECT_TRUE(agent().isMetric());
    EXPECT_EQ(userValue(QStringLiteral("Units")), "Metric") << "unchanged";

    // The trace is cleared so that first() comes from the second call.
    m_trace.clear();
    callWith(u"SetUnits", false, true);
    EXPECT_EQ(commands().first(), "IN");
    EXPECT_FALSE(agent().isMetric());
    EXPECT_EQ(userValue(QStringLiteral("Units")), "Inch");
}

TEST_F(UnitsAndTipTest, SetQualifySavesAndRestartsInManualMode)
{
    // SetQualify posts no command of its own, only MN and the measure command for the new mode,
    // and it saves "Non-Qualify".
    callWith(u"SetQualify", false, true);
    EXPECT_EQ(commands(), QStringList({"MN", "QQ $CRQS"})) << "no command of its own";
    EXPECT_EQ(userValue(QStringLiteral("TouchMode")), "Non-Qualify");
    EXPECT_EQ(m_agent->call(u"GetQualify"), Variant("Non-Qualify"));
}

TEST_F(UnitsAndTipTest, MessengerTouchModeDoesNotSave)
{
    // Data-port touch-mode requests change only the agent's mode: the stored value stays "Qualify"
    // afterwards.
    call(u"MsgrNonQualify", {}, Party::DataPort);
    EXPECT_FALSE(agent().isQualify());
    EXPECT_EQ(commands(), QStringList({"QQ $CRQS"}));
    call(u"MsgrQualify", {}, Party::DataPort);
    EXPECT_TRUE(agent().isQualify());
    EXPECT_EQ(userValue(QStringLiteral("TouchMode")), "Qualify");
}

TEST_F(UnitsAndTipTest, StoredTextsComeBackUnchanged)
{
    setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("Units"), QStringLiteral("mEtRiC"));
    // The getters return the stored text exactly as saved, including odd case and empty values.
    EXPECT_EQ(m_agent->call(u"GetUnits"), Variant("mEtRiC"));
    setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("TouchMode"), QString());
    EXPECT_EQ(m_agent->call(u"GetQualify"), Variant(""));
}

TEST_F(UnitsAndTipTest, ActiveTipSequences)
{
    static const struct {
        const char* name;
        std::int16_t m9Status;
        double headA, headB;
        const char* indexA;  // nullptr: value missing
        bool withOW;
    } cases[] = {
        {"equal index values", 0, 45, 90, "45", false},
        {"different index values", 0, 45.0001, 90, "45", true},
        {"missing IndexA counts as 0", 0, 0, 90, nullptr, false},
        {"missing IndexA against a head at 45", 0, 45, 90, nullptr, true},
        {"status -80 skips the comparison", -80, 1, 2, "45", false},
        {"leading number of the stored text", 0, 45, 90, " 4 5 degrees", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_trace.clear();
        controller.m9Status = c.m9Status;
        controller.headA = c.headA;
        controller.headB = c.headB;
        RegEntry reg;
        reg.OpenKey(QStringLiteral("Probes\\P1\\T1"));
        if (c.indexA)
            reg.SetString(QStringLiteral("IndexA"), QString::fromLatin1(c.indexA));
        else
            reg.DeleteValue(QStringLiteral("IndexA"));
        EXPECT_EQ(m_agent->call(u"GetActiveTip"), Variant("T1"));
        EXPECT_EQ(commands(), tipSequence(c.withOW));
    }
}

TEST_F(UnitsAndTipTest, M9AsksForTheLastError)
{
    m_agent->call(u"GetActiveTip");
    const auto posts = m_trace.callsTo("host", QStringLiteral("CommandPost"));
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[1]["args"].toArray()[0].toObject()["str"].toString(), "M9");
    // The third argument of M9's post is false, and LastErrorStatus is read exactly once.
    EXPECT_FALSE(posts[1]["args"].toArray()[2].toObject()["bool"].toBool()) << "status wanted";
    EXPECT_EQ(host().callCount(QStringLiteral("LastErrorStatus")), 1);
}

TEST_F(UnitsAndTipTest, EmptyTipNameEndsAfterGT)
{
    controller.tipName.clear();
    EXPECT_EQ(m_agent->call(u"GetActiveTip"), Variant(""));
    // An empty tip name returns "" right after GT, without M9.
    EXPECT_EQ(commands(), QStringList({"GT"}));
}

TEST_F(UnitsAndTipTest, TipWithoutKeyFailsAfterM9)
{
    controller.tipName = QStringLiteral("T9");
    try {
        m_agent->call(u"GetActiveTip");
        FAIL() << "no error";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 5001);
    }
    // A tip with no settings key fails with 5001 after M9, before any PM text.
    EXPECT_EQ(commands(), QStringList({"GT", "M9"}));
}

TEST_F(UnitsAndTipTest, SavingWithoutUserKeyFailsAfterTheCommand)
{
    host().setProperty(QStringLiteral("UserKey"), Variant(QStringLiteral("Users\\Nobody")));
    try {
        callWith(u"SetUnits", true, true);
        FAIL() << "no error";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 5001);
    }
    // ME is posted and the agent becomes metric before saving fails with 5001; reading the units
    // then fails as well.
    EXPECT_EQ(commands(), QStringList({"ME"}));
    EXPECT_TRUE(agent().isMetric());
    EXPECT_THROW(m_agent->call(u"GetUnits"), AutomationError);
}

TEST_F(UnitsAndTipTest, TerminateDuringGTStopsBeforeTheMachineIsRead)
{
    holdCommand(QStringLiteral("GT"), [this] { terminate(); });
    // Terminating while GT is held returns an empty name, and M9 is never sent.
    EXPECT_EQ(m_agent->call(u"GetActiveTip"), Variant(""));
    EXPECT_EQ(commands(), QStringList({"GT"}));
}

/*
 * Tests the agent's start-up sequence, which runs on a timer after Initialize returns. It waits
 * for the machine to come on line and checks readiness, asking the operator when the machine is
 * not ready. It then sends the configured start-up commands, reads the active tip and creates the
 * data port. Unless in loopback, it posts a first measure command before reporting ready. The
 * fixture writes standard settings and installs the scripted controller, and each test changes one
 * setting, machine property or answer. Table-driven tests call TearDown and SetUp for each case so
 * every case starts with a fresh agent.
 */
#include "agent/AgentFixture.h"

#include "automation/SafeArray.h"
#include "registry/RegEntry.h"
#include "text/OperatorChannel.h"
#include "text/modStringRes.h"

#include <QFile>

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

class StartUpTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        writeStandardSettings();
        useController();
    }
    // Builds an expected PM command: the resource string for id, wrapped in @ signs.
    static QString pm(int id) { return QStringLiteral("PM @") + modStringRes::GetResString(id) + u'@'; }
};

TEST_F(StartUpTest, ReadyMachineRunsTheWholeSequenceInOrder)
{
    // An empty TouchMode leaves the agent non-qualified, which is why the sequence ends with QQ
    // $CRQS rather than QQ $CRS.
    setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("TouchMode"), QString());
    ASSERT_TRUE(runStartUp());
    ASSERT_EQ(dataPort().readyCount(), 1);
    const QStringList expected = {
        "#%B62,2", "AG BLOCK /NOCODE", "AG FRAMES /NOCODE", "GT", "M9", pm(70024), pm(70025), pm(70026),
        "GT T1", "MN", "QQ $CRQS",
    };
    EXPECT_EQ(commands(), expected);

    // SendCMMReady comes after the first measure command was posted.
    long long lastPost = 0, ready = 0;
    for (const QJsonObject& c : m_trace.calls()) {
        if (c["member"].toString() == "CommandPost")
            lastPost = c["seq"].toInteger();
        if (c["member"].toString() == "SendCMMReady")
            ready = c["seq"].toInteger();
    }
    EXPECT_GT(ready, lastPost);
    EXPECT_TRUE(agent().isMetric());
    EXPECT_FALSE(agent().isQualify()) << "nothing saved: non-qualified";
    // The program information file is the temp directory with PARTINFO.INI appended.
    EXPECT_EQ(host().programInformationFile(), m_registry->dir() + QStringLiteral("\\PARTINFO.INI"));
}

TEST_F(StartUpTest, StartUpRunsOnTheTimerNotInsideInitialize)
{
    // Initialize returns -1 before any command is sent; the sequence starts only once events are
    // processed.
    ASSERT_EQ(initialize(false), -1);
    EXPECT_TRUE(host().posted().empty()) << "nothing is sent before Initialize returns";
    // Raises host event 6 with 0 and "P1", the same event the other tests use to load probe P1.
    host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
    ASSERT_TRUE(waitFor([this] { return dataPort().readyCount() > 0; }));
    EXPECT_EQ(rig().createdCount(QStringLiteral("Pellow.OleDataPort")), 1);
}

TEST_F(StartUpTest, LoopbackSkipsTheChecksAndTheMeasurement)
{
    // A null SerialNumber puts the agent in loopback mode, which drops the readiness check and the
    // final measure command.
    host().setMachineProperty(QStringLiteral("SerialNumber"), Variant::null());
    ASSERT_TRUE(runStartUp());
    const QStringList expected = {"AG BLOCK /NOCODE", "AG FRAMES /NOCODE", "GT", "M9", pm(70024), pm(70025),
                                  pm(70026), "GT T1"};
    EXPECT_EQ(commands(), expected) << "no #%B62,2, and a loopback agent posts no measure command";
    EXPECT_TRUE(OperatorChannel::questions().isEmpty());
    EXPECT_EQ(m_agent->get(u"Loopback"), Variant(true));
}

TEST_F(StartUpTest, NotReadyWithDCCAndOperatorOK)
{
    // The controller answers the first readiness check with "%2"; with DCC available and the
    // operator answering 1, the agent posts an OW message and ZZ, then continues.
    controller.readyStatuses = {QStringLiteral("%2")};
    OperatorChannel::setScriptedAnswers({1});
    ASSERT_TRUE(runStartUp());
    const QStringList c = commands();
    ASSERT_GE(c.size(), 4);
    EXPECT_EQ(c[0], "#%B62,2");
    EXPECT_EQ(c[1], QStringLiteral("OW @") + modStringRes::GetResString(70016) + u'@');
    EXPECT_EQ(c[2], "ZZ");
    // The start-up commands follow ZZ directly, so readiness is not checked a second time.
    EXPECT_EQ(c[3], "AG BLOCK /NOCODE") << "no second check";
    ASSERT_EQ(OperatorChannel::questions().size(), 1);
    const auto q = OperatorChannel::questions()[0];
    EXPECT_EQ(q.text, modStringRes::GetResString(70014));
    EXPECT_EQ(q.title, modStringRes::GetResString(70015));
    EXPECT_EQ(q.options, 49);
}

TEST_F(StartUpTest, OperatorCancelEndsTheAgent)
{
    static const struct {
        const char* name;
        bool dcc;
    } cases[] = {{"with DCC", true}, {"without DCC", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown and SetUp give each case a fresh agent; the first call discards the agent that
        // the fixture already set up.
        TearDown();
        SetUp();
        host().setMachineProperty(QStringLiteral("DCCAvailable"), Variant(c.dcc));
        controller.readyStatuses = {QStringLiteral("%2")};
        // Answer 2 ends the agent whether or not DCC is available: completion is reported with
        // false, only the readiness check is posted, and no data port is created.
        OperatorChannel::setScriptedAnswers({2});
        ASSERT_TRUE(runStartUp());
        EXPECT_TRUE(agent().isTerminating());
        ASSERT_EQ(host().agentCompleteCount(), 1);
        EXPECT_EQ(host().agentCompleteArgs()[0], Variant(false));
        EXPECT_EQ(commands(), QStringList({"#%B62,2"}));
        EXPECT_EQ(rig().createdCount(QStringLiteral("Pellow.OleDataPort")), 0);
    }
}

TEST_F(StartUpTest, WithoutDCCTheQuestionRepeatsUntilReady)
{
    host().setMachineProperty(QStringLiteral("DCCAvailable"), Variant::null());
    // Trace: check "%2", question answered 1, check "%2", question answered 1, check "%0", then
    // the sequence proceeds. That gives three checks and two questions.
    controller.readyStatuses = {QStringLiteral("%2"), QStringLiteral("%2"), QStringLiteral("%0")};
    OperatorChannel::setScriptedAnswers({1, 1});
    ASSERT_TRUE(runStartUp());
    EXPECT_EQ(OperatorChannel::questions().size(), 2);
    EXPECT_EQ(OperatorChannel::questions()[0].text, modStringRes::GetResString(70017));
    EXPECT_EQ(commands().mid(0, 4), QStringList({"#%B62,2", "#%B62,2", "#%B62,2", "AG BLOCK /NOCODE"}));
    EXPECT_EQ(dataPort().readyCount(), 1);
}

TEST_F(StartUpTest, NobodyToAskAnswersCancel)
{
    controller.readyStatuses = {QStringLiteral("%2")};
    // With nobody to ask, the question is treated as a cancel, so the agent terminates after the
    // first check.
    OperatorChannel::setKind(OperatorChannel::Kind::Nobody);
    ASSERT_TRUE(runStartUp());
    EXPECT_TRUE(agent().isTerminating()) << "never confirm on the operator's behalf";
    EXPECT_EQ(commands(), QStringList({"#%B62,2"}));
}

TEST_F(StartUpTest, WaitsForTheMachineToComeOnLine)
{
    // The machine starts off line and a timer puts it on line after 300 ms; nothing may be posted
    // before then.
    machine().setValue(QStringLiteral("MpOnLine"), Variant(false));
    ASSERT_EQ(initialize(false), -1);
    host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
    QTimer::singleShot(300, [this] { machine().setValue(QStringLiteral("MpOnLine"), Variant(true)); });
    settle();
    EXPECT_TRUE(host().posted().empty());
    ASSERT_TRUE(waitFor([this] { return dataPort().readyCount() > 0; }));
    EXPECT_EQ(commands().value(0), "#%B62,2");
}

TEST_F(StartUpTest, TerminateDuringTheOnLineWaitStopsTheSequence)
{
    // A null on-line value keeps the sequence waiting until the terminate at 200 ms ends it with
    // nothing posted and no data port.
    machine().setValue(QStringLiteral("MpOnLine"), Variant::null());
    ASSERT_EQ(initialize(false), -1);
    QTimer::singleShot(200, [this] { terminate(); });
    ASSERT_TRUE(waitFor([this] { return host().agentCompleteCount() == 1; }));
    settle();
    EXPECT_TRUE(host().posted().empty());
    EXPECT_EQ(rig().createdCount(QStringLiteral("Pellow.OleDataPort")), 0);
}

TEST_F(StartUpTest, TerminateDuringASendStopsTheSequence)
{
    // The frames command does not complete; the host terminates meanwhile.
    holdCommand(QStringLiteral("AG FRAMES /NOCODE"), [this] { terminate(); });
    ASSERT_TRUE(runStartUp());
    settle();
    EXPECT_EQ(commands().last(), "AG FRAMES /NOCODE");
    EXPECT_EQ(rig().createdCount(QStringLiteral("Pellow.OleDataPort")), 0);
    EXPECT_EQ(host().agentCompleteCount(), 1);
}

TEST_F(StartUpTest, TempDirectoryAndStartUpTexts)
{
    static const struct {
        const char* name;
        bool useTempDir;
        bool trailingBackslash;
        const char* part;
        const char* expectedFile;  // relative to the temp dir, or absolute Windows path
    } cases[] = {
        {"existing directory", true, false, "ABCDE", "\\PARTINFO.INI"},
        {"existing directory with backslash", true, true, "ABCDE", "\\PARTINFO.INI"},
        {"empty value", false, false, "ABCDE", "C:\\PARTINFO.INI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The trailing-backslash case checks that no doubled separator ends up in the file path.
        QString dir = c.useTempDir ? m_registry->dir() : QString();
        if (c.trailingBackslash)
            dir += u'\\';
        setSetting(QStringLiteral("Veltrano\\Settings"), QStringLiteral("TempDirectory"), dir);
        setSetting(QStringLiteral("Veltrano"), QStringLiteral("AgentInitPart"), QString::fromLatin1(c.part));
        ASSERT_TRUE(runStartUp());
        // An empty TempDirectory falls back to the root path "C:\PARTINFO.INI".
        const QString expected = c.useTempDir ? m_registry->dir() + QString::fromLatin1(c.expectedFile)
                                              : QString::fromLatin1(c.expectedFile);
        EXPECT_EQ(host().programInformationFile(), expected);
        const QString initCommand = commands().value(1);
        EXPECT_EQ(initCommand, "AG ABCDE /NOCODE");
        // "AG " (3) + "ABCDE" (5) + " /NOCODE" (8) = 16 characters, so the length check rules out
        // padding or stray characters.
        EXPECT_EQ(initCommand.size(), 16);
    }
}

TEST_F(StartUpTest, ProgramInformationFileIsEmptied)
{
    const QString path = m_registry->dir() + QStringLiteral("/PARTINFO.INI");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Part]\nName=Old\n[Frames]\nA=1\n");
    file.close();
    ASSERT_TRUE(runStartUp());
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    // An existing file with old sections is emptied during start-up, so its "[Part]" section is
    // gone.
    EXPECT_FALSE(again.readAll().contains("[Part]"));
}

TEST_F(StartUpTest, EmptyStartUpValuesSendNothing)
{
    setSetting(QStringLiteral("Veltrano"), QStringLiteral("AgentInitPart"), QString());
    setSetting(QStringLiteral("Veltrano"), QStringLiteral("AgentInitRefFrames"), QString());
    ASSERT_TRUE(runStartUp());
    // With both start-up values empty, neither AG command is sent, and GT follows the readiness
    // check directly.
    EXPECT_EQ(commands().value(1), "GT");
}

TEST_F(StartUpTest, UnitsAndTouchModeFromTheUserKey)
{
    static const struct {
        const char* name;
        const char* units;
        const char* touchMode;
        bool metric;
        const char* measureCommand;
    } cases[] = {
        {"metric, qualified", "Metric", "Qualify", true, "QQ $CRS"},
        {"lower-case metric is not metric", "metric", "Qualify", false, "QQ $CRS"},
        {"inch, non-qualified", "Inch", "Non-Qualify", false, "QQ $CRQS"},
        {"lower-case qualify is not qualified", "Metric", "qualify", true, "QQ $CRQS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("Units"), QString::fromLatin1(c.units));
        setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("TouchMode"), QString::fromLatin1(c.touchMode));
        ASSERT_TRUE(runStartUp());
        EXPECT_EQ(agent().isMetric(), c.metric);
        EXPECT_EQ(commands().last(), c.measureCommand);
    }
}

TEST_F(StartUpTest, DataPortRefusalEndsTheAgent)
{
    // If the data port's Initialize returns false, the agent terminates without reporting ready
    // and completes once.
    dataPort().setInitializeResult(Variant(false));
    ASSERT_TRUE(runStartUp());
    EXPECT_TRUE(agent().isTerminating());
    EXPECT_EQ(dataPort().readyCount(), 0);
    EXPECT_EQ(host().agentCompleteCount(), 1);
}

TEST_F(StartUpTest, ErrorInsideTheTickIsReportedAndTheAgentStaysUsable)
{
    RegEntry reg;
    reg.OpenKey(QString());
    // Deleting the whole settings key makes the tick fail; the failure is posted as event 9 with
    // number 5001 and source "RegEntry.OpenInternal".
    reg.DeleteKey(QStringLiteral("Veltrano"));
    ASSERT_EQ(initialize(false), -1);
    ASSERT_TRUE(waitFor([this] { return !host().postedEvents().empty(); }));
    const auto& notice = host().postedEvents()[0];
    EXPECT_EQ(notice.event, Variant(std::int16_t(9)));
    EXPECT_EQ(notice.data.array().at(0), Variant(std::int16_t(5001)));
    EXPECT_EQ(notice.data.array().at(1), Variant("RegEntry.OpenInternal"));
    // Live, no longer starting: its state says the start-up has stopped.
    EXPECT_EQ(agent().lifecycle(), Agent::Lifecycle::Live);
    // Still usable: the host can measure and end the agent normally.
    g_objDataPort = m_rig.dataPort;
    call(u"MeasurePoint");
    EXPECT_EQ(commands().last(), "QQ $CRS");
    terminate();
    EXPECT_EQ(host().agentCompleteCount(), 1);
}

TEST_F(StartUpTest, MeasuringAfterStartUp)
{
    ASSERT_TRUE(runStartUp());
    // One touch yields one result whose third value is the 30 given, and a new measure command is
    // posted after it.
    touch(10, 20, 30);
    ASSERT_EQ(dataPort().results().size(), 1u);
    EXPECT_DOUBLE_EQ(dataPort().results()[0][2].toDouble(), 30);
    EXPECT_TRUE(isMeasureCommand(commands().last()));
}

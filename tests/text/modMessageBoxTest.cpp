/*
 * Tests ShowMessage over each operator channel: a modal dialog, nobody reachable, scripted
 * answers, and a terminal read and written through file descriptors. OperatorChannel keeps
 * process-wide state: the channel kind, pending scripted answers, the terminal descriptors and a
 * record of every question with its answer and channel. The fixture therefore resets that state
 * before and after each test. Dialog tests answer through BoxDriver; the others feed answers by
 * script or by writing into a pipe given as the terminal. Answers use the box codes OK 1, Cancel
 * 2, Abort 3, Retry 4, Ignore 5, Yes 6, No 7, and 0 for closed without a button.
 */
#include "text/modMessageBox.h"

#include "BoxDriver.h"
#include "TextTestSupport.h"
#include "automation/AutomationError.h"
#include "support/TraceRecorder.h"
#include "text/OperatorChannel.h"
#include "text/modStringRes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

using namespace kestrine;
using automation::AutomationError;
using automation::Variant;
using modMessageBox::ShowMessage;
using test::BoxDriver;
using Kind = OperatorChannel::Kind;

namespace {

// Every test starts with no questions recorded and leaves the channel as the
// next test expects to find it: undecided answers, terminal on the real
// descriptors.
class modMessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OperatorChannel::clearQuestions();
        // An empty list clears answers left pending by an earlier test.
        OperatorChannel::setScriptedAnswers({});
    }
    void TearDown() override
    {
        OperatorChannel::setScriptedAnswers({});
        OperatorChannel::setTerminal(-1, -1);
        OperatorChannel::clearQuestions();
    }
};

// ---- The dialog channel ------------------------------------------------------

TEST_F(modMessageBoxTest, DefaultsAreAnOkBoxCaptionedWithTheProgramName)
{
    OperatorChannel::setKind(Kind::Dialog);
    BoxDriver driver("show-message-defaults", [](frmMessageBox& box) {
        // CurrentMessageBox points at the box while it is up and is null again once ShowMessage
        // returns.
        EXPECT_EQ(modMessageBox::CurrentMessageBox(), &box);
        EXPECT_EQ(box.buttonCount(), 1);
        EXPECT_EQ(box.button(1)->text(), "OK");
        EXPECT_FALSE(box.isIconShown());
        // With no title argument the caption falls back to the program name.
        EXPECT_EQ(box.windowTitle(), "tests_text");
        // An arrow override cursor must be set while the box is up; with no override the
        // comparison sees BitmapCursor and fails.
        EXPECT_EQ(QGuiApplication::overrideCursor() ? QGuiApplication::overrideCursor()->shape() : Qt::BitmapCursor,
                  Qt::ArrowCursor);
        BoxDriver::key(box, Qt::Key_Return);
    });
    EXPECT_EQ(ShowMessage("Point measured."), 1);
    EXPECT_TRUE(driver.acted());
    EXPECT_EQ(modMessageBox::CurrentMessageBox(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the pointer is given back";
}

TEST_F(modMessageBoxTest, StartUpQuestionAnsweredWithEsc)
{
    OperatorChannel::setKind(Kind::Dialog);
    BoxDriver driver("machine-not-ready", [](frmMessageBox& box) {
        EXPECT_TRUE(box.isIconShown());
        BoxDriver::key(box, Qt::Key_Escape);
    });
    const QString text = "The measuring machine is not ready.\n\nOK: continue starting the machine.\nCancel: stop the machine agent.";
    // Esc on an OK/Cancel box answers Cancel; the question is recorded once with its text,
    // options, title, answer and channel.
    EXPECT_EQ(ShowMessage(text, std::int32_t(49), QString("Machine not ready")), 2);
    ASSERT_EQ(OperatorChannel::questions().size(), 1);
    const OperatorChannel::Question q = OperatorChannel::questions().front();
    EXPECT_EQ(q.text, text);
    EXPECT_EQ(q.options, 49);
    EXPECT_EQ(q.title, "Machine not ready");
    EXPECT_EQ(q.answer, 2);
    EXPECT_EQ(q.channel, Kind::Dialog);
}

TEST_F(modMessageBoxTest, EventsKeepRunningWhileTheBoxIsUp)
{
    // A timer of the agent ticks on while the operator reads the question.
    OperatorChannel::setKind(Kind::Dialog);
    int ticks = 0;
    QTimer agentTimer;
    // ticks can only grow while the box is up if the agent's timer fires from within the box's
    // event loop.
    QObject::connect(&agentTimer, &QTimer::timeout, [&] { ++ticks; });
    agentTimer.start(5);
    QElapsedTimer clock;
    BoxDriver driver("events-during-box", [&](frmMessageBox& box) {
        // Wait (with a deadline) for three ticks, each from the box's loop.
        auto* waiter = new QTimer(&box);
        QObject::connect(waiter, &QTimer::timeout, [&, waiter] {
            if (ticks >= 3 || clock.elapsed() > 10000) {
                waiter->stop();
                BoxDriver::buttonCaptioned(box, "Yes")->click();
            }
        });
        // Ticks counted before the box appeared are discarded.
        ticks = 0;
        clock.start();
        waiter->start(1);
    });
    EXPECT_EQ(ShowMessage("Scan this shape with analog scanning?", std::int32_t(36), QString("Shape scanning")), 6);
    EXPECT_GE(ticks, 3);
}

TEST_F(modMessageBoxTest, QuestionAskedWhileAnotherIsUp)
{
    OperatorChannel::setKind(Kind::Dialog);
    frmMessageBox* outer = nullptr;
    int innerAnswer = -1;
    BoxDriver first("nested-outer", [&](frmMessageBox& box) {
        outer = &box;
        // A timer tick of the agent asks its own question meanwhile.
        QTimer::singleShot(0, [&] {
            BoxDriver second("nested-inner", [&](frmMessageBox& inner) {
                EXPECT_NE(&inner, outer);
                EXPECT_EQ(modMessageBox::CurrentMessageBox(), &inner);
                BoxDriver::key(inner, Qt::Key_Return);
            });
            innerAnswer = ShowMessage("Inner question.", std::int32_t(1), QString("Inner"));
            // Once the inner box closes, CurrentMessageBox is the outer box again, which Esc then
            // answers with Cancel.
            EXPECT_EQ(modMessageBox::CurrentMessageBox(), outer);
            BoxDriver::key(*outer, Qt::Key_Escape);
        });
    });
    EXPECT_EQ(ShowMessage("Outer question.", std::int32_t(1), QString("Outer")), 2);
    EXPECT_EQ(innerAnswer, 1);
    ASSERT_EQ(OperatorChannel::questions().size(), 2);
    // Questions are recorded as they are answered, so the inner one, finished first, is at index
    // 0.
    EXPECT_EQ(OperatorChannel::questions()[0].title, "Inner") << "recorded as answered";
}

TEST_F(modMessageBoxTest, TheAgentsQuestionsAsShipped)
{
    // The questions as an operator sees them, in both shipped languages;
    // their pictures are among the test artifacts.
    test::TempRegistry registry;
    // String resources are loaded from the shipped library folder inside a temporary registry and
    // released after the loop.
    modStringRes::SetResProgramFolder(test::shippedLibraryFolder());
    modStringRes::InitResStrings();
    OperatorChannel::setKind(Kind::Dialog);
    static const struct {
        const char* name;
        int text;
        int title;
        std::int16_t options;
        // escAnswer 0 marks a box without Cancel, where Esc does nothing; the driver then clicks
        // No, so 7 is expected.
        int escAnswer;
    } questions[] = {
        {"dcc-not-ready", 70014, 70015, 49, 2},
        {"not-ready", 70017, 70015, 49, 2},
        {"analog-scan", 70022, 70023, 36, 0},
    };
    // Windows language IDs 1033 and 1031 select English and German; the code goes into the
    // artifact name.
    for (const auto& [lcid, code] : {std::pair{1033, "enu"}, std::pair{1031, "deu"}}) {
        modStringRes::SetResLanguage(lcid);
        for (const auto& q : questions) {
            SCOPED_TRACE(q.name);
            const QString text = modStringRes::GetResString(q.text);
            // The not-found marker would mean the string is missing for this language.
            ASSERT_NE(text, modStringRes::ResourceFileNotFound.toString());
            BoxDriver driver(QString("question-%1-%2").arg(q.name, code), [](frmMessageBox& box) {
                BoxDriver::key(box, Qt::Key_Escape);
                if (box.isVisible())
                    BoxDriver::buttonCaptioned(box, "No")->click();
            });
            const int answer = ShowMessage(text, std::int32_t(q.options), modStringRes::GetResString(q.title));
            EXPECT_EQ(answer, q.escAnswer == 0 ? 7 : q.escAnswer);
            EXPECT_TRUE(driver.acted());
        }
    }
    modStringRes::EndResStrings();
    modStringRes::SetResProgramFolder({});
}

// ---- Arguments and the call trace -------------------------------------------

TEST_F(modMessageBoxTest, OptionsAndTitleConvertAsAutomationArguments)
{
    OperatorChannel::setScriptedAnswers({2, 6});
    // Options given as the string "49" convert to 49, and a numeric title converts to its text.
    EXPECT_EQ(ShowMessage("A", Variant("49"), Variant(std::int32_t(70015))), 2);
    EXPECT_EQ(OperatorChannel::questions().back().options, 49);
    EXPECT_EQ(OperatorChannel::questions().back().title, "70015");
    // A floating 36.0 converts to 36; a missing title falls back to the program name.
    EXPECT_EQ(ShowMessage("B", Variant(36.0)), 6);
    EXPECT_EQ(OperatorChannel::questions().back().title, "tests_text");

    // 70000 lies beyond the 16-bit option range and overflows, "OK" is not numeric, and a Null
    // title is rejected.
    static const struct {
        const char* name;
        Variant options;
        Variant title;
        int error;
    } cases[] = {
        {"options too large", Variant(std::int32_t(70000)), Variant::missing(), AutomationError::Overflow},
        {"options not a number", Variant("OK"), Variant::missing(), AutomationError::TypeMismatch},
        {"Null title", Variant(std::int32_t(0)), Variant::null(), AutomationError::InvalidUseOfNull},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            ShowMessage("C", row.options, row.title);
            ADD_FAILURE() << "no error";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), row.error);
        }
    }
    // Only the two successful calls are recorded, and they used up both scripted answers.
    EXPECT_EQ(OperatorChannel::questions().size(), 2) << "nothing asked when the arguments fail";
    EXPECT_TRUE(OperatorChannel::pendingAnswers().isEmpty());
}

TEST_F(modMessageBoxTest, EveryQuestionIsTracedFromAgentToOperator)
{
    test::TraceRecorder trace;
    OperatorChannel::setScriptedAnswers({1});
    EXPECT_EQ(ShowMessage("Machine not ready.", std::int32_t(49), QString("Start-up")), 1);
    // Arguments and return are traced with their types: str for text, i4 for the 32-bit options
    // and the answer.
    const auto calls = trace.callsTo("operator", "ShowMessage");
    ASSERT_EQ(calls.size(), 1u);
    const QJsonObject call = calls.front();
    EXPECT_EQ(call["from"].toString(), "agent");
    EXPECT_EQ(call["kind"].toString(), "call");
    const QJsonArray args = call["args"].toArray();
    ASSERT_EQ(args.size(), 3);
    EXPECT_EQ(args[0].toObject()["str"].toString(), "Machine not ready.");
    EXPECT_EQ(args[1].toObject()["i4"].toInt(), 49);
    EXPECT_EQ(args[2].toObject()["str"].toString(), "Start-up");
    EXPECT_EQ(call["ret"].toObject()["i4"].toInt(), 1);
}

// ---- Channels without a dialog ---------------------------------------------

TEST_F(modMessageBoxTest, NobodyReachableAnswersAsEsc)
{
    OperatorChannel::setKind(Kind::Nobody);
    static const struct {
        std::int16_t options;
        int answer;
    } cases[] = {{49, 2}, {1, 2}, {3, 2}, {5, 2}, {0, 0}, {36, 0}, {2, 0}, {0x104, 0}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        EXPECT_EQ(ShowMessage("Machine not ready.", std::int32_t(row.options), QString("T")), row.answer);
        EXPECT_EQ(OperatorChannel::questions().back().channel, Kind::Nobody);
    }
}

TEST_F(modMessageBoxTest, ScriptedAnswersAreTakenInOrder)
{
    // Setting scripted answers also switches the channel kind to Scripted.
    OperatorChannel::setScriptedAnswers({1, 7, 6, 2});
    EXPECT_EQ(OperatorChannel::kind(), Kind::Scripted);
    // Each question takes the next answer. An answer with no button in the box (6 on OK/Cancel) is
    // treated as Esc, and so is every question once the list is used up.
    static const struct {
        const char* name;
        std::int16_t options;
        int answer;
    } steps[] = {
        {"OK", 49, 1},
        {"No", 36, 7},
        {"Yes does not fit an OK/Cancel box: Esc instead", 49, 2},
        {"Cancel", 3, 2},
        {"answers used up: Esc", 49, 2},
        {"answers used up, no Cancel: closed", 36, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(ShowMessage("Q", std::int32_t(step.options), QString("T")), step.answer);
    }
    // All six questions are recorded, including those settled by the Esc fallback.
    EXPECT_EQ(OperatorChannel::questions().size(), 6);
}

TEST_F(modMessageBoxTest, ParsesAnswersGivenInAdvance)
{
    // Answers are comma-separated and trimmed, given as captions in any case or as numbers 0 to 7;
    // one bad item, including an empty one, rejects the whole text.
    static const struct {
        const char* text;
        bool ok;
        QList<int> answers;
    } cases[] = {
        {"2", true, {2}},
        {"OK, cancel ,7", true, {1, 2, 7}},
        {"yes,No,abort,Retry,IGNORE,0", true, {6, 7, 3, 4, 5, 0}},
        {"8", false, {}},
        {"-1", false, {}},
        {"maybe", false, {}},
        {"1,,2", false, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        // 99 shows whether a failed parse leaves the output list untouched.
        QList<int> answers{99};
        EXPECT_EQ(OperatorChannel::parseAnswers(row.text, &answers), row.ok);
        EXPECT_EQ(answers, row.ok ? row.answers : QList<int>{99});
    }
}

TEST_F(modMessageBoxTest, ChoosesTheChannelFromTheSurroundings)
{
    // Standard input is a pipe and the platform offscreen: no display and
    // no terminal, unless answers are given in advance.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With a pipe as the terminal and no display, only the environment variable decides between
    // Scripted and Nobody.
    OperatorChannel::setTerminal(fds[0], fds[1]);
    // The variable is saved here and restored at the end, leaving the environment as found.
    const QByteArray saved = qgetenv("KESTRINE_OPERATOR_ANSWERS");

    qputenv("KESTRINE_OPERATOR_ANSWERS", "Cancel,OK");
    EXPECT_EQ(OperatorChannel::chooseFromEnvironment(), Kind::Scripted);
    // "Cancel,OK" parses to 2 and 1, which become the pending answers.
    EXPECT_EQ(OperatorChannel::pendingAnswers(), QList<int>({2, 1}));

    qputenv("KESTRINE_OPERATOR_ANSWERS", "not an answer");
    // An unparsable value does not give Scripted; the channel falls to Nobody.
    EXPECT_EQ(OperatorChannel::chooseFromEnvironment(), Kind::Nobody);

    qunsetenv("KESTRINE_OPERATOR_ANSWERS");
    EXPECT_EQ(OperatorChannel::chooseFromEnvironment(), Kind::Nobody);
    EXPECT_EQ(OperatorChannel::kind(), Kind::Nobody);

    if (!saved.isEmpty())
        qputenv("KESTRINE_OPERATOR_ANSWERS", saved);
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- The terminal channel ----------------------------------------------------

class TerminalChannel : public modMessageBoxTest {
protected:
    // m_in carries typed input, written at m_in[1] and read by the channel at m_in[0]; m_out
    // carries the channel's output from m_out[1] to m_out[0].
    void SetUp() override
    {
        modMessageBoxTest::SetUp();
        ASSERT_EQ(::pipe(m_in), 0);
        ASSERT_EQ(::pipe(m_out), 0);
        OperatorChannel::setTerminal(m_in[0], m_out[1]);
        OperatorChannel::setKind(Kind::Terminal);
    }
    void TearDown() override
    {
        OperatorChannel::setTerminal(-1, -1);
        for (int fd : {m_in[0], m_in[1], m_out[0], m_out[1]})
            if (fd >= 0)
                ::close(fd);
        modMessageBoxTest::TearDown();
    }

    // A short write fails the test, since the typed answer would arrive cut.
    void type(const QByteArray& text) { ASSERT_EQ(::write(m_in[1], text.constData(), size_t(text.size())), text.size()); }
    void endInput()
    {
        ::close(m_in[1]);
        m_in[1] = -1;
    }
    QString shown()
    {
        QByteArray all;
        char buffer[4096];
        ::fcntl(m_out[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(m_out[0], buffer, sizeof buffer)) > 0;)
            all.append(buffer, n);
        return QString::fromUtf8(all);
    }

    int m_in[2] = {-1, -1};
    int m_out[2] = {-1, -1};
};

TEST_F(TerminalChannel, AnswersTyped)
{
    // A single letter matches a caption's first letter, and an empty line takes the default (0x124
    // makes No the default, 7). Surrounding blanks and a CR are dropped, and an unknown answer
    // asks again.
    static const struct {
        const char* name;
        QByteArray typed;
        std::int16_t options;
        int answer;
    } cases[] = {
        {"caption", "Cancel\n", 49, 2},
        {"first letter, any case", "c\n", 49, 2},
        {"empty line is the default", "\n", 49, 1},
        {"empty line, second default", "\n", 0x124, 7},
        {"blanks around", "  yes \n", 36, 6},
        {"unknown first, then valid", "maybe\nn\n", 36, 7},
        {"CR LF line end", "r\r\n", 2, 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        type(row.typed);
        EXPECT_EQ(ShowMessage("Machine not ready.", std::int32_t(row.options), QString("Start-up")), row.answer);
        EXPECT_EQ(OperatorChannel::questions().back().channel, Kind::Terminal);
    }
    const QString output = shown();
    // The prompt is the title line, the text, the captions with their key letter bracketed, and
    // the Enter default.
    EXPECT_TRUE(output.contains("== Start-up ==\nMachine not ready.\n[O]K  [C]ancel  (Enter: OK)? "));
    EXPECT_TRUE(output.contains("[Y]es  [N]o  (Enter: No)? "));
    // Yes is the default for two rows with 36: once for "  yes ", twice for "maybe" then "n",
    // giving 3.
    EXPECT_EQ(output.count("[Y]es  [N]o  (Enter: Yes)? "), 3) << "asked again after an unknown answer";
}

TEST_F(TerminalChannel, AnswersTypedAheadServeTheNextQuestions)
{
    // Both lines wait in the pipe together, and each question consumes exactly one.
    type("ok\ncancel\n");
    EXPECT_EQ(ShowMessage("First.", std::int32_t(1), QString("T")), 1);
    EXPECT_EQ(ShowMessage("Second.", std::int32_t(1), QString("T")), 2);
}

TEST_F(TerminalChannel, EndOfInputAnswersAsEsc)
{
    type("y");  // no line end before the input ends: still an answer
    endInput();
    // After end of input, later questions answer as Esc: 2 on OK/Cancel, 0 on Yes/No.
    EXPECT_EQ(ShowMessage("Scan?", std::int32_t(36), QString("T")), 6);
    EXPECT_EQ(ShowMessage("Go on?", std::int32_t(49), QString("T")), 2);
    EXPECT_EQ(ShowMessage("Scan?", std::int32_t(36), QString("T")), 0);
}

TEST_F(TerminalChannel, EventsKeepRunningWhileWaitingForTheAnswer)
{
    int ticks = 0;
    QTimer agentTimer;
    // The answer is typed only on the third tick, so ShowMessage must keep running events while it
    // waits, or no input would ever arrive.
    QObject::connect(&agentTimer, &QTimer::timeout, [&] {
        if (++ticks == 3)
            type("ok\n");
    });
    agentTimer.start(5);
    EXPECT_EQ(ShowMessage("Wait.", std::int32_t(1), QString("T")), 1);
    EXPECT_GE(ticks, 3);
}

} // namespace

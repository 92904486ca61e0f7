#pragma once

#include <QList>
#include <QString>

#include <cstdint>

namespace kestrine {

// How a question of the agent reaches the operator, who may not be at a
// screen. One channel serves the whole process:
//
//   Dialog    the message box on the display (frmMessageBox).
//   Terminal  a prompt on the terminal: the question on standard error, the
//             answer typed on standard input (a button's caption or its
//             first letter; an empty line is the default button; end of
//             input answers as Esc does).
//   Scripted  answers given in advance, taken in order (tests, the
//             simulator, unattended runs).
//   Nobody    no operator can be reached: the question is logged and
//             answered as Esc would be.
//
// Choosing. The channel is chosen once, from the process's surroundings,
// by chooseFromEnvironment(), which runs at the first question unless it was
// called before (at process start) or a channel was set explicitly:
//   1. $KESTRINE_OPERATOR_ANSWERS holds answers (codes or captions separated
//      by commas, such as "2" or "OK,Cancel"): Scripted with those answers;
//   2. a display is available (a widget application on a platform other
//      than "offscreen" or "minimal"): Dialog;
//   3. standard input is a terminal: Terminal;
//   4. otherwise: Nobody.
// setKind() and setScriptedAnswers() override the choice at any time.
//
// Safety rule. Whatever the channel, an answer that is not given by the
// operator is the Esc answer (MessageBoxOptions::escapeAnswer: "Cancel"
// where the box has it, else 0), never a button that confirms an action.
// This covers Nobody, a Scripted channel that has run out of answers, and a
// scripted answer the box cannot give (such as 6 for an OK/Cancel box).
//
// While the Terminal channel waits for input the thread keeps dispatching
// events, as the dialog does. All of this runs on the apartment thread.
class OperatorChannel {
public:
    enum class Kind { Dialog, Terminal, Scripted, Nobody };

    // One question and its answer, as the operator saw it.
    struct Question {
        QString text;
        std::int16_t options = 0;
        QString title;
        int answer = 0;
        Kind channel = Kind::Nobody;
    };

    // The channel in use; chooses it from the surroundings on first use.
    static Kind kind();
    // Chooses the channel from the surroundings now, as described above, and
    // returns it.
    static Kind chooseFromEnvironment();
    // Uses `kind` from now on. Dialog without a widget application falls
    // back to Nobody at the question.
    static void setKind(Kind kind);
    static QString kindName(Kind kind);  // "dialog", "terminal", ...

    // Switches to Scripted with these answers, replacing those left over.
    static void setScriptedAnswers(const QList<int>& answers);
    // The scripted answers not yet used.
    static QList<int> pendingAnswers();
    // Parses answers as $KESTRINE_OPERATOR_ANSWERS gives them; false (and
    // `answers` untouched) when an item is neither a code 0-7 nor a caption.
    static bool parseAnswers(const QString& text, QList<int>* answers);

    // Every question asked in this process (or since clearQuestions()), in
    // order, whatever the channel.
    static QList<Question> questions();
    static void clearQuestions();

    // Answers a question on the Terminal, Scripted or Nobody channel (the
    // Dialog channel is modMessageBox's). Records nothing.
    static int answerWithoutDialog(Kind kind, const QString& text, std::int16_t options, const QString& title);
    // Adds a question to questions().
    static void noteQuestion(const Question& question);

    // The terminal's descriptors: input 0 and output 2 unless set otherwise
    // (tests hand in the ends of pipes). -1 restores the default.
    static void setTerminal(int inputFd, int outputFd);
};

} // namespace kestrine

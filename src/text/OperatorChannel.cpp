/*
 * Keeps one process-wide operator channel and answers questions without a dialog: on the terminal,
 * from answers given in advance, or as Esc would. Every function here shares one ChannelState,
 * created on first use, which holds the chosen kind, the queue of scripted answers, the recorded
 * questions, and the terminal's descriptors and typed-ahead input. kind() calls
 * chooseFromEnvironment() only while no kind is set. answerWithoutDialog() sends Terminal
 * questions to askOnTerminal(), which prints a prompt and reads lines through takeLine() and
 * readMore(). Scripted questions take from the queue, and any question without a usable answer
 * gets the box's Esc answer with a warning.
 */
#include "text/OperatorChannel.h"

#include "automation/Apartment.h"

#include "text/MessageBoxOptions.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <optional>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcOperator, "kestrine.operator")

namespace kestrine {

namespace {

struct ChannelState {
    std::optional<OperatorChannel::Kind> kind;  // unset until chosen
    QList<int> answers;
    QList<OperatorChannel::Question> questions;
    // Input defaults to standard input (0) and output to standard error (2) until setTerminal()
    // changes them.
    int inputFd = 0;
    int outputFd = 2;
    QByteArray pendingInput;  // typed ahead: lines not yet used by a question
    bool inputEnded = false;
};

// A function-local static, so it is built on the first call and then shared by every function in
// this file.
ChannelState& channel()
{
    static ChannelState state;
    return state;
}

bool displayAvailable()
{
    // Dialog needs a widget application; a plain QCoreApplication, or no application at all, rules
    // it out.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is retried.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a terminal that cannot be written to still gets its answer read
        done += n;
    }
}

QString choicesLine(const MessageBoxOptions& box)
{
    QStringList parts;
    // Each caption gets its first letter in brackets, so "Cancel" becomes "[C]ancel".
    for (const MessageBoxOptions::Button& b : box.buttons())
        parts << u'[' + b.caption.left(1).toString() + u']' + b.caption.sliced(1).toString();
    // defaultButton() is 1-based and never exceeds the button count, so the index is in range. For
    // options 0x103 the line reads "[Y]es  [N]o  [C]ancel  (Enter: No)? ".
    const QString def = box.buttons()[std::size_t(box.defaultButton() - 1)].caption.toString();
    return parts.join(QStringLiteral("  ")) + QStringLiteral("  (Enter: %1)? ").arg(def);
}

// The button a typed line names: its caption or first letter, any case; an
// empty line is the default button.
std::optional<int> buttonOfLine(const MessageBoxOptions& box, const QString& typed)
{
    const QString line = typed.trimmed();
    if (line.isEmpty())
        return box.buttons()[std::size_t(box.defaultButton() - 1)].code;
    for (const MessageBoxOptions::Button& b : box.buttons()) {
        // Within each defined set the first letters differ, so a single letter picks at most one
        // button.
        if (b.caption.compare(line, Qt::CaseInsensitive) == 0
            || (line.size() == 1 && b.caption.left(1).compare(line, Qt::CaseInsensitive) == 0))
            return b.code;
    }
    return std::nullopt;
}

// Takes the next whole line typed ahead, if any.
std::optional<QString> takeLine()
{
    QByteArray& pending = channel().pendingInput;
    // Only complete lines are taken; a partial line waits in pendingInput until its line end
    // arrives or input ends.
    const qsizetype nl = pending.indexOf('\n');
    if (nl < 0)
        return std::nullopt;
    const QString line = QString::fromUtf8(pending.left(nl));
    pending.remove(0, nl + 1);
    return line;
}

// Waits for one more piece of input while the thread keeps dispatching
// events. False at the end of input.
bool readMore()
{
    ChannelState& c = channel();
    if (c.inputEnded)
        return false;
    bool arrived = false;
    // The notifier lives only for this call, and the lambda writes to locals by reference. An
    // EINTR or EAGAIN read leaves `arrived` false, so the pump loop keeps waiting.
    QSocketNotifier notifier(c.inputFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(c.inputFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            // A read of zero bytes, or any other error, counts as end of input.
            c.inputEnded = true;
            // What was typed without a final line end still counts as a line.
            if (!c.pendingInput.isEmpty() && !c.pendingInput.endsWith('\n'))
                c.pendingInput.append('\n');
        } else {
            c.pendingInput.append(buffer, n);
        }
        arrived = true;
    });
    // A wait like any other: calls and ticks run in it.
    while (!arrived)
        automation::Apartment::pumpOnce();
    // This returns true even for the read that hit end of input, so the caller looks for a line
    // once more; the next call returns false because inputEnded is set.
    return true;
}

int askOnTerminal(const QString& text, std::int16_t options, const QString& title)
{
    const MessageBoxOptions box(options);
    const int outputFd = channel().outputFd;
    QString prompt = QStringLiteral("\n");
    if (!title.isEmpty())
        prompt += QStringLiteral("== ") + title + QStringLiteral(" ==\n");
    prompt += text + u'\n' + choicesLine(box);
    writeAll(outputFd, prompt.toUtf8());
    for (;;) {
        std::optional<QString> line = takeLine();
        if (!line) {
            if (readMore())
                continue;
            // Input has ended, so a line is taken only if one is still left; without one the
            // question is answered as Esc.
            line = takeLine();
            if (!line) {
                writeAll(outputFd, QByteArrayLiteral("\n"));
                return box.escapeAnswer();  // end of input: as Esc
            }
        }
        if (const std::optional<int> code = buttonOfLine(box, *line))
            return *code;
        // After an unrecognised line only the choices are repeated, not the whole question.
        writeAll(outputFd, choicesLine(box).toUtf8());
    }
}

int answerAsEsc(const MessageBoxOptions& box, const char* why, const QString& text, const QString& title)
{
    const int answer = box.escapeAnswer();
    qCWarning(lcOperator).noquote() << why << "- question" << ('"' + title + '"') << ('"' + text + '"')
                                    << "answered" << answer << "as Esc would";
    return answer;
}

} // namespace

OperatorChannel::Kind OperatorChannel::kind()
{
    if (!channel().kind)
        chooseFromEnvironment();
    return *channel().kind;
}

OperatorChannel::Kind OperatorChannel::chooseFromEnvironment()
{
    ChannelState& c = channel();
    const QString given = qEnvironmentVariable("KESTRINE_OPERATOR_ANSWERS");
    QList<int> answers;
    // A variable holding only whitespace counts as unset. An unparsable one is reported and
    // ignored: detection goes on, and the stored answers stay as they were.
    if (!given.trimmed().isEmpty()) {
        if (parseAnswers(given, &answers)) {
            c.answers = answers;
            c.kind = Kind::Scripted;
            return Kind::Scripted;
        }
        qCWarning(lcOperator).noquote() << "KESTRINE_OPERATOR_ANSWERS is not a list of answers:" << given;
    }
    if (displayAvailable())
        c.kind = Kind::Dialog;
    else if (::isatty(c.inputFd))
        c.kind = Kind::Terminal;
    else
        c.kind = Kind::Nobody;
    return *c.kind;
}

void OperatorChannel::setKind(Kind kind)
{
    channel().kind = kind;
}

QString OperatorChannel::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Dialog: return QStringLiteral("dialog");
    case Kind::Terminal: return QStringLiteral("terminal");
    case Kind::Scripted: return QStringLiteral("scripted");
    case Kind::Nobody: return QStringLiteral("nobody");
    }
    // Reached only for a value outside the enum.
    return {};
}

void OperatorChannel::setScriptedAnswers(const QList<int>& answers)
{
    channel().answers = answers;
    channel().kind = Kind::Scripted;
}

QList<int> OperatorChannel::pendingAnswers()
{
    return channel().answers;
}

bool OperatorChannel::parseAnswers(const QString& text, QList<int>* answers)
{
    QList<int> parsed;
    // "2, Yes" gives 2 and 6, and "OK,Cancel" gives 1 and 2. "8" or "-1" is neither an in-range
    // code nor a caption, so the whole text is rejected. Code 0 can be given only as a number.
    for (const QString& item : text.split(u',')) {
        const QString word = item.trimmed();
        bool isNumber = false;
        const int code = word.toInt(&isNumber);
        if (isNumber && code >= 0 && code <= MessageBoxOptions::No)
            parsed << code;
        else if (const int byCaption = MessageBoxOptions::codeOfCaption(word))
            parsed << byCaption;
        else
            return false;
    }
    *answers = parsed;
    return true;
}

QList<OperatorChannel::Question> OperatorChannel::questions()
{
    return channel().questions;
}

void OperatorChannel::clearQuestions()
{
    channel().questions.clear();
}

void OperatorChannel::noteQuestion(const Question& question)
{
    channel().questions.append(question);
}

int OperatorChannel::answerWithoutDialog(Kind kind, const QString& text, std::int16_t options, const QString& title)
{
    const MessageBoxOptions box(options);
    switch (kind) {
    case Kind::Terminal:
        return askOnTerminal(text, options, title);
    case Kind::Scripted: {
        QList<int>& answers = channel().answers;
        if (answers.isEmpty())
            return answerAsEsc(box, "no answer given in advance", text, title);
        // The answer is consumed even when it does not fit the box.
        const int answer = answers.takeFirst();
        // An OK/Cancel box (options 1) rejects 6, and the question is answered with 2. On a box
        // without Cancel, 0 fits because it is the Esc answer.
        if (!box.isPossibleAnswer(answer)) {
            qCWarning(lcOperator) << "answer" << answer << "given in advance does not fit the box (options"
                                  << options << ")";
            return answerAsEsc(box, "unusable answer", text, title);
        }
        return answer;
    }
    case Kind::Dialog:
    // A Dialog kind that reaches this function is answered as Nobody would be.
    case Kind::Nobody:
        break;
    }
    return answerAsEsc(box, "no operator reachable", text, title);
}

void OperatorChannel::setTerminal(int inputFd, int outputFd)
{
    ChannelState& c = channel();
    // A negative descriptor restores the default. Typed-ahead input and the end-of-input flag are
    // reset so that the new terminal starts fresh.
    c.inputFd = inputFd < 0 ? 0 : inputFd;
    c.outputFd = outputFd < 0 ? 2 : outputFd;
    c.pendingInput.clear();
    c.inputEnded = false;
}

} // namespace kestrine

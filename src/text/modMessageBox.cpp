#include "text/modMessageBox.h"

#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "text/OperatorChannel.h"
#include "text/frmMessageBox.h"

#include <QApplication>
#include <QFileInfo>
#include <QLoggingCategory>

#include <array>

namespace kestrine::modMessageBox {

namespace {

using automation::Arg;
using automation::CallTrace;
using automation::Party;
using automation::Variant;

frmMessageBox* g_frmMessageBox = nullptr;

QString executableName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// Keeps the arrow pointer while the box is up and puts the previous pointer
// back on every way out.
class ArrowPointer {
public:
    ArrowPointer() { QGuiApplication::setOverrideCursor(Qt::ArrowCursor); }
    ~ArrowPointer() { QGuiApplication::restoreOverrideCursor(); }
    ArrowPointer(const ArrowPointer&) = delete;
    ArrowPointer& operator=(const ArrowPointer&) = delete;
};

int showDialog(const QString& sText, std::int16_t iOptions, const QString& sTitle)
{
    ArrowPointer arrow;
    frmMessageBox box;
    // A question asked from inside another one (a timer tick while a box
    // is up) shows its own box; the outer one is current again afterwards.
    frmMessageBox* const outer = std::exchange(g_frmMessageBox, &box);
    struct Restore {
        frmMessageBox* outer;
        ~Restore() { g_frmMessageBox = outer; }
    } restore{outer};
    return box.Initialize(sText, iOptions, sTitle);
}

int ask(OperatorChannel::Kind channel, const QString& sText, std::int16_t iOptions, const QString& sTitle)
{
    if (channel == OperatorChannel::Kind::Dialog) {
        // Widgets need a widget application; without one the question
        // cannot be shown, and nobody can answer it.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            return showDialog(sText, iOptions, sTitle);
        return OperatorChannel::answerWithoutDialog(OperatorChannel::Kind::Nobody, sText, iOptions, sTitle);
    }
    return OperatorChannel::answerWithoutDialog(channel, sText, iOptions, sTitle);
}

} // namespace

int ShowMessage(const QString& sText, const Variant& vOptions, const Variant& vTitle)
{
    const std::int16_t iOptions = vOptions.isMissing() ? 0 : vOptions.toInteger();
    const QString sTitle = vTitle.isMissing() ? executableName() : vTitle.toString();
    const OperatorChannel::Kind channel = OperatorChannel::kind();

    // The question is traced as one call that starts now and ends with the
    // answer, so calls that arrive while it waits show up nested inside it.
    CallTrace& trace = CallTrace::instance();
    std::array<Arg, 3> args{Arg(sText), Arg(std::int32_t(iOptions)), Arg(sTitle)};
    const bool traced = trace.isRecording();
    const CallTrace::Ticket ticket =
        traced ? trace.begin(Party::Agent, Party::Operator, automation::CallKind::Method, u"ShowMessage", args)
               : CallTrace::Ticket{};
    int answer = 0;
    try {
        answer = ask(channel, sText, iOptions, sTitle);
    } catch (const automation::AutomationError& error) {
        if (traced)
            trace.end(ticket, nullptr, args, &error);
        throw;
    } catch (...) {
        if (traced) {
            const auto error = automation::AutomationError::internal(QStringLiteral("modMessageBox.ShowMessage"),
                                                                     QStringLiteral("the question failed"));
            trace.end(ticket, nullptr, args, &error);
        }
        throw;
    }
    if (traced) {
        const Variant result{std::int32_t(answer)};
        trace.end(ticket, &result, args, nullptr);
    }
    OperatorChannel::noteQuestion({sText, iOptions, sTitle, answer, channel});
    return answer;
}

frmMessageBox* CurrentMessageBox()
{
    return g_frmMessageBox;
}

} // namespace kestrine::modMessageBox

/*
 * Turns what the simulated host, controller, data port and operator channel report into
 * timestamped transcript lines for a sink, filtered by a Detail level (Quiet, Verbose, or the
 * level between). line() is the main path: it first calls sync(), which catches up on operator
 * questions and host completion errors that came since the last call, then formats the seconds,
 * the speaker and the text. Quiet silences line() and heading(), while plain() always reaches the
 * sink. State kept across calls (questions and errors already shown, result and scan-point counts,
 * ids of postings already shown, whether a result came last) lets routine traffic be left out
 * while an abort still shows its command. start() resets the clock and these baselines.
 */
#include "scenario/Transcript.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "peers/HostEvents.h"
#include "peers/MachineCommands.h"
#include "sim/SimHost.h"
#include "text/OperatorChannel.h"

namespace kestrine::sim {

namespace HostEvent = peers::HostEvent;
namespace MachineCommand = peers::MachineCommand;

using namespace automation;

namespace {

QString buttonName(int code)
{
    static const char* const names[] = {"none", "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"};
    // Codes 0 to 7 get a name; any other code, such as 9, is shown as its number.
    return code >= 0 && code <= 7 ? QString::fromLatin1(names[code]) : QString::number(code);
}

// Operator texts may run over several lines; the transcript keeps one.
QString oneLine(const QString& text)
{
    QStringList lines;
    for (const QString& l : text.split(u'\n')) {
        const QString t = l.trimmed();
        if (!t.isEmpty())
            lines << t;
    }
    // "Probe\n\n  missing " becomes "Probe / missing".
    return lines.join(QStringLiteral(" / "));
}

double number(const Variant& v)
{
    // A value that does not convert shows as 0 instead of throwing out of a logging call.
    try {
        return v.toDouble();
    } catch (const AutomationError&) {
        return 0;
    }
}

} // namespace

Transcript::Transcript(Sink sink, Detail detail) : m_sink(std::move(sink)), m_detail(detail)
{
    m_clock.start();
}

void Transcript::start()
{
    m_clock.restart();
    // Questions and completion errors from before the start are taken as already seen and never
    // printed.
    m_questionsSeen = int(OperatorChannel::questions().size());
    m_completionErrorsSeen = m_host ? m_host->completionErrors() : 0;
}

double Transcript::seconds() const
{
    // Nanoseconds, so the three decimals printed are whole milliseconds.
    return m_clock.nsecsElapsed() / 1e9;
}

void Transcript::emitLine(const QString& text)
{
    if (m_sink)
        m_sink(text);
}

void Transcript::plain(const QString& text)
{
    emitLine(text);
}

void Transcript::line(const QString& who, const QString& text)
{
    sync();
    if (m_detail == Detail::Quiet)
        return;
    // At 1.25 s for "agent": "   1.250  agent     text", the time right-aligned in 8 columns and
    // the speaker left-aligned in 9.
    emitLine(QStringLiteral("%1  %2 %3").arg(seconds(), 8, 'f', 3).arg(who, -9).arg(text));
}

void Transcript::detailLine(const QString& who, const QString& text)
{
    // Detail lines appear only at Verbose; they still go through line() and so sync first.
    if (m_detail == Detail::Verbose)
        line(who, text);
}

void Transcript::heading(const QString& text)
{
    sync();
    // Headings carry no time stamp.
    if (m_detail != Detail::Quiet)
        emitLine(QStringLiteral("-- ") + text);
}

void Transcript::sync()
{
    // Printing a question calls line(), which calls sync() again.
    if (m_syncing)
        return;
    m_syncing = true;
    const QList<OperatorChannel::Question> questions = OperatorChannel::questions();
    // The counter moves on in the loop header, so each question is printed once even though line()
    // re-enters sync() and returns at once.
    for (; m_questionsSeen < questions.size(); ++m_questionsSeen) {
        const OperatorChannel::Question& q = questions[m_questionsSeen];
        line(QStringLiteral("operator"), QStringLiteral("question \"%1\": %2 -> %3")
                                             .arg(oneLine(q.title), oneLine(q.text), buttonName(q.answer)));
    }
    // When several completion errors came since the last sync, only the last is printed; the count
    // jumps to the current total.
    if (m_host && m_host->completionErrors() > m_completionErrorsSeen) {
        m_completionErrorsSeen = m_host->completionErrors();
        if (const auto e = m_host->lastCompletionError()) {
            line(QStringLiteral("host"), QStringLiteral("CommandComplete failed: error %1 (%2): %3")
                                             .arg(e->number())
                                             .arg(e->source(), e->description()));
        }
    }
    m_syncing = false;
}

bool Transcript::metric() const
{
    // With no controller, values are shown as metric.
    return !m_controller || m_controller->isMetric();
}

QString Transcript::triple(double x, double y, double z, int decimals)
{
    return QStringLiteral("(%1, %2, %3)").arg(x, 0, 'f', decimals).arg(y, 0, 'f', decimals).arg(z, 0, 'f', decimals);
}

QString Transcript::valueText(const Variant& v)
{
    switch (v.type()) {
    case VarType::Boolean: return v.rawBool() ? QStringLiteral("True") : QStringLiteral("False");
    case VarType::Integer:
    case VarType::Long:
    case VarType::Double: return v.toString();
    case VarType::String: return u'"' + v.rawString() + u'"';
    case VarType::Null: return QStringLiteral("Null");
    case VarType::Empty: return QStringLiteral("Empty");
    case VarType::Missing: return QStringLiteral("(omitted)");
    // A null object shows as "Nothing".
    case VarType::Object: return v.rawObject() ? v.rawObject()->typeName() : QStringLiteral("Nothing");
    case VarType::Array: {
        QStringList items;
        for (const Variant& item : v.array().items())
            items << valueText(item);
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    }
    // Any type not listed falls back to the variant's debug text.
    return v.debugText();
}

QString Transcript::callText(const QString& member, const std::vector<Variant>& args)
{
    // The members whose truth values say something only in words, with the
    // words for True and False of each argument.
    static const struct {
        const char* member;
        const char* words[2][2];  // [argument][True, False]
    } wordy[] = {
        {"SetUnits", {{"metric", "inch"}, {"setting saved", "setting not saved"}}},
        {"SetQualify", {{"qualify", "non-qualify"}, {"setting saved", "setting not saved"}}},
        {"MsgrAgentComplete", {{"aborted", "not aborted"}, {nullptr, nullptr}}},
    };
    QStringList values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Variant& v = args[i];
        QString text = valueText(v);
        for (const auto& w : wordy) {
            // Only the first two arguments, matched by member name without regard to case:
            // SetUnits(False, False) reads "SetUnits(inch, setting not saved)". A null word, as
            // for MsgrAgentComplete's second argument, leaves the value as is.
            if (i < 2 && w.words[i][0] && v.type() == VarType::Boolean
                && member.compare(QLatin1StringView(w.member), Qt::CaseInsensitive) == 0)
                text = QString::fromLatin1(w.words[i][v.rawBool() ? 0 : 1]);
        }
        values << text;
    }
    // With no arguments only the member name is shown, without parentheses.
    return args.empty() ? member : QStringLiteral("%1(%2)").arg(member, values.join(QStringLiteral(", ")));
}

QString Transcript::describeEvent(std::int16_t event, const Variant& data)
{
    QString sub;
    QString name;
    std::int16_t code = -1;
    try {
        // The first element is the sub-code and the second a name, indexed from lowerBound(); a
        // conversion error leaves code at -1 and the text empty.
        if (data.isArray()) {
            const SafeArray& a = data.array();
            if (a.size() > 0) {
                code = a.at(a.lowerBound()).toInteger();
                sub = QString::number(code);
            }
            if (a.size() > 1)
                name = a.at(a.lowerBound() + 1).toString();
        }
    } catch (const AutomationError&) {
    }
    switch (event) {
    case HostEvent::Tip: {
        static const char* const what[] = {"probe %1 loaded", "tip %1 calibrated", "tip event 2", "calibration cleared",
                                           "report tip %1"};
        // Code 1 with name "T1" gives "tip event 1: tip T1 calibrated"; a code outside 0..4 is
        // shown as a bare sub-code.
        const QString text = code >= 0 && code <= 4 ? QString::fromLatin1(what[code]).arg(name) : QStringLiteral("sub-code %1").arg(sub);
        return QStringLiteral("tip event %1: %2").arg(sub, text);
    }
    case HostEvent::Datum: {
        QString text;
        try {
            // A datum event's third element is its text, left empty when missing.
            if (data.isArray() && data.array().size() > 2)
                text = data.array().at(data.array().lowerBound() + 2).toString();
        } catch (const AutomationError&) {
        }
        return QStringLiteral("datum event %1: datum %2 \"%3\"").arg(sub, name, text);
    }
    case HostEvent::PointCloud: {
        static const char* const what[] = {"scan starts", "scan ends", "scan point", "scan reset", "scan aborted"};
        return QStringLiteral("point-cloud event %1: %2")
            .arg(sub, code >= 0 && code <= 4 ? QString::fromLatin1(what[code]) : QStringLiteral("unknown sub-code"));
    }
    default:
        // Other events show their raw data value.
        return QStringLiteral("event %1: %2").arg(event).arg(valueText(data));
    }
}

bool Transcript::isCycleCommand(const QString& text)
{
    // Measure commands, the position request and measure-none are the routine cycle; outside
    // Verbose they are not shown when they complete normally.
    return text.startsWith(QLatin1String(MachineCommand::Measure)) || text == QLatin1String(MachineCommand::CurrentPosition)
        || text == QLatin1String(MachineCommand::MeasureNone);
}

// ---- The controller -------------------------------------------------------------

void Transcript::commandPosted(qint32 id, const QString& text, bool priority)
{
    // Priority postings are always shown.
    if (priority) {
        line(QStringLiteral("agent"), QStringLiteral("=> %1 (priority)").arg(text));
        return;
    }
    if (m_detail == Detail::Verbose) {
        line(QStringLiteral("agent"), column(QStringLiteral("->"), QStringLiteral("%1 (#%2)").arg(text).arg(id), QString()));
        return;
    }
    // The measure command the agent posts after each point is routine; a
    // measurement that starts afresh is worth a line.
    if (text.startsWith(QLatin1String("QQ $CR"))) {
        if (!std::exchange(m_afterResult, false)) {
            line(QStringLiteral("agent"), column(QStringLiteral("->"), text, QStringLiteral("waiting for a touch")));
            m_shownPosted.insert(id);
        }
    }
}

QString Transcript::column(const QString& arrow, const QString& text, const QString& rest)
{
    // Commands in a column of their own, as long as they fit it.
    QString out = arrow + u' ' + text;
    if (rest.isEmpty())
        return out;
    // Pads to column 32 with at least two spaces: "-> QQ" (5 characters) gets 27 spaces, a
    // 40-character command gets 2.
    out += QString(std::max<qsizetype>(2, 32 - out.size()), u' ');
    return out + rest;
}

void Transcript::commandCompleted(qint32 id, const QString& text, const QString& outcome, bool aborted)
{
    if (m_detail == Detail::Verbose) {
        line(QStringLiteral("machine"), column(QStringLiteral("<-"), QStringLiteral("%1 (#%2)").arg(text).arg(id), outcome));
        return;
    }
    if (aborted) {
        // A measure command replaced by the next one is routine. Any other
        // command is shown as posted before it is shown aborted, also when
        // its posting was routine and left out.
        if (outcome != QLatin1String(SimController::SupersededOutcome)) {
            if (!m_shownPosted.contains(id))
                line(QStringLiteral("agent"), column(QStringLiteral("->"), text, QStringLiteral("posted")));
            line(QStringLiteral("machine"), column(QStringLiteral("<-"), text, outcome));
        }
        // The id leaves the set on every completion, so the set holds only commands still open.
        m_shownPosted.remove(id);
        return;
    }
    m_shownPosted.remove(id);
    // A command completing normally is shown once, as posting and outcome together, unless it is
    // part of the cycle.
    if (isCycleCommand(text))
        return;
    line(QStringLiteral("agent"), column(QStringLiteral("->"), text, outcome));
}

void Transcript::answerApplied(qint32 id, const QString& text, const QString& effects)
{
    line(QStringLiteral("machine"), column(QStringLiteral("<-"), text, QStringLiteral("scenario answer: ") + effects));
}

void Transcript::machineNote(const QString& text)
{
    line(QStringLiteral("machine"), text);
}

void Transcript::hostEvent(std::int16_t event, const Variant& data)
{
    // Outside Verbose, point-cloud events are left to the scan lines.
    if (event == HostEvent::PointCloud && m_detail != Detail::Verbose)
        return;  // the scan lines tell these
    line(QStringLiteral("host"), describeEvent(event, data));
}

void Transcript::scanStarted(SimController::Operation op, int total)
{
    m_scanReported = 0;
    line(QStringLiteral("scan"), QStringLiteral("%1: %2 points, sent as host events 16")
                                     .arg(SimController::operationName(op))
                                     .arg(total));
}

void Transcript::scanProgress(int sent, int total)
{
    if (total <= 0)
        return;
    // Reports at each new quarter: with total 100, sent 25 gives quarter 1 and a line "25/100
    // points (25 %)", sent 30 is still quarter 1 and is skipped, and sent 100 is left to
    // scanEnded().
    const int quarter = sent * 4 / total;
    if (quarter > m_scanReported && sent < total) {
        m_scanReported = quarter;
        line(QStringLiteral("scan"), QStringLiteral("%1/%2 points (%3 %)").arg(sent).arg(total).arg(sent * 100 / total));
    }
}

void Transcript::scanEnded(int sent, int total, bool aborted)
{
    line(QStringLiteral("scan"), aborted ? QStringLiteral("aborted after %1 of %2 points").arg(sent).arg(total)
                                         : QStringLiteral("%1/%2 points: done").arg(sent).arg(total));
}

// ---- The host and the data port -------------------------------------------------

void Transcript::hostCall(const QString& member, ArgList& args)
{
    const QString who = QStringLiteral("agent");
    // Postings are reported by commandPosted(), so they are not shown twice.
    if (member == QLatin1String("CommandPost") || member == QLatin1String("CommandPostPriority")) {
        return;  // the controller tells these
    } else if (member == QLatin1String("ProgramInformationFile")) {
        line(who, QStringLiteral("program information file %1").arg(valueText(args[0])));
    } else if (member == QLatin1String("CommandAbortCurrent")) {
        line(who, QStringLiteral("CommandAbortCurrent: stop the running command"));
    } else if (member == QLatin1String("AgentComplete")) {
        line(QStringLiteral("host"), QStringLiteral("AgentComplete(%1): the agent has ended").arg(valueText(args[0])));
    } else if (member == QLatin1String("MonitorAttach")) {
        line(QStringLiteral("monitor"), QStringLiteral("attached to the host for events %1").arg(valueText(args[1])));
    } else if (member == QLatin1String("MonitorDetach")) {
        line(QStringLiteral("monitor"), QStringLiteral("detached from the host"));
    } else if (member == QLatin1String("MonitorEventPost")) {
        line(QStringLiteral("monitor"), QStringLiteral("error notice (event %1): %2").arg(valueText(args[0]), valueText(args[1])));
    } else if (member == QLatin1String("AgentStart") || member == QLatin1String("AgentAbort")
               || member == QLatin1String("AgentShowTop") || member == QLatin1String("MonitorMessagePost")) {
        QStringList values;
        for (int i = 0; i < args.count(); ++i)
            values << valueText(args[i]);
        line(who, QStringLiteral("%1(%2)").arg(member, values.join(QStringLiteral(", "))));
    } else {
        QStringList values;
        for (int i = 0; i < args.count(); ++i)
            values << valueText(args[i]);
        // Any other member is a read of a host value, shown only at Verbose.
        detailLine(who, QStringLiteral("reads %1%2").arg(member, values.isEmpty() ? QString()
                                                                                    : u'(' + values.join(QStringLiteral(", ")) + u')'));
    }
}

void Transcript::dataPortCall(const QString& member, ArgList& args, const Variant& result)
{
    const QString who = QStringLiteral("dataport");
    if (member == QLatin1String("SendMeasurementResult")) {
        // A Boolean seventh argument marks a measured touch; any other type is a scan point,
        // counted separately and shown only at Verbose.
        const bool measured = args[6].type() == VarType::Boolean;
        // Metric values get three decimals and inch values four.
        const int decimals = metric() ? 3 : 4;
        const QString units = metric() ? QStringLiteral("mm") : QStringLiteral("in");
        if (!measured) {
            ++m_scanPoints;
            detailLine(QStringLiteral("scan"), QStringLiteral("point %1  %2 %3  normal %4")
                                                   .arg(valueText(args[6]))
                                                   .arg(triple(number(args[0]), number(args[1]), number(args[2]), decimals), units)
                                                   .arg(triple(number(args[3]), number(args[4]), number(args[5]), 3)));
            return;
        }
        ++m_measured;
        // So that commandPosted() leaves out the measure posting that follows this result.
        m_afterResult = true;
        QString feature = QStringLiteral("?");
        // The feature comes from the controller's last touch, "?" without one.
        if (m_controller && m_controller->lastTouch())
            feature = m_controller->lastTouch()->surface.feature;
        // Numbered by measured touches only, so scan points do not shift the count.
        line(QStringLiteral("touch %1").arg(m_measured),
             QStringLiteral("%1 point %2 %3   diff %4")
                 .arg(feature, -11)
                 .arg(triple(number(args[0]), number(args[1]), number(args[2]), decimals), units)
                 .arg(triple(number(args[3]), number(args[4]), number(args[5]), decimals)));
    } else if (member == QLatin1String("SendCMMReady")) {
        line(who, QStringLiteral("SendCMMReady: the machine is ready"));
    } else if (member == QLatin1String("SendTipInfo")) {
        line(who, QStringLiteral("SendTipInfo: tip %1, radius %2 %3")
                      .arg(valueText(args[0]))
                      .arg(number(args[1]), 0, 'g', 6)
                      .arg(metric() ? QStringLiteral("mm") : QStringLiteral("in")));
    } else if (member == QLatin1String("SendDatumInfo")) {
        line(who, QStringLiteral("SendDatumInfo: %1").arg(valueText(args[0])));
    } else if (member == QLatin1String("WorkingPlane")) {
        line(who, QStringLiteral("WorkingPlane(%1)").arg(valueText(args[0])));
    } else if (member == QLatin1String("Initialize")) {
        line(who, QStringLiteral("created; Initialize(%1) -> %2").arg(valueText(args[0]), valueText(result)));
    } else if (member == QLatin1String("Terminate")) {
        line(who, QStringLiteral("Terminate: lets go of the agent"));
    } else {
        line(who, member);
    }
}

} // namespace kestrine::sim

/*
 * Writes the closing summary of a run into the transcript from a finished ScenarioRunner::Outcome.
 * It prints a blank line and the heading, then one labelled row per count. The completion errors
 * row appears only when there were any.
 */
#include "scenario/RunSummary.h"

#include "scenario/Transcript.h"

namespace kestrine::sim {

void RunSummary::print(Transcript& transcript, const ScenarioRunner::Outcome& o)
{
    auto row = [&transcript](const char* what, const QString& value) {
        // Each label is left-aligned in a 20-character field after two spaces. "measured points"
        // (15 characters) gets five spaces of padding, so every value starts in the same column.
        transcript.plain(QStringLiteral("  %1%2").arg(QLatin1StringView(what), -20).arg(value));
    };
    transcript.plain(QString());
    transcript.plain(QStringLiteral("Summary"));
    row("measured points", QString::number(o.measuredPoints));
    // One scan reads "(1 scan)" and two read "(2 scans)"; only a count of exactly 1 drops the "s".
    row("scan points", QStringLiteral("%1 forwarded to the data port (%2 scan%3)")
                           .arg(o.scanPoints)
                           .arg(o.scans)
                           .arg(o.scans == 1 ? QString() : QStringLiteral("s")));
    row("tip calibrations", QString::number(o.calibrations));
    row("operator questions", QString::number(o.questions));
    row("commands posted", QStringLiteral("%1 (%2 aborted)").arg(o.commands.size()).arg(o.abortedCommands));
    if (o.completionErrors > 0)
        row("completion errors", QString::number(o.completionErrors));
    QString ended;
    // Only the first AgentComplete's argument is shown, followed by " once", or by " 3 times" when
    // three arrived.
    if (o.agentCompleteArgs.empty())
        ended = QStringLiteral("no AgentComplete");
    else
        ended = QStringLiteral("AgentComplete(%1)%2")
                    .arg(Transcript::valueText(o.agentCompleteArgs.front()),
                         o.agentCompleteArgs.size() == 1 ? QStringLiteral(" once")
                                                          : QStringLiteral(" %1 times").arg(o.agentCompleteArgs.size()));
    row("agent", ended);
    // The seconds keep one decimal, so 3.24 prints as "3.2 s". An error, if any, follows the exit
    // status after ": ".
    row("run", QStringLiteral("%1 s, exit status %2%3")
                   .arg(o.seconds, 0, 'f', 1)
                   .arg(o.exitStatus)
                   .arg(o.error.isEmpty() ? QString() : QStringLiteral(": ") + o.error));
}

} // namespace kestrine::sim

/*
 * Reads what a call step expects back and judges a call's outcome against it. A raised error
 * passes only when its number equals the expected "error". A normal return fails if an error was
 * expected or if the value differs from "returns". Each failure goes to the scheduler with the
 * current place, and judge returns false so the caller stops.
 */
#include "scenario/ExpectedReturn.h"

#include "scenario/RunContext.h"
#include "scenario/Transcript.h"

#include <limits>

namespace kestrine::sim {

ExpectedReturn ExpectedReturn::read(const JsonReader& step, JsonReader::IntegerKind integers)
{
    ExpectedReturn e;
    if (step.has("returns"))
        e.result = step["returns"].variant(integers);
    if (step.has("error"))
        e.error = step["error"].integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return e;
}

bool ExpectedReturn::judge(RunContext& run, const QString& who, const QString& member, const automation::Variant& value,
                           const std::optional<automation::AutomationError>& raised, bool showResult) const
{
    Transcript& transcript = run.transcript();
    StepScheduler& steps = run.scheduler();
    // The raised error is logged before it is judged, so the transcript shows it even when it was
    // expected.
    if (raised) {
        transcript.line(who, QStringLiteral("%1 failed: error %2 (%3): %4")
                                 .arg(member)
                                 .arg(raised->number())
                                 .arg(raised->source(), raised->description()));
        // An error passes only with a matching number: expected 5000 and raised 5000 goes on,
        // while raised 5001, or no "error" key, fails.
        if (!error || *error != raised->number()) {
            steps.fail(QStringLiteral("%1: error %2 (%3): %4")
                           .arg(steps.currentPlace())
                           .arg(raised->number())
                           .arg(raised->source(), raised->description()));
            return false;
        }
        return true;
    }
    // Empty values are not logged, so calls that return nothing add no line.
    if (showResult && !value.isEmpty())
        transcript.line(who, QStringLiteral("%1 -> %2").arg(member, Transcript::valueText(value)));
    if (error) {
        steps.fail(QStringLiteral("%1: expected error %2, but the call succeeded").arg(steps.currentPlace()).arg(*error));
        return false;
    }
    // Compared with Variant's ==; without "returns" any value passes.
    if (result && !(value == *result)) {
        steps.fail(QStringLiteral("%1: returned %2, expected %3")
                       .arg(steps.currentPlace(), Transcript::valueText(value), Transcript::valueText(*result)));
        return false;
    }
    return true;
}

} // namespace kestrine::sim

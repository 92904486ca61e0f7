/*
 * Wraps Expectations as a step: reading hands the body to Expectations::read, and running calls
 * unmet() once. The run either fails with every unmet text joined by "; " or notes in the
 * transcript that all expectations held.
 */
#include "scenario/ExpectStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"

namespace kestrine::sim {

ExpectStep ExpectStep::read(const StepSource& src)
{
    return {Expectations::read(src.body)};
}

QString ExpectStep::label() const
{
    return QStringLiteral("expect");
}

void ExpectStep::run(RunContext& run, const ScenarioStep&) const
{
    StepScheduler& steps = run.scheduler();
    const QStringList wrong = expect.unmet(run);
    if (!wrong.isEmpty()) {
        steps.fail(QStringLiteral("%1: %2").arg(steps.currentPlace(), wrong.join(QStringLiteral("; "))));
        return;
    }
    run.transcript().line(QStringLiteral("run"), QStringLiteral("expectations met"));
    steps.finishStep();
}

} // namespace kestrine::sim

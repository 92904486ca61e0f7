/*
 * Turns a {"wait": ms} body into a pause and, when run, asks the scheduler to finish the step
 * after that many milliseconds.
 */
#include "scenario/WaitStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"

namespace kestrine::sim {

WaitStep WaitStep::read(const StepSource& src)
{
    // The upper limit, 3600 * 1000 ms, is one hour.
    return {src.body.integer(0, 3600 * 1000)};
}

QString WaitStep::label() const
{
    return QStringLiteral("wait");
}

void WaitStep::run(RunContext& run, const ScenarioStep&) const
{
    StepScheduler& steps = run.scheduler();
    steps.later(ms, [&steps] { steps.finishStep(); });
}

} // namespace kestrine::sim

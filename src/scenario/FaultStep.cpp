/*
 * Turns a "fault" body into an InjectedFault. When run, it logs the target member with its error
 * number and description, arms it on the rig's matching simulated object, and finishes the step at
 * once.
 */
#include "scenario/FaultStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"

namespace kestrine::sim {

FaultStep FaultStep::read(const StepSource& src)
{
    return {InjectedFault::read(src.body)};
}

QString FaultStep::label() const
{
    return QStringLiteral("fault");
}

void FaultStep::run(RunContext& run, const ScenarioStep&) const
{
    run.transcript().line(QStringLiteral("run"), QStringLiteral("fault armed: %1.%2 raises error %3 (%4)")
                                                     .arg(fault.objectName(), fault.member)
                                                     .arg(fault.number)
                                                     .arg(fault.description));
    fault.arm(run.rig());
    run.scheduler().finishStep();
}

} // namespace kestrine::sim

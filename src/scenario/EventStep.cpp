/*
 * Reads an event step, a 16-bit event number plus a required "data" array. Running it writes the
 * event to the transcript and raises it at the simulated host. With a remote agent it also has the
 * other process settle the event before the step finishes. A raise error or a failed settle fails
 * the run instead of finishing the step.
 */
#include "scenario/EventStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"
#include "sim/SimHost.h"

#include "automation/AutomationError.h"

namespace kestrine::sim {

EventStep EventStep::read(const StepSource& src)
{
    EventStep s;
    // The range check keeps the cast to int16 exact; numbers outside it fail reading.
    s.event = std::int16_t(src.body.integer(-32768, 32767));
    // "data" appears among the options yet is required here, so a missing array fails at reading
    // rather than at raise time.
    if (!src.step.has("data"))
        src.step.fail(QStringLiteral("an event step needs its \"data\" array"));
    s.data = src.step["data"].eventData();
    return s;
}

QString EventStep::label() const
{
    return QStringLiteral("event %1").arg(event);
}

void EventStep::run(RunContext& run, const ScenarioStep&) const
{
    StepScheduler& steps = run.scheduler();
    // Written before the raise, so the transcript shows the event even when raising it fails.
    run.transcript().line(QStringLiteral("host"), Transcript::describeEvent(event, data));
    try {
        run.rig().h().raiseEvent(event, data);
    } catch (const automation::AutomationError& e) {
        steps.fail(QStringLiteral("%1: the host event failed: error %2: %3").arg(steps.currentPlace()).arg(e.number()).arg(e.description()));
        return;
    }
    // In one process the monitor has taken the event when raiseEvent
    // returns; across processes the next step waits until it has too.
    QString why;
    if (run.remote() && !run.rig().h().settleEvent(event, &why)) {
        steps.fail(QStringLiteral("%1: the agent's process did not take the event: %2").arg(steps.currentPlace(), why));
        return;
    }
    steps.finishStep();
}

} // namespace kestrine::sim

/*
 * Reads a "complete" step as a count of commands and runs it as a chain of scheduler waits. Each
 * round first waits until the controller completes a command. It then waits until the host no
 * longer holds that command pending, and recurses with one fewer left. The step finishes only when
 * the count reaches zero, so whichever wait stalls is the one that times out.
 */
#include "scenario/CompleteStep.h"

#include "scenario/RunContext.h"
#include "scenario/ScenarioStep.h"
#include "scenario/StepSource.h"
#include "sim/SimController.h"
#include "sim/SimHost.h"

#include <memory>

namespace kestrine::sim {

CompleteStep CompleteStep::read(const StepSource& src)
{
    const JsonReader& body = src.body;
    // The string form accepts only "next", which stands for a count of one; any other text fails
    // reading.
    if (body.isString()) {
        if (body.text() != QLatin1String("next"))
            body.fail(QStringLiteral("expected \"next\" or a number of commands"));
        return {1};
    }
    // A number is range-checked to 1..100000, so the step never starts with zero commands left.
    return {body.integer(1, 100000)};
}

QString CompleteStep::label() const
{
    return QStringLiteral("complete");
}

void CompleteStep::run(RunContext& run, const ScenarioStep& step) const
{
    completeSome(run, step, count);
}

void CompleteStep::completeSome(RunContext& run, const ScenarioStep& step, int left) const
{
    StepScheduler& steps = run.scheduler();
    // This ends the recursion: a count of 2 runs two rounds, then finishes the step on left 0.
    if (left <= 0) {
        steps.finishStep();
        return;
    }
    // Shared so that both wait callbacks see the number of the command the controller completed. A
    // zero from completeNext means none could be completed yet, so the first wait keeps polling.
    auto taken = std::make_shared<qint32>(0);
    steps.waitUntil([&run, taken] { return (*taken = run.controller().completeNext()) != 0; }, step.timeoutMs,
                    QStringLiteral("a command to complete"), [this, &run, &step, &steps, left, taken] {
                        // On when the host has reported it, so that what the
                        // command caused comes before the next step.
                        steps.waitUntil([&run, taken] { return !run.rig().h().isPending(*taken); }, step.timeoutMs,
                                        QStringLiteral("the completion of command #%1").arg(*taken),
                                        [this, &run, &step, left] { completeSome(run, step, left - 1); });
                    });
}

} // namespace kestrine::sim

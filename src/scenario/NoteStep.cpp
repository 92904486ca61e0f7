/*
 * Reads a note step's text and, when run, prints it as a transcript heading and finishes the step
 * at once.
 */
#include "scenario/NoteStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"

namespace kestrine::sim {

NoteStep NoteStep::read(const StepSource& src)
{
    return {src.body.text()};
}

QString NoteStep::label() const
{
    return QStringLiteral("note");
}

void NoteStep::run(RunContext& run, const ScenarioStep&) const
{
    run.transcript().heading(text);
    run.scheduler().finishStep();
}

} // namespace kestrine::sim

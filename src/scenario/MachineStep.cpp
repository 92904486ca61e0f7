/*
 * Reads a machine step and, when run, pushes only the fields it names onto the controller and the
 * simulated machine. It then writes one transcript line saying what changed and finishes the step
 * at once.
 */
#include "scenario/MachineStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"
#include "sim/SimController.h"
#include "sim/SimMachine.h"

namespace kestrine::sim {

MachineStep MachineStep::read(const StepSource& src)
{
    MachineStep s;
    MachineSetup::read(src.body, s.machine, &s.fields);
    // A body that names no step key, such as {}, is refused because it would change nothing.
    if (s.fields.isEmpty())
        src.body.fail(QStringLiteral("say what changes: online, ready, units or values"));
    return s;
}

QString MachineStep::label() const
{
    return QStringLiteral("machine");
}

void MachineStep::run(RunContext& run, const ScenarioStep&) const
{
    SimController& controller = run.controller();
    const MachineSetup& m = machine;
    QStringList said;
    if (fields.contains(QLatin1String("online"))) {
        controller.setOnline(m.online);
        said << (m.online ? QStringLiteral("on line") : QStringLiteral("off line"));
    }
    if (fields.contains(QLatin1String("ready"))) {
        // The statuses go with ready even when the step gave a boolean. In that case the list is
        // empty and replaces the earlier statuses.
        controller.setReady(m.ready);
        controller.setReadyStatuses(m.readyStatuses);
        said << (m.ready ? QStringLiteral("ready") : QStringLiteral("not ready"));
    }
    if (fields.contains(QLatin1String("units"))) {
        controller.setMetric(m.metric);
        said << (m.metric ? QStringLiteral("millimetres") : QStringLiteral("inches"));
    }
    // values is filled only when the step gave "values", so this loop needs no field check.
    for (auto it = m.values.cbegin(); it != m.values.cend(); ++it) {
        run.rig().m().setValue(it.key(), it.value());
        said << QStringLiteral("%1 = %2").arg(it.key(), Transcript::valueText(it.value()));
    }
    run.transcript().line(QStringLiteral("machine"), said.join(QStringLiteral(", ")));
    run.scheduler().finishStep();
}

} // namespace kestrine::sim

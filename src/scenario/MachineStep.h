#pragma once

#include "scenario/MachineSetup.h"

#include <QString>
#include <QStringList>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"machine": {"online": true}}, {"machine": {"units": "inch"}}: the
// machine changes while the run goes: on line or off, ready or not (with
// the statuses the ready check reads), its units, machine data values.
struct MachineStep {
    static constexpr auto Keys = std::to_array<const char*>({"machine"});
    static constexpr std::array<const char*, 0> Options{};

    MachineSetup machine;  // only the fields named in `fields`
    QStringList fields;    // "online", "ready", "units", "values"

    static MachineStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

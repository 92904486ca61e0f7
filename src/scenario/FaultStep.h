#pragma once

#include "scenario/InjectedFault.h"

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"fault": {"object": "dataport", "member": "SendMeasurementResult"}}: a
// fault armed while the run goes, as those of the "faults" section are
// before it.
struct FaultStep {
    static constexpr auto Keys = std::to_array<const char*>({"fault"});
    static constexpr std::array<const char*, 0> Options{};

    InjectedFault fault;

    static FaultStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

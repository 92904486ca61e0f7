#pragma once

#include "automation/Variant.h"

#include <QString>
#include <array>
#include <cstdint>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"event": 6, "data": [4, "T1"]}: the host raises an event to the monitors
// attached for it.
struct EventStep {
    static constexpr auto Keys = std::to_array<const char*>({"event"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "data"});

    std::int16_t event = 0;
    automation::Variant data;

    static EventStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

#pragma once

#include "scenario/ExpectedReturn.h"

#include "automation/Variant.h"

#include <QString>
#include <array>
#include <vector>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"monitor": "ProcessEvent", "args": [99, [1, "x"]]}, {"monitor":
// "LastTipCalibrated"}: the host calls the monitor the agent attached, as
// it would for an event: any member, any arguments (the host may send it
// events it did not register for), or reads one of its properties. Errors
// are the call's result, as for the host's other calls.
struct MonitorStep {
    static constexpr auto Keys = std::to_array<const char*>({"monitor"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "args", "returns", "error"});

    QString member;         // as the monitor spells it
    bool property = false;  // `member` is a property, read
    std::vector<automation::Variant> args;
    ExpectedReturn expected;

    static MonitorStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

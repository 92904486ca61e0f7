#pragma once

#include "automation/Variant.h"

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"hostProperty": {"name": "UserKey", "value": "Users\\Guest"}}: a
// property of the host context changes while the run goes.
struct HostPropertyStep {
    static constexpr auto Keys = std::to_array<const char*>({"hostProperty"});
    static constexpr std::array<const char*, 0> Options{};

    QString name;  // as the host context spells it
    automation::Variant value;

    static HostPropertyStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

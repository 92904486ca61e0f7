#pragma once

#include "scenario/Expectations.h"

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"expect": {"results": 10, "agentComplete": 1}}: the run fails unless
// every expectation holds at this moment.
struct ExpectStep {
    static constexpr auto Keys = std::to_array<const char*>({"expect"});
    static constexpr std::array<const char*, 0> Options{};

    Expectations expect;

    static ExpectStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

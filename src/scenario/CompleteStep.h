#pragma once

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"complete": "next"}, {"complete": 3}: with manual completions (or held
// commands), the controller completes the oldest commands, one at a time;
// each is done when the host has reported it.
struct CompleteStep {
    static constexpr auto Keys = std::to_array<const char*>({"complete"});
    static constexpr std::array<const char*, 0> Options{};

    int count = 1;

    static CompleteStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;

private:
    void completeSome(RunContext& run, const ScenarioStep& step, int left) const;
};

} // namespace kestrine::sim

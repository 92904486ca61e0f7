/*
 * Declares the step for a timed pause: its one key, an empty option list, the pause length in
 * milliseconds, and the same read, label and run entry points that WaitForStep has.
 */
#pragma once

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"wait": 300}: a pause of so many milliseconds.
struct WaitStep {
    static constexpr auto Keys = std::to_array<const char*>({"wait"});
    static constexpr std::array<const char*, 0> Options{};

    int ms = 0;

    static WaitStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

#pragma once

#include "sim/VirtualPart.h"

#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace kestrine::sim {

class JsonReader;
class RunContext;
struct ScenarioStep;
struct StepSource;

// {"touch": {"feature": "bore", "angle": 90, "z": 20}}, {"touch": "top"},
// {"touch": {"at": [x, y, z]}}, {"touches": 10}: the probe touches the part,
// once or along a plan of distinct points. Points are placed on the part at
// parse time. Each touch waits for a measure command, travels to the point
// at the machine's speed, touches, and waits for the agent's answer.
struct TouchStep {
    static constexpr auto Keys = std::to_array<const char*>({"touch", "touches"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "data"});

    std::vector<SurfacePoint> touches;  // one step may hold several (a plan)
    std::optional<double> backoff;      // the probe's, for these touches

    // "data" belongs to an event step; named as such rather than unknown.
    static void checkKeys(const JsonReader& step);
    static TouchStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;

private:
    void touchAt(RunContext& run, const ScenarioStep& step, std::size_t k) const;
};

} // namespace kestrine::sim

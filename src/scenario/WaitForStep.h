#pragma once

#include <QString>
#include <array>

namespace kestrine::sim {

class JsonReader;
class RunContext;
struct ScenarioStep;
struct StepSource;

// {"waitFor": "measuring"}, {"waitFor": {"results": 10}}: holds the steps
// until a condition holds, for at most the step's timeout. A wait for
// anything but agentComplete fails at once when the host's agent has
// ended, since nothing can come any more.
struct WaitForStep {
    static constexpr auto Keys = std::to_array<const char*>({"waitFor"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "data"});

    enum class Condition {
        Ready,          // the data port heard SendCMMReady
        Measuring,      // a measure command waits for a touch
        Idle,           // nothing pending but a measure command
        Online,
        AgentComplete,  // the host heard AgentComplete
        Results,        // measured points at the data port >= count
        ScanPoints,     // scan points at the data port >= count
        Scans,          // scans finished >= count
        Calibrations,   // tip calibrations done >= count
        Questions,      // operator questions >= count
        Touches,        // touches >= count
        Command,        // the command `command` was posted
    };

    Condition condition = Condition::Ready;
    int count = 0;
    QString command;

    // "data" belongs to an event step; named as such rather than unknown.
    static void checkKeys(const JsonReader& step);
    static WaitForStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;

    // "1 measured points at the data port": what the step waits for.
    QString conditionText() const;
    // Whether the condition holds in `run` now; conditions on the agent are
    // on the host's agent and leave out what came before it was made.
    bool holds(const RunContext& run) const;
};

} // namespace kestrine::sim

#pragma once

#include "scenario/ExpectedReturn.h"

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"host": "CreateSecondAgent", "returns": 0}: the host creates another
// Kestrine.Agent and initializes it with a host context of its own. While
// an agent is live, Initialize refuses it, the host lets go of it again
// (after Terminate, as a host does with an agent that refused) and its
// agent goes on; once the host's agent has ended, the new one goes live and
// is the host's agent from then on. "returns" is what Initialize returns.
struct SecondAgentStep {
    // A host step, told apart by the name it calls (claims()), which is not
    // a member of the agent.
    static constexpr auto Keys = std::to_array<const char*>({"host"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "args", "async", "returns", "error"});
    static constexpr const char* Name = "CreateSecondAgent";

    ExpectedReturn expected;

    static bool claims(const StepSource& src);
    static SecondAgentStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim

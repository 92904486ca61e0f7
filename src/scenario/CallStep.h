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

// {"host": "SetUnits", "args": [false, false]}, {"dataport":
// "MsgrCalibrateTip"}: the host or the data port calls a member of the
// host's agent (any member of Agent::members() but Initialize; the data
// port only its Msgr... members). The step holds the next one until the
// call returns, unless it is "async".
struct CallStep {
    static constexpr auto Keys = std::to_array<const char*>({"host", "dataport"});
    static constexpr auto Options = std::to_array<const char*>({"timeout", "args", "async", "returns", "error"});

    enum class Caller { Host, DataPort } caller = Caller::Host;
    QString member;  // as the agent spells it
    std::vector<automation::Variant> args;
    bool async = false;  // go on without waiting for the return
    ExpectedReturn expected;

    static CallStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;

private:
    void call(RunContext& run, const ScenarioStep& step, bool wait) const;
};

} // namespace kestrine::sim

#pragma once

#include <QString>
#include <optional>

namespace kestrine::sim {

// The members of the agent's automation interface that host and data port
// steps may call, read from the agent's own member table
// (Agent::members()): there is no second list of them to keep in step.
class AgentMembers {
public:
    // The member as the agent spells it ("SetUnits" for "setunits"), or
    // nothing when the agent has no method or property of that name.
    static std::optional<QString> find(const QString& name);
};

} // namespace kestrine::sim

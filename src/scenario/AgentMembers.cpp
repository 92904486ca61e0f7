#include "scenario/AgentMembers.h"

#include "agent/Agent.h"
#include "automation/Dispatch.h"
#include "automation/MemberTable.h"

namespace kestrine::sim {

std::optional<QString> AgentMembers::find(const QString& name)
{
    // The table belongs to the class; an agent that is never initialized
    // does nothing but answer for it. Read as late binding reads it, through
    // the automation interface.
    const Agent agent;
    const automation::MemberTable& members = static_cast<const automation::Dispatch&>(agent).members();
    const int id = members.find(name, automation::CallKind::Method);
    if (id < 0)
        return std::nullopt;
    return members.entry(id).name;
}

} // namespace kestrine::sim

#pragma once

#include <QString>

namespace kestrine::automation {

// The parties whose calls cross the agent's boundary. Every automation object
// belongs to one; a call from one party to another is what the call trace
// records.
enum class Party { Host, Agent, Monitor, Machine, DataPort, Operator };

inline const char* partyName(Party p)
{
    switch (p) {
    case Party::Host: return "host";
    case Party::Agent: return "agent";
    case Party::Monitor: return "monitor";
    case Party::Machine: return "machine";
    case Party::DataPort: return "dataport";
    case Party::Operator: return "operator";
    }
    return "?";
}

// The party of a name as partyName() spells it; false for any other text.
inline bool partyFromName(const QString& name, Party* party)
{
    for (Party p : {Party::Host, Party::Agent, Party::Monitor, Party::Machine, Party::DataPort, Party::Operator}) {
        if (name == QLatin1StringView(partyName(p))) {
            *party = p;
            return true;
        }
    }
    return false;
}

} // namespace kestrine::automation

#pragma once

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

} // namespace kestrine::automation

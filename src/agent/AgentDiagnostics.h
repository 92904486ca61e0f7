#pragma once

#include "automation/Dispatch.h"

namespace kestrine {

// The live agent's state, seen from outside: what kestrine serve publishes
// at Path as org.kestrine.Diagnostics1 (read-only properties through
// org.freedesktop.DBus.Properties; the server serves only its own user), and
// what `kestrine status` and the simulation across processes read.
//
// It reads the process's live agent at each read; with no live agent the
// state is "none" and the rest empty or 0.
class AgentDiagnostics : public automation::Dispatch {
public:
    static constexpr const char* Path = "/org/kestrine/Diagnostics";

    AgentDiagnostics() : Dispatch(automation::Party::Agent) {}
    QString typeName() const override { return QStringLiteral("Diagnostics"); }
    const automation::MemberTable& members() const override;
};

} // namespace kestrine

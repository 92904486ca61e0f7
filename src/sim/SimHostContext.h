#pragma once

#include "automation/Dispatch.h"

namespace kestrine::sim {

class SimHost;

// The host context one agent was given: the simulated host's members, with
// the host knowing which agent calls. A command posted here has its
// completion reported to this context's agent, whichever agent the host
// works with by then, and while a call through this context runs,
// SimHost::caller() names the agent.
//
// Every call runs on the host (its faults, call counts and observer), and
// the call trace shows the host context as always: one "HostContext" per
// agent is what a host application that makes several agents hands out.
//
// References held: the host, and the agent, until the context goes. The
// agent holds its context while it is live and lets go of it when it ends,
// which ends the cycle.
class SimHostContext : public automation::Dispatch {
public:
    // `host` must be a SimHost.
    SimHostContext(automation::ObjectRef host, automation::ObjectRef agent);
    ~SimHostContext() override;

    QString typeName() const override { return QStringLiteral("HostContext"); }
    const automation::MemberTable& members() const override;
    automation::ObjectRef agent() const { return m_agent; }

protected:
    automation::Variant dispatchCall(QStringView member, automation::CallKind kind,
                                     std::span<automation::Arg> args) override;

private:
    SimHost& host() const;

    automation::ObjectRef m_host;
    automation::ObjectRef m_agent;
};

} // namespace kestrine::sim

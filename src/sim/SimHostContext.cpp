#include "sim/SimHostContext.h"

#include "sim/SimHost.h"

namespace kestrine::sim {

using namespace automation;

SimHostContext::SimHostContext(ObjectRef host, ObjectRef agent)
    : Dispatch(Party::Host), m_host(std::move(host)), m_agent(std::move(agent))
{
}

SimHostContext::~SimHostContext()
{
    // The agent first: its end may call back into the host.
    m_agent.release();
    m_host.release();
}

SimHost& SimHostContext::host() const
{
    return static_cast<SimHost&>(*m_host.get());
}

const MemberTable& SimHostContext::members() const
{
    return host().members();
}

Variant SimHostContext::dispatchCall(QStringView member, CallKind kind, std::span<Arg> args)
{
    // invoke() holds this context for the call, and so the host and agent.
    return host().callFor(m_agent, member, kind, args);
}

} // namespace kestrine::sim

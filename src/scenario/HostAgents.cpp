/*
 * Keeps the agents the host created and which one is the host's agent, and answers from them
 * whether that agent is ending or done. create records the ready count and posted commands so far,
 * and initialize records whether the agent went live. letGo drops a refused agent after Terminate,
 * and endAll terminates the rest. Whether an agent is ending comes from the local object, or for a
 * proxy from the ending flag set here.
 */
#include "scenario/HostAgents.h"

#include "activation/ClassTable.h"
#include "agent/Agent.h"
#include "automation/Arg.h"
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "scenario/Transcript.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimPeers.h"

#include <algorithm>

namespace kestrine::sim {

using namespace automation;

HostAgents::HostAgents(SimRig& rig, Transcript& transcript, bool remote)
    : m_rig(rig), m_transcript(transcript), m_remote(remote)
{
}

HostAgents::HostAgent* HostAgents::agentOf(const ObjectRef& ref)
{
    // An empty ref never matches, so entries cleared by letGo are not found.
    if (!ref)
        return nullptr;
    for (HostAgent& a : m_agents) {
        if (a.ref == ref)
            return &a;
    }
    return nullptr;
}

bool HostAgents::isEnding(const HostAgent& a) const
{
    return a.local ? a.local->isTerminating() : a.ending;
}

bool HostAgents::hasAgent() const
{
    const HostAgent* a = hostAgent();
    // Without a local object an agent counts only when the run is remote.
    return a && a->ref && (a->local || m_remote);
}

bool HostAgents::agentTerminating() const
{
    return hasAgent() && isEnding(*hostAgent());
}

bool HostAgents::agentEnded() const
{
    const HostAgent* a = hostAgent();
    return a && (a->completed || agentTerminating());
}

bool HostAgents::awaitingCompletion() const
{
    // Only completions from another process can still arrive after the run; local agents are never
    // awaited.
    if (!m_remote)
        return false;
    return std::any_of(m_agents.begin(), m_agents.end(),
                       [](const HostAgent& a) { return a.wentLive && a.ending && !a.completed; });
}

std::size_t HostAgents::create()
{
    ObjectRef ref = createObject(QStringLiteral("Kestrine.Agent"));
    kestrine::Agent* local = dynamic_cast<kestrine::Agent*>(ref.get());
    m_agents.push_back(HostAgent{std::move(ref), local});
    // Baselines taken at creation, so later counts can leave out what came before this agent.
    m_agents.back().readyBefore = m_rig.d().readyCount();
    m_agents.back().postedBefore = m_rig.h().postedTexts().size();
    return m_agents.size() - 1;
}

Variant HostAgents::initialize(std::size_t i)
{
    const ObjectRef agent = m_agents[i].ref;
    Variant ctx(m_rig.h().contextFor(agent));
    Variant dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    Variant result = agent->call(u"Initialize", args);
    try {
        // Any value other than -1, or one that does not convert, leaves wentLive false.
        m_agents[i].wentLive = result.toInteger() == -1;
    } catch (const AutomationError&) {
    }
    return result;
}

void HostAgents::letGo(std::size_t i)
{
    m_agents[i].ending = true;
    // The ref is emptied before Terminate, so agentOf and endAll skip this entry during and after
    // the call.
    const ObjectRef refused = std::exchange(m_agents[i].ref, ObjectRef());
    m_agents[i].local = nullptr;
    refused->call(u"Terminate");
}

void HostAgents::endAll(const QString& why)
{
    std::vector<std::size_t> order;
    // Before any agent exists m_current is past the end, and only the reverse sweep runs.
    if (m_current < m_agents.size())
        order.push_back(m_current);
    // The others follow, newest first: with three agents and current 0, the order is 0, 2, 1.
    for (std::size_t i = m_agents.size(); i-- > 0;) {
        if (i != m_current)
            order.push_back(i);
    }
    for (std::size_t i : order) {
        HostAgent& a = m_agents[i];
        if (!a.ref || (!a.local && !m_remote) || isEnding(a))
            continue;
        // For an agent without a local object this is what isEnding reads, so it counts as ending
        // from here on.
        a.ending = true;
        const ObjectRef agent = a.ref;  // the list may change while Terminate runs
        m_transcript.line(QStringLiteral("host"), m_agents.size() == 1
                                                      ? QStringLiteral("Terminate (%1)").arg(why)
                                                      : QStringLiteral("Terminate agent %1 (%2)").arg(i + 1).arg(why));
        try {
            agent->call(u"Terminate");
        } catch (const AutomationError& e) {
            m_transcript.line(QStringLiteral("host"), QStringLiteral("Terminate failed: error %1: %2").arg(e.number()).arg(e.description()));
        }
    }
}

} // namespace kestrine::sim

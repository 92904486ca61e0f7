#pragma once

#include "automation/ObjectRef.h"
#include "automation/Variant.h"

#include <QString>
#include <vector>

namespace kestrine {
class Agent;
}

namespace kestrine::sim {

struct SimRig;
class Transcript;

// The agents the host made in one run, in the order it made them, each
// initialized with a host context of its own (SimHost::contextFor), so that
// the host knows which agent calls and each command's completion goes back
// to the agent that posted it.
//
// Design notes
// ------------
// The host works with one agent at a time, its agent: the first one it
// made, and after another went live (the first had ended), that one. Host
// steps call it; conditions and expectations look at it. Every agent that
// has not ended is terminated when the run ends, however it ends: the run
// may be nested in a wait of any of them, and only Terminate ends that wait.
//
// With the agent in another process the object is a proxy; what
// Agent::isTerminating() says is then learnt from outside (HostAgent::ending).
class HostAgents {
public:
    struct HostAgent {
        automation::ObjectRef ref;       // empty once the host let go of it (refused)
        kestrine::Agent* local = nullptr;  // the object itself, with the agent in this process
        // Seen from outside, what Agent::isTerminating() says: Terminate was
        // asked for or has begun (MonitorDetach), or Initialize refused.
        bool ending = false;
        bool completed = false;  // the host has heard its AgentComplete
        bool wentLive = false;   // its Initialize returned -1
        // What came before it was made, which conditions on the host's
        // agent leave out: SendCMMReady at the data port, commands posted.
        int readyBefore = 0;
        qsizetype postedBefore = 0;
    };

    // `remote`: the agents are in another process (kestrine serve).
    HostAgents(SimRig& rig, Transcript& transcript, bool remote);

    // The host's agent; null before the first was made.
    HostAgent* hostAgent() { return m_current < m_agents.size() ? &m_agents[m_current] : nullptr; }
    const HostAgent* hostAgent() const { return m_current < m_agents.size() ? &m_agents[m_current] : nullptr; }
    // The agent that `ref` is, or null.
    HostAgent* agentOf(const automation::ObjectRef& ref);
    std::size_t count() const { return m_agents.size(); }

    // Whether the host's agent can be told apart as ending: it is in this
    // process, or its server tells the host.
    bool hasAgent() const;
    bool agentTerminating() const;
    // The host's agent has ended or is ending: nothing more can come from it.
    bool agentEnded() const;
    // Whether an agent in another process that went live and is ending has
    // not yet been heard with its AgentComplete, which may still be on its
    // way when the run ends.
    bool awaitingCompletion() const;

    // The host creates an agent by its ProgID; returns its index.
    std::size_t create();
    // Initializes agent `i` with a host context of its own; returns what
    // Initialize returned.
    automation::Variant initialize(std::size_t i);
    // The host lets go of agent `i`, which refused to go live, after telling
    // it to Terminate as a host does.
    void letGo(std::size_t i);
    // Agent `i` is the host's agent from now on.
    void makeHostAgent(std::size_t i) { m_current = i; }

    // Ends every agent that has not ended, the host's own agent first, from
    // wherever the run is: inside a wait of any of them too, whose loops
    // all end on Terminate. `why` goes into the transcript.
    void endAll(const QString& why);

    void clear() { m_agents.clear(); }

private:
    bool isEnding(const HostAgent& a) const;

    SimRig& m_rig;
    Transcript& m_transcript;
    bool m_remote;
    std::vector<HostAgent> m_agents;
    std::size_t m_current = 0;
};

} // namespace kestrine::sim

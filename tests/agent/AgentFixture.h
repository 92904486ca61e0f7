#pragma once

#include "agent/Agent.h"
#include "agent/ProcessRefs.h"
#include "agent/frmMessengerAgent.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"
#include "sim/SimPeers.h"
#include "support/TraceRecorder.h"

#include <gtest/gtest.h>

namespace kestrine::test {

// An agent with the simulated host, machine and data port, completions on
// request (manual mode), and the call trace recording.
class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::SimHost& host() { return m_rig.h(); }
    sim::SimMachine& machine() { return m_rig.m(); }
    sim::SimDataPort& dataPort() { return m_rig.d(); }
    Agent& agent() { return *static_cast<Agent*>(m_agent.get()); }
    automation::ObjectRef& agentRef() { return m_agent; }
    sim::SimRig& rig() { return m_rig; }

    // Initialize through the automation interface, as a host calls it.
    std::int16_t initialize(bool disarmStartUp = true);
    // Initialize, then place the data port as the start-up would have.
    void initializeWithDataPort();
    // Calls an agent member through its interface, from the given party.
    automation::Variant call(const char16_t* member, std::span<automation::Arg> args = {},
                             automation::Party from = automation::Party::Host);
    void terminate();

    // Pumps the event loop until `done` holds or five seconds have passed.
    bool waitFor(const std::function<bool()>& done);
    // Pumps until no event is pending for a short while.
    void settle();

    QStringList commands() const { return m_trace.commands(); }

    sim::SimRig m_rig;
    automation::ObjectRef m_agent;
    TraceRecorder m_trace;
};

} // namespace kestrine::test

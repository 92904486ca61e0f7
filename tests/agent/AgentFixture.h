#pragma once

#include "agent/Agent.h"
#include "peers/ProcessRefs.h"
#include "agent/frmMessengerAgent.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "automation/DrivenClock.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"
#include "sim/SimPeers.h"
#include "support/TempRegistry.h"
#include "support/TraceRecorder.h"

#include <gtest/gtest.h>

#include <optional>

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

    // Writes a text value below the settings root, creating the key.
    void setSetting(const QString& key, const QString& name, const QString& value);
    // A standard set of settings: a temporary directory, start-up part and
    // frames, the agent commands, the user's units and touch mode, and probe
    // P1 with tip T1 (radius 2.5, index values 45 and 90).
    void writeStandardSettings();

    // A simple controller: every command except the measure commands
    // completes at once (through the event loop); a measure command waits
    // for a touch (touch()). Before a completion is reported, the machine
    // state is set as the command would leave it.
    struct Controller {
        QString tipName = QStringLiteral("T1");
        QStringList readyStatuses;       // S0D after each "#%B62,2" in turn; "" once used up
        std::int16_t m9Status = 0;       // S0 after "M9"
        double headA = 45, headB = 90;   // S7, S8 after "M9"
        double s8AfterPB = 0;            // S8 after "PB"
        double s1 = 3;                   // s1 after an "AG" command
        int checks = 0;
    } controller;
    void useController();
    // With the controller in use: the command `text` does not complete by
    // itself; shortly after it is posted, `meanwhile` runs from the event
    // loop (a host call or a data port request arriving during the wait).
    void holdCommand(const QString& text, std::function<void()> meanwhile);
    // Reports the touch of the pending measure command.
    void touch(double x, double y, double z);
    // Runs the start-up sequence (Initialize and its Timer1 tick) until the
    // data port hears SendCMMReady or the agent terminates.
    bool runStartUp();
    bool isMeasureCommand(const QString& text) const { return text.startsWith(QLatin1String("QQ $CR")); }

    // The agent's timed waits (the shutdown wait above all) run on a driven
    // clock: they cost a pass of the event loop, not real time. A test that
    // needs real time to go by inside such a wait (a timer that fires
    // during the shutdown wait) calls useRealClock().
    void useRealClock() { m_useClock.reset(); }
    automation::DrivenClock& clock() { return m_clock; }

    std::unique_ptr<TempRegistry> m_registry;
    automation::DrivenClock m_clock;
    std::optional<automation::WaitClock::Use> m_useClock;
    sim::SimRig m_rig;
    automation::ObjectRef m_agent;
    TraceRecorder m_trace;
};

} // namespace kestrine::test

#pragma once

#include "activation/ClassTable.h"
#include "automation/DrivenClock.h"
#include "automation/WaitClock.h"

#include <QString>
#include <optional>

namespace kestrine::sim {

// The process-wide state a scenario run changes, put back when the scope
// ends, however the run ends: the settings store's default path, the
// operator text folder (modStringRes program folder), Kestrine.Agent's
// class in the class table (taken away while the agent comes from a
// server), and the wait clock of this thread (a driven clock for the
// in-process agent's timed waits).
//
// Restored in the reverse of the order above: the agent's class, the
// store's path, the text folder, then the clock.
class ProcessScope {
public:
    ProcessScope() = default;
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

    // The settings store at `path` is the process's default store.
    void useStore(const QString& path);
    // The operator text libraries are read from `folder`.
    void useTextFolder(const QString& folder);
    // Kestrine.Agent is no longer created in this process (its factory is
    // kept and registered again at the end, unless another was by then).
    void takeAgentClass();
    // Timed waits on this thread (the agent's shutdown wait, its polls of
    // the machine) run on a driven clock: each ends after one pass of the
    // event loop instead of its real time.
    void driveWaitClock();

private:
    std::optional<QString> m_previousStorePath;
    std::optional<QString> m_previousTextFolder;
    automation::ClassTable::Factory m_agentFactory;
    // Declared in this order: the clock outlives its use.
    std::optional<automation::DrivenClock> m_clock;
    std::optional<automation::WaitClock::Use> m_useClock;
};

} // namespace kestrine::sim

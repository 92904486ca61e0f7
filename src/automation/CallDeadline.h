#pragma once

#include "automation/Apartment.h"

#include <chrono>
#include <optional>

namespace kestrine::automation {

// How long a call to another process may wait for its answer.
//
// A call normally waits until its answer comes or the callee's process is
// gone (the bus answers for a process that ends). A process that lives but
// does not answer (stopped, frozen, in a wait of its own) would hold the
// caller for ever; code that must end whatever its peers do (termination, a
// process that is told to end) bounds its calls with a deadline:
//
//   - a CallDeadline scope bounds the calls made on this thread while it
//     lives (nested scopes keep the earliest deadline);
//   - endProcessBy() bounds every call of the process from now on, those
//     already waiting included, and is never lifted.
//
// A call whose deadline passes fails (RemoteObject raises 462) and its late
// answer is dropped.
class CallDeadline {
public:
    using Clock = Apartment::Clock;

    explicit CallDeadline(std::chrono::milliseconds within);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The earliest deadline in force on this thread, if any.
    static std::optional<Clock::time_point> current();

    // From now on no call of the process waits past `when`.
    static void endProcessBy(Clock::time_point when);

private:
    std::optional<Clock::time_point> m_outer;
};

} // namespace kestrine::automation

#pragma once

#include <chrono>

namespace kestrine::automation {

// The single-threaded apartment: every object lives on the one thread that
// runs Qt's event loop, and waits are loops that pump that thread's pending
// messages.
class Apartment {
public:
    // Runs the events that are pending. When none are, blocks until one
    // arrives: a waiting agent uses no CPU.
    static void pumpOnce();

    // The same, but returns after at most `maxWait` even if nothing arrived.
    // For waits whose condition can change without an event on this thread
    // (state of another process or thread), and for waits with a deadline.
    static void pumpOnce(std::chrono::milliseconds maxWait);

    // The monotonic clock every wait measures elapsed time with; it never
    // wraps and never jumps with the wall clock.
    using Clock = std::chrono::steady_clock;

    // How often a wait on outside state looks again.
    static constexpr std::chrono::milliseconds RecheckInterval{20};
};

} // namespace kestrine::automation

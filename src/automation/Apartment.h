#pragma once

#include <chrono>

namespace kestrine::automation {

// The single-threaded apartment: every object lives on the one thread that
// runs Qt's event loop, and waits are loops that pump that thread's pending
// messages.
class Apartment {
public:
    // Call before the application object is created. Chooses Qt's plain
    // Unix event dispatcher, which hands out posted events at every pump:
    // with the GLib dispatcher, a wait started while a pass of posted events
    // runs does not see the events queued before that pass, and would sleep
    // although one of them is what it waits for.
    static void prepareProcess();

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

    // Whether pumpOnce() can sleep safely on this thread's dispatcher (see
    // prepareProcess). When it cannot, pumpOnce() hands out posted events
    // itself and sleeps at most RecheckInterval at a time.
    static bool canSleepSafely();

    // How many pumpOnce() calls are running on this thread, one inside the
    // other. Lets a wait tell its own pump from one a nested handler started.
    static int pumpDepth();

    // How often a wait on outside state looks again.
    static constexpr std::chrono::milliseconds RecheckInterval{20};
};

} // namespace kestrine::automation

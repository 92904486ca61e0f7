#pragma once

#include "automation/Dispatch.h"

#include <chrono>

namespace kestrine::automation {

// The single-threaded apartment: every object lives on the one thread that
// runs Qt's event loop, and waits are loops that pump that thread's pending
// messages.
//
// Waits nest: whatever a wait serves may wait in turn, and so on. The
// nesting is bounded (MaxNesting waits one inside the other on a thread), so
// that no caller, in this process or another, can make the stack overflow:
// a wait that would go deeper raises error 28 (out of stack space) to its
// own caller instead, and the waits below it go on.
class Apartment {
public:
    // Call before the application object is created. Chooses Qt's plain
    // Unix event dispatcher, which hands out posted events at every pump:
    // with the GLib dispatcher, a wait started while a pass of posted events
    // runs does not see the events queued before that pass, and would sleep
    // although one of them is what it waits for.
    static void prepareProcess();

    // Runs the events that are pending. When none are, blocks until one
    // arrives: a waiting agent uses no CPU. When posted work waited for
    // something and got it (a call returned), returns once that work is done,
    // so that the caller looks at its condition again before anything sleeps.
    // Raises 28 when MaxNesting waits are already running on this thread.
    static void pumpOnce();

    // The same, but returns after at most `maxWait` even if nothing arrived;
    // when the time runs out while work it runs waits in turn, at most
    // RecheckInterval after that work is done.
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

    // How many waits that serve other work run on this thread, one inside
    // the other (every pumpOnce(), and every other loop that serves work
    // while it waits, through WaitScope).
    static int waitDepth();

    // The most waits that may run one inside the other on a thread. Each
    // level costs a few kilobytes of stack (several times that in a
    // sanitized build); ordinary work nests a handful deep.
    static constexpr int MaxNesting = 64;

    // Counts a wait that serves other work while it lives. Raises
    // AutomationError 28 (out of stack space), naming `what`, when
    // MaxNesting waits already run; nothing is counted then.
    class WaitScope {
    public:
        explicit WaitScope(const char* what);
        ~WaitScope();
        WaitScope(const WaitScope&) = delete;
        WaitScope& operator=(const WaitScope&) = delete;
    };

    // Counts an event loop that runs inside the current work, as a pump
    // does: one wait more (raising 28 when MaxNesting run already), one pump
    // level deeper, and a new frame of work. For code that must run an event
    // loop of its own, such as a modal dialog's exec(); waits use pumpOnce().
    class LoopScope {
    public:
        LoopScope();
        ~LoopScope();
        LoopScope(const LoopScope&) = delete;
        LoopScope& operator=(const LoopScope&) = delete;

    private:
        WaitScope m_wait;
        Dispatch::Frame m_frame;
    };

    // How often a wait on outside state looks again.
    static constexpr std::chrono::milliseconds RecheckInterval{20};
};

} // namespace kestrine::automation

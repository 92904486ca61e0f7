#pragma once

#include "automation/Apartment.h"

#include <chrono>

namespace kestrine::automation {

// The time that timed waits measure, and the way they let it pass.
//
// A wait with a deadline (the agent's shutdown wait, a poll of machine
// state) asks the clock for the time now and lets time pass with pass(),
// which pumps the apartment once: it returns when an event was handled or
// when `maxWait` of the clock's time has gone by. The process's clock is the
// real one (the monotonic clock, and Apartment::pumpOnce). A test installs
// a DrivenClock instead, whose time moves on only when a wait lets it, so
// that a one-second wait costs one pass of the event loop, not a second.
//
// Waits that end on an event (a completion, a reply) need no clock.
class WaitClock {
public:
    using TimePoint = Apartment::Clock::time_point;

    virtual ~WaitClock() = default;
    virtual TimePoint now() const = 0;
    virtual void pass(std::chrono::milliseconds maxWait) = 0;

    // The clock in use on this thread: the real one unless a Use scope
    // installed another.
    static WaitClock& current();

    // Installs `clock` on this thread while it lives.
    class Use {
    public:
        explicit Use(WaitClock& clock);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        WaitClock* m_previous;
    };
};

// The monotonic clock and the apartment's own timed pump.
class RealClock : public WaitClock {
public:
    TimePoint now() const override { return Apartment::Clock::now(); }
    void pass(std::chrono::milliseconds maxWait) override { Apartment::pumpOnce(maxWait); }
};

} // namespace kestrine::automation

#pragma once

#include "automation/WaitClock.h"

namespace kestrine::automation {

// A clock whose time moves on only when a wait lets it pass, or when its
// owner advances it: for tests, and for runs that should not spend real
// time in timed waits.
//
// pass(maxWait) hands out what is pending on the event loop, sleeping at
// most `realSlice` of real time for it, and then moves the time on by
// maxWait. So a timed wait ends after one pass, and a poll (a wait that
// looks again every few milliseconds) still gives the event loop a real
// moment on each pass instead of spinning.
class DrivenClock : public WaitClock {
public:
    explicit DrivenClock(std::chrono::milliseconds realSlice = std::chrono::milliseconds(1)) : m_realSlice(realSlice) {}

    TimePoint now() const override { return m_now; }
    void pass(std::chrono::milliseconds maxWait) override;

    void advance(std::chrono::milliseconds by) { m_now += by; }
    // The time that waits have let pass in all.
    std::chrono::milliseconds passed() const { return m_passed; }

private:
    std::chrono::milliseconds m_realSlice;
    TimePoint m_now = Apartment::Clock::now();
    std::chrono::milliseconds m_passed{0};
};

} // namespace kestrine::automation

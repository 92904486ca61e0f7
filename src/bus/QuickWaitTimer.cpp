#include "bus/QuickWaitTimer.h"

#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kestrine::automation {

QuickWaitTimer::QuickWaitTimer(std::chrono::microseconds period) : m_period(period) {}

QuickWaitTimer::~QuickWaitTimer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int QuickWaitTimer::start()
{
    if (m_failed)
        return -1;
    if (m_fd < 0) {
        m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0) {
            m_failed = true;
            return -1;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now + m_period / 2 <= m_end)
        return m_fd;  // running, with at least half its period left: this wait ends with it
    // Run out (seen or not), or nearly so: start it again, so that a wait
    // lasts at least half the period unless something comes. Setting the
    // timer clears the expiry it may have left unread, so no read is needed.
    // The steady clock is CLOCK_MONOTONIC, as the timer's.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_period).count();
    itimerspec expiry{};
    expiry.it_value.tv_sec = time_t(ns / 1000000000);
    expiry.it_value.tv_nsec = long(ns % 1000000000);
    if (::timerfd_settime(m_fd, 0, &expiry, nullptr) < 0) {
        ::close(m_fd);
        m_fd = -1;
        m_failed = true;
        return -1;
    }
    m_end = now + m_period;
    return m_fd;
}

void QuickWaitTimer::ranOut()
{
    m_end = {};
}

void QuickWaitTimer::leaveToParent()
{
    if (m_fd >= 0)
        ::close(m_fd);  // the child's reference only
    m_fd = -1;
    m_end = {};
}

} // namespace kestrine::automation

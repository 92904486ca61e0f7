#pragma once

#include <chrono>

namespace kestrine::automation {

// The end of a quick wait, shared by the quick waits of one thread: a
// one-shot timer (a timerfd) that, once started, ends every wait polling it
// within `period`, and is started again only after it has run out.
//
// Waits made one after another, microseconds apart, thus share one timer
// start per period instead of arming a timer of their own and cancelling it
// when the answer comes; on a virtual machine each such arming and
// cancelling reprograms the clock device, which costs a call several
// microseconds. A timer that runs out while nobody polls it costs one
// interrupt and nothing after.
class QuickWaitTimer {
public:
    explicit QuickWaitTimer(std::chrono::microseconds period);
    ~QuickWaitTimer();
    QuickWaitTimer(const QuickWaitTimer&) = delete;
    QuickWaitTimer& operator=(const QuickWaitTimer&) = delete;

    // The descriptor to poll (readable once the timer has run out), the
    // timer running; -1 when there is none (the wait then needs a timeout of
    // its own).
    int start();
    // After a poll that found the descriptor readable: the timer has run
    // out, and the next start() starts it again.
    void ranOut();
    // In a child after fork(): the descriptor came along and still names the
    // parent's timer, which the child must not start or clear; the child's
    // next start() makes a timer of its own.
    void leaveToParent();

private:
    std::chrono::microseconds m_period;
    std::chrono::steady_clock::time_point m_end{};
    int m_fd = -1;
    bool m_failed = false;
};

} // namespace kestrine::automation

/*
 * Keeps a per-thread pointer to the installed clock; current() falls back to a thread-local
 * RealClock, and Use scopes install and restore clocks in nested order.
 */
#include "automation/WaitClock.h"

namespace kestrine::automation {

namespace {

thread_local WaitClock* t_clock = nullptr;

} // namespace

WaitClock& WaitClock::current()
{
    static thread_local RealClock real;
    return t_clock ? *t_clock : real;
}

WaitClock::Use::Use(WaitClock& clock) : m_previous(t_clock)
{
    t_clock = &clock;
}

WaitClock::Use::~Use()
{
    // Restores the clock that was current when this scope began, so nested Use scopes must end in
    // reverse order.
    t_clock = m_previous;
}

} // namespace kestrine::automation

/*
 * Pumps the event loop for at most the real slice per wait, then advances driven time by the whole
 * wait.
 */
#include "automation/DrivenClock.h"

#include <algorithm>

namespace kestrine::automation {

void DrivenClock::pass(std::chrono::milliseconds maxWait)
{
    const std::chrono::milliseconds step = std::max(maxWait, std::chrono::milliseconds(0));
    Apartment::pumpOnce(std::min(step, m_realSlice));
    m_now += step;
    m_passed += step;
}

} // namespace kestrine::automation

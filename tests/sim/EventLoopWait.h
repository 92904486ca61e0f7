#pragma once

#include "automation/Apartment.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>

namespace kestrine::test {

// Pumps the event loop until `done()` holds or the deadline passes; true
// when it holds.
template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    using namespace std::chrono;
    using automation::Apartment;
    const auto deadline = Apartment::Clock::now() + timeout;
    while (!done()) {
        const auto left = duration_cast<milliseconds>(deadline - Apartment::Clock::now());
        if (left.count() <= 0)
            return false;
        Apartment::pumpOnce(std::min(left, milliseconds(50)));
    }
    return true;
}

// Runs the work queued so far, without waiting for more.
inline void runQueued()
{
    QCoreApplication::processEvents();
}

} // namespace kestrine::test

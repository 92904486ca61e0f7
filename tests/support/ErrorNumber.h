#pragma once

#include "automation/AutomationError.h"

#include <functional>

namespace kestrine::test {

// Runs `f` and returns the number of the automation error it raised, or 0
// when it raised none.
inline int errorNumberOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const automation::AutomationError& e) {
        return e.number();
    }
    return 0;
}

} // namespace kestrine::test

#pragma once

// Checks of the invariants that stateful classes write down in their design
// notes. They are compiled into the sanitized build (KESTRINE_CHECK_INVARIANTS),
// where a broken invariant stops the program at once with its text, and cost
// nothing elsewhere. A class calls its checkInvariants() where a transition
// could break one:
//
//     if constexpr (platform::Invariant::Checked) { ... KESTRINE_INVARIANT(cond, "Class 2: what holds"); }
namespace kestrine::platform::Invariant {

#ifdef KESTRINE_CHECK_INVARIANTS
inline constexpr bool Checked = true;
#else
inline constexpr bool Checked = false;
#endif

// Reports the broken invariant and aborts.
[[noreturn]] void broken(const char* condition, const char* what, const char* file, int line);

} // namespace kestrine::platform::Invariant

#define KESTRINE_INVARIANT(condition, what)                                                              \
    do {                                                                                                 \
        if (::kestrine::platform::Invariant::Checked && !(condition))                                    \
            ::kestrine::platform::Invariant::broken(#condition, what, __FILE__, __LINE__);               \
    } while (false)

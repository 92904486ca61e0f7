/*
 * Prints the file, line, description and condition to stderr, flushes it, then aborts.
 */
#include "platform/Invariant.h"

#include <cstdio>
#include <cstdlib>

namespace kestrine::platform::Invariant {

void broken(const char* condition, const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, what, condition);
    // The flush comes before abort so that buffered text is not lost.
    std::fflush(stderr);
    std::abort();
}

} // namespace kestrine::platform::Invariant

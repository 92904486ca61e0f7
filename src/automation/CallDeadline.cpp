/*
 * Keeps two call deadlines: a per-thread one stacked by CallDeadline scopes, and a process-wide
 * one that can only move earlier. current() reports whichever of the two comes first.
 */
#include "automation/CallDeadline.h"

#include <algorithm>

namespace kestrine::automation {

namespace {

thread_local std::optional<CallDeadline::Clock::time_point> t_scoped;
std::optional<CallDeadline::Clock::time_point> g_processEnd;

// An empty optional means no deadline, so the other side wins; only two set deadlines are
// compared.
std::optional<CallDeadline::Clock::time_point> earliest(std::optional<CallDeadline::Clock::time_point> a,
                                                        std::optional<CallDeadline::Clock::time_point> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

CallDeadline::CallDeadline(std::chrono::milliseconds within) : m_outer(t_scoped)
{
    // A scope can only tighten; an outer deadline 100 ms away stays in force inside a 500 ms
    // scope.
    t_scoped = earliest(t_scoped, Clock::now() + within);
}

CallDeadline::~CallDeadline()
{
    // Restores the saved outer value exactly, which relies on scopes ending in reverse order of
    // creation.
    t_scoped = m_outer;
}

std::optional<CallDeadline::Clock::time_point> CallDeadline::current()
{
    return earliest(t_scoped, g_processEnd);
}

void CallDeadline::endProcessBy(Clock::time_point when)
{
    g_processEnd = earliest(g_processEnd, when);
}

} // namespace kestrine::automation

/*
 * Builds one- and two-dimensional variant arrays from explicit bounds, maps indexes to one flat
 * element vector, and grows or shrinks the last dimension in place. Dimension sizes and element
 * totals are counted in 64 bits and raise 7 past 2^31 - 1 before anything is allocated. Every
 * access checks the dimension count as well as the bounds.
 */
#include "automation/SafeArray.h"

#include "automation/AutomationError.h"

#include <limits>

namespace kestrine::automation {

namespace {

// The bounds lower..upper as a dimension (an upper bound below the lower
// one gives an empty dimension). Counted in 64 bits: lower..upper may hold
// more than 2^31 - 1 indexes.
SafeArray::Bound boundOf(std::int32_t lower, std::int32_t upper)
{
    // Example: 1..0 gives count 0; INT32_MIN..INT32_MAX gives 2^32, which raises 7.
    const std::int64_t count = std::max<std::int64_t>(0, std::int64_t(upper) - lower + 1);
    if (count > std::numeric_limits<std::int32_t>::max())
        throw AutomationError(7, QString(), QStringLiteral("Out of memory"));
    return {lower, std::int32_t(count)};
}

std::size_t elementsOf(const SafeArray::Bound& a, const SafeArray::Bound& b)
{
    // Example: 50000 by 50000 is 2.5e9 elements, over 2^31 - 1, so it raises 7 before any
    // allocation.
    const std::uint64_t n = std::uint64_t(a.count) * std::uint64_t(b.count);
    if (n > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        throw AutomationError(7, QString(), QStringLiteral("Out of memory"));
    return std::size_t(n);
}

} // namespace

SafeArray SafeArray::oneDim(std::int32_t lower, std::int32_t upper)
{
    SafeArray a;
    a.m_bounds.push_back(boundOf(lower, upper));
    a.m_items.resize(std::size_t(a.m_bounds[0].count));
    return a;
}

SafeArray SafeArray::twoDim(std::int32_t lower1, std::int32_t upper1, std::int32_t lower2, std::int32_t upper2)
{
    SafeArray a;
    a.m_bounds.push_back(boundOf(lower1, upper1));
    a.m_bounds.push_back(boundOf(lower2, upper2));
    a.m_items.resize(elementsOf(a.m_bounds[0], a.m_bounds[1]));
    return a;
}

SafeArray SafeArray::of(std::initializer_list<Variant> values)
{
    // An empty list gives bounds 0..-1, an empty dimension.
    SafeArray a = oneDim(0, std::int32_t(values.size()) - 1);
    std::size_t i = 0;
    for (const Variant& v : values)
        a.m_items[i++] = v;
    return a;
}

std::size_t SafeArray::offset(std::int32_t i) const
{
    if (m_bounds.size() != 1 || i < m_bounds[0].lower || i > m_bounds[0].upper())
        throw AutomationError::subscriptOutOfRange();
    return std::size_t(i - m_bounds[0].lower);
}

std::size_t SafeArray::offset(std::int32_t i, std::int32_t j) const
{
    if (m_bounds.size() != 2 || i < m_bounds[0].lower || i > m_bounds[0].upper()
        || j < m_bounds[1].lower || j > m_bounds[1].upper())
        throw AutomationError::subscriptOutOfRange();
    // First index fastest: with bounds 1..3 by 0..1, at(2, 1) is offset (2 - 1) + (1 - 0) * 3 = 4.
    return std::size_t(i - m_bounds[0].lower) + std::size_t(j - m_bounds[1].lower) * std::size_t(m_bounds[0].count);
}

Variant& SafeArray::at(std::int32_t i) { return m_items[offset(i)]; }
const Variant& SafeArray::at(std::int32_t i) const { return m_items[offset(i)]; }
Variant& SafeArray::at(std::int32_t i, std::int32_t j) { return m_items[offset(i, j)]; }
const Variant& SafeArray::at(std::int32_t i, std::int32_t j) const { return m_items[offset(i, j)]; }

void SafeArray::resizeLast(std::int32_t newUpper)
{
    if (m_bounds.empty())
        throw AutomationError::subscriptOutOfRange();
    const Bound resized = boundOf(m_bounds.back().lower, newUpper);
    // Because the last index varies slowest, resizing the vector adds or drops whole slices at the
    // end and leaves every kept element at its offset; the bound is stored only after the resize,
    // so a failed allocation leaves the old shape.
    const std::size_t items = m_bounds.size() == 1 ? std::size_t(resized.count) : elementsOf(m_bounds[0], resized);
    m_items.resize(items);
    m_bounds.back() = resized;
}

} // namespace kestrine::automation

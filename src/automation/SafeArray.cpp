#include "automation/SafeArray.h"

#include "automation/AutomationError.h"

namespace kestrine::automation {

SafeArray SafeArray::oneDim(std::int32_t lower, std::int32_t upper)
{
    SafeArray a;
    a.m_bounds.push_back({lower, std::max(0, upper - lower + 1)});
    a.m_items.resize(std::size_t(a.m_bounds[0].count));
    return a;
}

SafeArray SafeArray::twoDim(std::int32_t lower1, std::int32_t upper1, std::int32_t lower2, std::int32_t upper2)
{
    SafeArray a;
    a.m_bounds.push_back({lower1, std::max(0, upper1 - lower1 + 1)});
    a.m_bounds.push_back({lower2, std::max(0, upper2 - lower2 + 1)});
    a.m_items.resize(std::size_t(a.m_bounds[0].count) * std::size_t(a.m_bounds[1].count));
    return a;
}

SafeArray SafeArray::of(std::initializer_list<Variant> values)
{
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
    Bound& last = m_bounds.back();
    last.count = std::max(0, newUpper - last.lower + 1);
    std::size_t stride = 1;
    for (std::size_t d = 0; d + 1 < m_bounds.size(); ++d)
        stride *= std::size_t(m_bounds[d].count);
    m_items.resize(stride * std::size_t(last.count));
}

} // namespace kestrine::automation

#pragma once

#include "automation/Export.h"
#include "automation/Variant.h"

#include <vector>

namespace kestrine::automation {

// An array of variants with one or two dimensions, each with its own lower
// bound and element count. Elements of a two-dimensional array are stored
// with the first index varying fastest, so resizing the last dimension keeps
// every existing element where it is ("ReDim Preserve").
class KESTRINE_EXPORT SafeArray {
public:
    // A dimension's bounds. Invariant: lower + count - 1 (the upper bound)
    // is a 32-bit number, so an empty dimension never starts at the least
    // one (bounds from outside are checked for it, see WireCodec), and no
    // array holds more than 2^31 - 1 elements (the factories and
    // resizeLast() raise 7 instead).
    struct Bound {
        std::int32_t lower = 0;
        std::int32_t count = 0;
        std::int32_t upper() const { return std::int32_t(std::int64_t(lower) + count - 1); }
        friend bool operator==(const Bound&, const Bound&) = default;
    };

    SafeArray() = default;
    // A one-dimensional array with bounds lower..upper, elements Empty.
    static SafeArray oneDim(std::int32_t lower, std::int32_t upper);
    // A two-dimensional array (lower1..upper1, lower2..upper2), elements Empty.
    static SafeArray twoDim(std::int32_t lower1, std::int32_t upper1,
                            std::int32_t lower2, std::int32_t upper2);
    // A zero-based one-dimensional array holding the given values.
    static SafeArray of(std::initializer_list<Variant> values);

    int dimensions() const { return int(m_bounds.size()); }
    const Bound& bound(int dimension) const { return m_bounds.at(dimension); }  // 0-based dimension
    std::int32_t lowerBound(int dimension = 0) const { return bound(dimension).lower; }
    std::int32_t upperBound(int dimension = 0) const { return bound(dimension).upper(); }
    std::size_t size() const { return m_items.size(); }

    // Element access by index; raise 9 (Subscript out of range) outside bounds.
    Variant& at(std::int32_t i);
    const Variant& at(std::int32_t i) const;
    Variant& at(std::int32_t i, std::int32_t j);
    const Variant& at(std::int32_t i, std::int32_t j) const;

    // Changes the upper bound of the last dimension, keeping the elements.
    void resizeLast(std::int32_t newUpper);

    const std::vector<Variant>& items() const { return m_items; }
    friend bool operator==(const SafeArray&, const SafeArray&) = default;

private:
    std::size_t offset(std::int32_t i) const;
    std::size_t offset(std::int32_t i, std::int32_t j) const;

    std::vector<Bound> m_bounds;
    std::vector<Variant> m_items;
};

} // namespace kestrine::automation

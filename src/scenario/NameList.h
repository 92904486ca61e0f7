#pragma once

#include <QString>
#include <optional>
#include <span>

namespace kestrine::sim {

// A fixed list of names a scenario may give (members of a simulated peer,
// properties, machine values): found without regard to letter case, and
// named in messages in the list's own spelling and order.
class NameList {
public:
    template <std::size_t N>
    constexpr NameList(const char* const (&names)[N]) : m_names(names)
    {
    }

    // The name as the list spells it, or nothing. With `exactCase` only a
    // name spelt exactly so counts.
    std::optional<QString> find(const QString& name, bool exactCase = false) const;
    // "A, B, C", for messages.
    QString text() const;
    std::span<const char* const> names() const { return m_names; }

private:
    std::span<const char* const> m_names;
};

} // namespace kestrine::sim

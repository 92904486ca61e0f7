/*
 * Finds members without regard to case through a hash index: the constructor pairs each entry's
 * folded-name hash with its position and sorts the pairs, and find() binary-searches for the hash
 * and then checks the name and the call kind on each entry that shares it.
 */
#include "automation/MemberTable.h"

#include <algorithm>

namespace kestrine::automation {

const char* callKindName(CallKind kind)
{
    switch (kind) {
    case CallKind::Method: return "call";
    case CallKind::Get: return "get";
    case CallKind::Put: return "put";
    }
    return "?";
}

std::uint32_t MemberTable::foldedHash(QStringView name)
{
    // FNV-1a over case-folded UTF-16 units; member names are ASCII, and any
    // other character simply hashes as itself.
    std::uint32_t h = 2166136261u;
    for (QChar c : name) {
        char16_t u = c.unicode();
        if (u >= 'A' && u <= 'Z')
            u = char16_t(u + ('a' - 'A'));
        h = (h ^ u) * 16777619u;
    }
    return h;
}

MemberTable::MemberTable(std::initializer_list<MemberEntry> entries) : m_entries(entries)
{
    m_index.reserve(m_entries.size());
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_index.emplace_back(foldedHash(m_entries[i].name), int(i));
    std::sort(m_index.begin(), m_index.end());
}

int MemberTable::find(QStringView name, CallKind kind) const
{
    const std::uint32_t h = foldedHash(name);
    // Pairing the hash with -1 lands on the first index pair of that hash, because every stored
    // position is zero or more.
    auto it = std::lower_bound(m_index.begin(), m_index.end(), std::make_pair(h, -1));
    for (; it != m_index.end() && it->first == h; ++it) {
        const MemberEntry& e = m_entries[std::size_t(it->second)];
        if (name.compare(e.name, Qt::CaseInsensitive) != 0)
            continue;
        // For example, find("count", Method) can return a Get entry named "Count", while
        // find("count", Put) passes over it.
        const bool matches = kind == CallKind::Put ? e.kind == CallKind::Put : e.kind != CallKind::Put;
        if (matches)
            return it->second;
    }
    return -1;
}

} // namespace kestrine::automation

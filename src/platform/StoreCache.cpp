/*
 * Keeps the cache's answers in a list ordered most recently used first, with a hash index from
 * each slot to its list node. A hit moves its node to the front by splice in constant time, and
 * eviction takes nodes from the back. m_bytes is the sum of the costs of the kept nodes; insert,
 * clear and evictOver keep it in step. The hit, miss and eviction counters only grow.
 */
#include "platform/StoreCache.h"

#include <QHash>

#include <algorithm>

namespace kestrine::platform {

namespace {
// What an entry costs beyond its name and data: the list node, the index
// node and bucket, the name's and data's headers (measured on 64-bit Linux,
// rounded up).
constexpr qsizetype EntryOverhead = 160;
} // namespace

std::size_t StoreCache::SlotHash::operator()(const Slot& s) const noexcept
{
    // The kind and id go into the seed of the name's hash, so a Key slot and a Value slot of one
    // key id get different seeds. For id 5 the seeds are 16 and 17. Equality still compares all
    // three fields.
    return qHash(s.name, std::size_t(s.id) * 3 + std::size_t(s.kind));
}

qsizetype StoreCache::costOf(const Slot& slot, const Entry& entry)
{
    return EntryOverhead + slot.name.size() * qsizetype(sizeof(QChar)) + entry.data.size();
}

const StoreCache::Entry* StoreCache::find(Kind kind, std::int64_t id, const QString& name)
{
    const auto it = m_index.find(Slot{kind, id, name});
    if (it == m_index.end()) {
        ++m_counters.misses;
        return nullptr;
    }
    ++m_counters.hits;
    // splice moves the node without copying it, so the iterator kept in the index stays valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return &it->second->entry;
}

void StoreCache::insert(Kind kind, std::int64_t id, const QString& name, const Entry& entry)
{
    Slot slot{kind, id, name};
    const qsizetype cost = costOf(slot, entry);
    const auto it = m_index.find(slot);
    if (it != m_index.end()) {
        // The old cost leaves the total first, on both paths below. An answer that has grown past
        // the byte bound drops the old entry rather than leaving a stale one in place.
        m_bytes -= it->second->cost;
        if (cost > m_limits.bytes) {
            m_order.erase(it->second);
            m_index.erase(it);
            return;
        }
        // In place: a listing that meets its subkeys again costs no
        // allocation.
        it->second->entry = entry;
        it->second->cost = cost;
        m_order.splice(m_order.begin(), m_order, it->second);
        m_bytes += cost;
        evictOver();
        return;
    }
    // A new answer costing more than the whole byte bound is not kept, and nothing is evicted for
    // it.
    if (cost > m_limits.bytes)
        return;
    m_order.push_front(Node{slot, entry, cost});
    m_index.emplace(std::move(slot), m_order.begin());
    m_bytes += cost;
    evictOver();
}

void StoreCache::clear()
{
    m_index.clear();
    m_order.clear();
    m_bytes = 0;
}

void StoreCache::setLimits(Limits limits)
{
    // Bounds below 1 are raised to 1. With a byte bound of 1 nothing can be kept, since every cost
    // is at least EntryOverhead.
    m_limits.entries = std::max<qsizetype>(limits.entries, 1);
    m_limits.bytes = std::max<qsizetype>(limits.bytes, 1);
    evictOver();
}

void StoreCache::evictOver()
{
    // The slot is erased from the index before pop_back destroys the node that holds it, because
    // the erase reads last.slot.
    while (!m_order.empty() && (size() > m_limits.entries || m_bytes > m_limits.bytes)) {
        const Node& last = m_order.back();
        m_bytes -= last.cost;
        m_index.erase(last.slot);
        m_order.pop_back();
        ++m_counters.evictions;
    }
}

} // namespace kestrine::platform

#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <list>
#include <unordered_map>

namespace kestrine::platform {

// The settings store's read cache: the answers of key lookups (by folded
// full path), key checks (by key id) and value reads (by key id and folded
// value name), misses included. It knows nothing of when an answer goes
// stale: RegistryStore empties it (clear()) whenever any connection commits.
//
// Bounded in entries and in bytes (an estimate: names, data and a fixed
// overhead per entry). When an insert goes over either bound, the least
// recently used entries go first, so a working set larger than the bounds
// costs a miss per read rather than emptying the whole cache, and a small
// set read often stays in it. An entry larger than the byte bound by itself
// is not kept.
//
// Rejected: emptying the whole cache at the bound (every key read after it
// misses again, the hot ones too), and a clock (second chance) list, which
// saves the move to the front on a hit but evicts a key read a moment ago
// when every entry has been hit once.
//
// Not thread-safe; the store's lock covers it.
class StoreCache {
public:
    enum class Kind : std::uint8_t { Path, Key, Value };
    // One answer. Path and Key: whether the key exists, its id and
    // protection; Value: whether the value exists, its type and data.
    struct Entry {
        bool exists = false;
        std::int64_t id = 0;
        bool isProtected = false;
        std::uint32_t type = 0;
        QByteArray data;
    };
    struct Limits {
        qsizetype entries;
        qsizetype bytes;
    };
    // What the cache did since it was made (clear() keeps these).
    struct Counters {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t evictions = 0;
    };
    // Room for the answers of a store of some 100,000 keys read once each,
    // in at most 64 MiB.
    static constexpr Limits DefaultLimits{262144, 64 * 1024 * 1024};

    explicit StoreCache(Limits limits = DefaultLimits) : m_limits(limits) {}

    // The answer for `kind` and its key (`id` 0 for Path, `name` empty for
    // Key), now the most recently used; null when not cached. The pointer is
    // good until the next insert(), setLimits() or clear().
    const Entry* find(Kind kind, std::int64_t id, const QString& name);
    // Keeps (or replaces) an answer as the most recently used, evicting the
    // least recently used ones over the bounds.
    void insert(Kind kind, std::int64_t id, const QString& name, const Entry& entry);
    void clear();

    Limits limits() const { return m_limits; }
    // New bounds (at least one entry), applied at once.
    void setLimits(Limits limits);
    qsizetype size() const { return qsizetype(m_index.size()); }
    qsizetype bytes() const { return m_bytes; }
    Counters counters() const { return m_counters; }

private:
    struct Slot {
        Kind kind;
        std::int64_t id;
        QString name;
    };
    struct SlotHash {
        std::size_t operator()(const Slot& s) const noexcept;
    };
    struct SlotEqual {
        bool operator()(const Slot& a, const Slot& b) const noexcept
        {
            return a.kind == b.kind && a.id == b.id && a.name == b.name;
        }
    };
    struct Node {
        Slot slot;
        Entry entry;
        qsizetype cost;
    };
    // Most recently used first.
    using Order = std::list<Node>;

    static qsizetype costOf(const Slot& slot, const Entry& entry);
    void evictOver();

    Limits m_limits;
    Order m_order;
    std::unordered_map<Slot, Order::iterator, SlotHash, SlotEqual> m_index;
    qsizetype m_bytes = 0;
    Counters m_counters;
};

} // namespace kestrine::platform

// The settings store's read cache, and the key lookups that go through it.
//
// Reads are cached because opening a key and reading a value are one
// statement each, and most of their cost is the read transaction's locking.
// The cache (StoreCache) keeps the answers of the key lookup, the key check
// and the value read, bounded, evicting the least recently used answers
// first, and is emptied as soon as any connection (of any process) commits:
// before each cached read the WAL-index header is read from the shared
// memory that SQLite maps for the connection (the same header SQLite itself
// checks to see whether its page cache is still good; its layout is part of
// SQLite's documented WAL-index format). A commit changes that header before
// the writer's call returns, so a read answered from the cache sees every
// write that had returned before it, exactly as a read through SQLite does.
// Rules that keep it so:
//  - the header is taken before the statement whose answer is cached, and an
//    answer is kept only if the cache was not renewed meanwhile (generation);
//  - a header that reads inconsistently (a writer is updating it) or cannot
//    be mapped disables the cache for that read, and empties it
//    (invariant 9);
//  - inside a write transaction nothing is read from or put into the cache
//    (the connection sees its own uncommitted writes), and every write made
//    through this object empties it (writeVersion).
// Rejected: watching the files with inotify (a commit's frames are written
// before it commits, so an event can be consumed before the commit it
// announces), and holding one read transaction open between calls (it would
// pin the WAL and hide other processes' writes).
#include "platform/RegistryStoreImpl.h"

#include <sqlite3.h>

#include <atomic>

namespace kestrine::platform {

namespace {

// Folds a relative path and drops empty components; false for a path that
// starts with "\".
bool normalizeFolded(const QString& path, QString* folded)
{
    if (path.startsWith(QLatin1Char('\\')))
        return false;
    QString f = RegistryStore::foldName(path);
    if (f.contains(QLatin1String("\\\\")) || f.endsWith(QLatin1Char('\\'))) {
        const QStringList parts = f.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        f = parts.join(QLatin1Char('\\'));
    }
    *folded = f;
    return true;
}

} // namespace

bool RegistryStore::Impl::readWalHeader(WalHeader* header)
{
    // A store opened for reading only may be read as an immutable file,
    // without the log's shared memory; mapping it here would make SQLite
    // allocate a mapping it never frees. Such a store is read uncached.
    if (readOnly)
        return false;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods
        || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
        return false;
    }
    // Region 0 as this connection has it mapped; 32 KiB is SQLite's region
    // size. Not extended: before the connection's first WAL read there is
    // nothing to compare with.
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region)
        return false;
    // Two copies of the header: a writer updates the second, then the first;
    // copies that differ mean an update in progress.
    const auto* bytes = static_cast<const volatile char*>(region);
    WalHeader first, second;
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = bytes[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = bytes[48 + i];
    const bool initialized = first[12] != 0;
    if (first != second || !initialized)
        return false;
    *header = first;
    return true;
}

std::uint64_t RegistryStore::Impl::cacheGeneration()
{
    if (transactionDepth > 0)
        return 0;
    WalHeader now;
    if (!readWalHeader(&now)) {
        if (cacheState.valid) {
            cacheState.valid = false;
            ++cacheState.generation;
            cache.clear();
        }
        return 0;
    }
    if (!cacheState.valid || now != cacheState.header || cacheState.writeVersion != writeVersion) {
        cacheState.valid = true;
        cacheState.header = now;
        cacheState.writeVersion = writeVersion;
        ++cacheState.generation;
        cache.clear();
    }
    return cacheState.generation;
}

RegStatus RegistryStore::Impl::keyProtection(std::int64_t id, bool* isProtected)
{
    const std::uint64_t generation = cacheGeneration();
    if (generation != 0) {
        if (const CachedKey* hit = cache.find(StoreCache::Kind::Key, id, QString())) {
            if (!hit->exists)
                return RegKeyDeleted;
            if (isProtected)
                *isProtected = hit->isProtected;
            return RegOk;
        }
    }
    SqlStatement* s = statement(KeyById);
    if (!s)
        return prepareFailure();
    SqlStatement::Use use(*s);
    s->bind(1, id);
    const int rc = s->step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqlFailure(rc);
    CachedKey found;
    found.exists = rc == SQLITE_ROW;
    found.id = id;
    found.isProtected = found.exists && s->columnInt64(0) != 0;
    if (mayCache(generation))
        cache.insert(StoreCache::Kind::Key, id, QString(), found);
    if (!found.exists)
        return RegKeyDeleted;
    if (isProtected)
        *isProtected = found.isProtected;
    return RegOk;
}

RegStatus RegistryStore::Impl::lookupPath(const QString& full, std::int64_t parentId, CachedKey* key)
{
    const std::uint64_t generation = cacheGeneration();
    if (generation != 0) {
        if (const CachedKey* hit = cache.find(StoreCache::Kind::Path, 0, full)) {
            // Copied first: checking the parent may evict it.
            const CachedKey answer = *hit;
            // The key found must have been reached from a parent that still
            // exists: a handle whose key was deleted finds nothing below it.
            bool parentProtected = false;
            const RegStatus parent = keyProtection(parentId, &parentProtected);
            if (parent != RegOk)
                return parent;
            if (generation == cacheState.generation) {
                *key = answer;
                return RegOk;
            }
        }
    }
    SqlStatement* s = statement(FindByPath);
    if (!s)
        return prepareFailure();
    CachedKey found;
    {
        SqlStatement::Use use(*s);
        s->bindText(1, full).bind(2, parentId);
        const int rc = s->step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return sqlFailure(rc);
        found.exists = rc == SQLITE_ROW;
        if (found.exists) {
            found.id = s->columnInt64(0);
            found.isProtected = s->columnInt64(1) != 0;
        }
    }
    if (!found.exists) {
        // Nothing at the path, or the parent is gone: tell them apart.
        const RegStatus parent = keyProtection(parentId, nullptr);
        if (parent != RegOk)
            return parent;
    }
    if (mayCache(generation))
        cache.insert(StoreCache::Kind::Path, 0, full, found);
    *key = found;
    return RegOk;
}

RegStatus RegistryStore::Impl::answerIfExists(std::int64_t id, RegStatus answer)
{
    const RegStatus status = keyProtection(id, nullptr);
    return status == RegOk ? answer : status;
}

RegStatus RegistryStore::Impl::resolve(const KeyEntry& e, const QString& path, ResolvedKey* key)
{
    QString folded;
    if (!normalizeFolded(path, &folded))
        return RegBadPathname;
    if (folded.isEmpty()) {
        const RegStatus status = keyProtection(e.id, &key->isProtected);
        if (status == RegOk) {
            key->id = e.id;
            key->path = e.path;
        }
        return status;
    }
    const QString full = e.path + QLatin1Char('\\') + folded;
    CachedKey found;
    const RegStatus status = lookupPath(full, e.id, &found);
    if (status != RegOk)
        return status;
    if (!found.exists)
        return RegNotFound;
    key->id = found.id;
    key->isProtected = found.isProtected;
    key->path = full;
    return RegOk;
}

RegistryStore::CacheStats RegistryStore::cacheStats() const
{
    std::lock_guard lock(d->mutex);
    const StoreCache::Counters counters = d->cache.counters();
    CacheStats stats;
    stats.entries = d->cache.size();
    stats.bytes = d->cache.bytes();
    stats.maxEntries = d->cache.limits().entries;
    stats.maxBytes = d->cache.limits().bytes;
    stats.hits = counters.hits;
    stats.misses = counters.misses;
    stats.evictions = counters.evictions;
    return stats;
}

void RegistryStore::setCacheLimits(qsizetype entries, qsizetype bytes)
{
    std::lock_guard lock(d->mutex);
    d->cache.setLimits({entries, bytes});
}

} // namespace kestrine::platform

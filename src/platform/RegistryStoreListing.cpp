// Enumerations of subkeys and values, read ahead a page at a time.
//
// Each statement costs far more in locking (a read transaction takes and
// drops a WAL read lock, two fcntl calls) than in work, so enumKey/enumValue
// fetch a page of rows per handle: a few at index 0 (where a
// delete-as-you-go loop keeps asking), then pages growing to 256 for a
// listing that goes on, each continuing after the last name (or value id)
// seen. A page is served only in the read-cache generation it was read in
// (RegistryStoreCache.cpp), so no commit of any process since is missed;
// after a commit the listing continues after the last name seen, which is as
// live as a registry listing, whose indexes shift under concurrent changes
// too. "The last name seen" is the page's last row when the index follows
// the page, or the row served last when the index follows that one; only an
// index that follows neither is counted from the start (OFFSET). So a
// listing one index after another costs one indexed seek per page whatever
// commits come between its calls, and where no page can be kept (inside a
// write transaction, a store read uncached) a page is one row and every
// index is such a seek: N subkeys cost O(N log N), never O(N) per index.
// Rejected: one statement per index counted from the start (1,000 subkeys
// cost 4 ms in locks alone, and 100,000 read uncached cost minutes), and the
// whole listing at index 0 (quadratic for delete loops).
//
// Subkeys and values page alike; what differs is described by a small list
// type (SubkeyList, ValueList) for the one paging routine, rowAt().
#include "platform/RegistryStoreImpl.h"

#include "platform/Invariant.h"

#include <sqlite3.h>

#include <algorithm>

namespace kestrine::platform {

namespace {

constexpr std::int64_t FirstPageSize = 8;
constexpr std::int64_t MiddlePageSize = 64;
constexpr std::int64_t MaxPageSize = 256;

} // namespace

// Subkeys, in the order of their folded names as stored (bytes).
struct RegistryStore::Impl::SubkeyList {
    using Row = SubkeyRow;
    static constexpr Sql At = ChildAt;
    static constexpr Sql After = ChildAfter;
    static constexpr const char* What = "subkeys";

    static Page<Row>& page(KeyEntry& e) { return e.subkeys; }
    static void bindAfter(SqlStatement& s, const Row& row) { s.bindUtf8(2, row.fold); }
    static bool follows(const Row& row, const Row& before) { return row.fold > before.fold; }
    static Row read(const SqlStatement& s) { return Row{s.columnText(0), s.columnBlob(1)}; }
    // What opening the subkey would read: a search that lists the subkeys
    // and then opens each finds them in the cache.
    static void keep(Impl& d, const KeyEntry& e, const SqlStatement& s, std::uint64_t generation)
    {
        if (!d.mayCache(generation))
            return;
        CachedKey child;
        child.exists = true;
        child.id = s.columnInt64(2);
        child.isProtected = s.columnInt64(3) != 0;
        d.cache.insert(StoreCache::Kind::Path, 0, e.path + QLatin1Char('\\') + s.columnText(1), child);
    }
};

// Values, in the order they were created (their row ids).
struct RegistryStore::Impl::ValueList {
    using Row = ValueRow;
    static constexpr Sql At = ValueAt;
    static constexpr Sql After = ValueAfter;
    static constexpr const char* What = "values";

    static Page<Row>& page(KeyEntry& e) { return e.values; }
    static void bindAfter(SqlStatement& s, const Row& row) { s.bind(2, row.id); }
    static bool follows(const Row& row, const Row& before) { return row.id > before.id; }
    static Row read(const SqlStatement& s)
    {
        return Row{s.columnInt64(0), s.columnText(1), std::uint32_t(s.columnInt64(2)), s.columnBlob(3)};
    }
    static void keep(Impl&, const KeyEntry&, const SqlStatement&, std::uint64_t) {}
};

template <typename Row>
bool RegistryStore::Impl::Page<Row>::holds(std::uint64_t generation, std::uint32_t index) const
{
    return generation != 0 && this->generation == generation && index >= first && index < first + count();
}

// The last row when `index` follows the page, the one served last when
// `index` follows it (the page gone stale meanwhile).
template <typename Row>
qsizetype RegistryStore::Impl::Page<Row>::continuesAfter(std::uint32_t index) const
{
    if (count() == 0)
        return -1;
    if (index == first + count())
        return qsizetype(count()) - 1;
    if (served >= 0 && std::int64_t(index) == served + 1)
        return qsizetype(served - first);
    return -1;
}

// Growing for a listing that goes on, a few at index 0 (delete loops), else
// a middling page; one where no page can be kept (`generation` 0), since the
// next index reads again anyway.
template <typename Row>
std::int64_t RegistryStore::Impl::Page<Row>::nextLimit(bool next, std::uint32_t index, std::uint64_t generation) const
{
    if (generation == 0)
        return 1;
    return next ? std::min<std::int64_t>(std::int64_t(count()) * 4, MaxPageSize)
                : index == 0 ? FirstPageSize : MiddlePageSize;
}

template <typename Row>
void RegistryStore::Impl::Page<Row>::checkInvariants() const
{
    KESTRINE_INVARIANT(served == -1 || (served >= first && served < std::int64_t(first) + count()),
                       "RegistryStore 10: a page's served index is one of its own");
}

template <typename List>
RegStatus RegistryStore::Impl::rowAt(KeyEntry& e, std::uint32_t index, const typename List::Row** row)
{
    using Row = typename List::Row;
    Page<Row>& page = List::page(e);
    const std::uint64_t generation = cacheGeneration();
    if (!page.holds(generation, index)) {
        // Continue after the last row seen when the listing goes on (also
        // after a commit: as live as a registry listing), else count from
        // the start.
        const qsizetype after = page.continuesAfter(index);
        const bool next = after >= 0;
        SqlStatement* s = statement(next ? List::After : List::At);
        if (!s)
            return prepareFailure();
        Page<Row> fresh;
        fresh.generation = generation;
        fresh.first = index;
        {
            SqlStatement::Use use(*s);
            s->bind(1, e.id).bind(3, page.nextLimit(next, index, generation));
            if (next)
                List::bindAfter(*s, page.rows[std::size_t(after)]);
            else
                s->bind(2, std::int64_t(index));
            // Each row must sort after the one before, else the listing
            // would never end: refuse the page instead.
            const Row* previous = next ? &page.rows[std::size_t(after)] : nullptr;
            bool advances = true;
            int rc;
            while ((rc = s->step()) == SQLITE_ROW) {
                Row r = List::read(*s);
                if (previous && !List::follows(r, *previous))
                    advances = false;
                List::keep(*this, e, *s, generation);
                fresh.rows.push_back(std::move(r));
                previous = &fresh.rows.back();
            }
            if (rc != SQLITE_DONE)
                return sqlFailure(rc);
            if (!advances) {
                page = Page<Row>();
                return listingFault(QString::fromLatin1(List::What));
            }
        }
        if (fresh.rows.empty()) {
            page = Page<Row>();
            return answerIfExists(e.id, RegNoMoreItems);
        }
        page = std::move(fresh);
    }
    page.served = index;
    page.checkInvariants();
    *row = &page.rows[index - page.first];
    return RegOk;
}

RegStatus RegistryStore::Impl::listingFault(const QString& what)
{
    error = QStringLiteral("registry store %1: a listing of %2 does not advance (the store is damaged)").arg(path, what);
    qCWarning(lcRegistry).noquote() << error;
    return RegCorrupt;
}

RegStatus RegistryStore::enumKey(RegHandle key, std::uint32_t index, QString* name, std::uint32_t bufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(key, RegAccess::EnumerateSubKeys, &e);
        if (status != RegOk)
            return status;
        const Impl::SubkeyRow* row = nullptr;
        status = d->rowAt<Impl::SubkeyList>(*e, index, &row);
        if (status != RegOk)
            return status;
        if (!Impl::fitsBuffer(std::uint64_t(row->name.toUtf8().size()) + 1, bufferSize))
            return RegMoreData;
        if (name)
            *name = row->name;
        return RegOk;
    });
}

RegStatus RegistryStore::enumValue(RegHandle key, std::uint32_t index, QString* name, std::uint32_t* type,
                                   QByteArray* data, std::uint32_t nameBufferSize, std::uint32_t dataBufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(key, RegAccess::QueryValue, &e);
        if (status != RegOk)
            return status;
        const Impl::ValueRow* row = nullptr;
        status = d->rowAt<Impl::ValueList>(*e, index, &row);
        if (status != RegOk)
            return status;
        if (name)
            *name = row->name;
        if (type)
            *type = row->type;
        const bool nameFits = Impl::fitsBuffer(std::uint64_t(row->name.toUtf8().size()) + 1, nameBufferSize);
        const bool dataFits = Impl::fitsBuffer(std::uint64_t(row->data.size()), dataBufferSize);
        if (dataFits && data)
            *data = row->data;
        return nameFits && dataFits ? RegOk : RegMoreData;
    });
}

} // namespace kestrine::platform

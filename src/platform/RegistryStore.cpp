// The settings store on SQLite.
//
// Tables. `keys` holds one row per key: its parent, its name as given, the
// name's folded (upper-cased) form and the folded full path from the hive
// root ("HKEY_LOCAL_MACHINE\SOFTWARE\KORVATEK"), unique across the store, and
// the write-protection mark. `vals` holds one row per value: its key, name,
// folded name, type and data; its row id gives the creation order.
//
// Why a folded full path per key: opening "SOFTWARE\Korvatek\Orvanta" is then
// one indexed lookup instead of one per component, which is what makes an
// open-and-read cost a few microseconds. Keys are never renamed or moved, so
// the path never goes stale. Rejected: walking the components with a
// recursive query (several times slower), caching key ids in the process
// (other processes change the store underneath).
//
// Invariants, checked by integrityCheck() (SQLite's checks and
// StoreFolding::check()):
//  1. Every key but the hive root (id 1, no parent) has an existing parent,
//     and its path is the parent's path, "\", and its folded name.
//  2. Siblings differ in folded name (implied by 1 and the unique path).
//  3. Every value belongs to an existing key; the values of a key differ in
//     folded name.
//  4. HKEY_LOCAL_MACHINE, its SOFTWARE key and SOFTWARE\Classes always exist.
//  5. Every folded name is foldName() of its name, by the folding recorded in
//     `meta`, which is this program's (StoreFolding::update() on open).
// Each write keeps them within one transaction (Impl::WriteScope).
//
// Names are exact. A name is stored as the UTF-8 of its UTF-16 and read back
// with every character, a leading U+FEFF included (SqlStatement::columnText);
// a listing continues after the last folded name as stored (its bytes), and
// ends with RegCorrupt when a page does not advance past it, so that no
// decoding fault can turn a listing into an endless one.
//
// Handles live in this process only: a handle maps to the key's row id, its
// folded path and the rights granted when it was opened.
//
// Enumerations read ahead. Each statement costs far more in locking (a read
// transaction takes and drops a WAL read lock, two fcntl calls) than in
// work, so enumKey/enumValue fetch a page of rows per handle: a few at index
// 0 (where a delete-as-you-go loop keeps asking), then pages growing to 256
// for a listing that goes on, each continuing after the last name (or value
// id) seen. A page is served only in the read-cache generation it was read
// in (below), so no commit of any process since is missed; after a commit the
// listing continues after the last name seen, which is as live as a registry
// listing, whose indexes shift under concurrent changes too. "The last name
// seen" is the page's last row when the index follows the page, or the row
// served last when the index follows that one; only an index that follows
// neither is counted from the start (OFFSET). So a listing one index after
// another costs one indexed seek per page whatever commits come between its
// calls, and where no page can be kept (inside a write transaction, a store
// read uncached) a page is one row and every index is such a seek: N
// subkeys cost O(N log N), never O(N) per index. Rejected: one statement per
// index counted from the start (1,000 subkeys cost 4 ms in locks alone, and
// 100,000 read uncached cost minutes), and the whole listing at index 0
// (quadratic for delete loops).
//
// Reads are cached, for the same reason. Opening a key and reading a value
// are one statement each, and most of their cost is the read transaction's
// locking. The cache (StoreCache) keeps the answers of the key lookup, the key
// check and the value read, bounded, evicting the least recently used answers
// first, and is emptied as soon as any connection (of any process) commits: before each cached read the WAL-index header is read from
// the shared memory that SQLite maps for the connection (the same header
// SQLite itself checks to see whether its page cache is still good; its
// layout is part of SQLite's documented WAL-index format). A commit changes
// that header before the writer's call returns, so a read answered from the
// cache sees every write that had returned before it, exactly as a read
// through SQLite does. Rules that keep it so:
//  - the header is taken before the statement whose answer is cached, and an
//    answer is kept only if the cache was not renewed meanwhile (generation);
//  - a header that reads inconsistently (a writer is updating it) or cannot
//    be mapped disables the cache for that read;
//  - inside a write transaction nothing is read from or put into the cache
//    (the connection sees its own uncommitted writes), and every write made
//    through this object empties it (writeVersion).
// Rejected: watching the files with inotify (a commit's frames are written
// before it commits, so an event can be consumed before the commit it
// announces), and holding one read transaction open between calls (it would
// pin the WAL and hide other processes' writes).
//
// Waiting for another process happens outside SQLite. SQLite's busy handler
// would wait inside the statement that met the lock, on the caller's thread
// and with the connection in the middle of its work: nothing else may run
// there, so the server's one thread would serve nobody for as long as an
// import holds the file. Instead the busy handler gives up at once (except
// while opening, below), the operation answers RegStoreBusy having changed
// nothing (a write is rolled back whole, a read has no effect), and
// Impl::retryWhileBusy() lets the options' StoreWait pass a step and tries
// the whole operation again. States of one operation:
//   trying   one attempt runs (attemptDepth > 0): no wait may start; an
//            operation called from inside it (createKey's openKey) runs
//            once, and its outer operation tries again as a whole;
//   pausing  between attempts: the connection holds no transaction and no
//            statement is stepping (holdsNothing(), checked before every
//            pause), so other work of the thread may use this store, even
//            write to it (a nested operation, which waits in turn);
//   done     an answer other than RegStoreBusy, or the wait is over.
// Invariants:
//  6. A pause never starts inside an attempt, inside a Transaction
//     (transactionDepth > 0) or while a statement is stepping.
//  7. The waits of one thread that run other work (BusyWait, a stack linked
//     through BusyWait::s_innermost) nest at most Options::maxNestedWaits deep, and
//     a nested one ends no later than the one around it when both measure
//     time on the same StoreWait: the outermost caller is answered within
//     its own wait.
// Opening is the exception: open() runs under the process-wide lock of
// instance() and with a half-made connection, where no other work may run,
// so there the busy handler sleeps (plainly, within waitLimit), and the
// server opens its store before it serves anyone. Rejected: pumping inside
// the busy handler (it would re-enter SQLite on the connection that is
// waiting), and answering a busy store at once in the server (a user's
// setting, saved while an import runs, would be lost for nothing).
#include "platform/RegistryStore.h"

#include "platform/KestrineHome.h"
#include "platform/RegistryLog.h"
#include "platform/SqlStatement.h"
#include "platform/StoreCache.h"
#include "platform/StoreFolding.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QUrl>

#include <sqlite3.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcRegistry, "kestrine.registry")

namespace kestrine::platform {

namespace {

constexpr int SchemaVersion = 2;  // 2: table meta (StoreFolding)
constexpr int ApplicationId = 0x4B524547;  // "KREG"
constexpr std::int64_t RootId = 1;

const QString MachineRootPath = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString SoftwarePath = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE");
const QString ClassesPath = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES");

const char* const SchemaSql = R"sql(
CREATE TABLE keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER REFERENCES keys(id),
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    protected INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE (key, fold)
);
CREATE INDEX vals_by_order ON vals(key, id);
CREATE TABLE meta (name TEXT PRIMARY KEY, value NOT NULL);
INSERT INTO keys(id, parent, name, fold, path)
    VALUES (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE');
INSERT INTO keys(parent, name, fold, path)
    VALUES (1, 'SOFTWARE', 'SOFTWARE', 'HKEY_LOCAL_MACHINE\SOFTWARE');
INSERT INTO keys(parent, name, fold, path)
    SELECT id, 'Classes', 'CLASSES', 'HKEY_LOCAL_MACHINE\SOFTWARE\CLASSES' FROM keys WHERE fold = 'SOFTWARE';
PRAGMA application_id = 1263682887;
PRAGMA user_version = 2;
)sql";

enum Sql {
    FindByPath,
    KeyById,
    KeyInfo,
    ChildAt,
    ChildAfter,
    HasChildren,
    InsertKey,
    DeleteOneKey,
    SubtreeProtected,
    DeleteSubtree,
    UpdateProtected,
    PathUp,
    ValueByName,
    ValueAt,
    ValueAfter,
    UpsertValue,
    DeleteValueByName,
    SqlCount
};

const char* const SqlText[SqlCount] = {
    // FindByPath: the key at a folded path, provided the key it was looked
    // up from still exists.
    "SELECT id, protected FROM keys WHERE path = ?1 AND EXISTS (SELECT 1 FROM keys WHERE id = ?2)",
    "SELECT protected FROM keys WHERE id = ?1",
    "SELECT k.protected, k.parent, IFNULL(p.protected, 0) FROM keys k LEFT JOIN keys p ON p.id = k.parent "
    "WHERE k.id = ?1",
    "SELECT name, fold, id, protected FROM keys WHERE parent = ?1 ORDER BY fold LIMIT ?3 OFFSET ?2",
    "SELECT name, fold, id, protected FROM keys WHERE parent = ?1 AND fold > ?2 ORDER BY fold LIMIT ?3",
    "SELECT EXISTS (SELECT 1 FROM keys WHERE parent = ?1)",
    "INSERT INTO keys(parent, name, fold, path) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM keys WHERE id = ?1",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
    "SELECT EXISTS (SELECT 1 FROM keys WHERE id IN sub AND protected <> 0)",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
    "DELETE FROM keys WHERE id IN sub",
    "UPDATE keys SET protected = ?2 WHERE id = ?1",
    "WITH RECURSIVE up(id, parent, name, depth) AS ("
    " SELECT id, parent, name, 0 FROM keys WHERE id = ?1"
    " UNION ALL SELECT k.id, k.parent, k.name, up.depth + 1 FROM keys k JOIN up ON k.id = up.parent) "
    "SELECT name FROM up ORDER BY depth DESC",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT id, name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT ?3 OFFSET ?2",
    "SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
    "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
};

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

// Whether `needed` bytes fit a caller's buffer of `bufferSize` bytes.
bool fitsBuffer(std::uint64_t needed, std::uint32_t bufferSize)
{
    return bufferSize == RegistryStore::Unlimited || needed <= bufferSize;
}

// The rights a new handle gets: MaximumAllowed stands for all the key allows.
std::uint32_t grantedAccess(std::uint32_t access, bool isProtected)
{
    if (access & RegAccess::MaximumAllowed)
        access = (access & ~RegAccess::MaximumAllowed) | (isProtected ? RegAccess::Read : RegAccess::AllAccess);
    return access;
}

std::mutex g_instanceMutex;
std::shared_ptr<RegistryStore> g_instance;
QString g_overridePath;
RegistryStore::Options g_defaultOptions;

// Seconds as the messages give them.
double seconds(std::chrono::nanoseconds duration)
{
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) / 1000.0;
}

} // namespace

struct RegistryStore::Impl {
    // Rows read ahead for an enumeration: rows `first` to `first` + size - 1
    // as the store was in read-cache generation `generation` (0: never).
    // `served`: the index answered last from this page (-1: none yet).
    struct KeyPage {
        std::uint64_t generation = 0;
        std::uint32_t first = 0;
        std::int64_t served = -1;
        QStringList names;
        QByteArrayList folds;  // as stored: a listing goes on after these bytes
        std::uint32_t count() const { return std::uint32_t(names.size()); }
    };
    struct ValuePage {
        std::uint64_t generation = 0;
        std::uint32_t first = 0;
        std::int64_t served = -1;
        std::vector<std::int64_t> ids;
        QStringList names;
        std::vector<std::uint32_t> types;
        QByteArrayList data;
        std::uint32_t count() const { return std::uint32_t(ids.size()); }
    };
    using CachedKey = StoreCache::Entry;
    using CachedValue = StoreCache::Entry;
    using WalHeader = std::array<char, 48>;
    // The state of the store the cache's answers were read in: the WAL-index
    // header and this object's write count then. `generation` names that
    // state for the pages of listings; it changes whenever the cache is
    // emptied.
    struct CacheState {
        bool valid = false;
        WalHeader header{};
        std::uint64_t writeVersion = 0;
        std::uint64_t generation = 1;
    };

    static constexpr std::int64_t FirstPageSize = 8;
    static constexpr std::int64_t MaxPageSize = 256;

    // Whether `page` holds row `index` as read in cache generation `generation`.
    template <typename Page>
    static bool pageHolds(const Page& page, std::uint64_t generation, std::uint32_t index)
    {
        return generation != 0 && page.generation == generation && index >= page.first
            && index < page.first + page.count();
    }
    // The row of `page` after which a listing at `index` goes on: the last
    // one when `index` follows the page, the one served last when `index`
    // follows it (the page gone stale meanwhile); -1 when the listing must
    // count from the start.
    template <typename Page>
    static qsizetype continuesAfter(const Page& page, std::uint32_t index)
    {
        if (page.count() == 0)
            return -1;
        if (index == page.first + page.count())
            return qsizetype(page.count()) - 1;
        if (page.served >= 0 && std::int64_t(index) == page.served + 1)
            return qsizetype(page.served - page.first);
        return -1;
    }
    // How many rows to read ahead: growing for a listing that goes on, a few
    // at index 0 (delete loops), else a middling page; one where no page can
    // be kept (`generation` 0), since the next index reads again anyway.
    template <typename Page>
    static std::int64_t pageLimit(const Page& page, bool next, std::uint32_t index, std::uint64_t generation)
    {
        if (generation == 0)
            return 1;
        return next ? std::min<std::int64_t>(std::int64_t(page.count()) * 4, MaxPageSize)
                    : index == 0 ? FirstPageSize : 64;
    }

    struct KeyEntry {
        std::int64_t id = 0;
        QString path;  // folded
        std::uint32_t access = 0;
        KeyPage keys;
        ValuePage values;
    };

    mutable std::recursive_mutex mutex;
    QString path;
    QString error;
    sqlite3* db = nullptr;
    bool isOpen = false;
    bool isNew = false;  // open() created the schema
    RegStatus failure = RegIoFailed;  // the answer of every operation while !isOpen
    // Read-only stores: every write answers readOnlyStatus, with readOnlyWhy.
    bool readOnly = false;
    RegStatus readOnlyStatus = RegStoreReadOnly;
    QString readOnlyWhy;
    Options options;
    // Waiting for another process while opening (busyHandler).
    bool opening = false;
    std::chrono::steady_clock::time_point busySince;
    bool busyNoticed = false;
    // Attempts of operations running (retryWhileBusy): nonzero, no wait starts.
    int attemptDepth = 0;
    std::array<SqlStatement, SqlCount> statements;
    std::int64_t softwareId = 0;
    std::int64_t classesId = 0;
    KeyEntry machine;
    KeyEntry classes;
    std::unordered_map<RegHandle, KeyEntry> handles;
    RegHandle nextHandle = 0x100;
    int transactionDepth = 0;
    std::uint64_t writeVersion = 0;  // counts writes made through this object
    CacheState cacheState;
    StoreCache cache;

    bool readWalHeader(WalHeader* header);
    // The cache generation under which a read may be answered from the cache
    // and its answer kept; 0 when the cache cannot be used now.
    std::uint64_t cacheGeneration();
    // Whether an answer read under `generation` may be put into the cache.
    bool mayCache(std::uint64_t generation) const
    {
        return generation != 0 && generation == cacheState.generation;
    }
    RegStatus lookupPath(const QString& full, std::int64_t parentId, CachedKey* key);

    ~Impl()
    {
        for (auto& s : statements)
            s = SqlStatement();
        sqlite3_close(db);
    }

    // How a connection is opened: as usual, or for reading only when the
    // file or its folder cannot be written (Immutable: without the
    // write-ahead log's shared memory, for a folder where it cannot be made).
    enum class OpenMode { ReadWrite, ReadOnly, Immutable };
    RegStatus openFile();
    RegStatus openConnection(OpenMode mode);
    void closeConnection();
    RegStatus failOpen(RegStatus status, const QString& why);
    RegStatus failOpenSql(int rc);
    // The status and the cause of SQLite's result `rc` on this connection.
    RegStatus classify(int rc, QString* why);
    // Why the store cannot be written, and the status that says so.
    QString writeBlocker(RegStatus* status) const;
    static int busyHandler(void* context, int count);
    // Whether the connection is free of work: no transaction, no statement
    // stepping. Only then may other work of the thread use it.
    bool holdsNothing() const;
    RegStatus sqlFailure(int rc);
    RegStatus exec(const char* sql);
    bool pragmaInt(const char* sql, int* value);

    SqlStatement* statement(Sql id)
    {
        SqlStatement& s = statements[id];
        if (!s.isValid())
            s = SqlStatement(db, SqlText[id], true);
        return s.isValid() ? &s : nullptr;
    }
    // The answer when statement() has none: why preparing it failed.
    RegStatus prepareFailure() { return sqlFailure(sqlite3_errcode(db)); }

    KeyEntry* entry(RegHandle key)
    {
        if (key == LocalMachineRoot)
            return &machine;
        if (key == ClassesRoot)
            return &classes;
        auto it = handles.find(key);
        return it == handles.end() ? nullptr : &it->second;
    }

    // The first checks of an operation on a handle: the store is open, the
    // handle is one of ours and, unless `right` is 0, grants that right.
    RegStatus useHandle(RegHandle key, std::uint32_t right, KeyEntry** e)
    {
        if (!isOpen)
            return failure;
        *e = entry(key);
        if (!*e)
            return RegInvalidHandle;
        if (right != 0 && !((*e)->access & right))
            return RegAccessDenied;
        return RegOk;
    }

    RegHandle addHandle(std::int64_t id, const QString& foldedPath, std::uint32_t access)
    {
        while (handles.count(nextHandle) || nextHandle <= 0) {
            nextHandle += 4;
            if (nextHandle <= 0 || nextHandle > 0x7FFFFF00)
                nextHandle = 0x100;
        }
        const RegHandle h = nextHandle;
        nextHandle += 4;
        if (nextHandle > 0x7FFFFF00)
            nextHandle = 0x100;
        KeyEntry e;
        e.id = id;
        e.path = foldedPath;
        e.access = access;
        handles.emplace(h, std::move(e));
        return h;
    }

    // A listing whose rows do not advance (`what`: "subkeys" or "values"):
    // RegCorrupt with error() telling, rather than an endless listing.
    RegStatus listingFault(const QString& what)
    {
        error = QStringLiteral("registry store %1: a listing of %2 does not advance (the store is damaged)")
                    .arg(path, what);
        qCWarning(lcRegistry).noquote() << error;
        return RegCorrupt;
    }

    // Existence and protection of a key by id; RegKeyDeleted when gone.
    RegStatus keyProtection(std::int64_t id, bool* isProtected);
    // The key at `path` below `e`'s key (read only).
    struct ResolvedKey {
        std::int64_t id = 0;
        QString path;  // folded
        bool isProtected = false;
    };
    RegStatus resolve(const KeyEntry& e, const QString& path, ResolvedKey* key);
    // `answer` while the key `id` exists, else why not (RegKeyDeleted or a
    // failure).
    RegStatus answerIfExists(std::int64_t id, RegStatus answer);
    // Deletes the key at `path` below `parent`'s key: alone (it must have no
    // subkeys) or with its whole subtree.
    RegStatus deleteKeys(RegHandle parent, const QString& path, bool withSubtree);

    RegStatus beginWrite();
    RegStatus commitWrite();
    void rollbackWrite();

    // One write operation's transaction: begun on construction, rolled back
    // unless commit() is called.
    class WriteScope {
    public:
        explicit WriteScope(Impl& d) : m_d(d), m_status(d.beginWrite()) {}
        ~WriteScope()
        {
            if (m_status == RegOk && !m_done)
                m_d.rollbackWrite();
        }
        RegStatus status() const { return m_status; }
        RegStatus commit()
        {
            m_done = true;
            return m_d.commitWrite();
        }

    private:
        Impl& m_d;
        RegStatus m_status;
        bool m_done = false;
    };

    // Runs `body` as one write operation: committed when it answers RegOk,
    // rolled back otherwise.
    template <typename Body>
    RegStatus inWrite(Body&& body)
    {
        WriteScope write(*this);
        if (write.status() != RegOk)
            return write.status();
        const RegStatus status = body();
        return status == RegOk ? write.commit() : status;
    }

    // One attempt of an operation: no wait starts while it runs.
    class AttemptScope {
    public:
        explicit AttemptScope(Impl& d) : m_d(d) { ++m_d.attemptDepth; }
        ~AttemptScope() { --m_d.attemptDepth; }
        AttemptScope(const AttemptScope&) = delete;
        AttemptScope& operator=(const AttemptScope&) = delete;

    private:
        Impl& m_d;
    };

    class BusyWait;

    // Runs `attempt` (a whole operation, which answers RegStoreBusy having
    // changed nothing when another process holds the file) until it answers
    // anything else or the wait is over; see "Waiting for another process"
    // at the top of this file. Inside another attempt or a transaction it
    // runs once: the one around it decides.
    template <typename Attempt>
    RegStatus retryWhileBusy(Attempt&& attempt);
};

// One wait of an operation for the store: its deadline, its notice, and its
// place among the waits of this thread that run other work (invariant 7).
class RegistryStore::Impl::BusyWait {
public:
    explicit BusyWait(Impl& d);
    ~BusyWait();
    BusyWait(const BusyWait&) = delete;
    BusyWait& operator=(const BusyWait&) = delete;

    // Lets one step pass; false once the wait is over (its deadline passed,
    // it nests too deep to wait at all, or the connection is not free).
    bool pause();
    // The answer once the wait is over: RegStoreBusy, error() telling why.
    RegStatus giveUp();

private:
    Impl& m_d;
    StoreWait& m_wait;
    StoreWait::Clock::time_point m_start;
    StoreWait::Clock::time_point m_deadline;
    BusyWait* m_outer = nullptr;
    int m_depth = 0;  // among the waits that run other work; 0: not one of them
    int m_steps = 0;
    bool m_noticed = false;
    bool m_failedPause = false;

    static thread_local BusyWait* s_innermost;
};

thread_local RegistryStore::Impl::BusyWait* RegistryStore::Impl::BusyWait::s_innermost = nullptr;

RegistryStore::Impl::BusyWait::BusyWait(Impl& d)
    : m_d(d), m_wait(*d.options.wait), m_start(m_wait.now()), m_deadline(m_start + d.options.waitLimit)
{
    if (!m_wait.runsOtherWork())
        return;
    m_outer = s_innermost;
    m_depth = m_outer ? m_outer->m_depth + 1 : 1;
    if (m_outer && &m_outer->m_wait == &m_wait)
        m_deadline = std::min(m_deadline, m_outer->m_deadline);
    s_innermost = this;
}

RegistryStore::Impl::BusyWait::~BusyWait()
{
    if (m_depth > 0)
        s_innermost = m_outer;
}

bool RegistryStore::Impl::BusyWait::pause()
{
    using namespace std::chrono;
    if (m_depth > m_d.options.maxNestedWaits)
        return false;
    const auto now = m_wait.now();
    if (now >= m_deadline)
        return false;
    if (!m_d.holdsNothing()) {
        // Never reached by the operations of this file; a pause here would
        // let other work into an unfinished transaction.
        Q_ASSERT(false);
        return false;
    }
    if (!m_noticed && now - m_start >= m_d.options.waitNotice) {
        m_noticed = true;
        qCWarning(lcRegistry).noquote() << QStringLiteral("waiting for registry store %1, held by another process "
                                                          "(up to %2 s)")
                                               .arg(m_d.path)
                                               .arg(seconds(m_deadline - m_start));
    }
    // Short steps first (most waits are another write of a few ms), then
    // steps of 50 ms; never past the deadline.
    const milliseconds left = duration_cast<milliseconds>(m_deadline - now);
    const milliseconds step = std::clamp(milliseconds(m_steps < 10 ? 1 + m_steps * 5 : 50), milliseconds(1),
                                         std::max(left, milliseconds(1)));
    ++m_steps;
    try {
        m_wait.pause(step);
    } catch (const std::exception& e) {
        // Whatever the other work threw is not this operation's to answer;
        // it ends the wait.
        qCWarning(lcRegistry).noquote() << QStringLiteral("registry store %1: the wait for it failed: %2")
                                               .arg(m_d.path, QString::fromLocal8Bit(e.what()));
        m_failedPause = true;
        return false;
    }
    return true;
}

RegStatus RegistryStore::Impl::BusyWait::giveUp()
{
    if (m_depth > m_d.options.maxNestedWaits) {
        m_d.error = QStringLiteral("registry store %1: held by another process, and %2 other waits for it nest on "
                                   "this thread already (at most %3)")
                        .arg(m_d.path)
                        .arg(m_depth - 1)
                        .arg(m_d.options.maxNestedWaits);
    } else if (m_failedPause) {
        m_d.error = QStringLiteral("registry store %1: held by another process, and the wait for it failed")
                        .arg(m_d.path);
    } else {
        m_d.error = QStringLiteral("registry store %1: held by another process for longer than %2 s "
                                   "(KESTRINE_REGISTRY_WAIT sets the wait)")
                        .arg(m_d.path)
                        .arg(seconds(m_wait.now() - m_start));
    }
    qCWarning(lcRegistry).noquote() << m_d.error;
    return RegStoreBusy;
}

template <typename Attempt>
RegStatus RegistryStore::Impl::retryWhileBusy(Attempt&& attempt)
{
    auto once = [&] {
        const AttemptScope scope(*this);
        return attempt();
    };
    if (attemptDepth > 0)
        return attempt();
    RegStatus status = once();
    if (status != RegStoreBusy || transactionDepth > 0)
        return status;
    BusyWait wait(*this);
    while (status == RegStoreBusy && wait.pause())
        status = once();
    return status == RegStoreBusy ? wait.giveUp() : status;
}

// ---- Opening ---------------------------------------------------------------------

RegistryStore::RegistryStore() : d(std::make_unique<Impl>()) {}

RegistryStore::~RegistryStore() = default;

std::shared_ptr<RegistryStore> RegistryStore::open(const QString& path)
{
    return open(path, defaultOptions());
}

std::shared_ptr<RegistryStore> RegistryStore::open(const QString& path, const Options& options)
{
    std::shared_ptr<RegistryStore> store(new RegistryStore());
    Impl& d = *store->d;
    d.path = path;
    d.options = options;
    if (!d.options.wait)
        d.options.wait = StoreWait::plain();
    d.options.waitLimit = std::max(d.options.waitLimit, std::chrono::milliseconds(0));
    d.openFile();
    return store;
}

RegistryStore::Options RegistryStore::Options::fromEnvironment()
{
    Options options;
    bool ok = false;
    const double seconds = qEnvironmentVariable("KESTRINE_REGISTRY_WAIT").trimmed().toDouble(&ok);
    if (ok && seconds >= 0 && seconds * 1000 <= double(MaxWaitLimit.count()))
        options.waitLimit = std::chrono::milliseconds(std::int64_t(seconds * 1000));
    return options;
}

RegStatus RegistryStore::Impl::failOpen(RegStatus status, const QString& why)
{
    error = QStringLiteral("registry store %1: %2").arg(path, why);
    failure = status;
    isOpen = false;
    return status;
}

RegStatus RegistryStore::Impl::failOpenSql(int rc)
{
    QString why;
    const RegStatus status = classify(rc, &why);
    return failOpen(status, why);
}

QString RegistryStore::Impl::writeBlocker(RegStatus* status) const
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    *status = RegStoreReadOnly;
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return QStringLiteral("the file system of %1 is mounted read-only").arg(folder);
        if (fs.f_bavail == 0) {
            *status = RegDiskFull;
            return QStringLiteral("the disk holding %1 is full").arg(folder);
        }
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return QStringLiteral("the folder %1 is write-protected").arg(folder);
    if (info.exists() && ::access(QFile::encodeName(path).constData(), W_OK) != 0)
        return QStringLiteral("the file is write-protected");
    return QStringLiteral("the file cannot be written");
}

RegStatus RegistryStore::Impl::classify(int rc, QString* why)
{
    const int primary = rc & 0xFF;
    const int systemError = db ? sqlite3_system_errno(db) : 0;
    const QString sqlite = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        *why = QStringLiteral("the file is damaged or not a database (%1)").arg(sqlite);
        return RegCorrupt;
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        *why = opening ? QStringLiteral("held by another process for longer than %1 s (%2; KESTRINE_REGISTRY_WAIT "
                                        "sets the wait)")
                             .arg(seconds(options.waitLimit))
                             .arg(sqlite)
                       : QStringLiteral("held by another process (%1)").arg(sqlite);
        return RegStoreBusy;
    }
    if (primary == SQLITE_FULL || systemError == ENOSPC) {
        *why = QStringLiteral("the disk is full (%1)").arg(sqlite);
        return RegDiskFull;
    }
    if (primary == SQLITE_READONLY) {
        RegStatus status = RegStoreReadOnly;
        const QString blocker = writeBlocker(&status);
        *why = QStringLiteral("cannot be written: %1 (%2)").arg(blocker, sqlite);
        return status;
    }
    *why = systemError != 0 ? QStringLiteral("%1 (%2)").arg(sqlite, QString::fromLocal8Bit(std::strerror(systemError)))
                            : sqlite;
    return RegIoFailed;
}

RegStatus RegistryStore::Impl::sqlFailure(int rc)
{
    QString why;
    const RegStatus status = classify(rc, &why);
    error = QStringLiteral("registry store %1: %2").arg(path, why);
    // A busy store is tried again; the wait reports when it gives up.
    if (status != RegStoreBusy)
        qCWarning(lcRegistry).noquote() << error;
    return status;
}

bool RegistryStore::Impl::holdsNothing() const
{
    if (transactionDepth > 0 || sqlite3_get_autocommit(db) == 0)
        return false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
        if (sqlite3_stmt_busy(s))
            return false;
    }
    return true;
}

// Only opening waits in here (see the top of this file); an operation gives
// up at once and waits outside SQLite.
int RegistryStore::Impl::busyHandler(void* context, int count)
{
    Impl* d = static_cast<Impl*>(context);
    if (!d->opening)
        return 0;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (count == 0) {
        d->busySince = now;
        d->busyNoticed = false;
    }
    const auto waited = now - d->busySince;
    if (waited >= d->options.waitLimit)
        return 0;
    if (!d->busyNoticed && waited >= d->options.waitNotice) {
        d->busyNoticed = true;
        qCWarning(lcRegistry).noquote() << QStringLiteral("waiting for registry store %1, held by another process "
                                                          "(up to %2 s)")
                                               .arg(d->path)
                                               .arg(seconds(d->options.waitLimit));
    }
    // Short steps first (most waits are another write of a few ms), then
    // steps of 50 ms; never past the limit.
    const auto left = duration_cast<milliseconds>(d->options.waitLimit - waited);
    const milliseconds step = std::min(milliseconds(count < 10 ? 1 + count * 5 : 50), left);
    std::this_thread::sleep_for(std::max(step, milliseconds(1)));
    return 1;
}

RegStatus RegistryStore::Impl::exec(const char* sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? RegOk : sqlFailure(rc);
}

bool RegistryStore::Impl::pragmaInt(const char* sql, int* value)
{
    SqlStatement s(db, sql);
    if (!s.isValid())
        return false;
    const int rc = s.step();
    if (rc != SQLITE_ROW)
        return false;
    *value = int(s.columnInt64(0));
    return true;
}

void RegistryStore::Impl::closeConnection()
{
    for (auto& s : statements)
        s = SqlStatement();
    sqlite3_close(db);
    db = nullptr;
}

// Opening. The usual connection reads and writes. When that fails because
// nothing can be written (a write-protected file or folder, a read-only file
// system, a full disk: SQLite cannot make the write-ahead log or its shared
// memory) and the file is there, the store is read as it is: first
// read-only, which works where the log's files exist or can be made, then as
// an immutable file, which SQLite reads without the log, so only when the
// log holds nothing. Rejected: falling back to the rollback journal
// (switching modes is itself a write), and an immutable read while a log with
// commits exists (it would show an older store without saying so).
RegStatus RegistryStore::Impl::openFile()
{
    opening = true;
    const auto opened = qScopeGuard([this] { opening = false; });
    const QFileInfo info(path);
    if (!info.absoluteDir().exists()) {
        failOpen(RegIoFailed, QStringLiteral("the folder %1 does not exist").arg(info.absolutePath()));
        qCCritical(lcRegistry).noquote() << error;
        return failure;
    }
    const bool existed = info.isFile() && info.size() > 0;
    RegStatus status = openConnection(OpenMode::ReadWrite);
    if (status == RegOk && sqlite3_db_readonly(db, "main") == 1) {
        // SQLite opened a write-protected file for reading by itself.
        readOnly = true;
        readOnlyWhy = writeBlocker(&readOnlyStatus);
    }
    const bool mayReadOnly = status == RegStoreReadOnly || status == RegDiskFull || status == RegIoFailed;
    if (status != RegOk && existed && mayReadOnly) {
        const QString firstError = error;
        const RegStatus firstStatus = status;
        RegStatus blockerStatus = RegStoreReadOnly;
        const QString blocker = writeBlocker(&blockerStatus);
        closeConnection();
        status = openConnection(OpenMode::ReadOnly);
        const QFileInfo log(path + QStringLiteral("-wal"));
        if (status != RegOk && !(log.exists() && log.size() > 0)) {
            closeConnection();
            status = openConnection(OpenMode::Immutable);
        }
        if (status == RegOk) {
            readOnly = true;
            readOnlyStatus = blockerStatus;
            readOnlyWhy = blocker;
        } else {
            // Not readable as it is either: the first failure says why.
            closeConnection();
            error = firstError;
            failure = firstStatus;
        }
    }
    if (status != RegOk) {
        qCCritical(lcRegistry).noquote() << error;
        return failure;
    }
    if (readOnly) {
        qCWarning(lcRegistry).noquote()
            << QStringLiteral("registry store %1 is open for reading only: %2").arg(path, readOnlyWhy);
    }
    return RegOk;
}

RegStatus RegistryStore::Impl::openConnection(OpenMode mode)
{
    QByteArray file = QFile::encodeName(path);
    int flags = SQLITE_OPEN_NOMUTEX;
    if (mode == OpenMode::ReadWrite) {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        // A URI, so the file name must be escaped as one.
        file = "file:" + QUrl::toPercentEncoding(QString::fromLocal8Bit(file), "/") + "?mode=ro"
            + (mode == OpenMode::Immutable ? "&immutable=1" : "");
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    }
    int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
        return failOpenSql(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &Impl::busyHandler, this);
    // The file may come from anywhere: no functions with side effects from its
    // schema, no writes to it that bypass SQL.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

    // The first read of the file: a file that is not a database fails here.
    int appId = 0, version = 0, objects = 0;
    if (!pragmaInt("PRAGMA application_id", &appId) || !pragmaInt("PRAGMA user_version", &version)
        || !pragmaInt("SELECT count(*) FROM sqlite_schema", &objects)) {
        return failOpenSql(sqlite3_errcode(db));
    }
    const bool blank = appId == 0 && version == 0 && objects == 0;
    if (!blank && appId != ApplicationId)
        return failOpen(RegCorrupt, QStringLiteral("not a Kestrine registry store (the file holds other data)"));
    if (version > SchemaVersion) {
        return failOpen(RegCorrupt, QStringLiteral("made by a newer Kestrine (schema version %1; this one reads %2)")
                                        .arg(version)
                                        .arg(SchemaVersion));
    }
    if (mode != OpenMode::ReadWrite && blank)
        return failOpen(RegStoreReadOnly, QStringLiteral("the file is empty and cannot be made a store"));

    if (mode == OpenMode::ReadWrite) {
        // Journal mode is a property of the file; switching needs no transaction.
        SqlStatement s(db, "PRAGMA journal_mode = WAL");
        rc = s.step();
        const QString mode = rc == SQLITE_ROW ? s.columnText(0).toLower() : QString();
        if (rc != SQLITE_ROW)
            return failOpenSql(sqlite3_errcode(db));
        if (mode != QLatin1String("wal"))
            return failOpen(RegIoFailed, QStringLiteral("cannot use write-ahead logging (journal mode %1)").arg(mode));
        if (exec("PRAGMA synchronous = FULL") != RegOk || exec("PRAGMA foreign_keys = ON") != RegOk)
            return failOpenSql(sqlite3_errcode(db));
    }

    if (blank) {
        // Another process may be creating the schema at the same moment:
        // decide again under the write lock.
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return failOpenSql(rc);
        int now = 0;
        if (!pragmaInt("PRAGMA user_version", &now)) {
            rc = sqlite3_errcode(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return failOpenSql(rc);
        }
        if (now == 0) {
            rc = sqlite3_exec(db, SchemaSql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                const RegStatus failed = failOpenSql(rc);
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return failed;
            }
            isNew = true;
        } else {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }

    // Names folded with other Unicode tables are folded again.
    {
        QString why;
        const RegStatus folded = StoreFolding::update(
            db, [this](int rc, QString* sqlWhy) { return classify(rc, sqlWhy); }, &why);
        if (folded != RegOk)
            return failOpen(folded, why);
    }

    // The fixed keys.
    int fixedRc = SQLITE_OK;
    auto findFixed = [this, &fixedRc](const QString& folded, std::int64_t* id) {
        SqlStatement s(db, "SELECT id FROM keys WHERE path = ?1");
        s.bindText(1, folded);
        fixedRc = s.step();
        if (fixedRc != SQLITE_ROW)
            return false;
        *id = s.columnInt64(0);
        return true;
    };
    std::int64_t rootId = 0;
    if (!findFixed(MachineRootPath, &rootId) || rootId != RootId || !findFixed(SoftwarePath, &softwareId)
        || !findFixed(ClassesPath, &classesId)) {
        if (fixedRc != SQLITE_ROW && fixedRc != SQLITE_DONE)
            return failOpenSql(fixedRc);
        return failOpen(RegCorrupt, QStringLiteral("the store's fixed keys are missing"));
    }
    machine.id = RootId;
    machine.path = MachineRootPath;
    machine.access = RegAccess::AllAccess;
    classes.id = classesId;
    classes.path = ClassesPath;
    classes.access = RegAccess::AllAccess;
    isOpen = true;
    error.clear();
    return RegOk;
}

// ---- The process-wide store --------------------------------------------------------

std::shared_ptr<RegistryStore> RegistryStore::instance()
{
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) {
        QString path = g_overridePath;
        if (path.isEmpty())
            path = qEnvironmentVariable("KESTRINE_REGISTRY");
        if (path.isEmpty()) {
            const QString home = kestrineHome();
            QDir().mkpath(home);
            path = home + QStringLiteral("/registry.db");
        }
        g_instance = open(path, g_defaultOptions);
        // A store the user named and we just made is often a mistyped name.
        if (g_instance->isNew() && g_overridePath.isEmpty() && !qEnvironmentVariableIsEmpty("KESTRINE_REGISTRY"))
            qCWarning(lcRegistry).noquote() << QStringLiteral("creating new settings store %1 (named by "
                                                              "KESTRINE_REGISTRY)")
                                                   .arg(path);
    }
    return g_instance;
}

QString RegistryStore::defaultPath()
{
    std::lock_guard lock(g_instanceMutex);
    if (!g_overridePath.isEmpty())
        return g_overridePath;
    const QString fromEnvironment = qEnvironmentVariable("KESTRINE_REGISTRY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return kestrineHome() + QStringLiteral("/registry.db");
}

RegistryStore::Options RegistryStore::defaultOptions()
{
    std::lock_guard lock(g_instanceMutex);
    return g_defaultOptions;
}

RegistryStore::Options RegistryStore::setDefaultOptions(const Options& options)
{
    std::shared_ptr<RegistryStore> previous;  // released outside the lock
    std::lock_guard lock(g_instanceMutex);
    Options before = std::exchange(g_defaultOptions, options);
    previous = std::move(g_instance);
    return before;
}

QString RegistryStore::setDefaultPath(const QString& path)
{
    std::shared_ptr<RegistryStore> previous;  // released outside the lock
    std::lock_guard lock(g_instanceMutex);
    QString before = g_overridePath;
    g_overridePath = path;
    previous = std::move(g_instance);
    return before;
}

bool RegistryStore::isOpen() const
{
    std::lock_guard lock(d->mutex);
    return d->isOpen;
}

QString RegistryStore::path() const
{
    return d->path;
}

QString RegistryStore::error() const
{
    std::lock_guard lock(d->mutex);
    return d->error;
}

RegStatus RegistryStore::status() const
{
    std::lock_guard lock(d->mutex);
    return d->isOpen ? RegOk : d->failure;
}

bool RegistryStore::isReadOnly() const
{
    std::lock_guard lock(d->mutex);
    return d->readOnly;
}

bool RegistryStore::isNew() const
{
    std::lock_guard lock(d->mutex);
    return d->isNew;
}

const RegistryStore::Options& RegistryStore::options() const
{
    return d->options;
}

// ---- Helpers -----------------------------------------------------------------------

QString RegistryStore::foldName(const QString& name)
{
    QString out = name;
    const qsizetype n = out.size();
    QChar* p = out.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (c < 0x80) {
            if (c >= u'a' && c <= u'z')
                p[i] = QChar(char16_t(c - 0x20));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && p[i + 1].isLowSurrogate()) {
            const char32_t upper = QChar::toUpper(QChar::surrogateToUcs4(c, p[i + 1].unicode()));
            if (QChar::requiresSurrogates(upper)) {
                p[i] = QChar(QChar::highSurrogate(upper));
                p[i + 1] = QChar(QChar::lowSurrogate(upper));
            }
            ++i;
        } else {
            const char32_t upper = QChar::toUpper(char32_t(c));
            if (!QChar::requiresSurrogates(upper))
                p[i] = QChar(char16_t(upper));
        }
    }
    return out;
}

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

RegStatus RegistryStore::Impl::beginWrite()
{
    if (!isOpen)
        return failure;
    if (readOnly) {
        error = QStringLiteral("registry store %1: cannot be written: %2 (it is open for reading only)")
                    .arg(path, readOnlyWhy);
        return readOnlyStatus;
    }
    const RegStatus status = exec(transactionDepth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
    if (status == RegOk)
        ++transactionDepth;
    return status;
}

RegStatus RegistryStore::Impl::commitWrite()
{
    ++writeVersion;
    --transactionDepth;
    if (transactionDepth > 0)
        return exec("RELEASE nested");
    const RegStatus status = exec("COMMIT");
    if (status != RegOk && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
}

void RegistryStore::Impl::rollbackWrite()
{
    ++writeVersion;  // a rolled-back transaction may have been read from
    --transactionDepth;
    // After some errors SQLite has rolled back already; then there is
    // nothing left to undo and these statements fail harmlessly.
    if (transactionDepth > 0) {
        sqlite3_exec(db, "ROLLBACK TO nested", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "RELEASE nested", nullptr, nullptr, nullptr);
    } else if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// ---- Keys --------------------------------------------------------------------------

RegStatus RegistryStore::openKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(parent, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, path, &found);
        if (status != RegOk)
            return status;
        const std::uint32_t granted = grantedAccess(access, found.isProtected);
        if (found.isProtected && (granted & RegAccess::WriteRights))
            return RegAccessDenied;
        *result = d->addHandle(found.id, found.path, granted);
        return RegOk;
    });
}

RegStatus RegistryStore::createKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result,
                                   bool* created)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        if (created)
            *created = false;
        // Most calls find the key there already: no write transaction for those.
        const RegStatus opened = openKey(parent, path, access, result);
        if (opened != RegNotFound)
            return opened;

        Impl::KeyEntry* e = d->entry(parent);
        const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        for (const QString& part : parts) {
            if (part.size() > MaxKeyNameLength)
                return RegInvalidParameter;
        }

        std::int64_t currentId = e->id;
        QString currentPath = e->path;
        bool currentProtected = false;
        bool madeAny = false;
        const RegStatus status = d->inWrite([&]() -> RegStatus {
            const RegStatus exists = d->keyProtection(e->id, &currentProtected);
            if (exists != RegOk)
                return exists;
            for (const QString& part : parts) {
                const QString fold = foldName(part);
                const QString childPath = currentPath + QLatin1Char('\\') + fold;
                SqlStatement* find = d->statement(FindByPath);
                if (!find)
                    return d->prepareFailure();
                {
                    SqlStatement::Use use(*find);
                    find->bindText(1, childPath).bind(2, currentId);
                    const int rc = find->step();
                    if (rc == SQLITE_ROW) {
                        currentId = find->columnInt64(0);
                        currentProtected = find->columnInt64(1) != 0;
                        currentPath = childPath;
                        continue;
                    }
                    if (rc != SQLITE_DONE)
                        return d->sqlFailure(rc);
                }
                if (currentProtected || (currentId == e->id && !(e->access & RegAccess::CreateSubKey)))
                    return RegAccessDenied;
                SqlStatement* insert = d->statement(InsertKey);
                if (!insert)
                    return d->prepareFailure();
                SqlStatement::Use use(*insert);
                insert->bind(1, currentId).bindText(2, part).bindText(3, fold).bindText(4, childPath);
                const int rc = insert->step();
                if (rc != SQLITE_DONE)
                    return d->sqlFailure(rc);
                currentId = sqlite3_last_insert_rowid(d->db);
                currentPath = childPath;
                currentProtected = false;
                madeAny = true;
            }
            if (currentProtected && (access & RegAccess::WriteRights))
                return RegAccessDenied;
            return RegOk;
        });
        if (status != RegOk)
            return status;
        *result = d->addHandle(currentId, currentPath, grantedAccess(access, currentProtected));
        if (created)
            *created = madeAny;
        return RegOk;
    });
}

RegStatus RegistryStore::closeKey(RegHandle key)
{
    std::lock_guard lock(d->mutex);
    if (key == LocalMachineRoot || key == ClassesRoot)
        return RegOk;
    return d->handles.erase(key) ? RegOk : RegInvalidHandle;
}

RegStatus RegistryStore::enumKey(RegHandle key, std::uint32_t index, QString* name, std::uint32_t bufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::EnumerateSubKeys, &e);
        if (status != RegOk)
            return status;
        Impl::KeyPage& page = e->keys;
        const std::uint64_t generation = d->cacheGeneration();
        if (!Impl::pageHolds(page, generation, index)) {
            // Continue after the last name seen when the listing goes on (also
            // after a commit: as live as a registry listing), else count from
            // the start.
            const qsizetype after = Impl::continuesAfter(page, index);
            const bool next = after >= 0;
            const QByteArray from = next ? page.folds[after] : QByteArray();
            SqlStatement* s = d->statement(next ? ChildAfter : ChildAt);
            if (!s)
                return d->prepareFailure();
            Impl::KeyPage fresh;
            fresh.generation = generation;
            fresh.first = index;
            {
                SqlStatement::Use use(*s);
                s->bind(1, e->id).bind(3, Impl::pageLimit(page, next, index, generation));
                if (next)
                    s->bindUtf8(2, from);
                else
                    s->bind(2, std::int64_t(index));
                // Each name must sort after the one before, else the listing
                // would never end: refuse the page instead.
                bool advances = true;
                int rc;
                while ((rc = s->step()) == SQLITE_ROW) {
                    const QByteArray fold = s->columnBlob(1);
                    if ((next || !fresh.names.isEmpty()) && !(fold > (fresh.names.isEmpty() ? from : fresh.folds.back())))
                        advances = false;
                    fresh.names.append(s->columnText(0));
                    fresh.folds.append(fold);
                    // What opening the subkey would read: a search that lists
                    // the subkeys and then opens each finds them in the cache.
                    if (d->mayCache(generation)) {
                        Impl::CachedKey child;
                        child.exists = true;
                        child.id = s->columnInt64(2);
                        child.isProtected = s->columnInt64(3) != 0;
                        d->cache.insert(StoreCache::Kind::Path, 0, e->path + QLatin1Char('\\') + s->columnText(1), child);
                    }
                }
                if (rc != SQLITE_DONE)
                    return d->sqlFailure(rc);
                if (!advances) {
                    page = Impl::KeyPage();
                    return d->listingFault(QStringLiteral("subkeys"));
                }
            }
            if (fresh.names.isEmpty()) {
                page = Impl::KeyPage();
                return d->answerIfExists(e->id, RegNoMoreItems);
            }
            page = std::move(fresh);
        }
        page.served = index;
        const QString& found = page.names[index - page.first];
        if (!fitsBuffer(std::uint64_t(found.toUtf8().size()) + 1, bufferSize))
            return RegMoreData;
        if (name)
            *name = found;
        return RegOk;
    });
}

RegStatus RegistryStore::Impl::deleteKeys(RegHandle parent, const QString& path, bool withSubtree)
{
    KeyEntry* e = nullptr;
    const RegStatus status = useHandle(parent, 0, &e);
    if (status != RegOk)
        return status;
    return inWrite([&]() -> RegStatus {
        ResolvedKey found;
        const RegStatus resolved = resolve(*e, path, &found);
        if (resolved != RegOk)
            return resolved;
        const std::int64_t id = found.id;
        if (id == RootId || id == softwareId || id == classesId)
            return RegAccessDenied;
        SqlStatement* info = statement(KeyInfo);
        // What stops the delete below the key: any subkey for a single key, a
        // protected key anywhere in a subtree (its top included).
        SqlStatement* blocked = statement(withSubtree ? SubtreeProtected : HasChildren);
        SqlStatement* remove = statement(withSubtree ? DeleteSubtree : DeleteOneKey);
        if (!info || !blocked || !remove)
            return prepareFailure();
        {
            SqlStatement::Use use(*info);
            info->bind(1, id);
            const int rc = info->step();
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? RegNotFound : sqlFailure(rc);
            // A protected parent stops both; the key's own mark is checked
            // here for a single key only (the subtree check covers it).
            if ((!withSubtree && info->columnInt64(0) != 0) || info->columnInt64(2) != 0)
                return RegAccessDenied;
        }
        {
            SqlStatement::Use use(*blocked);
            blocked->bind(1, id);
            const int rc = blocked->step();
            if (rc != SQLITE_ROW)
                return sqlFailure(rc);
            if (blocked->columnInt64(0) != 0)
                return RegAccessDenied;
        }
        SqlStatement::Use use(*remove);
        remove->bind(1, id);
        const int rc = remove->run();
        return rc == SQLITE_DONE ? RegOk : sqlFailure(rc);
    });
}

RegStatus RegistryStore::deleteKey(RegHandle parent, const QString& path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        return d->deleteKeys(parent, path, false);
    });
}

RegStatus RegistryStore::deleteTree(RegHandle parent, const QString& path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        return d->deleteKeys(parent, path, true);
    });
}

RegStatus RegistryStore::setProtected(RegHandle parent, const QString& path, bool isProtected)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(parent, 0, &e);
        if (status != RegOk)
            return status;
        return d->inWrite([&]() -> RegStatus {
            Impl::ResolvedKey found;
            const RegStatus resolved = d->resolve(*e, path, &found);
            if (resolved != RegOk)
                return resolved;
            SqlStatement* s = d->statement(UpdateProtected);
            if (!s)
                return d->prepareFailure();
            SqlStatement::Use use(*s);
            s->bind(1, found.id).bind(2, isProtected ? 1 : 0);
            const int rc = s->run();
            return rc == SQLITE_DONE ? RegOk : d->sqlFailure(rc);
        });
    });
}

RegStatus RegistryStore::isProtected(RegHandle parent, const QString& path, bool* result)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(parent, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, path, &found);
        if (status == RegOk && result)
            *result = found.isProtected;
        return status;
    });
}

RegStatus RegistryStore::keyPath(RegHandle key, QString* path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, 0, &e);
        if (status != RegOk)
            return status;
        SqlStatement* s = d->statement(PathUp);
        if (!s)
            return d->prepareFailure();
        SqlStatement::Use use(*s);
        s->bind(1, e->id);
        QStringList names;
        int rc;
        while ((rc = s->step()) == SQLITE_ROW)
            names.append(s->columnText(0));
        if (rc != SQLITE_DONE)
            return d->sqlFailure(rc);
        if (names.isEmpty())
            return RegKeyDeleted;
        *path = names.join(QLatin1Char('\\'));
        return RegOk;
    });
}

RegStatus RegistryStore::isWithin(RegHandle parent, const QString& path, RegHandle key, bool* result)
{
    std::lock_guard lock(d->mutex);
    Impl::KeyEntry* base = nullptr;
    const RegStatus status = d->useHandle(parent, 0, &base);
    if (status != RegOk)
        return status;
    Impl::KeyEntry* e = d->entry(key);
    if (!e)
        return RegInvalidHandle;
    // Empty components, a leading "\" included, name no key of their own.
    const QString folded = foldName(path).split(QLatin1Char('\\'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
    const QString full = folded.isEmpty() ? base->path : base->path + QLatin1Char('\\') + folded;
    *result = full == e->path || full.startsWith(e->path + QLatin1Char('\\'));
    return RegOk;
}

// ---- Values ------------------------------------------------------------------------

RegStatus RegistryStore::queryValue(RegHandle key, const QString& name, std::uint32_t* type, QByteArray* data,
                                    std::uint32_t bufferSize, std::uint32_t* size)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::QueryValue, &e);
        if (status != RegOk)
            return status;
        const QString fold = foldName(name);
        Impl::CachedValue found;
        const std::uint64_t generation = d->cacheGeneration();
        const Impl::CachedValue* hit = generation != 0 ? d->cache.find(StoreCache::Kind::Value, e->id, fold) : nullptr;
        if (hit) {
            found = *hit;
        } else {
            SqlStatement* s = d->statement(ValueByName);
            if (!s)
                return d->prepareFailure();
            SqlStatement::Use use(*s);
            s->bind(1, e->id).bindText(2, fold);
            const int rc = s->step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return d->sqlFailure(rc);
            found.exists = rc == SQLITE_ROW;
            if (found.exists) {
                found.type = std::uint32_t(s->columnInt64(0));
                found.data = s->columnBlob(1);
            }
            if (d->mayCache(generation))
                d->cache.insert(StoreCache::Kind::Value, e->id, fold, found);
        }
        if (!found.exists)
            return d->answerIfExists(e->id, RegNotFound);
        if (type)
            *type = found.type;
        if (size)
            *size = std::uint32_t(found.data.size());
        if (!fitsBuffer(std::uint64_t(found.data.size()), bufferSize))
            return RegMoreData;
        if (data)
            *data = found.data;
        return RegOk;
    });
}

RegStatus RegistryStore::setValue(RegHandle key, const QString& name, std::uint32_t type, const QByteArray& data)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::SetValue, &e);
        if (status != RegOk)
            return status;
        if (name.size() > MaxValueNameLength)
            return RegInvalidParameter;
        return d->inWrite([&]() -> RegStatus {
            SqlStatement* s = d->statement(UpsertValue);
            if (!s)
                return d->prepareFailure();
            SqlStatement::Use use(*s);
            s->bind(1, e->id).bindText(2, name).bindText(3, foldName(name)).bind(4, std::int64_t(type)).bindBlob(5, data);
            const int rc = s->run();
            if (rc == SQLITE_CONSTRAINT_FOREIGNKEY)
                return RegKeyDeleted;
            return rc == SQLITE_DONE ? RegOk : d->sqlFailure(rc);
        });
    });
}

RegStatus RegistryStore::deleteValue(RegHandle key, const QString& name)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::SetValue, &e);
        if (status != RegOk)
            return status;
        return d->inWrite([&]() -> RegStatus {
            SqlStatement* s = d->statement(DeleteValueByName);
            if (!s)
                return d->prepareFailure();
            {
                SqlStatement::Use use(*s);
                s->bind(1, e->id).bindText(2, foldName(name));
                const int rc = s->run();
                if (rc != SQLITE_DONE)
                    return d->sqlFailure(rc);
            }
            return sqlite3_changes(d->db) == 0 ? d->answerIfExists(e->id, RegNotFound) : RegOk;
        });
    });
}

RegStatus RegistryStore::enumValue(RegHandle key, std::uint32_t index, QString* name, std::uint32_t* type,
                                   QByteArray* data, std::uint32_t nameBufferSize, std::uint32_t dataBufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::QueryValue, &e);
        if (status != RegOk)
            return status;
        Impl::ValuePage& page = e->values;
        const std::uint64_t generation = d->cacheGeneration();
        if (!Impl::pageHolds(page, generation, index)) {
            const qsizetype after = Impl::continuesAfter(page, index);
            const bool next = after >= 0;
            const std::int64_t fromId = next ? page.ids[std::size_t(after)] : 0;
            SqlStatement* s = d->statement(next ? ValueAfter : ValueAt);
            if (!s)
                return d->prepareFailure();
            Impl::ValuePage fresh;
            fresh.generation = generation;
            fresh.first = index;
            {
                SqlStatement::Use use(*s);
                s->bind(1, e->id)
                    .bind(2, next ? fromId : std::int64_t(index))
                    .bind(3, Impl::pageLimit(page, next, index, generation));
                bool advances = true;
                int rc;
                while ((rc = s->step()) == SQLITE_ROW) {
                    const std::int64_t id = s->columnInt64(0);
                    if ((next || !fresh.ids.empty()) && id <= (fresh.ids.empty() ? fromId : fresh.ids.back()))
                        advances = false;
                    fresh.ids.push_back(id);
                    fresh.names.append(s->columnText(1));
                    fresh.types.push_back(std::uint32_t(s->columnInt64(2)));
                    fresh.data.append(s->columnBlob(3));
                }
                if (rc != SQLITE_DONE)
                    return d->sqlFailure(rc);
                if (!advances) {
                    page = Impl::ValuePage();
                    return d->listingFault(QStringLiteral("values"));
                }
            }
            if (fresh.ids.empty()) {
                page = Impl::ValuePage();
                return d->answerIfExists(e->id, RegNoMoreItems);
            }
            page = std::move(fresh);
        }
        page.served = index;
        const std::size_t at = index - page.first;
        const QString& found = page.names[at];
        const QByteArray& bytes = page.data[at];
        if (name)
            *name = found;
        if (type)
            *type = page.types[at];
        const bool nameFits = fitsBuffer(std::uint64_t(found.toUtf8().size()) + 1, nameBufferSize);
        const bool dataFits = fitsBuffer(std::uint64_t(bytes.size()), dataBufferSize);
        if (dataFits && data)
            *data = bytes;
        return nameFits && dataFits ? RegOk : RegMoreData;
    });
}

RegStatus RegistryStore::queryDefaultValue(RegHandle key, const QString& subKey, QByteArray* data,
                                           std::uint32_t bufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(key, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, subKey, &found);
        if (status != RegOk)
            return status;
        SqlStatement* s = d->statement(ValueByName);
        if (!s)
            return d->prepareFailure();
        SqlStatement::Use use(*s);
        s->bind(1, found.id).bindText(2, QString());
        const int rc = s->step();
        QByteArray bytes;
        if (rc == SQLITE_ROW)
            bytes = s->columnBlob(1);
        else if (rc == SQLITE_DONE)
            bytes = QByteArray(1, '\0');  // an unset default value reads as empty text
        else
            return d->sqlFailure(rc);
        if (!fitsBuffer(std::uint64_t(bytes.size()), bufferSize))
            return RegMoreData;
        if (data)
            *data = bytes;
        return RegOk;
    });
}

// ---- Transactions and maintenance ----------------------------------------------------

RegistryStore::Transaction::Transaction(RegistryStore& store) : m_store(store)
{
    m_store.d->mutex.lock();
    m_status = m_store.d->retryWhileBusy([this] { return m_store.d->beginWrite(); });
}

RegistryStore::Transaction::~Transaction()
{
    if (m_status == RegOk && !m_done)
        m_store.d->rollbackWrite();
    m_store.d->mutex.unlock();
}

RegStatus RegistryStore::Transaction::commit()
{
    if (m_status != RegOk)
        return m_status;
    if (m_done)
        return RegOk;
    m_done = true;
    return m_store.d->commitWrite();
}

QString RegistryStore::integrityCheck()
{
    std::lock_guard lock(d->mutex);
    if (!d->isOpen)
        return d->error;
    QStringList problems;
    for (const char* sql : {"PRAGMA integrity_check", "PRAGMA foreign_key_check"}) {
        SqlStatement s(d->db, sql);
        if (!s.isValid())
            return QString::fromUtf8(sqlite3_errmsg(d->db));
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const QString row = s.columnText(0);
            if (row != QLatin1String("ok"))
                problems.append(QStringLiteral("%1: %2").arg(QString::fromLatin1(sql + 7), row));
        }
        if (rc != SQLITE_DONE)
            problems.append(QString::fromUtf8(sqlite3_errmsg(d->db)));
    }
    problems += StoreFolding::check(d->db);
    return problems.isEmpty() ? QStringLiteral("ok") : problems.join(QLatin1Char('\n'));
}

int RegistryStore::openHandleCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->handles.size());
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

// ---- Names of statuses and types -------------------------------------------------------

QString regStatusText(RegStatus status)
{
    switch (status) {
    case RegOk: return QStringLiteral("success");
    case RegNotFound: return QStringLiteral("not found");
    case RegAccessDenied: return QStringLiteral("access denied");
    case RegInvalidHandle: return QStringLiteral("invalid handle");
    case RegInvalidParameter: return QStringLiteral("invalid parameter");
    case RegBadPathname: return QStringLiteral("bad path name");
    case RegMoreData: return QStringLiteral("more data");
    case RegNoMoreItems: return QStringLiteral("no more items");
    case RegCorrupt: return QStringLiteral("store damaged");
    case RegIoFailed: return QStringLiteral("store input/output failed");
    case RegKeyDeleted: return QStringLiteral("key deleted");
    case RegStoreReadOnly: return QStringLiteral("store read-only");
    case RegDiskFull: return QStringLiteral("disk full");
    case RegStoreBusy: return QStringLiteral("store busy (held by another process)");
    }
    return QStringLiteral("error %1").arg(status);
}

namespace {
struct TypeName {
    std::uint32_t type;
    const char* name;
};
const TypeName typeNames[] = {
    {RegType::None, "REG_NONE"},
    {RegType::Sz, "REG_SZ"},
    {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Binary, "REG_BINARY"},
    {RegType::Dword, "REG_DWORD"},
    {RegType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {RegType::Link, "REG_LINK"},
    {RegType::MultiSz, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {RegType::Qword, "REG_QWORD"},
};
} // namespace

QString regTypeName(std::uint32_t type)
{
    for (const TypeName& t : typeNames) {
        if (t.type == type)
            return QString::fromLatin1(t.name);
    }
    return QStringLiteral("REG_0x%1").arg(type, 0, 16);
}

bool parseRegTypeName(const QString& name, std::uint32_t* type)
{
    const QString upper = name.toUpper();
    for (const TypeName& t : typeNames) {
        if (upper == QLatin1String(t.name)) {
            *type = t.type;
            return true;
        }
    }
    if (upper.startsWith(QLatin1String("REG_0X"))) {
        bool ok = false;
        const uint n = upper.mid(6).toUInt(&ok, 16);
        if (ok) {
            *type = n;
            return true;
        }
    }
    return false;
}

} // namespace kestrine::platform

#pragma once

// The settings store on SQLite: the state behind RegistryStore, shared by
// the files that implement it, one concern each:
//
//   RegistryStore.cpp            the public API: handles, reads, accessors
//   RegistryStoreSchema.cpp      the tables, the SQL, the fixed keys, the
//                                integrity check (invariants 1 to 5)
//   RegistryStoreConnection.cpp  opening (read-only fallbacks), classifying
//                                SQLite's failures, the process-wide store
//   RegistryStoreBusyWait.cpp    waiting for another process (6, 7)
//   RegistryStoreCache.cpp       the read cache and key lookups (9)
//   RegistryStoreListing.cpp     enumerations read ahead (10)
//   RegistryStoreWrites.cpp      transactions and every write (8)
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
// Invariants of the file, checked by integrityCheck() (SQLite's checks and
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
// Invariants of the object, checked in the sanitized build (KESTRINE_INVARIANT):
// 6 and 7 by BusyWait where it pauses and nests, 8 and 9 by
// Impl::checkInvariants() after every operation and transaction, 10 by
// Page::checkInvariants() where a listing's page changes (rowAt()):
//  6. A pause never starts inside an attempt, inside a Transaction
//     (transactionDepth > 0) or while a statement is stepping.
//  7. The waits of one thread that run other work (BusyWait, a stack linked
//     through BusyWait::s_innermost) nest at most Options::maxNestedWaits
//     deep, and a nested one ends no later than the one around it when both
//     measure time on the same StoreWait: the outermost caller is answered
//     within its own wait.
//  8. Between operations the connection holds a transaction only while a
//     Transaction is open (transactionDepth > 0), and no statement is
//     stepping: a kept statement is reset after every use
//     (SqlStatement::Use), or its read transaction would pin the WAL.
//  9. The read cache holds answers only while the WAL-index header it was
//     filled under is known (cacheState.valid); an unknown state empties it.
// 10. A listing's page holds the rows of one read, from index `first`, and
//     `served` is -1 or one of its indexes.
//
// Names are exact. A name is stored as the UTF-8 of its UTF-16 and read back
// with every character, a leading U+FEFF included (SqlStatement::columnText);
// a listing continues after the last folded name as stored (its bytes), and
// ends with RegCorrupt when a page does not advance past it, so that no
// decoding fault can turn a listing into an endless one.
//
// Handles live in this process only: a handle maps to the key's row id, its
// folded path and the rights granted when it was opened.
#include "platform/RegistryStore.h"

#include "platform/RegistryLog.h"
#include "platform/SqlStatement.h"
#include "platform/Status.h"
#include "platform/StoreCache.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace kestrine::platform {

// The statements the store keeps prepared (SqlText in RegistryStoreSchema.cpp).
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

struct RegistryStore::Impl {
    // The fixed keys (invariant 4).
    static constexpr std::int64_t RootId = 1;
    static const QString MachineRootPath;
    static const QString SoftwarePath;
    static const QString ClassesPath;

    // Rows read ahead for an enumeration (RegistryStoreListing.cpp): rows
    // `first` to `first` + count() - 1 as the store was in read-cache
    // generation `generation` (0: never). `served`: the index answered last
    // from this page (-1: none yet).
    template <typename Row>
    struct Page {
        std::uint64_t generation = 0;
        std::uint32_t first = 0;
        std::int64_t served = -1;
        std::vector<Row> rows;
        std::uint32_t count() const { return std::uint32_t(rows.size()); }

        // Whether the page holds row `index` as read in cache generation
        // `generation`.
        bool holds(std::uint64_t generation, std::uint32_t index) const;
        // The row after which a listing at `index` goes on; -1 when it must
        // count from the start.
        qsizetype continuesAfter(std::uint32_t index) const;
        // How many rows the page after this one reads ahead.
        std::int64_t nextLimit(bool next, std::uint32_t index, std::uint64_t generation) const;
        // Invariant 10.
        void checkInvariants() const;
    };
    struct SubkeyRow {
        QString name;
        QByteArray fold;  // as stored: a listing goes on after these bytes
    };
    struct ValueRow {
        std::int64_t id = 0;  // the creation order: a listing goes on after it
        QString name;
        std::uint32_t type = 0;
        QByteArray data;
    };

    struct KeyEntry {
        std::int64_t id = 0;
        QString path;  // folded
        std::uint32_t access = 0;
        Page<SubkeyRow> subkeys;
        Page<ValueRow> values;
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

    mutable std::recursive_mutex mutex;
    QString path;
    QString error;
    sqlite3* db = nullptr;
    bool isOpen = false;
    bool isNew = false;  // open() created the schema
    RegStatus failure = RegIoFailed;  // the answer of every operation while !isOpen
    // Read-only stores: every write answers readOnlyBlocker's code, saying why.
    bool readOnly = false;
    Status readOnlyBlocker;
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

    ~Impl();

    // Checks invariants 8 and 9 (the sanitized build; nothing elsewhere).
    // Invariant 10 is checked where a page changes (rowAt()).
    void checkInvariants() const;

    // ---- The schema (RegistryStoreSchema.cpp) ------------------------------------
    // Makes a blank file a store (another process may be doing the same),
    // folds its names again when they were folded otherwise, and finds the
    // fixed keys.
    RegStatus adoptSchema(bool blank);
    // Whether the schema recorded in the file is one this program reads.
    RegStatus checkSchemaVersion(int applicationId, int version, bool blank);
    SqlStatement* statement(Sql id);
    // The answer when statement() has none: why preparing it failed.
    RegStatus prepareFailure();

    // ---- The connection (RegistryStoreConnection.cpp) ----------------------------
    // How a connection is opened: as usual, or for reading only when the
    // file or its folder cannot be written (Immutable: without the
    // write-ahead log's shared memory, for a folder where it cannot be made).
    enum class OpenMode { ReadWrite, ReadOnly, Immutable };
    RegStatus openFile();
    RegStatus openConnection(OpenMode mode);
    void closeConnection();
    RegStatus failOpen(RegStatus status, const QString& why);
    RegStatus failOpenSql(int rc);
    // What SQLite's result `rc` on this connection means: a store code and
    // the cause.
    Status classify(int rc);
    // Why the store cannot be written: RegStoreReadOnly or RegDiskFull, and
    // the cause.
    Status writeBlocker() const;
    static int busyHandler(void* context, int count);
    // Whether the connection is free of work: no transaction, no statement
    // stepping. Only then may other work of the thread use it.
    bool holdsNothing() const;
    // Whether a statement of the connection is stepping.
    bool isStepping() const;
    RegStatus sqlFailure(int rc);
    RegStatus exec(const char* sql);
    bool pragmaInt(const char* sql, int* value);

    // ---- Handles (RegistryStore.cpp) ---------------------------------------------
    KeyEntry* entry(RegHandle key);
    // The first checks of an operation on a handle: the store is open, the
    // handle is one of ours and, unless `right` is 0, grants that right.
    RegStatus useHandle(RegHandle key, std::uint32_t right, KeyEntry** e);
    RegHandle addHandle(std::int64_t id, const QString& foldedPath, std::uint32_t access);
    // The rights a new handle gets: MaximumAllowed stands for all the key allows.
    static std::uint32_t grantedAccess(std::uint32_t access, bool isProtected);
    // Whether `needed` bytes fit a caller's buffer of `bufferSize` bytes.
    static bool fitsBuffer(std::uint64_t needed, std::uint32_t bufferSize);
    // Seconds as the messages give them.
    static double seconds(std::chrono::nanoseconds duration);

    // ---- The read cache and key lookups (RegistryStoreCache.cpp) -----------------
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

    // ---- Listings (RegistryStoreListing.cpp) -------------------------------------
    // The row at `index` of the listing `List` (subkeys or values) of `e`'s
    // key, from its page, which is read again when it does not hold that
    // index now. RegNoMoreItems past the end; RegCorrupt when the rows do
    // not advance (listingFault()). The row is good until the handle's next
    // listing of the same kind.
    struct SubkeyList;
    struct ValueList;
    template <typename List>
    RegStatus rowAt(KeyEntry& e, std::uint32_t index, const typename List::Row** row);
    // A listing whose rows do not advance (`what`: "subkeys" or "values"):
    // RegCorrupt with error() telling, rather than an endless listing.
    RegStatus listingFault(const QString& what);

    // ---- Writes (RegistryStoreWrites.cpp) ----------------------------------------
    RegStatus beginWrite();
    RegStatus commitWrite();
    void rollbackWrite();
    // Deletes the key at `path` below `parent`'s key: alone (it must have no
    // subkeys) or with its whole subtree.
    RegStatus deleteKeys(RegHandle parent, const QString& path, bool withSubtree);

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
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;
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

    // ---- Waiting for another process (RegistryStoreBusyWait.cpp) -----------------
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
    // anything else or the wait is over; see RegistryStoreBusyWait.cpp.
    // Inside another attempt or a transaction it runs once: the one around
    // it decides. The object's invariants are checked when the operation
    // is done.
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

template <typename Attempt>
RegStatus RegistryStore::Impl::retryWhileBusy(Attempt&& attempt)
{
    if (attemptDepth > 0)
        return attempt();
    auto once = [&] {
        const AttemptScope scope(*this);
        return attempt();
    };
    RegStatus status = once();
    if (status == RegStoreBusy && transactionDepth == 0) {
        BusyWait wait(*this);
        while (status == RegStoreBusy && wait.pause())
            status = once();
        if (status == RegStoreBusy)
            status = wait.giveUp();
    }
    checkInvariants();
    return status;
}

} // namespace kestrine::platform

#pragma once

#include "platform/RegStatus.h"
#include "platform/Status.h"
#include "platform/StoreWait.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrine::platform {

// The settings store: a registry of our own in one SQLite database file,
// offering the registry operations the program needs with the registry's
// results (see RegStatus.h).
//
// Model. Keys form a tree below the hive HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT
// is the key HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as Windows keeps
// machine-wide classes. Key and value names are case-insensitive and
// case-preserving (compared after a simple per-character upper-casing that
// covers all of Unicode, as the registry compares names). Each value has a
// 32-bit type and exact bytes; the value named by empty text is the key's
// default value. Subkeys enumerate in case-insensitive name order, values in
// the order they were created (overwriting keeps a value's place).
//
// Handles. openKey() and createKey() give a handle carrying the access rights
// asked for; every other operation checks the right it needs against the
// handle (RegAccessDenied when missing). A handle stays valid until
// closeKey(); when its key is deleted meanwhile, operations on it answer
// RegKeyDeleted. Handles belong to one store object; the two predefined
// handles (ClassesRoot, LocalMachineRoot) are valid in every store.
//
// Write protection. A key marked protected cannot be opened with any right in
// RegAccess::WriteRights, keys cannot be created or deleted directly below
// it, and it cannot itself be deleted: each of these answers RegAccessDenied,
// as the registry does for a user without rights on the key. Protection
// does not extend to the contents of its subkeys.
//
// Durability and sharing. Every write is one transaction, committed and
// synced (WAL, synchronous=FULL) before the call returns. Several processes
// may use one file at once. Reads see every write committed before them.
//
// Waiting for another process. An operation that finds the file held by
// another process's write (a long import) is tried again until
// Options::waitLimit has passed (120 s unless the process says otherwise;
// the command line reads KESTRINE_REGISTRY_WAIT), with one warning
// "waiting for ..." once the wait lasts Options::waitNotice; after that it
// answers RegStoreBusy, having changed nothing. Between two tries the
// Options::wait strategy lets time pass (StoreWait): never from inside
// SQLite, never while this store's connection holds a transaction or runs a
// statement, so a pumped wait may serve other calls meanwhile, calls into
// this store included. Such waits nest (a call served during the pause
// waits in turn): a nested wait ends no later than the wait around it, and
// one nested deeper than Options::maxNestedWaits answers RegStoreBusy at
// once. Inside a Transaction nothing waits (the transaction holds the file
// already). Opening waits too, but only by sleeping: open() is not to be
// called where the thread must go on serving (the server opens its store
// before it serves anyone).
//
// Read-only stores. A store whose file or folder cannot be written (or whose
// disk is full) is opened for reading when SQLite can read it: read-only,
// or as an immutable file when its write-ahead log cannot be created and
// holds nothing. isReadOnly() then tells, and every write answers
// RegStoreReadOnly (RegDiskFull for a full disk) with error() naming the
// file and the cause.
//
// Failure. A file that cannot be opened, is not a store of ours, is of a
// newer schema, or is damaged is never replaced by a fresh store: open()
// leaves the object failed with error() naming the file, every operation
// answers status() (RegCorrupt for a damaged file or one not ours, else one
// of the store failures of isStoreFailure()), and the failure is logged
// under the category "kestrine.registry". A failure found later (a damaged
// page, a full disk, an I/O error) answers the same way and sets error().
//
// Threads. The object serializes its own calls; it may be shared.
class RegistryStore {
public:
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // How long waits last and how the thread waits (see Waiting above). A
    // store keeps the options it was opened with.
    struct Options {
        // How long an operation goes on trying while another process holds
        // the file; 0: it answers RegStoreBusy at the first refusal. An
        // import of a large file takes seconds, a slow disk more: two minutes
        // leave room for both without hanging a script for ever.
        std::chrono::milliseconds waitLimit = std::chrono::milliseconds(120000);
        // A wait that lasts this long is logged once; shorter ones are the
        // ordinary contention of two processes writing.
        std::chrono::milliseconds waitNotice = std::chrono::milliseconds(500);
        // How the thread lets time pass between two tries; null:
        // StoreWait::plain().
        std::shared_ptr<StoreWait> wait;
        // How many waits that run other work may nest on one thread.
        int maxNestedWaits = 4;

        // The longest waitLimit fromEnvironment() takes.
        static constexpr std::chrono::milliseconds MaxWaitLimit = std::chrono::milliseconds(3600000);
        // The defaults, with waitLimit from $KESTRINE_REGISTRY_WAIT (seconds,
        // fractions allowed, 0 to 3600); unset or any other text keeps the
        // default. For the command line, which hands the user's choice on.
        static Options fromEnvironment();
    };

    // Opens (creating when absent) the store in the file `path`. Never null;
    // check isOpen()/error(). The folder must exist. Without options: the
    // process's defaultOptions().
    static std::shared_ptr<RegistryStore> open(const QString& path);
    static std::shared_ptr<RegistryStore> open(const QString& path, const Options& options);

    // The process-wide store, opened on first use from defaultPath() with
    // defaultOptions(). The object stays the same until setDefaultPath() or
    // setDefaultOptions() is called.
    static std::shared_ptr<RegistryStore> instance();
    // The options of instance() and of open() without options: Options()
    // until the process sets its own.
    static Options defaultOptions();
    // Sets them and returns the ones in force before. The process-wide store
    // is opened again with them on its next use; objects already holding the
    // previous one keep it, with its options.
    static Options setDefaultOptions(const Options& options);
    // Sets the default options for its life, then puts back the ones before.
    class DefaultOptionsScope {
    public:
        explicit DefaultOptionsScope(const Options& options) : m_previous(setDefaultOptions(options)) {}
        ~DefaultOptionsScope() { setDefaultOptions(m_previous); }
        DefaultOptionsScope(const DefaultOptionsScope&) = delete;
        DefaultOptionsScope& operator=(const DefaultOptionsScope&) = delete;

    private:
        Options m_previous;
    };
    // The file of the process-wide store: the path set by setDefaultPath(),
    // else $KESTRINE_REGISTRY, else $KESTRINE_HOME/registry.db, where
    // KESTRINE_HOME defaults to $XDG_DATA_HOME/kestrine, else
    // ~/.local/share/kestrine (that folder is created on first use).
    static QString defaultPath();
    // Points the process at another store file (empty text: back to the
    // environment's choice) and returns the override that was in force
    // before. Objects already holding the previous store keep it.
    static QString setDefaultPath(const QString& path);

    bool isOpen() const;
    QString path() const;
    // Why the store failed, naming the file; empty while all is well.
    QString error() const;
    // RegOk while open; else what every operation answers.
    RegStatus status() const;
    // `code`, an answer of this store, as a Status: a failure of the store
    // itself (isStoreFailure()) with error() as its message, any other
    // failure with its code alone (Status::toString() names it).
    Status statusOf(RegStatus code) const;
    // Open for reading only (see Read-only stores above).
    bool isReadOnly() const;
    // Whether open() made the file a new, empty store (it was absent or
    // empty).
    bool isNew() const;
    // The options the store was opened with (wait always set).
    const Options& options() const;

    // ---- Registry operations -------------------------------------------------
    // Paths are relative to the key of `parent`, components separated by "\".
    // An empty path names `parent`'s key itself; repeated and trailing "\" are
    // ignored; a path starting with "\" is RegBadPathname.
    //
    // They answer the registry's own codes rather than a Status, as the
    // registry's functions do: several answers are no failure but the next
    // step of a loop (RegMoreData, RegNoMoreItems, RegNotFound for a value
    // that may be missing), which callers compare by the hundred, and a
    // failure of the store itself leaves its message in error(). statusOf()
    // makes a Status of an answer that is to be reported.

    // Opens an existing key. RegNotFound when it does not exist,
    // RegAccessDenied when `access` asks to write a protected key.
    RegStatus openKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result);
    // Opens a key, creating it and every missing key on the way. `created`
    // (optional) tells whether the last key was new. Creating below a
    // protected key is RegAccessDenied, as is opening a protected key with
    // write rights. A key name longer than MaxKeyNameLength is
    // RegInvalidParameter.
    RegStatus createKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result,
                        bool* created = nullptr);
    // Closes a handle; closing a predefined handle does nothing.
    RegStatus closeKey(RegHandle key);

    // Reads value `name` (empty: the default value). With a buffer size
    // (in bytes) smaller than the data, answers RegMoreData and sets `size`
    // to the size needed, data untouched. Any out-pointer may be null.
    static constexpr std::uint32_t Unlimited = 0xFFFFFFFFu;
    RegStatus queryValue(RegHandle key, const QString& name, std::uint32_t* type, QByteArray* data,
                         std::uint32_t bufferSize = Unlimited, std::uint32_t* size = nullptr);
    // Writes (creates or overwrites) a value with exact bytes.
    RegStatus setValue(RegHandle key, const QString& name, std::uint32_t type, const QByteArray& data);
    // RegNotFound when there is no such value.
    RegStatus deleteValue(RegHandle key, const QString& name);

    // The subkey at `index` in case-insensitive name order. RegNoMoreItems
    // past the end; RegMoreData when the name's 8-bit (UTF-8) form with its
    // terminating NUL needs more than `bufferSize` bytes.
    RegStatus enumKey(RegHandle key, std::uint32_t index, QString* name, std::uint32_t bufferSize = Unlimited);
    // The value at `index` in creation order. RegMoreData when the name's
    // 8-bit form with its NUL needs more than `nameBufferSize` bytes or the
    // data need more than `dataBufferSize` bytes (name, type and data are
    // then still set, as far as they fit the caller's knowledge: name and
    // type always, data only when they fit).
    RegStatus enumValue(RegHandle key, std::uint32_t index, QString* name, std::uint32_t* type, QByteArray* data,
                        std::uint32_t nameBufferSize = Unlimited, std::uint32_t dataBufferSize = Unlimited);
    // The default value of the subkey `subKey` (empty: the key itself), as the
    // old single-value registry call gives it: RegNotFound when the subkey
    // does not exist; an unset default value reads as success with one NUL
    // byte; RegMoreData when the data exceed `bufferSize` bytes.
    RegStatus queryDefaultValue(RegHandle key, const QString& subKey, QByteArray* data,
                                std::uint32_t bufferSize = Unlimited);

    // Deletes the key at `path` (empty: the key of `parent` itself), which
    // must have no subkeys (RegAccessDenied otherwise, as the registry
    // answers). The hive roots and the classes key cannot be deleted.
    RegStatus deleteKey(RegHandle parent, const QString& path);
    // Deletes the key at `path` with everything below it, in one
    // transaction: either all of it goes or nothing does (RegAccessDenied
    // when a protected key is found in it or above its top).
    RegStatus deleteTree(RegHandle parent, const QString& path);

    // Marks or unmarks the key at `path` as write-protected.
    RegStatus setProtected(RegHandle parent, const QString& path, bool isProtected);
    RegStatus isProtected(RegHandle parent, const QString& path, bool* result);

    // The full path of a handle's key, hive first and with the names' own
    // case: "HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek". Keys below the classes
    // key are given below HKEY_LOCAL_MACHINE.
    RegStatus keyPath(RegHandle key, QString* path);
    // Whether the key named by `parent` + `path` (which need not exist) is
    // the key of `key` or lies below it. Empty components of `path`, a
    // leading "\" included, are ignored here.
    RegStatus isWithin(RegHandle parent, const QString& path, RegHandle key, bool* result);

    // ---- Transactions ----------------------------------------------------------
    // Groups writes into one transaction: everything done through this store
    // (from any handle) until commit() becomes visible and durable at once;
    // without commit(), the destructor rolls all of it back. Transactions
    // nest; only the outermost commits. Holds the store's lock for its life:
    // keep it short and on one thread. Beginning the outermost one waits for
    // another process as every operation does; nothing inside it waits.
    class Transaction {
    public:
        explicit Transaction(RegistryStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // RegOk, or why the transaction could not begin.
        RegStatus status() const { return m_status; }
        RegStatus commit();

    private:
        RegistryStore& m_store;
        RegStatus m_status;
        bool m_done = false;
    };

    // ---- Maintenance -----------------------------------------------------------
    // SQLite's integrity check: "ok", or the problems found (one a line).
    QString integrityCheck();
    // Handles currently open (predefined ones not counted).
    int openHandleCount() const;

    // The read cache (see Reads are cached in docs/registry.md): what it
    // holds, its bounds (entries, and bytes as estimated) and what it has
    // done since the store was opened.
    struct CacheStats {
        qsizetype entries = 0;
        qsizetype bytes = 0;
        qsizetype maxEntries = 0;
        qsizetype maxBytes = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t evictions = 0;
    };
    CacheStats cacheStats() const;
    // New bounds for the read cache (at least one entry and one byte),
    // applied at once: the least recently used answers go first.
    void setCacheLimits(qsizetype entries, qsizetype bytes);

    // The case-insensitive form of a name: each character upper-cased by the
    // simple one-to-one Unicode mapping.
    static QString foldName(const QString& name);

private:
    RegistryStore();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kestrine::platform

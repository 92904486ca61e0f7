// Transactions and every write of the settings store.
//
// Each write is one transaction (WriteScope: BEGIN IMMEDIATE, or a savepoint
// inside a Transaction), so that invariants 1 to 5 hold at every commit and
// a write that fails midway leaves nothing behind. Each begin, commit and
// rollback counts in writeVersion, which empties the read cache: a rolled
// back transaction may have been read from. The connection holds a
// transaction only while one is open here (invariant 8, checkInvariants()).
#include "platform/RegistryStoreImpl.h"

#include "platform/Invariant.h"

#include <sqlite3.h>

namespace kestrine::platform {

// Compiles to nothing unless Invariant::Checked is set. The two connection checks run only while a
// database is open: at depth 0, sqlite3_get_autocommit() must report that no transaction is open,
// and at attempt depth 0 no statement may still be mid-step.
void RegistryStore::Impl::checkInvariants() const
{
    if constexpr (Invariant::Checked) {
        KESTRINE_INVARIANT(attemptDepth >= 0 && transactionDepth >= 0, "RegistryStore: depths never go negative");
        if (db) {
            KESTRINE_INVARIANT(transactionDepth > 0 || sqlite3_get_autocommit(db) != 0,
                               "RegistryStore 8: no transaction left open between operations");
            KESTRINE_INVARIANT(attemptDepth > 0 || !isStepping(),
                               "RegistryStore 8: no statement left stepping between operations");
        }
        KESTRINE_INVARIANT(cacheState.valid || cache.size() == 0,
                           "RegistryStore 9: the read cache is empty while its state is unknown");
    }
}

// The depth rises only when the statement succeeds, so a failed begin leaves nothing for
// commitWrite() or rollbackWrite() to undo. A store that is not open returns `failure` without
// setting `error`. A read-only store reports its blocker's code and message.
RegStatus RegistryStore::Impl::beginWrite()
{
    if (!isOpen)
        return failure;
    if (readOnly) {
        error = QStringLiteral("registry store %1: cannot be written: %2 (it is open for reading only)")
                    .arg(path, readOnlyBlocker.message());
        return readOnlyBlocker.code();
    }
    // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here rather than
    // halfway through a write. Nested begins stack savepoints that share one name. For example,
    // depth 0 runs BEGIN IMMEDIATE and goes to 1, and a write inside it runs SAVEPOINT nested and
    // goes to 2. RELEASE and ROLLBACK TO then act on the most recent savepoint of that name.
    const RegStatus status = exec(transactionDepth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
    if (status == RegOk)
        ++transactionDepth;
    return status;
}

RegStatus RegistryStore::Impl::commitWrite()
{
    // The version is bumped before anything can fail, so the read cache is dropped even when the
    // commit fails.
    ++writeVersion;
    --transactionDepth;
    // A nested commit only folds the savepoint into the enclosing transaction. Nothing is durable
    // until the outermost COMMIT.
    if (transactionDepth > 0)
        return exec("RELEASE nested");
    const RegStatus status = exec("COMMIT");
    // If COMMIT fails while SQLite still reports an open transaction, it is rolled back here. The
    // connection is thus back in autocommit at depth 0, as checkInvariants() requires. The COMMIT
    // failure is still returned.
    if (status != RegOk && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
}

void RegistryStore::Impl::rollbackWrite()
{
    // The version also counts rollbacks, since reads made inside the transaction may have cached
    // rows that no longer exist.
    ++writeVersion;  // a rolled-back transaction may have been read from
    --transactionDepth;
    // After some errors SQLite has rolled back already; then there is
    // nothing left to undo and these statements fail harmlessly.
    if (transactionDepth > 0) {
        // ROLLBACK TO undoes the changes since the savepoint but keeps the savepoint open, so
        // RELEASE must follow to pop it. Without the RELEASE, the next RELEASE nested or ROLLBACK
        // TO nested would act on this level instead of the enclosing one.
        sqlite3_exec(db, "ROLLBACK TO nested", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "RELEASE nested", nullptr, nullptr, nullptr);
    } else if (!sqlite3_get_autocommit(db)) {
        // ROLLBACK runs only when a transaction is still open. The return codes of these
        // statements are not checked.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// ---- Transactions ------------------------------------------------------------------

RegistryStore::Transaction::Transaction(RegistryStore& store) : m_store(store)
{
    // The mutex stays locked for the whole life of the Transaction, even when beginning fails. The
    // destructor is the only place that unlocks it.
    m_store.d->mutex.lock();
    // m_status holds the outcome of the begin. commit() and the destructor act on the database
    // only when it is RegOk, because a failed begin raised no depth.
    m_status = m_store.d->retryWhileBusy([this] { return m_store.d->beginWrite(); });
}

RegistryStore::Transaction::~Transaction()
{
    // A Transaction that began but was never committed is rolled back here. Leaving scope early
    // therefore discards the writes.
    if (m_status == RegOk && !m_done) {
        m_store.d->rollbackWrite();
        m_store.d->checkInvariants();
    }
    m_store.d->mutex.unlock();
}

RegStatus RegistryStore::Transaction::commit()
{
    if (m_status != RegOk)
        return m_status;
    if (m_done)
        return RegOk;
    // m_done is set before commitWrite() runs, so a failed commit is not rolled back a second time
    // by the destructor; at depth 0, commitWrite() has already rolled back. A repeated commit()
    // returns RegOk without doing anything.
    m_done = true;
    const RegStatus status = m_store.d->commitWrite();
    m_store.d->checkInvariants();
    return status;
}

// ---- Keys --------------------------------------------------------------------------

RegStatus RegistryStore::createKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result,
                                   bool* created)
{
    // The walk state is declared inside the retried lambda. Each busy retry therefore starts over
    // from a fresh openKey() with a reset currentId, path and mark.
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        if (created)
            *created = false;
        // Most calls find the key there already: no write transaction for those.
        const RegStatus opened = openKey(parent, path, access, result);
        if (opened != RegNotFound)
            return opened;

        Impl::KeyEntry* e = d->entry(parent);
        // Empty parts are skipped, so "A\\\\B\\" gives the parts A and B, the same as "A\\B".
        // Every name is checked against MaxKeyNameLength before a transaction opens.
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
            // The parent is looked up again inside the transaction. Its status is returned if that
            // lookup fails, and its protected mark seeds currentProtected for the first part.
            const RegStatus exists = d->keyProtection(e->id, &currentProtected);
            if (exists != RegOk)
                return exists;
            for (const QString& part : parts) {
                const QString fold = foldName(part);
                // Paths are built from folded names, while the insert also stores the name as
                // given. For example, the part "Foo" under currentPath "P" is looked up as "P\\"
                // followed by foldName("Foo").
                const QString childPath = currentPath + QLatin1Char('\\') + fold;
                SqlStatement* find = d->statement(FindByPath);
                if (!find)
                    return d->prepareFailure();
                {
                    SqlStatement::Use use(*find);
                    find->bindText(1, childPath).bind(2, currentId);
                    const int rc = find->step();
                    // An existing child is descended into without any access check. The checks
                    // below apply only to a key that has to be made.
                    if (rc == SQLITE_ROW) {
                        currentId = find->columnInt64(0);
                        currentProtected = find->columnInt64(1) != 0;
                        currentPath = childPath;
                        continue;
                    }
                    if (rc != SQLITE_DONE)
                        return d->sqlFailure(rc);
                }
                // Nothing may be made under a protected key. The handle's CreateSubKey right is
                // asked only when the new key goes directly under the parent's own id.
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
                // The new key's id comes from the insert's rowid. A freshly made key is never
                // protected.
                currentId = sqlite3_last_insert_rowid(d->db);
                currentPath = childPath;
                currentProtected = false;
                madeAny = true;
            }
            // A protected final key refuses write rights even when it already existed. Because
            // this runs inside inWrite, returning here also undoes every key inserted earlier in
            // this call.
            if (currentProtected && (access & RegAccess::WriteRights))
                return RegAccessDenied;
            return RegOk;
        });
        if (status != RegOk)
            return status;
        *result = d->addHandle(currentId, currentPath, Impl::grantedAccess(access, currentProtected));
        if (created)
            *created = madeAny;
        return RegOk;
    });
}

RegStatus RegistryStore::Impl::deleteKeys(RegHandle parent, const QString& path, bool withSubtree)
{
    KeyEntry* e = nullptr;
    // Access 0 asks no particular right of the handle.
    const RegStatus status = useHandle(parent, 0, &e);
    if (status != RegOk)
        return status;
    return inWrite([&]() -> RegStatus {
        ResolvedKey found;
        // The path is resolved inside the transaction, so the key that is checked is the one that
        // gets deleted.
        const RegStatus resolved = resolve(*e, path, &found);
        if (resolved != RegOk)
            return resolved;
        const std::int64_t id = found.id;
        // The root, software and classes keys are refused outright, whatever their marks.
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
            // No row means the key vanished after resolving, which is reported as RegNotFound.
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
            // The blocking query must yield a row. A missing row is treated as an SQL failure.
            if (rc != SQLITE_ROW)
                return sqlFailure(rc);
            // A nonzero result denies the delete. For example, deleteKey on a key with one subkey
            // is refused, while deleteTree removes it unless some key in the subtree is protected.
            if (blocked->columnInt64(0) != 0)
                return RegAccessDenied;
        }
        SqlStatement::Use use(*remove);
        remove->bind(1, id);
        // run() steps until SQLite stops returning rows.
        const int rc = remove->run();
        return rc == SQLITE_DONE ? RegOk : sqlFailure(rc);
    });
}

RegStatus RegistryStore::deleteKey(RegHandle parent, const QString& path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        // A single key is removed only when it has no subkeys.
        return d->deleteKeys(parent, path, false);
    });
}

RegStatus RegistryStore::deleteTree(RegHandle parent, const QString& path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        // The whole subtree goes, and any protected key inside it blocks the delete.
        return d->deleteKeys(parent, path, true);
    });
}

RegStatus RegistryStore::setProtected(RegHandle parent, const QString& path, bool isProtected)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        // No right is asked of the handle, and the key's current mark is not checked: the call can
        // both set and clear protection.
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
            // The mark is stored as 1 or 0.
            s->bind(1, found.id).bind(2, isProtected ? 1 : 0);
            const int rc = s->run();
            return rc == SQLITE_DONE ? RegOk : d->sqlFailure(rc);
        });
    });
}

// ---- Values ------------------------------------------------------------------------

RegStatus RegistryStore::setValue(RegHandle key, const QString& name, std::uint32_t type, const QByteArray& data)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        // The handle must carry SetValue. The name length is checked before a transaction opens.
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
            // The folded name is stored beside the name as given, and DeleteValueByName matches on
            // it. The type is widened to int64 so the full uint32 range fits SQLite's signed
            // integers. Empty data becomes a zero-length blob.
            s->bind(1, e->id).bindText(2, name).bindText(3, foldName(name)).bind(4, std::int64_t(type)).bindBlob(5, data);
            const int rc = s->run();
            // A foreign-key failure means the handle's key no longer exists, and it is reported as
            // RegKeyDeleted.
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
                // The value is matched by its folded name. No length check is made, so an
                // over-long name simply matches nothing.
                s->bind(1, e->id).bindText(2, foldName(name));
                const int rc = s->run();
                if (rc != SQLITE_DONE)
                    return d->sqlFailure(rc);
            }
            // When no row was removed, the answer is left to answerIfExists() for the handle's
            // key, with RegNotFound as the candidate result.
            return sqlite3_changes(d->db) == 0 ? d->answerIfExists(e->id, RegNotFound) : RegOk;
        });
    });
}

} // namespace kestrine::platform

// The settings store's tables and statements, making a blank file a store,
// and checking the file's invariants (1 to 5, RegistryStoreImpl.h).
//
// A schema is only ever added to: a store of an older schema version is
// brought up to date on open (schema 1 had no `meta`; StoreFolding::update()
// adds it), and a store of a newer one is refused rather than written with
// rules it does not know.
#include "platform/RegistryStoreImpl.h"

#include "platform/StoreFolding.h"

#include <sqlite3.h>

namespace kestrine::platform {

namespace {

constexpr int SchemaVersion = 2;  // 2: table meta (StoreFolding)
constexpr int ApplicationId = 0x4B524547;  // "KREG"

// Run only by adoptSchema() on a blank file inside BEGIN IMMEDIATE. The hive root gets id 1
// explicitly, matching RootId, and Classes finds its parent by subquery because AUTOINCREMENT
// picks SOFTWARE's id. keys_by_parent serves the subkey listings ordered by fold, vals_by_order
// serves the value listings ordered by id, and UNIQUE (key, fold) enforces invariant 3 and is the
// conflict target of UpsertValue.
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

// Indexed by the Sql enum, so entries must stay in its order. In the listing statements ?1 is the
// key id and ?3 the page limit. ?2 is the OFFSET for ChildAt/ValueAt, and the last fold or value
// id seen for ChildAfter/ValueAfter. Their column order is what SubkeyList and ValueList read by
// index.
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

} // namespace

// Folded paths exactly as SchemaSql stores them in `keys.path`, so that findFixed() in
// adoptSchema() matches them byte for byte.
const QString RegistryStore::Impl::MachineRootPath = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString RegistryStore::Impl::SoftwarePath = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE");
const QString RegistryStore::Impl::ClassesPath = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES");

// Prepared on first use and kept in its slot. A failed prepare leaves the slot invalid, so the
// next call tries again, and the caller answers prepareFailure() on nullptr.
SqlStatement* RegistryStore::Impl::statement(Sql id)
{
    SqlStatement& s = statements[id];
    if (!s.isValid())
        s = SqlStatement(db, SqlText[id], true);
    return s.isValid() ? &s : nullptr;
}

// Reads the connection's last error code, so it must follow the failed statement() call before any
// other SQLite call.
RegStatus RegistryStore::Impl::prepareFailure()
{
    return sqlFailure(sqlite3_errcode(db));
}

// A blank file has no application id yet, so only its version is checked; an older version passes
// because StoreFolding::update() brings it up to date.
RegStatus RegistryStore::Impl::checkSchemaVersion(int applicationId, int version, bool blank)
{
    if (!blank && applicationId != ApplicationId)
        return failOpen(RegCorrupt, QStringLiteral("not a Kestrine registry store (the file holds other data)"));
    if (version > SchemaVersion) {
        return failOpen(RegCorrupt, QStringLiteral("made by a newer Kestrine (schema version %1; this one reads %2)")
                                        .arg(version)
                                        .arg(SchemaVersion));
    }
    return RegOk;
}

RegStatus RegistryStore::Impl::adoptSchema(bool blank)
{
    int rc = SQLITE_OK;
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
        // user_version still 0 under the write lock means no other process created the schema
        // first; otherwise the COMMIT below only releases the lock, writing nothing.
        if (now == 0) {
            rc = sqlite3_exec(db, SchemaSql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            // The failure is recorded before ROLLBACK, so the rollback's own result cannot replace
            // the cause reported.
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
    const Status folded = StoreFolding::update(db, [this](int rc) { return classify(rc); });
    if (!folded.isOk())
        return failOpen(folded.code(), folded.message());

    // The fixed keys.
    int fixedRc = SQLITE_OK;
    // fixedRc keeps the last step result so a failure can be told apart: SQLITE_DONE means the row
    // is missing (RegCorrupt), anything else is an SQLite error.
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
    // Short-circuits at the first miss. A root found with id 5 leaves fixedRc at SQLITE_ROW and
    // answers RegCorrupt, since RootId is assumed to be 1 everywhere.
    if (!findFixed(MachineRootPath, &rootId) || rootId != RootId || !findFixed(SoftwarePath, &softwareId)
        || !findFixed(ClassesPath, &classesId)) {
        if (fixedRc != SQLITE_ROW && fixedRc != SQLITE_DONE)
            return failOpenSql(fixedRc);
        return failOpen(RegCorrupt, QStringLiteral("the store's fixed keys are missing"));
    }
    // The two fixed entries are granted AllAccess and are not in `handles`.
    machine.id = RootId;
    machine.path = MachineRootPath;
    machine.access = RegAccess::AllAccess;
    classes.id = classesId;
    classes.path = ClassesPath;
    classes.access = RegAccess::AllAccess;
    return RegOk;
}

// Answers error() while the store is closed, "ok" when nothing is found, else one problem per
// line.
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
        // Every row other than "ok" is a problem; foreign_key_check returns no rows when the
        // references hold.
        while ((rc = s.step()) == SQLITE_ROW) {
            const QString row = s.columnText(0);
            if (row != QLatin1String("ok"))
                problems.append(QStringLiteral("%1: %2").arg(QString::fromLatin1(sql + 7), row));
        }
        if (rc != SQLITE_DONE)
            problems.append(QString::fromUtf8(sqlite3_errmsg(d->db)));
    }
    // Adds the folding checks of invariant 5.
    problems += StoreFolding::check(d->db);
    return problems.isEmpty() ? QStringLiteral("ok") : problems.join(QLatin1Char('\n'));
}

} // namespace kestrine::platform

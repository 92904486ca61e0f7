// Folding the store's names again.
//
// update() first reads the recorded folding without a lock: that is the one
// statement every open pays. Only when it differs does it take the write
// lock, decide again (another process may have just done the work), and
// compute the new folded names and paths of every key reachable from the
// hive root, parents before children, and of every value. Two siblings (or
// two values of one key) that would get the same folded name stop it before
// anything is written: which of the two to keep is not ours to decide.
// Changed rows are written in two passes, first to a placeholder unique to
// the row, because the unique path (and value name) constraints hold after
// each statement, not only at commit, and two rows may swap folded forms.
#include "platform/StoreFolding.h"

#include "platform/RegistryLog.h"
#include "platform/RegistryStore.h"
#include "platform/SqlStatement.h"

#include <QChar>
#include <QHash>

#include <sqlite3.h>

#include <deque>
#include <vector>

namespace kestrine::platform {

namespace {

// The id of the hive root: the one key without a parent that check() accepts, and the one whose
// path is its folded name alone.
constexpr std::int64_t RootId = 1;
// The user_version from which the meta table records the folding. A store below it has no record
// and is never current.
constexpr int FoldingSchemaVersion = 2;

// One key as stored (name, fold, path) and as planned (newFold, newPath). parent 0 stands for a
// NULL parent. Only reached keys, those found by the walk from the root, are rewritten.
struct KeyRow {
    std::int64_t id = 0;
    std::int64_t parent = 0;  // 0: none
    QString name;
    QString fold;
    QString path;
    QString newFold;
    QString newPath;
    bool reached = false;
};

struct ValueRow {
    std::int64_t id = 0;
    std::int64_t key = 0;
    QString name;
    QString fold;
    QString newFold;
};

// changes is true when any reached key or any value would get another folded name or path.
struct Plan {
    std::vector<KeyRow> keys;
    std::vector<ValueRow> values;
    bool changes = false;
};

// Returns false only when a statement fails. scheme and unicode stay -1 below version 2, and also
// when meta lacks the row, so isCurrent() is false for them. The two scalar subqueries give one
// row even when neither name is recorded.
bool recorded(sqlite3* db, int* version, int* scheme, int* unicode)
{
    *scheme = *unicode = -1;
    {
        SqlStatement s(db, "PRAGMA user_version");
        if (s.step() != SQLITE_ROW)
            return false;
        *version = int(s.columnInt64(0));
    }
    // Below version 2 the meta table need not exist, so it is not read.
    if (*version < FoldingSchemaVersion)
        return true;
    SqlStatement s(db, "SELECT (SELECT value FROM meta WHERE name = 'fold_scheme'), "
                       "(SELECT value FROM meta WHERE name = 'fold_unicode')");
    if (s.step() != SQLITE_ROW)
        return false;
    if (!s.columnIsNull(0))
        *scheme = int(s.columnInt64(0));
    if (!s.columnIsNull(1))
        *unicode = int(s.columnInt64(1));
    return true;
}

bool isCurrent(int version, int scheme, int unicode)
{
    return version >= FoldingSchemaVersion && scheme == StoreFolding::Scheme && unicode == StoreFolding::unicodeVersion();
}

QString sqlError(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Reads the store and computes the new folded forms: RegIoFailed when a read
// fails, RegCorrupt when two names would become one.
Status makePlan(sqlite3* db, Plan* plan)
{
    // byId maps a key id to its index in plan->keys. children maps a parent id to the indices of
    // its children, with id 0 collecting the parentless rows.
    QHash<std::int64_t, std::size_t> byId;
    QHash<std::int64_t, std::vector<std::size_t>> children;
    {
        SqlStatement s(db, "SELECT id, IFNULL(parent, 0), name, fold, path FROM keys");
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            KeyRow k;
            k.id = s.columnInt64(0);
            k.parent = s.columnInt64(1);
            k.name = s.columnText(2);
            k.fold = s.columnText(3);
            k.path = s.columnText(4);
            byId.insert(k.id, plan->keys.size());
            children[k.parent].push_back(plan->keys.size());
            plan->keys.push_back(std::move(k));
        }
        if (rc != SQLITE_DONE)
            return Status::fromCode(RegIoFailed, sqlError(db));
    }
    // Without the root no key is reached and no path can be built.
    if (!byId.contains(RootId))
        return Status::fromCode(RegCorrupt, QStringLiteral("the store's fixed keys are missing"));
    QHash<QString, std::size_t> paths;
    // Breadth-first from the root, so each parent's newPath is set before its children's. Keys cut
    // off from the root, such as those whose parent row is missing, are never reached and keep
    // their rows as they are.
    std::deque<std::size_t> queue{byId.value(RootId)};
    while (!queue.empty()) {
        KeyRow& k = plan->keys[queue.front()];
        queue.pop_front();
        // A parent chain that loops back to the root would queue the root again; it is handled
        // only once.
        if (k.reached)
            continue;
        k.reached = true;
        k.newFold = RegistryStore::foldName(k.name);
        // Given a root fold of R and a child whose name folds to SOFT, the child's path is R\SOFT,
        // and its children build on that.
        if (k.id == RootId) {
            k.newPath = k.newFold;
        } else {
            const KeyRow& parent = plan->keys[byId.value(k.parent)];
            k.newPath = parent.newPath + QLatin1Char('\\') + k.newFold;
        }
        // Paths are unique across the store, so meeting a planned path again means two siblings
        // now fold alike. Nothing has been written yet, so returning here leaves the store as it
        // was.
        const auto clash = paths.constFind(k.newPath);
        if (clash != paths.constEnd()) {
            return Status::fromCode(
                RegCorrupt, QStringLiteral("the keys \"%1\" and \"%2\" at %3 have the same name under this program's "
                                           "case rules (Unicode tables %4); rename one with the program that wrote them")
                                .arg(plan->keys[*clash].name, k.name, k.newPath)
                                .arg(StoreFolding::unicodeVersion()));
        }
        // The index of k in plan->keys, taken from its address.
        paths.insert(k.newPath, &k - plan->keys.data());
        plan->changes = plan->changes || k.newFold != k.fold || k.newPath != k.path;
        for (const std::size_t child : children.value(k.id))
            queue.push_back(child);
    }

    // Value names must be unique per key, so the clash check keys on the pair of key id and new
    // fold. Values of unreached keys are planned and rewritten too.
    QHash<std::pair<std::int64_t, QString>, std::size_t> names;
    SqlStatement s(db, "SELECT id, key, name, fold FROM vals");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        ValueRow v;
        v.id = s.columnInt64(0);
        v.key = s.columnInt64(1);
        v.name = s.columnText(2);
        v.fold = s.columnText(3);
        v.newFold = RegistryStore::foldName(v.name);
        const std::pair<std::int64_t, QString> slot(v.key, v.newFold);
        const auto clash = names.constFind(slot);
        if (clash != names.constEnd()) {
            // An unreached key has an empty newPath. A value whose key id has no row at all is
            // named by that id.
            const auto key = byId.constFind(v.key);
            return Status::fromCode(
                RegCorrupt, QStringLiteral("the values \"%1\" and \"%2\" of %3 have the same name under this program's "
                                           "case rules (Unicode tables %4); rename one with the program that wrote them")
                                .arg(plan->values[*clash].name, v.name,
                                     key == byId.constEnd() ? QString::number(v.key) : plan->keys[*key].newPath)
                                .arg(StoreFolding::unicodeVersion()));
        }
        names.insert(slot, plan->values.size());
        plan->changes = plan->changes || v.newFold != v.fold;
        plan->values.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE)
        return Status::fromCode(RegIoFailed, sqlError(db));
    return Status::ok();
}

// Writes the plan's changed rows and records this program's folding, inside
// the caller's transaction.
bool applyPlan(sqlite3* db, const Plan& plan)
{
    // Unique per row, so the first pass cannot break a unique constraint even when rows swap
    // forms. For example, keys 7 and 9 whose paths must trade places first take the placeholders
    // of ids 7 and 9, then their new paths.
    auto placeholder = [](std::int64_t id) { return QStringLiteral("\x01%1").arg(id); };
    SqlStatement keyPath(db, "UPDATE keys SET path = ?2 WHERE id = ?1");
    SqlStatement keyBoth(db, "UPDATE keys SET fold = ?2, path = ?3 WHERE id = ?1");
    SqlStatement valueFold(db, "UPDATE vals SET fold = ?2 WHERE id = ?1");
    // Each use is reset at once, so the next bind starts from a finished statement with cleared
    // bindings.
    auto run = [](SqlStatement& s) {
        const int rc = s.run();
        s.reset();
        return rc == SQLITE_DONE;
    };
    // Every key whose path changes is moved aside before any of them takes its new path. For keys
    // only the path is moved aside; the fold is written together with the path in the next pass.
    for (const KeyRow& k : plan.keys) {
        if (k.reached && k.newPath != k.path && !run(keyPath.bind(1, k.id).bindText(2, placeholder(k.id))))
            return false;
    }
    for (const KeyRow& k : plan.keys) {
        if (k.reached && (k.newFold != k.fold || k.newPath != k.path)
            && !run(keyBoth.bind(1, k.id).bindText(2, k.newFold).bindText(3, k.newPath)))
            return false;
    }
    // Values move their fold aside first, since the value name constraint concerns the fold within
    // a key.
    for (const ValueRow& v : plan.values) {
        if (v.newFold != v.fold && !run(valueFold.bind(1, v.id).bindText(2, placeholder(v.id))))
            return false;
    }
    for (const ValueRow& v : plan.values) {
        if (v.newFold != v.fold && !run(valueFold.bind(1, v.id).bindText(2, v.newFold)))
            return false;
    }
    // An upsert, so a store that already has the two meta rows gets them overwritten.
    SqlStatement record(db, "INSERT INTO meta(name, value) VALUES ('fold_scheme', ?1), ('fold_unicode', ?2) "
                            "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    record.bind(1, StoreFolding::Scheme).bind(2, StoreFolding::unicodeVersion());
    // user_version is raised only after the record is written. Both happen inside the caller's
    // transaction, so a failure leaves neither.
    return record.run() == SQLITE_DONE
        && sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

int StoreFolding::unicodeVersion()
{
    return int(QChar::currentUnicodeVersion());
}

Status StoreFolding::update(sqlite3* db, const SqlFailure& sqlFailure)
{
    int version = 0, scheme = 0, unicode = 0;
    // Without a lock: an open of a current store costs just these reads.
    if (recorded(db, &version, &scheme, &unicode) && isCurrent(version, scheme, unicode))
        return Status::ok();

    // Named before the rollback, which replaces SQLite's message.
    auto fail = [db, &sqlFailure](int rc) {
        const Status status = sqlFailure(rc);
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    };
    // IMMEDIATE takes the write lock at once, so no other writer can come between the check below
    // and the writes.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // A store we may only read: usable as long as its folded forms are
        // this program's anyway.
        rc = sqlite3_extended_errcode(db);
        const Status status = sqlFailure(rc);
        Plan plan;
        if ((rc & 0xFF) == SQLITE_READONLY && makePlan(db, &plan).isOk() && !plan.changes)
            return Status::ok();
        return status.withContext(QStringLiteral("its names must be folded again for this program's Unicode tables"));
    }
    // Checked again under the lock, since another process may have folded the store meanwhile.
    if (!recorded(db, &version, &scheme, &unicode))
        return fail(sqlite3_extended_errcode(db));
    // Another process already did the work; the empty transaction is just committed.
    if (isCurrent(version, scheme, unicode)) {
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? Status::ok() : fail(rc);
    }
    // A schema 1 store has no meta table yet.
    rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value NOT NULL)", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    Plan plan;
    const Status planned = makePlan(db, &plan);
    // A failed read in makePlan goes through sqlFailure with the connection's code, before fail's
    // rollback.
    if (planned.code() == RegIoFailed)
        return fail(sqlite3_extended_errcode(db));
    // A clash is returned as makePlan worded it, with the two names, after the transaction is
    // rolled back.
    if (!planned.isOk()) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return planned;
    }
    if (!applyPlan(db, plan))
        return fail(sqlite3_extended_errcode(db));
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    // unicode is the recorded Unicode number, -1 when the store recorded none.
    if (plan.changes) {
        qCInfo(lcRegistry).noquote() << "registry store: names folded again for Unicode tables" << unicodeVersion()
                                     << "(recorded:" << unicode << ")";
    }
    return Status::ok();
}

// Only reads. A failed statement adds a "folding:" line with SQLite's message, and the checks
// after it still run.
QStringList StoreFolding::check(sqlite3* db)
{
    QStringList problems;
    auto failed = [&problems, db] { problems.append(QStringLiteral("folding: %1").arg(sqlError(db))); };
    {
        // A parentless row is wrong unless it is key 1 with path equal to fold. Any other row is
        // wrong when its parent row is missing, or when its path is not the parent's path, a
        // backslash and its fold. The third column tells which case applies.
        SqlStatement s(db, "SELECT k.id, k.path, p.id IS NULL FROM keys k LEFT JOIN keys p ON p.id = k.parent "
                           "WHERE CASE WHEN k.parent IS NULL THEN k.id <> 1 OR k.path <> k.fold "
                           "ELSE p.id IS NULL OR k.path <> p.path || '\\' || k.fold END");
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            problems.append(QStringLiteral("key %1 (%2): %3")
                                .arg(s.columnInt64(0))
                                .arg(s.columnText(1),
                                     s.columnInt64(2) != 0 ? QStringLiteral("its parent is missing")
                                                           : QStringLiteral("its path is not its parent's path and its "
                                                                            "folded name")));
        }
        if (rc != SQLITE_DONE)
            failed();
    }
    // Both tables are checked the same way: the stored fold must equal foldName() of the stored
    // name.
    static const struct {
        const char* what;
        const char* sql;
    } tables[] = {
        {"key", "SELECT id, name, fold FROM keys"},
        {"value", "SELECT id, name, fold FROM vals"},
    };
    for (const auto& t : tables) {
        SqlStatement s(db, t.sql);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const QString name = s.columnText(1);
            if (s.columnText(2) != RegistryStore::foldName(name)) {
                problems.append(QStringLiteral("%1 %2 (\"%3\"): its folded name \"%4\" is not the folded form of its name")
                                    .arg(QLatin1String(t.what))
                                    .arg(s.columnInt64(0))
                                    .arg(name, s.columnText(2)));
            }
        }
        if (rc != SQLITE_DONE)
            failed();
    }
    // The recorded folding is named in full when it is not this program's, for instance a store
    // folded with older Unicode tables.
    int version = 0, scheme = 0, unicode = 0;
    if (!recorded(db, &version, &scheme, &unicode))
        failed();
    else if (!isCurrent(version, scheme, unicode))
        problems.append(QStringLiteral("folding: recorded as scheme %1, Unicode tables %2; this program folds with "
                                       "scheme %3, Unicode tables %4")
                            .arg(scheme)
                            .arg(unicode)
                            .arg(Scheme)
                            .arg(unicodeVersion()));
    return problems;
}

} // namespace kestrine::platform

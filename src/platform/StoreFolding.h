#pragma once

#include "platform/Status.h"

#include <QString>
#include <QStringList>

#include <functional>

struct sqlite3;

namespace kestrine::platform {

// The folded (upper-cased) names and paths the settings store keeps on disk,
// kept in step with the folding of the program that opens it.
//
// The folded forms come from Qt's Unicode tables (RegistryStore::foldName).
// A Qt whose tables map a character differently would no longer find keys
// stored under the old forms, and would let a second key of the "same" name
// be created beside them. So the store records the folding it was written
// with (table `meta`: `fold_scheme`, this file's scheme number, and
// `fold_unicode`, the number of QChar::currentUnicodeVersion()), and a store
// recorded with another (or none, schema 1) is folded again on open.
class StoreFolding {
public:
    // Raised when foldName() changes its rule beyond the Unicode tables.
    static constexpr int Scheme = 1;
    static int unicodeVersion();

    // How the caller names a failed SQLite call (`rc`) on its connection: a
    // store code (RegStatus.h) and why. Called before anything else is run.
    using SqlFailure = std::function<Status(int rc)>;

    // Folds every key and value name of the store open on `db` again when
    // its recorded folding is not this program's, and records this one; one
    // transaction. Success when nothing had to change or all went well; else
    // the store is unchanged and the status tells: two names that the new
    // folding makes equal are a RegCorrupt and are named, a failed statement
    // is what `sqlFailure` makes of it. A store that cannot be written is
    // left as it is when folding again would change nothing.
    static Status update(sqlite3* db, const SqlFailure& sqlFailure);

    // Keys whose path is not their parent's path, "\" and their folded name,
    // names whose folded form is not the folded name, and a recorded folding
    // that is not this program's: one line each.
    static QStringList check(sqlite3* db);
};

} // namespace kestrine::platform

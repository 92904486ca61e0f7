#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrine::platform {

// One prepared SQLite statement, finalized when the object goes. Values only
// ever reach the SQL text through the bind() calls; the SQL itself is a
// constant of the caller.
//
// A statement that is kept for reuse must be reset() after every use, on
// every path: a statement left in the middle of its rows keeps its read
// transaction open, which pins an old snapshot of the store and stops WAL
// checkpoints. SqlStatement::Use does that for a scope.
class SqlStatement {
public:
    SqlStatement() = default;
    // Prepares `sql` on `db`; isValid() tells whether that worked, and the
    // connection's error message says why not.
    SqlStatement(sqlite3* db, const char* sql, bool persistent = false);
    ~SqlStatement();
    SqlStatement(SqlStatement&& other) noexcept;
    SqlStatement& operator=(SqlStatement&& other) noexcept;
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool isValid() const { return m_stmt != nullptr; }
    int prepareResult() const { return m_prepareResult; }

    // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
    SqlStatement& bind(int index, std::int64_t value);
    SqlStatement& bindText(int index, const QString& text);  // stored as UTF-8
    // Text given as its UTF-8 bytes, bound as they are (e.g. a column value
    // read back with columnBlob(), so that it compares exactly as stored).
    SqlStatement& bindUtf8(int index, const QByteArray& utf8);
    SqlStatement& bindBlob(int index, const QByteArray& bytes);
    SqlStatement& bindNull(int index);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code (extended).
    int step();
    // Steps until done; SQLITE_DONE or the first error code.
    int run();

    std::int64_t columnInt64(int column) const;
    // Every character as stored, a leading U+FEFF included (TextCodec).
    QString columnText(int column) const;
    // Exact bytes, also for an empty blob; for a text column its UTF-8.
    QByteArray columnBlob(int column) const;
    bool columnIsNull(int column) const;

    // Ends the current execution and clears the bindings.
    void reset();

    // Resets the statement when the scope ends.
    class Use {
    public:
        explicit Use(SqlStatement& statement) : m_statement(statement) {}
        ~Use() { m_statement.reset(); }
        SqlStatement* operator->() const { return &m_statement; }
        SqlStatement& operator*() const { return m_statement; }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        SqlStatement& m_statement;
    };

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_prepareResult = 0;
};

} // namespace kestrine::platform

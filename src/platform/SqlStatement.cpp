/*
 * Wraps one prepared SQLite statement and finalizes it when the object is destroyed. The object
 * can only be moved, never copied. Calls go prepare, bind by one-based index, step or run, read
 * columns while a row is current, then reset for reuse. A statement that failed to prepare stays
 * empty and keeps its prepare code, and step() on it returns SQLITE_MISUSE.
 */
#include "platform/SqlStatement.h"

#include "platform/TextCodec.h"

#include <sqlite3.h>

#include <utility>

namespace kestrine::platform {

SqlStatement::SqlStatement(sqlite3* db, const char* sql, bool persistent)
{
    // Length -1 makes SQLite read the SQL up to its terminating NUL.
    m_prepareResult = sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &m_stmt, nullptr);
    if (m_prepareResult != SQLITE_OK) {
        // m_stmt is finalized and nulled, so step() reports misuse and no half-prepared statement
        // is kept.
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
}

SqlStatement::~SqlStatement()
{
    sqlite3_finalize(m_stmt);
}

// The source is left empty, so its destructor finalizes nothing.
SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr)), m_prepareResult(other.m_prepareResult)
{
}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_prepareResult = other.m_prepareResult;
    }
    return *this;
}

SqlStatement& SqlStatement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

SqlStatement& SqlStatement::bindText(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `utf8` is destroyed on
    // return.
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStatement& SqlStatement::bindUtf8(int index, const QByteArray& utf8)
{
    // Empty text is bound as "" rather than NULL, as bindBlob() does for data.
    sqlite3_bind_text(m_stmt, index, utf8.isEmpty() ? "" : utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStatement& SqlStatement::bindBlob(int index, const QByteArray& bytes)
{
    // A zero-length blob, not NULL, for empty data: the column is NOT NULL.
    sqlite3_bind_blob(m_stmt, index, bytes.isEmpty() ? "" : bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStatement& SqlStatement::bindNull(int index)
{
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

int SqlStatement::step()
{
    if (!m_stmt)
        return SQLITE_MISUSE;
    return sqlite3_step(m_stmt);
}

int SqlStatement::run()
{
    int rc;
    // Rows are stepped past and discarded. The result is SQLITE_DONE or the first error.
    while ((rc = step()) == SQLITE_ROW) {
    }
    return rc;
}

std::int64_t SqlStatement::columnInt64(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

QString SqlStatement::columnText(int column) const
{
    // Not QString::fromUtf8: it drops a leading U+FEFF, and a name that
    // begins with one would come back as another name.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of the
    // UTF-8 text.
    return TextCodec::fromUtf8(QByteArrayView(text, sqlite3_column_bytes(m_stmt, column)));
}

QByteArray SqlStatement::columnBlob(int column) const
{
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    return QByteArray(static_cast<const char*>(data), size);
}

bool SqlStatement::columnIsNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

void SqlStatement::reset()
{
    if (m_stmt) {
        sqlite3_reset(m_stmt);
        // Bindings are cleared as well, so the next use starts with every parameter NULL.
        sqlite3_clear_bindings(m_stmt);
    }
}

} // namespace kestrine::platform

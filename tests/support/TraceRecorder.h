#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace kestrine::test {

// Records the call trace into memory for the lifetime of the object: the
// constructor starts the trace (sequence and clock from zero), the
// destructor stops it. One recorder at a time.
//
// Lines are kept in the order they were written, which is the order calls
// returned; calls() and the queries sort by "seq", the order calls started.
// Every line is parsed as JSON when queried; a line that does not parse is
// reported as a test failure.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Every call, in start order.
    std::vector<QJsonObject> calls() const;
    // The command texts the agent posted through CommandPost, in start
    // order, failed posts included (a command that is no text appears as
    // its typed JSON).
    QStringList commands() const;
    // The same for CommandPostPriority.
    QStringList priorityCommands() const;
    // Calls to `party` ("host", "agent", ...) of `member` (any letter case;
    // empty: every member), in start order.
    std::vector<QJsonObject> callsTo(const char* party, const QString& member = {}) const;

    // The lines as written, each followed by a newline.
    QByteArray text() const;
    const QByteArrayList& lines() const { return m_lines; }
    void clear() { m_lines.clear(); }
    // Writes text() to the file; false when it cannot.
    bool save(const QString& path) const;

    // The string of a typed value {"str": ...}; for any other value its
    // compact JSON.
    static QString plain(const QJsonValue& typed);

private:
    QStringList commandsOf(const char* member) const;

    QByteArrayList m_lines;
};

} // namespace kestrine::test

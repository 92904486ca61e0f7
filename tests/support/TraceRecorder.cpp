/*
 * Collects the call trace in memory while one recorder is active and answers test queries about
 * it. The constructor marks itself as the active recorder and gives CallTrace a callback that
 * appends each written line unparsed to m_lines. The destructor stops the trace only if this
 * recorder is still the active one. Each query parses the lines afresh through calls() and sorts
 * them into start order; commands(), priorityCommands() and callsTo() filter that result, while
 * text() and save() hand back the raw lines.
 */
#include "TraceRecorder.h"

#include "automation/CallTrace.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <gtest/gtest.h>

namespace kestrine::test {

using automation::CallTrace;

namespace {

// The recorder now receiving trace lines, or null; it is only compared and assigned, never
// dereferenced.
const TraceRecorder* g_active = nullptr;

} // namespace

TraceRecorder::TraceRecorder()
{
    // A second recorder is reported but still installed; the older one's destructor then finds
    // g_active pointing elsewhere, so it neither stops the trace nor clears the pointer.
    if (g_active)
        ADD_FAILURE() << "a TraceRecorder is already recording; the new one takes over the trace";
    g_active = this;
    // Parsing is deferred to the queries, so a malformed line fails the test only once something
    // reads it.
    CallTrace::instance().start([this](const QByteArray& line) { m_lines.append(line); });
}

TraceRecorder::~TraceRecorder()
{
    if (g_active == this) {
        CallTrace::instance().stop();
        g_active = nullptr;
    }
}

std::vector<QJsonObject> TraceRecorder::calls() const
{
    std::vector<QJsonObject> out;
    // Room for every line; lines that fail to parse are skipped, so the result can be shorter.
    out.reserve(std::size_t(m_lines.size()));
    for (const QByteArray& line : m_lines) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // Valid JSON that is not an object, such as an array, is rejected the same way as a parse
        // error.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            ADD_FAILURE() << "trace line is not a JSON object (" << error.errorString().toStdString()
                          << "): " << line.toStdString();
            continue;
        }
        out.push_back(doc.object());
    }
    // Lines come in return order, so an outer call with seq 1 that returns after its inner call
    // with seq 2 is written as 2, 1; the stable sort gives 1, 2. A line without "seq" reads as 0
    // and sorts first.
    std::stable_sort(out.begin(), out.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(u"seq").toInteger() < b.value(u"seq").toInteger();
    });
    return out;
}

QString TraceRecorder::plain(const QJsonValue& typed)
{
    const QJsonObject o = typed.toObject();
    // {"str":"G0"} gives G0, but {"str":"a","n":1} has two keys and falls through to compact JSON.
    // A non-object converts to an empty object, whose size is 0.
    if (o.size() == 1 && o.value(u"str").isString())
        return o.value(u"str").toString();
    if (typed.isObject())
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    if (typed.isArray())
        return QString::fromUtf8(QJsonDocument(typed.toArray()).toJson(QJsonDocument::Compact));
    return typed.toVariant().toString();
}

QStringList TraceRecorder::commandsOf(const char* member) const
{
    QStringList texts;
    for (const QJsonObject& c : calls()) {
        if (c.value(u"from").toString() != u"agent" || c.value(u"to").toString() != u"host")
            continue;
        if (c.value(u"member").toString().compare(QLatin1StringView(member), Qt::CaseInsensitive) != 0)
            continue;
        // A call with no arguments yields an undefined value here, which plain() turns into an
        // empty string, so the call still counts.
        texts << plain(c.value(u"args").toArray().at(0));
    }
    return texts;
}

QStringList TraceRecorder::commands() const
{
    return commandsOf("CommandPost");
}

QStringList TraceRecorder::priorityCommands() const
{
    return commandsOf("CommandPostPriority");
}

std::vector<QJsonObject> TraceRecorder::callsTo(const char* party, const QString& member) const
{
    std::vector<QJsonObject> out;
    for (const QJsonObject& c : calls()) {
        // The party must match exactly, letter case included; only the member is compared without
        // case.
        if (c.value(u"to").toString() != QLatin1StringView(party))
            continue;
        if (!member.isEmpty() && c.value(u"member").toString().compare(member, Qt::CaseInsensitive) != 0)
            continue;
        out.push_back(c);
    }
    return out;
}

QByteArray TraceRecorder::text() const
{
    QByteArray all;
    for (const QByteArray& line : m_lines)
        all += line + '\n';
    return all;
}

bool TraceRecorder::save(const QString& path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // write() returns -1 on error; any other count counts as written.
    return file.write(text()) >= 0;
}

} // namespace kestrine::test

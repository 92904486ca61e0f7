/*
 * Turns each call that crosses parties into one JSON line. begin() numbers the call, stamps the
 * elapsed milliseconds and the nesting depth, and serializes the arguments as they are at the
 * start. end() adds the result, the by-reference outputs and any error, then passes the line to
 * the sink. toJson and quoted supply the typed variant form and JSON string escaping. The
 * sequence, depth, recording number and clock live in the instance() object and are reset by
 * start().
 */
#include "automation/CallTrace.h"

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "automation/SafeArray.h"

#include <QLocale>

#include <cmath>
#include <cstdio>

namespace kestrine::automation {

namespace {

// Taken in begin(), so "args" shows the values before the callee could change by-reference ones.
QByteArray argsJson(std::span<const Arg> args)
{
    QByteArray out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ',';
        out += CallTrace::toJson(args[i].value());
    }
    out += ']';
    return out;
}

// Returns an empty array when no argument is by reference, so end() leaves out "out" entirely; a
// Long 5 at position 1 gives {"1":{"i4":5}}.
QByteArray refsJson(std::span<const Arg> args)
{
    // Zero-based argument positions of the by-reference arguments, each with
    // the value the caller sees after the call.
    QByteArray out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].isByRef())
            continue;
        out += out.isEmpty() ? "{" : ",";
        out += '"' + QByteArray::number(qulonglong(i)) + "\":" + CallTrace::toJson(args[i].value());
    }
    if (!out.isEmpty())
        out += '}';
    return out;
}

} // namespace

CallTrace& CallTrace::instance()
{
    static CallTrace trace;
    return trace;
}

void CallTrace::start(Sink sink)
{
    m_sink = std::move(sink);
    m_seq = 0;
    m_depth = 0;
    // A new recording number makes end() ignore tickets issued before this start.
    ++m_recordingNumber;
    m_clock.start();
    m_recording = true;
}

void CallTrace::stop()
{
    m_recording = false;
    m_sink = nullptr;
}

QByteArray CallTrace::quoted(QStringView text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Walks UTF-16 code units, so a character beyond U+FFFF arrives as two units.
        const char16_t u = text[i].unicode();
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
                out += buf;
            } else if (u < 0x80) {
                out += char(u);
            } else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                out += text.sliced(i, 2).toUtf8();  // a character beyond U+FFFF, as one
                ++i;
            } else if (QChar::isSurrogate(u)) {
                // COM text may hold a lone surrogate half; UTF-8 cannot, a
                // JSON escape can, so the text comes back unchanged.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
                out += buf;
            } else {
                out += text.sliced(i, 1).toUtf8();
            }
        }
    }
    out += '"';
    return out;
}

QByteArray CallTrace::toJson(const Variant& v)
{
    switch (v.type()) {
    case VarType::Empty: return "{\"empty\":true}";
    case VarType::Null: return "{\"null\":true}";
    case VarType::Missing: return "{\"missing\":true}";
    case VarType::Boolean: return v.rawBool() ? "{\"bool\":true}" : "{\"bool\":false}";
    case VarType::Integer: return "{\"i2\":" + QByteArray::number(v.rawInteger()) + '}';
    case VarType::Long: return "{\"i4\":" + QByteArray::number(v.rawLong()) + '}';
    case VarType::Double: {
        const double d = v.rawDouble();
        // Infinity and NaN are not JSON numbers, so they are written as quoted text instead.
        if (!std::isfinite(d))
            return "{\"r8\":" + quoted(QString::number(d)) + '}';
        // The shortest text that reads back as the same double: 0.1, not
        // 0.10000000000000001.
        return "{\"r8\":" + QByteArray::number(d, 'g', QLocale::FloatingPointShortest) + '}';
    }
    case VarType::String: return "{\"str\":" + quoted(v.rawString()) + '}';
    case VarType::Object: {
        const ObjectRef& o = v.rawObject();
        // Only the object's type name is recorded; a null reference gives JSON null.
        return "{\"obj\":" + (o ? quoted(o->typeName()) : QByteArray("null")) + '}';
    }
    case VarType::Array: {
        const SafeArray& a = v.array();
        QByteArray out = "{\"array\":{\"bounds\":[";
        for (int d = 0; d < a.dimensions(); ++d) {
            if (d)
                out += ',';
            // Each dimension appears as [lower,upper]; the items follow in the order items()
            // yields them.
            out += '[' + QByteArray::number(a.lowerBound(d)) + ',' + QByteArray::number(a.upperBound(d)) + ']';
        }
        out += "],\"items\":[";
        bool first = true;
        for (const Variant& item : a.items()) {
            if (!first)
                out += ',';
            first = false;
            out += toJson(item);
        }
        out += "]}}";
        return out;
    }
    }
    // Reached only for a type the switch does not list.
    return "{}";
}

CallTrace::Ticket CallTrace::begin(Party from, Party to, CallKind kind, QStringView member, std::span<const Arg> args)
{
    Ticket t;
    // Pre-increment makes the first call 1, so a default ticket's seq of 0 marks one never begun.
    t.seq = ++m_seq;
    t.ms = m_clock.elapsed();
    // Depth is read before it is raised: a top-level call gets 0 and a call nested inside it gets
    // 1.
    t.depth = m_depth++;
    t.recording = m_recordingNumber;
    t.from = from;
    t.to = to;
    t.kind = kind;
    t.member = member.toString();
    t.args = argsJson(args);
    return t;
}

void CallTrace::end(const Ticket& t, const Variant* result, std::span<const Arg> args, const AutomationError* error)
{
    // A call that started before the recording did (or in an earlier one)
    // belongs to no line of this recording.
    if (t.seq == 0 || t.recording != m_recordingNumber)
        return;
    // The depth is lowered before the recording check, so begin/end pairs stay balanced after
    // stop(); the guard keeps it from going below zero.
    if (m_depth > 0)
        --m_depth;
    if (!m_recording || !m_sink)
        return;
    QByteArray line;
    line.reserve(256);
    line += "{\"seq\":" + QByteArray::number(t.seq);
    line += ",\"ms\":" + QByteArray::number(t.ms);
    line += ",\"depth\":" + QByteArray::number(t.depth);
    line += ",\"from\":\"" + QByteArray(partyName(t.from)) + '"';
    line += ",\"to\":\"" + QByteArray(partyName(t.to)) + '"';
    line += ",\"kind\":\"" + QByteArray(callKindName(t.kind)) + '"';
    line += ",\"member\":" + quoted(t.member);
    line += ",\"args\":" + t.args;
    // Without a result, as for a call that raised an error, the line has no "ret".
    if (result)
        line += ",\"ret\":" + toJson(*result);
    const QByteArray out = refsJson(args);
    if (!out.isEmpty())
        line += ",\"out\":" + out;
    if (error) {
        line += ",\"err\":{\"number\":" + QByteArray::number(error->number());
        line += ",\"source\":" + quoted(error->source());
        line += ",\"description\":" + quoted(error->description()) + '}';
    }
    line += '}';
    m_sink(line);
}

void CallTrace::record(Party from, Party to, QStringView member, std::span<const Arg> args, const Variant& result)
{
    if (!m_recording)
        return;
    // The immediate begin/end pair leaves the depth unchanged and writes the line at the current
    // depth.
    const Ticket t = begin(from, to, CallKind::Method, member, args);
    end(t, &result, args, nullptr);
}

} // namespace kestrine::automation

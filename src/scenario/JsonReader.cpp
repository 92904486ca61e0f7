/*
 * Checks a scenario file's JSON value by value and converts it into the simulator's types. Each
 * accessor checks the JSON type first. On a mismatch it throws Failure through fail(), carrying
 * the reader's path and a message that names what was found (kind()). operator[] and at() build
 * child readers whose paths extend the parent's, so a failure deep in the file names its place.
 * variant() maps plain and typed JSON values onto automation variants and safe arrays, and
 * recurses into arrays with the same integer rule.
 */
#include "scenario/JsonReader.h"

#include "automation/SafeArray.h"

#include <QStringList>

#include <cmath>
#include <limits>

namespace kestrine::sim {

using automation::SafeArray;
using automation::Variant;

QJsonObject JsonReader::object() const
{
    if (!m_value.isObject())
        fail(QStringLiteral("expected an object {...}, found %1").arg(kind()));
    return m_value.toObject();
}

QJsonArray JsonReader::array() const
{
    if (!m_value.isArray())
        fail(QStringLiteral("expected an array [...], found %1").arg(kind()));
    return m_value.toArray();
}

// Unlike operator[], asking this of a non-object is no error: it answers false, so optional keys
// can be tested before they are read.
bool JsonReader::has(const char* key) const
{
    return m_value.isObject() && m_value.toObject().contains(QLatin1StringView(key));
}

// A missing key is no error here. The child holds Undefined with the key's path, and it fails only
// when something reads it.
JsonReader JsonReader::operator[](const char* key) const
{
    return JsonReader(object().value(QLatin1StringView(key)), child(QString::fromLatin1(key)));
}

// An index past the end gives an Undefined child, as QJsonArray::at does, and that child fails on
// any read. The path gains "[i]", e.g. "steps[3]".
JsonReader JsonReader::at(qsizetype i) const
{
    return JsonReader(array().at(i), m_path + QStringLiteral("[%1]").arg(i));
}

void JsonReader::allowKeys(std::span<const char* const> keys) const
{
    const QJsonObject o = object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // "comment" always passes, whatever list the caller gives.
        if (it.key() == QLatin1String("comment"))
            continue;
        bool known = false;
        QStringList names;
        for (const char* k : keys) {
            names << QString::fromLatin1(k);
            known = known || it.key() == QLatin1StringView(k);
        }
        // The failure carries the unknown key's own path, so a misspelt "steps[2].tuch" names the
        // key rather than its object.
        if (!known)
            JsonReader(it.value(), child(it.key()))
                .fail(QStringLiteral("unknown key \"%1\" (expected %2)").arg(it.key(), names.join(QStringLiteral(", "))));
    }
}

QString JsonReader::text() const
{
    if (!m_value.isString())
        fail(QStringLiteral("expected text, found %1").arg(kind()));
    return m_value.toString();
}

bool JsonReader::boolean() const
{
    if (!m_value.isBool())
        fail(QStringLiteral("expected true or false, found %1").arg(kind()));
    return m_value.toBool();
}

double JsonReader::number() const
{
    if (!m_value.isDouble())
        fail(QStringLiteral("expected a number, found %1").arg(kind()));
    return m_value.toDouble();
}

int JsonReader::integer(long long low, long long high) const
{
    const double d = number();
    // Rejects fractions and values outside [low, high]. With -32768..32767, both 2.5 and 40000
    // fail, while 7.0 gives 7.
    if (d != std::floor(d) || d < double(low) || d > double(high))
        fail(QStringLiteral("expected a whole number from %1 to %2, found %3").arg(low).arg(high).arg(d));
    return int(d);
}

Vec3 JsonReader::vec3() const
{
    // size() fails first if the value is not an array; then each of the three must be a number.
    if (size() != 3)
        fail(QStringLiteral("expected three numbers [x, y, z]"));
    return {at(0).number(), at(1).number(), at(2).number()};
}

Variant JsonReader::variant(IntegerKind integers) const
{
    const QJsonValue& v = m_value;
    switch (v.type()) {
    case QJsonValue::Bool: return Variant(v.toBool());
    case QJsonValue::String: return Variant(v.toString());
    case QJsonValue::Null: return Variant::null();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // With Integer, 5 becomes a 16-bit 5 and 40000 a 32-bit 40000. With Long, both are 32-bit.
        // 3e10 and 2.5 stay doubles.
        if (d == std::floor(d)) {
            if (integers == IntegerKind::Integer && d >= -32768 && d <= 32767)
                return Variant(std::int16_t(d));
            if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max())
                return Variant(std::int32_t(d));
        }
        return Variant(d);
    }
    case QJsonValue::Array: {
        const qsizetype n = size();
        // Zero-based: n elements give bounds 0..n-1, so [] gives an upper bound of -1. Each
        // element keeps the caller's integer kind.
        SafeArray a = SafeArray::oneDim(0, std::int32_t(n) - 1);
        for (qsizetype i = 0; i < n; ++i)
            a.at(std::int32_t(i)) = at(i).variant(integers);
        return Variant(std::move(a));
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        // The typed form of the trace format: {"i2": 5} reads 5 through integer() with the 16-bit
        // range. {"i2": 40000} fails at this path plus ".i2".
        if (o.size() != 1)
            fail(QStringLiteral("a typed value has exactly one key: bool, i2, i4, r8, str, null, empty or missing"));
        const QString type = o.begin().key();
        const JsonReader inner(o.begin().value(), m_path + u'.' + type);
        if (type == QLatin1String("bool"))
            return Variant(inner.boolean());
        if (type == QLatin1String("i2"))
            return Variant(std::int16_t(inner.integer(-32768, 32767)));
        if (type == QLatin1String("i4"))
            return Variant(std::int32_t(inner.integer(std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max())));
        if (type == QLatin1String("r8"))
            return Variant(inner.number());
        if (type == QLatin1String("str"))
            return Variant(inner.text());
        if (type == QLatin1String("null"))
            return Variant::null();
        if (type == QLatin1String("empty"))
            return Variant();
        if (type == QLatin1String("missing"))
            return Variant::missing();
        // fail() throws, so control never leaves this case by falling through.
        inner.fail(QStringLiteral("unknown type \"%1\" (expected bool, i2, i4, r8, str, null, empty or missing)").arg(type));
    }
    // A missing key's reader lands here and fails with "expected a value".
    case QJsonValue::Undefined:
        break;
    }
    fail(QStringLiteral("expected a value"));
}

Variant JsonReader::eventData() const
{
    // Only arrays are accepted. A lone number or text is refused here, though variant() alone
    // would take it.
    if (!isArray())
        fail(QStringLiteral("host event data is an array, such as [4, \"T1\"]"));
    return variant(IntegerKind::Integer);
}

QString JsonReader::kind() const
{
    switch (m_value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a truth value");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("text");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: return QStringLiteral("nothing");
    }
    // Reached only for a type the switch does not list.
    return QStringLiteral("something else");
}

QString JsonReader::lineAndColumn(const QByteArray& text, int offset)
{
    int line = 1, column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text.at(i) == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text.at(i)) & 0xC0) != 0x80) {
            ++column;  // count characters, not the continuation bytes of UTF-8
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

} // namespace kestrine::sim

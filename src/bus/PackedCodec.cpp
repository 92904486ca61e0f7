/*
 * Writes and reads the packed InvokePacked body, one number at a time. Writing appends
 * little-endian numbers to m_out and checks each variable part against MaxBody first. Object
 * references go through m_tally, which counts one reference for the receiver per object written.
 * Reading walks m_in with the cursor m_at, which setInput() resets. need() checks every step
 * against the bytes that remain, and every fault goes to malformed(), which never returns. Arrays
 * recurse, and the depth is capped at WireCodec::MaxDepth in both directions.
 */
#include "bus/PackedCodec.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "bus/BusConnection.h"
#include "bus/WireCodec.h"

#include <QtEndian>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kestrine::automation {

namespace {

// Room kept in a message for its header fields (names, path, member).
constexpr std::size_t HeaderRoom = 4096;
// A packed body may use the message limit less HeaderRoom, so a body that passes room() still
// leaves space for the header fields around it.
constexpr std::size_t MaxBody = BusConnection::MaxMessageBytes - HeaderRoom;

} // namespace

// ---- writing ----------------------------------------------------------

template <typename T>
void PackedCodec::put(T value)
{
    // The value goes through a byte buffer, so the bytes are little-endian and unaligned whatever
    // the host's order.
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    m_out.append(bytes, qsizetype(sizeof(T)));
}

void PackedCodec::appendU32(std::uint32_t n)
{
    put(n);
}

int PackedCodec::room(std::size_t n)
{
    const std::size_t used = std::size_t(m_out.size());
    // Written so nothing can overflow: n > MaxBody is tested first, so MaxBody - n cannot wrap,
    // and used + n is never formed.
    if (n > MaxBody || used > MaxBody - n)
        return -EMSGSIZE;
    return 0;
}

int PackedCodec::appendText(QStringView text)
{
    const std::size_t units = std::size_t(text.size());
    // Four bytes of count plus two per code unit, so "abc" needs 10 bytes.
    if (const int r = room(4 + 2 * units); r < 0)
        return r;
    put(std::uint32_t(units));
    // On a little-endian host, QString's UTF-16 storage is already the wire form and is copied
    // whole; elsewhere each unit is swapped.
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        m_out.append(reinterpret_cast<const char*>(text.utf16()), qsizetype(2 * units));
    } else {
        for (QChar c : text)
            put(std::uint16_t(c.unicode()));
    }
    return 0;
}

int PackedCodec::appendWord(const char* word)
{
    const std::size_t n = std::strlen(word);
    // The length must fit the one-byte prefix; a longer word returns -EINVAL before anything is
    // written.
    if (n > 255)
        return -EINVAL;
    appendByte(std::uint8_t(n));
    m_out.append(word, qsizetype(n));
    return 0;
}

int PackedCodec::appendValue(const Variant& value, int depth)
{
    // The depth is checked before anything is written, so a refused value adds no bytes.
    if (depth > WireCodec::MaxDepth)
        return -E2BIG;
    // The largest fixed part: a tag and a double, or a tag and three
    // dimension fields.
    if (const int r = room(32); r < 0)
        return r;
    switch (value.type()) {
    case VarType::Empty:
        put(std::uint16_t(WireCodec::TagEmpty));
        return 0;
    case VarType::Null:
        put(std::uint16_t(WireCodec::TagNull));
        return 0;
    case VarType::Missing:
        put(std::uint16_t(WireCodec::TagMissing));
        return 0;
    case VarType::Boolean:
        put(std::uint16_t(WireCodec::TagBoolean));
        put(std::int16_t(value.rawBool()));
        return 0;
    case VarType::Integer:
        put(std::uint16_t(WireCodec::TagInteger));
        put(std::int16_t(value.rawInteger()));
        return 0;
    case VarType::Long:
        put(std::uint16_t(WireCodec::TagLong));
        put(std::int32_t(value.rawLong()));
        return 0;
    case VarType::Double:
        put(std::uint16_t(WireCodec::TagDouble));
        put(value.rawDouble());
        return 0;
    case VarType::String:
        put(std::uint16_t(WireCodec::TagString));
        return appendText(value.rawString());
    case VarType::Object: {
        QString busName;
        QString path;
        // The reference is counted here, before the size checks below. If this call or a later one
        // fails, the caller must call withdrawExports(), or the receiver stays counted for an
        // object it never got.
        m_tally.exportObject(value.rawObject(), &busName, &path);
        const QByteArray name = busName.toLatin1();
        const QByteArray where = path.toUtf8();
        // The bus name's length goes in one byte, like a word.
        if (name.size() > 255)
            return -EINVAL;
        // The 8 covers the tag, the name's length byte and the path's u32 length.
        if (const int r = room(std::size_t(name.size() + where.size()) + 8); r < 0)
            return r;
        put(std::uint16_t(WireCodec::TagObject));
        appendByte(std::uint8_t(name.size()));
        m_out.append(name);
        put(std::uint32_t(where.size()));
        m_out.append(where);
        return 0;
    }
    case VarType::Array: {
        const SafeArray& a = value.array();
        put(std::uint16_t(WireCodec::TagArray));
        appendByte(std::uint8_t(a.dimensions()));
        for (int d = 0; d < a.dimensions(); ++d) {
            put(std::int32_t(a.bound(d).lower));
            put(std::int32_t(a.bound(d).count));
        }
        // Elements are written in items() order, each one level deeper. The first failure returns
        // at once, leaving the bytes written so far in m_out.
        for (const Variant& item : a.items()) {
            if (const int r = appendValue(item, depth + 1); r < 0)
                return r;
        }
        return 0;
    }
    }
    // A type not listed in the switch cannot be packed.
    return -EINVAL;
}

// ---- reading ----------------------------------------------------------

void PackedCodec::malformed(const QString& what) const
{
    m_tally.malformed(what);
}

const char* PackedCodec::need(qsizetype n)
{
    // Compared as n > size - m_at so the sum cannot overflow. Because malformed() never returns,
    // the pointer comes back only when n bytes really remain.
    if (n < 0 || n > m_in.size() - m_at)
        malformed(QStringLiteral("the message ends inside a value"));
    const char* at = m_in.data() + m_at;
    m_at += n;
    return at;
}

template <typename T>
T PackedCodec::take()
{
    // qFromLittleEndian reads from an unaligned pointer, which the packed format needs.
    return qFromLittleEndian<T>(need(qsizetype(sizeof(T))));
}

std::uint8_t PackedCodec::readByte()
{
    return take<std::uint8_t>();
}

std::uint32_t PackedCodec::readU32()
{
    return take<std::uint32_t>();
}

QString PackedCodec::readText()
{
    const std::uint32_t units = take<std::uint32_t>();
    // units * 2 must fit in qsizetype before the multiplication; need() then checks it against
    // what remains.
    if (units > std::uint32_t(std::numeric_limits<qsizetype>::max() / 2))
        malformed(QStringLiteral("the message ends inside a value"));
    const char* at = need(qsizetype(units) * 2);
    // Made uninitialized and then filled in full, units code units long.
    QString text(qsizetype(units), Qt::Uninitialized);
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        std::memcpy(text.data(), at, std::size_t(units) * 2);
    } else {
        for (std::uint32_t i = 0; i < units; ++i)
            text[i] = QChar(qFromLittleEndian<std::uint16_t>(at + 2 * i));
    }
    return text;
}

QByteArrayView PackedCodec::readWord()
{
    const std::uint8_t n = take<std::uint8_t>();
    // The view points into m_in, so it lasts only as long as the input bytes do.
    return QByteArrayView(need(n), n);
}

void PackedCodec::expectEnd(const char* after)
{
    if (!atEnd())
        malformed(QStringLiteral("%1 bytes left over after %2").arg(m_in.size() - m_at).arg(QLatin1StringView(after)));
}

Variant PackedCodec::readValue(int depth)
{
    if (depth > WireCodec::MaxDepth)
        malformed(QStringLiteral("arrays nested deeper than %1 levels").arg(WireCodec::MaxDepth));
    const std::uint16_t tag = take<std::uint16_t>();
    switch (tag) {
    case WireCodec::TagEmpty: return Variant();
    case WireCodec::TagNull: return Variant::null();
    case WireCodec::TagMissing: return Variant::missing();
    case WireCodec::TagBoolean: return Variant::fromTruth(take<std::int16_t>());
    case WireCodec::TagInteger: return Variant(take<std::int16_t>());
    case WireCodec::TagLong: return Variant(take<std::int32_t>());
    case WireCodec::TagDouble: return Variant(take<double>());
    case WireCodec::TagString: return Variant(readText());
    case WireCodec::TagObject: return readObject();
    case WireCodec::TagArray: return readArray(depth);
    }
    // malformed() never returns, so no value follows.
    malformed(QStringLiteral("unknown type tag %1").arg(tag));
}

Variant PackedCodec::readObject()
{
    const QByteArrayView name = readWord();
    const std::uint32_t length = take<std::uint32_t>();
    // The u32 length is checked against the remaining bytes before it is cast to qsizetype.
    if (length > std::uint32_t(m_in.size() - m_at))
        malformed(QStringLiteral("the message ends inside a value"));
    const QByteArrayView where(need(qsizetype(length)), qsizetype(length));
    // An empty bus name is Nothing, whatever path follows it.
    if (name.isEmpty())
        return Variant(ObjectRef());  // Nothing
    // The checks sd-bus makes of an "(so)": a bus name and a path it would
    // carry. Both are copied to end them with a NUL.
    const QByteArray busName = name.toByteArray();
    const QByteArray path = where.toByteArray();
    // The sd-bus checks read C strings, so an embedded NUL would have them check only a prefix;
    // such a name is refused first.
    if (std::memchr(busName.constData(), 0, std::size_t(busName.size())) || !sd_bus_service_name_is_valid(busName.constData()))
        malformed(QStringLiteral("not a bus name: %1").arg(QString::fromLatin1(busName.left(80))));
    if (std::memchr(path.constData(), 0, std::size_t(path.size())) || !sd_bus_object_path_is_valid(path.constData()))
        malformed(QStringLiteral("not an object path: %1").arg(QString::fromLatin1(path.left(80))));
    // Gives the local object itself when the address is ours, else a proxy.
    return Variant(m_tally.importObject(QString::fromLatin1(busName), QString::fromLatin1(path)));
}

Variant PackedCodec::readArray(int depth)
{
    const std::uint8_t dimensions = take<std::uint8_t>();
    if (dimensions > 2)
        malformed(QStringLiteral("arrays have one or two dimensions"));
    SafeArray::Bound bounds[2] = {};
    // Zero dimensions make an empty array with no elements to read.
    std::size_t expected = dimensions == 0 ? 0 : 1;
    for (int d = 0; d < dimensions; ++d) {
        const std::int32_t lower = take<std::int32_t>();
        const std::int32_t count = take<std::int32_t>();
        // The upper bound must be a 32-bit number too: an empty dimension
        // whose lower bound is the least number has none.
        const std::int64_t upper = std::int64_t(lower) + count - 1;
        if (count < 0 || upper > std::numeric_limits<std::int32_t>::max()
            || upper < std::int64_t(std::numeric_limits<std::int32_t>::min()))
            malformed(QStringLiteral("array bounds out of range (lower %1, count %2)").arg(lower).arg(count));
        // Tested by division so that expected * count cannot overflow before the limit is applied.
        if (count != 0 && expected > WireCodec::MaxElements / std::size_t(count))
            malformed(QStringLiteral("more than %1 elements in one message").arg(WireCodec::MaxElements));
        bounds[d] = {lower, count};
        expected *= std::size_t(count);
    }
    // Charges these elements against the tally's per-message element limit.
    m_tally.countElements(expected);
    // Every element takes at least its tag: a count the rest of the message
    // cannot hold is refused before anything is made for it.
    if (expected > std::size_t(m_in.size() - m_at) / 2)
        malformed(QStringLiteral("the message ends inside a value"));

    // With zero dimensions the default-made array is returned as it is.
    SafeArray array;
    if (dimensions == 1)
        array = SafeArray::oneDim(bounds[0].lower, bounds[0].upper());
    else if (dimensions == 2)
        array = SafeArray::twoDim(bounds[0].lower, bounds[0].upper(), bounds[1].lower, bounds[1].upper());
    for (std::size_t index = 0; index < expected; ++index) {
        Variant element = readValue(depth + 1);
        if (dimensions == 1) {
            array.at(bounds[0].lower + std::int32_t(index)) = std::move(element);
        } else {
            // The first index varies fastest. With lower bounds 1 and 0 and a first count of 3,
            // element 4 goes to (1 + 4 % 3, 0 + 4 / 3) = (2, 1).
            const std::size_t c0 = std::size_t(bounds[0].count);
            array.at(bounds[0].lower + std::int32_t(index % c0), bounds[1].lower + std::int32_t(index / c0)) =
                std::move(element);
        }
    }
    return Variant(std::move(array));
}

} // namespace kestrine::automation

/*
 * Converts automation values to and from D-Bus message contents, both in the tagged "(qv)" form
 * and in the plain signatures of the typed interface. Encoding walks a Variant recursively through
 * appendTagged() and appendArray(). It charges an upper bound of each piece's wire size to m_bytes
 * through countBytes() and stops at the first negative sd-bus result. Decoding mirrors it through
 * read(), readTagged(), readValue() and readArray(), and raises through malformed() at the first
 * inconsistency instead of returning an error code. Object references go through the shared
 * ValueTally in both directions; it counts exports for withdrawExports() and caps imports and
 * element counts per message.
 */
#include "bus/WireCodec.h"

#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "automation/SafeArray.h"
#include "platform/TextCodec.h"


#include <cstring>
#include <limits>
#include <vector>

namespace kestrine::automation {

namespace {

// This is a named object at namespace scope because appendScalar() takes the address of the value
// it appends; it goes out under TagMissing as an "i".
constexpr std::int32_t ParamNotFound = std::int32_t(0x80020004u);  // what an omitted argument carries

// Text that D-Bus cannot carry as "s": a NUL, a lone surrogate that has no
// UTF-8 form, or a noncharacter (U+FFFE, U+FFFF, U+FDD0..U+FDEF and the last
// two of every plane), which sd-bus refuses in a string. Such text crosses
// as its UTF-16 code units ("aq").
bool needsCodeUnits(const QString& text)
{
    // Reads the text as raw UTF-16 code units, so surrogate pairs are checked by hand rather than
    // left to a conversion.
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c == 0)
            return true;
        // A high surrogate is valid only when a low one follows it. The pair is then combined so
        // that the noncharacter test sees the whole code point: D83F DFFE gives U+1FFFE, a plane's
        // second-to-last code point, so that text needs code units.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(p[i + 1]))
                return true;
            c = QChar::surrogateToUcs4(p[i], p[i + 1]);
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return true;
        }
        if (QChar::isNonCharacter(c))
            return true;
    }
    return false;
}

} // namespace

// Gives the variant signature each tag's usual form takes, matching what appendTagged() writes. It
// returns nullptr for any number outside the enum, which readValue() reports as an unknown tag.
const char* WireCodec::signatureOf(std::uint16_t tag)
{
    switch (tag) {
    case TagEmpty: case TagNull: return "y";
    case TagInteger: case TagBoolean: return "n";
    case TagLong: case TagMissing: return "i";
    case TagDouble: return "d";
    case TagString: return "s";
    case TagObject: return "(so)";
    case TagArray: return "(a(ii)a(qv))";
    }
    return nullptr;
}

void WireCodec::malformed(const QString& what) const
{
    m_tally.malformed(what);
}

// ---- encoding ----------------------------------------------------------

// Every "(qv)" costs at most this much on the wire besides its payload:
// alignment of the struct (7), the tag (2), the variant's signature (up to
// 15 with its length and NUL), alignment of the content (7), and a margin.
constexpr std::size_t ValueOverhead = 40;

// Charges n bytes against BusConnection::MaxMessageBytes. The comparison against the limit minus n
// keeps the sum from wrapping. On refusal m_bytes stays as it was, so the caller can stop without
// undoing anything; with L - 10 already counted against a limit L, charging 40 gives -EMSGSIZE.
int WireCodec::countBytes(std::size_t n)
{
    if (n > BusConnection::MaxMessageBytes || m_bytes > BusConnection::MaxMessageBytes - n)
        return -EMSGSIZE;
    m_bytes += n;
    return 0;
}

void WireCodec::withdrawExports()
{
    m_tally.withdrawExports();
}

// Wraps the tag and variant in a struct; the top value starts at depth 0.
int WireCodec::append(sd_bus_message* m, const Variant& value)
{
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "qv");
    if (r >= 0)
        r = appendTagged(m, value, 0);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// A tag and a variant of one basic type, appended piece by piece: the same
// bytes as sd_bus_message_append(m, "qv", ...) without reading a format.
// For a string, `value` is the text itself.
int WireCodec::appendScalar(sd_bus_message* m, std::uint16_t tag, char type, const void* value)
{
    // The variant's signature is the single type character, NUL-terminated as sd-bus expects.
    const char signature[2] = {type, 0};
    int r = sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT16, &tag);
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
    if (r >= 0)
        r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

int WireCodec::appendTagged(sd_bus_message* m, const Variant& value)
{
    return appendTagged(m, value, 0);
}

int WireCodec::appendTagged(sd_bus_message* m, const Variant& value, int depth)
{
    // depth counts the enclosing arrays, with the top value at 0. Values inside up to MaxDepth
    // nested arrays are written; deeper nesting fails the whole message with -E2BIG.
    if (depth > MaxDepth)
        return -E2BIG;
    // Every value, each array element included, is charged ValueOverhead before its payload. A
    // one-dimensional array of three Integers costs 40 + (16 + 8) + 3 × 40 = 184 bytes of the
    // budget.
    int r = countBytes(ValueOverhead);
    if (r < 0)
        return r;
    switch (value.type()) {
    case VarType::Empty: {
        const std::uint8_t none = 0;
        return appendScalar(m, TagEmpty, SD_BUS_TYPE_BYTE, &none);
    }
    case VarType::Null: {
        const std::uint8_t none = 0;
        return appendScalar(m, TagNull, SD_BUS_TYPE_BYTE, &none);
    }
    case VarType::Missing:
        return appendScalar(m, TagMissing, SD_BUS_TYPE_INT32, &ParamNotFound);
    case VarType::Boolean: {
        const std::int16_t truth = value.rawBool();
        return appendScalar(m, TagBoolean, SD_BUS_TYPE_INT16, &truth);
    }
    case VarType::Integer: {
        const std::int16_t n = value.rawInteger();
        return appendScalar(m, TagInteger, SD_BUS_TYPE_INT16, &n);
    }
    case VarType::Long: {
        const std::int32_t n = value.rawLong();
        return appendScalar(m, TagLong, SD_BUS_TYPE_INT32, &n);
    }
    case VarType::Double: {
        const double d = value.rawDouble();
        return appendScalar(m, TagDouble, SD_BUS_TYPE_DOUBLE, &d);
    }
    case VarType::String: {
        const QString& text = value.rawString();
        // Text with a NUL, a lone surrogate or a noncharacter goes out in the "aq" form, which
        // readValue() accepts under TagString. It is charged two bytes per code unit plus 8.
        if (needsCodeUnits(text)) {
            if ((r = countBytes(std::size_t(text.size()) * 2 + 8)) < 0)
                return r;
            r = sd_bus_message_append(m, "q", std::uint16_t(TagString));
            if (r >= 0)
                r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "aq");
            if (r >= 0)
                r = sd_bus_message_append_array(m, 'q', text.utf16(), std::size_t(text.size()) * 2);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r;
        }
        // All other text is charged its UTF-8 length plus 8 and is written as "s".
        const QByteArray utf8 = text.toUtf8();
        if ((r = countBytes(std::size_t(utf8.size()) + 8)) < 0)
            return r;
        return appendScalar(m, TagString, SD_BUS_TYPE_STRING, utf8.constData());
    }
    case VarType::Object: {
        QString busName;
        QString path;
        // This may raise the resolver's error. Once it returns, the reference is counted for the
        // peer even if the size check below fails, and only withdrawExports() gives it back.
        m_tally.exportObject(value.rawObject(), &busName, &path);
        if ((r = countBytes(std::size_t(busName.size() + path.size()) + 16)) < 0)
            return r;
        // The UTF-8 temporaries live until the end of the full expression, so their pointers stay
        // valid for the append.
        return sd_bus_message_append(m, "qv", std::uint16_t(TagObject), "(so)", busName.toUtf8().constData(),
                                     path.toUtf8().constData());
    }
    case VarType::Array:
        // The tag is written here and appendArray() opens the variant itself, because an array's
        // signature is a nested struct rather than one basic type.
        r = sd_bus_message_append(m, "q", std::uint16_t(TagArray));
        if (r >= 0)
            r = appendArray(m, value, depth);
        return r;
    }
    // Reached only for a VarType that this switch does not list.
    return -EINVAL;
}

// Writes a variant holding a struct that holds the array of (lower, count) pairs and then the
// array of (qv) elements. Each element is recursed at depth + 1, and the containers close in
// reverse order. Each bound pair is charged 8 bytes.
int WireCodec::appendArray(sd_bus_message* m, const Variant& value, int depth)
{
    const SafeArray& a = value.array();
    int r = countBytes(16 + 8 * std::size_t(a.dimensions()));
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "(a(ii)a(qv))");
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "a(ii)a(qv)");
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(ii)");
    for (int d = 0; r >= 0 && d < a.dimensions(); ++d)
        r = sd_bus_message_append(m, "(ii)", a.bound(d).lower, a.bound(d).count);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(qv)");
    // Items are written in SafeArray's own storage order. readArray() places them with the first
    // index varying fastest, so the two orders must agree.
    for (std::size_t i = 0; r >= 0 && i < a.items().size(); ++i) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "qv");
        if (r >= 0)
            r = appendTagged(m, a.items()[i], depth + 1);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// ---- the typed interface ------------------------------------------------

int WireCodec::appendTyped(sd_bus_message* m, const Variant& value, const QString& type, const QByteArray& signature)
{
    // Every typed value is charged ValueOverhead first, whatever its signature.
    int r = countBytes(ValueOverhead);
    if (r < 0)
        return r;
    // A "(qv)" parameter takes the tagged form unchanged. The other signatures convert the value
    // first, and a failed conversion raises from the to...() call.
    if (signature == "(qv)")
        return append(m, value);
    // sd-bus passes a "b" as an int, hence the cast.
    if (signature == "b")
        return sd_bus_message_append(m, "b", int(value.toBool()));
    if (signature == "n")
        return sd_bus_message_append(m, "n", value.toInteger());
    if (signature == "i")
        return sd_bus_message_append(m, "i", value.toLong());
    if (signature == "d")
        return sd_bus_message_append(m, "d", value.toDouble());
    if (signature == "s") {
        const QString text = value.toString();
        if (needsCodeUnits(text))
            return -EINVAL;  // D-Bus cannot carry it as "s"; Invoke's tagged form can
        const QByteArray utf8 = text.toUtf8();
        // Only the UTF-8 length is charged here; the overhead charged above covers the rest.
        if ((r = countBytes(std::size_t(utf8.size()))) < 0)
            return r;
        return sd_bus_message_append(m, "s", utf8.constData());
    }
    if (signature == "(so)" || signature == "o") {
        const ObjectRef object = value.toObject();
        QString busName;
        QString path;
        m_tally.exportObject(object, &busName, &path);
        if ((r = countBytes(std::size_t(busName.size() + path.size()) + 16)) < 0)
            return r;
        // "(so)" keeps the bus name, while "o" has room only for the path.
        if (signature == "(so)")
            return sd_bus_message_append(m, "(so)", busName.toUtf8().constData(), path.toUtf8().constData());
        // Without a resolver, exportObject() gives "/" for any object, and readTyped() reads a
        // bare "/" back as Nothing. A non-empty object is therefore refused with -EXDEV instead.
        if (!object.isEmpty() && !m_tally.resolver())
            return -EXDEV;
        return sd_bus_message_append(m, "o", path.toUtf8().constData());
    }
    Q_UNUSED(type);
    return -EINVAL;
}

// Returns only from a branch whose read succeeded (r > 0). Every other outcome ends in
// malformed(), which does not return.
Variant WireCodec::readTyped(sd_bus_message* m, const QByteArray& signature)
{
    int r = 0;
    if (signature == "(qv)")
        return read(m);
    if (signature == "b") {
        int b = 0;
        r = sd_bus_message_read(m, "b", &b);
        if (r > 0)
            return Variant(b != 0);
    } else if (signature == "n") {
        std::int16_t v = 0;
        r = sd_bus_message_read(m, "n", &v);
        if (r > 0)
            return Variant(v);
    } else if (signature == "i") {
        std::int32_t v = 0;
        r = sd_bus_message_read(m, "i", &v);
        if (r > 0)
            return Variant(v);
    } else if (signature == "d") {
        double v = 0;
        r = sd_bus_message_read(m, "d", &v);
        if (r > 0)
            return Variant(v);
    } else if (signature == "s") {
        const char* s = nullptr;
        r = sd_bus_message_read(m, "s", &s);
        if (r > 0)
            return Variant(platform::TextCodec::fromUtf8(QByteArrayView(s, qsizetype(std::strlen(s)))));
    } else if (signature == "(so)" || signature == "o") {
        const char* busName = nullptr;
        const char* path = nullptr;
        if (signature == "o") {
            // A bare path carries no bus name. The empty name is set so that the owner test below
            // falls back to the peer.
            r = sd_bus_message_read(m, "o", &path);
            busName = "";
        } else {
            r = sd_bus_message_read(m, "(so)", &busName, &path);
        }
        if (r > 0) {
            // No bus name (Nothing), or for a bare path the root: no object.
            // A bare path names an object of the sender's own process.
            if (signature == "(so)" ? !*busName : qstrcmp(path, "/") == 0)
                return Variant(ObjectRef());
            const QString owner = *busName ? QString::fromUtf8(busName) : m_tally.peer();
            return Variant(m_tally.importObject(owner, QString::fromUtf8(path)));
        }
    } else {
        // An unlisted signature is raised here with its own message before the general one below
        // is reached.
        malformed(QStringLiteral("no typed value has the signature %1").arg(QString::fromLatin1(signature)));
    }
    malformed(QStringLiteral("unreadable value of signature %1").arg(QString::fromLatin1(signature)));
}

// ---- decoding ----------------------------------------------------------

Variant WireCodec::read(sd_bus_message* m)
{
    // Anything other than a (qv) struct, or a struct with extra members, is malformed. The pair
    // inside is read by readTagged().
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "qv") <= 0)
        malformed(QStringLiteral("a value must be a (qv) struct"));
    Variant v = readTagged(m);
    if (sd_bus_message_exit_container(m) < 0)
        malformed(QStringLiteral("a (qv) struct has more members"));
    return v;
}

Variant WireCodec::readTagged(sd_bus_message* m)
{
    std::uint16_t tag = 0;
    // The value is read at depth 0, so a top value may itself be an array holding MaxDepth levels
    // of nested arrays.
    if (sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT16, &tag) <= 0)
        malformed(QStringLiteral("a value must start with its type tag (q)"));
    return readValue(m, tag, 0);
}

Variant WireCodec::readValue(sd_bus_message* m, std::uint16_t tag, int depth)
{
    // Checked before anything is entered, so an element nested too deep fails before its content
    // is read.
    if (depth > MaxDepth)
        malformed(QStringLiteral("arrays nested deeper than %1 levels").arg(MaxDepth));
    if (tag == TagArray)
        return readArray(m, depth);
    const char* expected = signatureOf(tag);
    if (!expected)
        malformed(QStringLiteral("unknown type tag %1").arg(tag));
    // Mostly the variant holds the tag's own type: entered as such at once.
    // Otherwise it is one of the other forms a tag may take (a boolean as
    // "b", text as its UTF-16 code units "aq", anything for the empty ones),
    // or malformed.
    const char* contents = expected;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, expected) <= 0) {
        char type = 0;
        // Peeking tells what the variant really holds once the tag's own signature has failed to
        // match.
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || !contents)
            malformed(QStringLiteral("the value of tag %1 must be a variant").arg(tag));
        const bool otherForm = (tag == TagBoolean && qstrcmp(contents, "b") == 0)
                               || (tag == TagString && qstrcmp(contents, "aq") == 0) || tag == TagEmpty
                               || tag == TagNull || tag == TagMissing;
        if (!otherForm)
            malformed(QStringLiteral("tag %1 needs a value of signature %2, not %3")
                          .arg(tag)
                          .arg(QLatin1StringView(expected), QLatin1StringView(contents)));
        // The variant is entered with the signature it actually has, and that signature decides
        // the read below.
        if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0)
            malformed(QStringLiteral("unreadable variant"));
    }
    // Both flags stay false when the first enter succeeded, because contents is then the tag's own
    // signature ("n" for Boolean, "s" for String).
    const bool boolAsB = tag == TagBoolean && qstrcmp(contents, "b") == 0;
    const bool textAsUnits = tag == TagString && qstrcmp(contents, "aq") == 0;

    Variant result;
    int r = 1;
    switch (tag) {
    case TagEmpty:
    case TagNull:
    case TagMissing:
        // The empty tags carry no data: a byte is read and dropped, and any other content is
        // skipped whole.
        if (qstrcmp(contents, "y") == 0) {
            std::uint8_t none = 0;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BYTE, &none);
        } else {
            r = sd_bus_message_skip(m, contents);
        }
        result = tag == TagNull ? Variant::null() : tag == TagMissing ? Variant::missing() : Variant();
        break;
    case TagInteger: {
        std::int16_t v = 0;
        r = sd_bus_message_read_basic(m, SD_BUS_TYPE_INT16, &v);
        result = Variant(v);
        break;
    }
    case TagBoolean:
        if (boolAsB) {
            int b = 0;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &b);
            result = Variant(b != 0);
        } else {
            std::int16_t v = 0;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_INT16, &v);
            result = Variant::fromTruth(v);
        }
        break;
    case TagLong: {
        std::int32_t v = 0;
        r = sd_bus_message_read_basic(m, SD_BUS_TYPE_INT32, &v);
        result = Variant(v);
        break;
    }
    case TagDouble: {
        double v = 0;
        r = sd_bus_message_read_basic(m, SD_BUS_TYPE_DOUBLE, &v);
        result = Variant(v);
        break;
    }
    case TagString:
        if (textAsUnits) {
            const void* units = nullptr;
            std::size_t bytes = 0;
            r = sd_bus_message_read_array(m, 'q', &units, &bytes);
            if (r >= 0) {
                // Code units count toward the message's MaxElements just as array elements do, so
                // a text of 1000 units adds 1000.
                m_tally.countElements(bytes / 2);
                result = Variant(QString(reinterpret_cast<const QChar*>(units), qsizetype(bytes / 2)));
            }
        } else {
            const char* s = nullptr;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s);
            if (r > 0)
                result = Variant(platform::TextCodec::fromUtf8(QByteArrayView(s, qsizetype(std::strlen(s)))));
        }
        break;
    case TagObject: {
        const char* busName = nullptr;
        const char* path = nullptr;
        r = sd_bus_message_read(m, "(so)", &busName, &path);
        if (r > 0) {
            // An empty bus name means Nothing. Any other address goes to importObject(), which
            // counts it against MaxObjects.
            result = !*busName ? Variant(ObjectRef())
                               : Variant(m_tally.importObject(QString::fromUtf8(busName), QString::fromUtf8(path)));
        }
        break;
    }
    // Every tag that reaches this switch has a case above: signatureOf() rejected unknown tags,
    // and arrays went to readArray().
    default:
        break;
    }
    // An r of 0 means sd-bus found nothing of the requested type at the read position, which is
    // treated as malformed just like an error.
    if (r <= 0)
        malformed(QStringLiteral("unreadable value of tag %1").arg(tag));
    if (sd_bus_message_exit_container(m) < 0)
        malformed(QStringLiteral("unreadable variant"));
    return result;
}

// Reads the variant, the struct and the bounds array. The bounds are validated and multiplied into
// an expected element count before any element is read, so an oversized count is refused before
// any SafeArray is built.
Variant WireCodec::readArray(sd_bus_message* m, int depth)
{
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "(a(ii)a(qv))") <= 0
        || sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "a(ii)a(qv)") <= 0
        || sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ii)") <= 0)
        malformed(QStringLiteral("an array must be (a(ii)a(qv))"));

    std::vector<SafeArray::Bound> bounds;
    std::int32_t lower = 0;
    std::int32_t count = 0;
    int r = 0;
    // Each (ii) pair is one dimension's lower bound and element count.
    while ((r = sd_bus_message_read(m, "(ii)", &lower, &count)) > 0) {
        // A third pair is refused as soon as it appears, since the array is built only by oneDim
        // or twoDim.
        if (bounds.size() == 2)
            malformed(QStringLiteral("arrays have one or two dimensions"));
        // The upper bound must be a 32-bit number too: an empty dimension
        // whose lower bound is the least number has none.
        const std::int64_t upper = std::int64_t(lower) + count - 1;
        // A lower bound of 2147483000 with a count of 1000 gives an upper bound of 2147483999,
        // which is past the 32-bit range, so it is refused. A negative count is refused outright.
        if (count < 0 || upper > std::numeric_limits<std::int32_t>::max()
            || upper < std::int64_t(std::numeric_limits<std::int32_t>::min()))
            malformed(QStringLiteral("array bounds out of range (lower %1, count %2)").arg(lower).arg(count));
        bounds.push_back({lower, count});
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0)
        malformed(QStringLiteral("unreadable array bounds"));

    // No bounds at all means no elements; otherwise the counts of the dimensions multiply.
    std::size_t expected = bounds.empty() ? 0 : 1;
    for (const SafeArray::Bound& b : bounds) {
        // Dividing instead of multiplying keeps the test from overflowing. With counts 2048 and
        // 1024, 2048 > 2^20 / 1024 = 1024, so the bounds are refused because 2^21 elements exceed
        // MaxElements. A zero count skips the division and makes the product 0.
        if (b.count != 0 && expected > MaxElements / std::size_t(b.count))
            malformed(QStringLiteral("more than %1 elements in one message").arg(MaxElements));
        expected *= std::size_t(b.count);
    }
    // The total also counts toward the limit for the whole message, which other arrays and texts
    // share.
    m_tally.countElements(expected);

    SafeArray array;
    // With no bounds the array stays default-built, and the element loop must then find nothing.
    if (bounds.size() == 1)
        array = SafeArray::oneDim(bounds[0].lower, bounds[0].upper());
    else if (bounds.size() == 2)
        array = SafeArray::twoDim(bounds[0].lower, bounds[0].upper(), bounds[1].lower, bounds[1].upper());

    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(qv)") <= 0)
        malformed(QStringLiteral("an array's elements must be a(qv)"));
    std::size_t index = 0;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "qv")) > 0) {
        // An element beyond what the bounds allow is refused before it is read.
        if (index >= expected)
            malformed(QStringLiteral("more elements than the bounds allow (%1)").arg(expected));
        std::uint16_t tag = 0;
        if (sd_bus_message_read(m, "q", &tag) <= 0)
            malformed(QStringLiteral("an element must start with its type tag"));
        Variant element = readValue(m, tag, depth + 1);
        // The flat index maps to subscripts with the first dimension varying fastest. With bounds
        // (1, 3) and (0, 2), index 4 lands at (1 + 4 % 3, 0 + 4 / 3) = (2, 1).
        if (bounds.size() == 1) {
            array.at(bounds[0].lower + std::int32_t(index)) = std::move(element);
        } else {
            const std::size_t c0 = std::size_t(bounds[0].count);
            array.at(bounds[0].lower + std::int32_t(index % c0), bounds[1].lower + std::int32_t(index / c0)) =
                std::move(element);
        }
        ++index;
        if (sd_bus_message_exit_container(m) < 0)
            malformed(QStringLiteral("unreadable array element"));
    }
    if (r < 0)
        malformed(QStringLiteral("unreadable array element"));
    // Fewer elements than the bounds promise are malformed too; the loop already caught too many.
    if (index != expected)
        malformed(QStringLiteral("%1 elements where the bounds say %2").arg(index).arg(expected));
    // Leaves the element array, the struct and the variant, in that order.
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0
        || sd_bus_message_exit_container(m) < 0)
        malformed(QStringLiteral("unreadable array"));
    return Variant(std::move(array));
}

} // namespace kestrine::automation

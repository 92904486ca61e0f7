/*
 * Turns fuzzer bytes into D-Bus traffic against the server. Script hands out bytes, numbers, text
 * and UTF-16 units. Cast holds the names involved and the object paths and call serials learnt so
 * far, and it is serialized to cross a process boundary. BusPeer owns one sd-bus connection. Its
 * operations each read a few bytes to build and send a call, a forged reply, a forged signal or an
 * answer to a queued incoming call, and they do nothing while it has no connection. poll() hands
 * each incoming message to note(), which matches replies to tracked calls, queues calls that await
 * an answer and feeds Cast.
 */
#include "ServerFuzzPeer.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrine::fuzz {

namespace {

constexpr const char* Automation = "org.kestrine.Automation1";
constexpr const char* AutomationError = "org.kestrine.Automation1.Error";
constexpr const char* Introspectable = "org.freedesktop.DBus.Introspectable";

// Members the server's test objects and class factory answer, a few in
// other letter cases; the rest of the time a member is any text.
const char* const Members[] = {"Echo", "Fresh", "Keep", "Drop", "Kept", "Call", "Try", "Post", "CallKept",
                               "Fail", "Spin", "Value", "CreateObject", "echo", "FRESH"};
// Members that call out: their first argument is an object (CallKept: an
// index of a kept one), their second the member to call on it.
bool callsOut(const QByteArray& member)
{
    return member == "Call" || member == "Try" || member == "Post" || member == "CallKept";
}

// Picked by party / 4 in appendInvokeBody(), so every entry, the empty text included, can be
// reached.
const char* const Parties[] = {"host", "agent", "monitor", "machine", "dataport", "operator", "nobody", ""};

const char* const OddPaths[] = {"/", "/org", "/org/kestrine", "/org/kestrine/object", "/org/kestrine/object/machine",
                                "/org/kestrine/object/machine/Probe", "/fuzz", "/org/freedesktop/DBus"};

const char* const ErrorNames[] = {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NoReply",
                                  "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected",
                                  "org.freedesktop.DBus.Error.AccessDenied", "org.kestrine.Other.Error"};

// The byte is taken modulo the table length, so every byte selects something. When the length does
// not divide 256 the first entries come up a little more often; with 15 Members, entry 0 gets 18
// of the 256 values and the others 17.
template <typename T, std::size_t N>
const T& pick(const T (&table)[N], std::uint8_t b)
{
    return table[b % N];
}

// Characters a script's text is made of besides printable ASCII: letters of
// other scripts, a combining mark, blanks, a character outside the basic
// plane. Never MarkerChar.
const char16_t Wide[] = {0xE9, 0xDF, 0x4E2D, 0xFFFD, 0x3A9, 0xA0, 0x09, 0x0A, 0x2026, 0x301};
// Code units only "aq" can carry, and some ordinary ones.
const std::uint16_t Units[] = {0, 0xD800, 0xDC00, 0xDFFF, 0xFFFE, 0xFFFF, 0xFDD0, 0xFEFF, 0x4E2D, 'a', 'Z'};

QByteArray number(std::uint32_t n)
{
    return QByteArray::number(n);
}

// A path element made of what a script's text allows in one.
QByteArray pathElement(const QString& text)
{
    QByteArray e;
    for (QChar c : text)
        e += (c.unicode() < 128 && (c.isLetterOrNumber() || c == u'_')) ? char(c.unicode()) : '_';
    return e.isEmpty() ? QByteArray("x") : e;
}

} // namespace

// ---- Script -------------------------------------------------------------------

std::uint16_t Script::u16()
{
    // Little-endian: the bytes 0x34 then 0x12 give 0x1234.
    const std::uint16_t lo = byte();
    return std::uint16_t(lo | (std::uint16_t(byte()) << 8));
}

std::uint32_t Script::u32()
{
    const std::uint32_t lo = u16();
    return lo | (std::uint32_t(u16()) << 16);
}

// Below 200, the first byte picks one of the ten special values, so 6 gives NaN and 16 gives
// infinity. Otherwise 8 more bytes become the raw bits, which yields any double, signalling NaNs
// and subnormals included.
double Script::f64()
{
    static const double special[] = {0.0, -0.0, 1.5, 2.5, -1e308, 5e-324, std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(), 32767.5, -2147483648.5};
    const std::uint8_t how = byte();
    if (how < 200)
        return pick(special, how);
    std::uint64_t bits = std::uint64_t(u32()) | (std::uint64_t(u32()) << 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

QByteArray Script::take(std::size_t n)
{
    // Clamps to what is left, so a position past the end gives an empty array instead of reading
    // out of bounds.
    const std::size_t count = std::min(n, m_size - std::min(m_pos, m_size));
    QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), qsizetype(count));
    m_pos += count;
    return out;
}

QString Script::text(int maxChars)
{
    // The length is byte % (maxChars + 1): with maxChars 8, a byte of 20 gives 20 % 9 = 2
    // characters.
    const int n = byte() % (maxChars + 1);
    QString t;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = byte();
        // Printable ASCII is kept as it is. 0xFF adds a character that takes two UTF-16 units, and
        // any other byte picks from Wide.
        if (b >= 0x20 && b < 0x7F)
            t += QChar(b);
        else if (b == 0xFF)
            t += QStringLiteral("\U0001F600");
        else
            t += QChar(pick(Wide, b));
    }
    return t;
}

std::vector<std::uint16_t> Script::codeUnits(int maxUnits)
{
    // The same length rule as text(), but the units are kept raw, so lone surrogates and
    // noncharacters reach the wire inside "aq".
    const int n = byte() % (maxUnits + 1);
    std::vector<std::uint16_t> units;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = byte();
        units.push_back(b >= 0x20 && b < 0x7F ? std::uint16_t(b) : pick(Units, b));
    }
    return units;
}

QString forgedMarker(char party)
{
    return QChar(MarkerChar) + QStringLiteral("forged by ") + QChar(party);
}

// ---- Cast ---------------------------------------------------------------------

void Cast::learnPath(const QByteArray& path)
{
    // Duplicates are ignored. When the list is full, the oldest path, at the front, makes room, so
    // seenPath() keeps favouring recent objects.
    if (std::find(seenPaths.begin(), seenPaths.end(), path) != seenPaths.end())
        return;
    if (seenPaths.size() == MaxSeen)
        seenPaths.erase(seenPaths.begin());
    seenPaths.push_back(path);
}

// There is no deduplication here: a serial seen twice takes two slots and pushes out older hints.
void Cast::learnSerial(std::uint64_t serial)
{
    if (serialHints.size() == MaxHints)
        serialHints.erase(serialHints.begin());
    serialHints.push_back(serial);
}

QByteArray Cast::serialize() const
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // The field order is the contract with deserialize(), and each list is preceded by its count.
    s << server << serverWellKnown << other << quint32(seenPaths.size());
    for (const QByteArray& p : seenPaths)
        s << p;
    s << quint32(serialHints.size());
    for (std::uint64_t h : serialHints)
        s << quint64(h);
    return out;
}

Cast Cast::deserialize(const QByteArray& bytes)
{
    Cast c;
    QDataStream s(bytes);
    quint32 n = 0;
    s >> c.server >> c.serverWellKnown >> c.other >> n;
    // Counts are capped at MaxSeen and MaxHints, and reading stops at the first stream error, so
    // malformed bytes give a partial Cast rather than an oversized one.
    for (quint32 i = 0; i < n && i < MaxSeen && s.status() == QDataStream::Ok; ++i) {
        QByteArray p;
        s >> p;
        c.seenPaths.push_back(p);
    }
    s >> n;
    for (quint32 i = 0; i < n && i < MaxHints && s.status() == QDataStream::Ok; ++i) {
        quint64 h = 0;
        s >> h;
        c.serialHints.push_back(h);
    }
    return c;
}

// ---- the connection -----------------------------------------------------------

bool BusPeer::connect(const QByteArray& address, QString* error)
{
    // Any previous connection, its queued calls and its sent-call records go first. Outcomes
    // already collected stay until takeOutcomes().
    close();
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.constData());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    const char* unique = nullptr;
    if (r >= 0) {
        do
            r = sd_bus_get_unique_name(bus, &unique);  // waits for the bus's greeting
        while (r == -EINTR);  // libFuzzer's timer signal
    }
    // The bus is released on any failure, so m_bus and m_name change only on success.
    if (r < 0) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2").arg(QString::fromUtf8(address), QString::fromLocal8Bit(strerror(-r)));
        sd_bus_unref(bus);
        return false;
    }
    m_bus = bus;
    m_name = unique;
    return true;
}

void BusPeer::close()
{
    for (sd_bus_message* m : m_queued)
        sd_bus_message_unref(m);
    m_queued.clear();
    m_sent.clear();
    m_done.clear();
    // sd_bus_flush_close_unref() returns null, which marks the peer closed for every operation
    // that checks m_bus.
    if (m_bus)
        m_bus = sd_bus_flush_close_unref(m_bus);
}

bool BusPeer::flush()
{
    return m_bus && sd_bus_flush(m_bus) >= 0;
}

void BusPeer::waitForInput(std::chrono::milliseconds within)
{
    // sd_bus_wait() takes microseconds: 50 ms becomes 50000, and a negative span becomes zero.
    if (m_bus)
        sd_bus_wait(m_bus, std::uint64_t(std::max<std::int64_t>(within.count(), 0)) * 1000u);
}

bool BusPeer::answered(std::uint64_t serial) const
{
    return std::find(m_done.begin(), m_done.end(), serial) != m_done.end();
}

// Only method calls that expect a reply are recorded, with their serial and kind. Signals, replies
// and no-reply calls can never produce an Outcome.
bool BusPeer::send(sd_bus_message* m, CallKind kind)
{
    std::uint64_t serial = 0;
    if (sd_bus_send(m_bus, m, &serial) < 0)
        return false;
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_CALL && sd_bus_message_get_expect_reply(m) > 0)
        m_sent.push_back(Sent{serial, kind});
    return true;
}

namespace {

// A server object the client learnt of, the newest first; the root
// before it knows any.
QByteArray seenPath(Script& s, const Cast& cast)
{
    // Counts from the newest path: with three paths and which = 4, 4 % 3 = 1 gives the middle one,
    // and which = 0 gives the last one learnt.
    const std::uint8_t which = s.byte();
    const std::size_t n = cast.seenPaths.size();
    return n == 0 ? QByteArray(RootPath) : cast.seenPaths[n - 1 - which % n];
}

} // namespace

QByteArray BusPeer::destination(Script& s, const Cast& cast) const
{
    // One byte in eight addresses the well-known name, and the rest the unique name.
    return s.byte() % 8 == 0 ? cast.serverWellKnown : cast.server;
}

QByteArray BusPeer::objectPath(Script& s, const Cast& cast) const
{
    const std::uint8_t how = s.byte();
    // Of ten byte values, three give the root, one the factory, three a learnt path, and the rest
    // a numbered probe, an odd fixed path or a two-element path made from text.
    switch (how % 10) {
    case 0: case 1: case 2: return RootPath;
    case 3: return FactoryPath;
    case 4: case 5: case 6:
        return seenPath(s, cast);
    case 7: return "/org/kestrine/object/machine/Probe/" + number(s.byte());
    case 8: return pick(OddPaths, s.byte());
    default: return "/" + pathElement(s.text(8)) + "/" + pathElement(s.text(8));
    }
}

// ---- values -------------------------------------------------------------------

int BusPeer::appendObject(sd_bus_message* m, Script& s, const Cast& cast)
{
    QByteArray name;
    QByteArray path = "/";
    // Writes a single "(so)" pair. Its name may be this client, the server under either name, the
    // other client, the bus itself, an unused unique name or plain text, which lets the server
    // meet addresses it owns, foreign ones and malformed ones.
    switch (s.byte() % 12) {
    case 0: break;  // Nothing
    case 1: case 2: case 3: name = cast.self; path = "/a/" + number(s.byte() % 8); break;
    case 4: case 5:
        name = cast.server;
        path = seenPath(s, cast);
        break;
    case 6: name = cast.server; path = RootPath; break;
    case 7:
        name = cast.serverWellKnown;
        path = s.byte() & 1 ? QByteArray(RootPath) : seenPath(s, cast);
        break;
    case 8: name = cast.other; path = "/b/" + number(s.byte() % 4); break;
    case 9: name = "org.freedesktop.DBus"; path = "/org/freedesktop/DBus"; break;
    // Adding 100000 keeps the number above the low ones the bus is likely to have handed out, so
    // the name rarely belongs to a live connection.
    case 10: name = ":1." + number(100000 + s.u16()); path = "/x"; break;
    default:
        switch (s.byte() % 3) {
        case 0: name = cast.server; path = "/org/kestrine/object/machine/Probe/" + number(s.byte()); break;
        case 1: name = s.text(12).toUtf8(); path = "/a/0"; break;  // not a bus name, mostly
        default: name = ""; path = "/" + pathElement(s.text(6)); break;  // Nothing at an odd address
        }
    }
    return sd_bus_message_append(m, "(so)", name.constData(), path.constData());
}

int BusPeer::appendValue(sd_bus_message* m, Script& s, const Cast& cast, int depth)
{
    const std::uint8_t how = s.byte();
    // Every branch writes a "q" tag followed by a variant, which keeps the pair's shape even when
    // the tag and the contents disagree.
    switch (how % 18) {
    case 0: return sd_bus_message_append(m, "qv", std::uint16_t(0), "y", std::uint8_t(0));
    case 1: return sd_bus_message_append(m, "qv", std::uint16_t(1), "y", std::uint8_t(0));
    case 2: return sd_bus_message_append(m, "qv", std::uint16_t(2), "n", std::int16_t(s.u16()));
    case 3: return sd_bus_message_append(m, "qv", std::uint16_t(3), "i", std::int32_t(s.u32()));
    case 4: return sd_bus_message_append(m, "qv", std::uint16_t(5), "d", s.f64());
    case 5: case 6: return sd_bus_message_append(m, "qv", std::uint16_t(8), "s", s.text(16).toUtf8().constData());
    case 7: {
        const std::vector<std::uint16_t> units = s.codeUnits(12);
        int r = sd_bus_message_append(m, "q", std::uint16_t(8));
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "aq");
        if (r >= 0)
            r = sd_bus_message_append_array(m, 'q', units.data(), units.size() * 2);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r;
    }
    case 8: case 9: {
        int r = sd_bus_message_append(m, "q", std::uint16_t(9));
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "(so)");
        if (r >= 0)
            r = appendObject(m, s, cast);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r;
    }
    case 10: return sd_bus_message_append(m, "qv", std::uint16_t(10), "i", std::int32_t(s.byte() & 1 ? 0x80020004u : s.u32()));
    case 11: {
        static const std::int16_t truths[] = {-1, 0, 1, 32767};
        return sd_bus_message_append(m, "qv", std::uint16_t(11), "n", pick(truths, s.byte()));
    }
    case 12: return sd_bus_message_append(m, "qv", std::uint16_t(11), "b", int(s.byte() & 1));
    case 13: case 14: {
        // Nested values stop at depth 3 and fall back to the first case's pair, which bounds
        // recursion however many bytes the script holds.
        if (depth >= 3)
            return sd_bus_message_append(m, "qv", std::uint16_t(0), "y", std::uint8_t(0));
        static const std::int32_t lowers[] = {0, 0, 0, 1, -1, 5, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()};
        static const int dimensions[] = {1, 1, 1, 2, 2, 0, 3};
        const int dims = pick(dimensions, s.byte());
        int r = sd_bus_message_append(m, "q", std::uint16_t(0x200C));
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "(a(ii)a(qv))");
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "a(ii)a(qv)");
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(ii)");
        // The element count is the product of the per-dimension counts: counts 3 and 2 give 6
        // elements, and zero dimensions give none.
        std::size_t elements = dims > 0 ? 1 : 0;
        for (int d = 0; r >= 0 && d < dims; ++d) {
            const std::uint8_t b = s.byte();
            const std::int32_t lower = pick(lowers, b);
            const std::int32_t count = b >= 248 ? std::int32_t(s.u32()) : std::int32_t(b % 4);
            // A count outside 0..3, negative or taken from a full u32, still goes on the wire but
            // counts as 2 here, so the elements written stay few.
            elements *= count >= 0 && count <= 3 ? std::size_t(count) : 2;
            r = sd_bus_message_append(m, "(ii)", lower, count);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (s.byte() % 8 == 0)
            elements += 1;  // one more than the bounds allow
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(qv)");
        for (std::size_t i = 0; r >= 0 && i < elements; ++i) {
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "qv");
            if (r >= 0)
                r = appendValue(m, s, cast, depth + 1);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
        for (int k = 0; r >= 0 && k < 3; ++k)  // the elements, the struct, the variant
            r = sd_bus_message_close_container(m);
        return r;
    }
    case 15: {
        // A known tag with a value of the wrong signature.
        static const std::uint16_t tags[] = {2, 3, 5, 8, 9, 11, 0x200C};
        return sd_bus_message_append(m, "qv", pick(tags, s.byte()), "s", "wrong");
    }
    case 16: {
        static const std::uint16_t tags[] = {4, 6, 7, 12, 17, 0x2011, 0xFFFF};
        return sd_bus_message_append(m, "qv", pick(tags, s.byte()), "y", std::uint8_t(1));
    }
    default:
        // Empty whose variant holds something else: read as Empty.
        return sd_bus_message_append(m, "qv", std::uint16_t(0), "s", "x");
    }
}

int BusPeer::appendInvokeBody(sd_bus_message* m, Script& s, const Cast& cast, const QByteArray& member)
{
    // Each entry is equally likely, so 1 (four of the ten) is the most common value.
    static const std::uint8_t kinds[] = {1, 1, 1, 1, 2, 3, 4, 8, 0, 16};
    int r = sd_bus_message_append(m, "sy", member.constData(), pick(kinds, s.byte()));
    if (r >= 0)
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(bqv)");
    const bool out = callsOut(member);
    // Members that call out get at least two arguments so their object and member slots are always
    // filled.
    int n = s.byte() % 6;
    if (out)
        n = std::max(n, 2);
    for (int i = 0; r >= 0 && i < n; ++i) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "bqv");
        if (r >= 0)
            r = sd_bus_message_append(m, "b", int(s.byte() % 4 == 0));
        if (r < 0)
            break;
        // Except for CallKept, the first argument is an object address. For CallKept it is a small
        // index from 0 to 4.
        if (out && i == 0 && member != "CallKept") {
            r = sd_bus_message_append(m, "q", std::uint16_t(9));
            if (r >= 0)
                r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "(so)");
            if (r >= 0)
                r = appendObject(m, s, cast);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        } else if (out && i == 0) {
            r = sd_bus_message_append(m, "qv", std::uint16_t(3), "i", std::int32_t(s.byte() % 5));
        } else if (out && i == 1) {
            const std::uint8_t b = s.byte();
            // Bytes below 160 name a known member, Members[b % 15], and higher ones give free text
            // of up to 10 characters.
            const QByteArray name = b < 160 ? QByteArray(pick(Members, b)) : s.text(10).toUtf8();
            r = sd_bus_message_append(m, "qv", std::uint16_t(8), "s", name.constData());
        } else {
            r = appendValue(m, s, cast, 0);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    // One byte in four adds a trailing party string, chosen by the byte divided by 4.
    const std::uint8_t party = s.byte();
    if (r >= 0 && party % 4 == 0)
        r = sd_bus_message_append(m, "s", pick(Parties, party / 4));
    return r;
}

// ---- operations ---------------------------------------------------------------

void BusPeer::invoke(Script& s, const Cast& cast, bool expectReply)
{
    if (!m_bus)
        return;
    const QByteArray dest = destination(s, cast);
    const QByteArray path = objectPath(s, cast);
    const std::uint8_t b = s.byte();
    // Bytes 0 to 199 pick from Members and 200 to 255 make free text; either way the Invoke call
    // carries the member in its body.
    const QByteArray member = b < 200 ? QByteArray(pick(Members, b)) : s.text(12).toUtf8();
    sd_bus_message* m = nullptr;
    // Leaving out the interface one time in eight checks that the server still dispatches by
    // member name.
    const char* interface = s.byte() % 8 == 0 ? nullptr : Automation;
    int r = sd_bus_message_new_method_call(m_bus, &m, dest.constData(), path.constData(), interface, "Invoke");
    if (r >= 0) {
        // Three bodies in sixteen are malformed on purpose (no argument list, no kind, an argument
        // array of the wrong type); the rest are well formed.
        switch (s.byte() % 16) {
        case 0: r = sd_bus_message_append(m, "sy", member.constData(), std::uint8_t(1)); break;  // no arguments at all
        case 1: r = sd_bus_message_append(m, "s", member.constData()); break;
        case 2: r = sd_bus_message_append(m, "syas", member.constData(), std::uint8_t(1), 1, "x"); break;
        default: r = appendInvokeBody(m, s, cast, member); break;
        }
    }
    // Calls sent without expecting a reply are not tracked by send(), so they never add to the
    // outcomes.
    if (r >= 0 && !expectReply)
        r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0)
        send(m, CallKind::Invoke);
    sd_bus_message_unref(m);
}

void BusPeer::refCount(Script& s, const Cast& cast)
{
    if (!m_bus)
        return;
    const bool add = s.byte() & 1;
    const QByteArray dest = destination(s, cast);
    const QByteArray path = objectPath(s, cast);
    // Mostly small counts, plus zero and the largest u32.
    static const std::uint32_t counts[] = {1, 1, 1, 2, 3, 0, std::numeric_limits<std::uint32_t>::max()};
    const std::uint8_t how = s.byte();
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &m, dest.constData(), path.constData(), Automation,
                                           add ? "AddRef" : "Release");
    if (r >= 0) {
        // Bytes below 200 give a table count, 200 to 239 a random u32, and 240 to 249 the wrong
        // type (a string). 250 to 255 send the call with no argument.
        if (how < 200)
            r = sd_bus_message_append(m, "u", pick(counts, how));
        else if (how < 240)
            r = sd_bus_message_append(m, "u", s.u32());
        else if (how < 250)
            r = sd_bus_message_append(m, "s", "1");
        // else: no count at all
    }
    if (r >= 0 && s.byte() % 4 == 0)
        r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0)
        send(m, add ? CallKind::AddRef : CallKind::Release);
    sd_bus_message_unref(m);
}

void BusPeer::introspect(Script& s, const Cast& cast)
{
    if (!m_bus)
        return;
    const QByteArray dest = destination(s, cast);
    // When the first byte is odd, a second byte picks the path from OddPaths; otherwise
    // objectPath() chooses it.
    const QByteArray path = s.byte() & 1 ? QByteArray(pick(OddPaths, s.byte())) : objectPath(s, cast);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &m, dest.constData(), path.constData(), Introspectable, "Introspect");
    if (r >= 0 && s.byte() % 8 == 0)
        r = sd_bus_message_append(m, "s", "unexpected");
    if (r >= 0)
        send(m, CallKind::Introspect);
    sd_bus_message_unref(m);
}

void BusPeer::rawCall(Script& s, const Cast& cast)
{
    if (!m_bus)
        return;
    static const char* const interfaces[] = {Automation, nullptr, Introspectable, "org.freedesktop.DBus.Properties",
                                             "org.freedesktop.DBus.Peer", "org.kestrine.Other"};
    // Members and interfaces are picked separately, so most pairs do not exist on that interface.
    static const char* const members[] = {"Invoke", "AddRef", "Release", "Introspect", "Get", "Ping", "GetAll", "Frobnicate", "GetMachineId",
                                          "InvokePacked"};
    const QByteArray dest = destination(s, cast);
    const QByteArray path = objectPath(s, cast);
    const char* interface = pick(interfaces, s.byte());
    const char* member = pick(members, s.byte());
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &m, dest.constData(), path.constData(), interface, member);
    if (r >= 0) {
        switch (s.byte() % 10) {
        case 0: break;
        case 1: r = sd_bus_message_append(m, "s", s.text(8).toUtf8().constData()); break;
        case 2: r = sd_bus_message_append(m, "u", s.u32()); break;
        case 3: r = sd_bus_message_append(m, "sy", "Echo", s.byte()); break;
        case 4: r = sd_bus_message_append(m, "syu", "Echo", std::uint8_t(1), s.u32()); break;
        case 5: r = sd_bus_message_append(m, "v", "i", std::int32_t(s.u32())); break;
        case 6: r = sd_bus_message_append(m, "ss", Automation, "Value"); break;
        case 7: r = sd_bus_message_append(m, "i", std::int32_t(s.u32())); break;
        case 8: {
            // Bytes as InvokePacked carries them: anything at all.
            QByteArray bytes;
            for (int n = s.byte() % 64; n > 0; --n)
                bytes.append(char(s.byte()));
            r = sd_bus_message_append_array(m, 'y', bytes.constData(), std::size_t(bytes.size()));
            break;
        }
        default: r = appendInvokeBody(m, s, cast, QByteArray(pick(Members, s.byte()))); break;
        }
    }
    if (r >= 0 && s.byte() % 4 == 0)
        r = sd_bus_message_set_expect_reply(m, 0);
    // Comparing the pointer with interfaces[4] works because pick() returns the table's own
    // pointer. This kind lets the refusal check skip Peer calls.
    if (r >= 0)
        send(m, interface == interfaces[4] ? CallKind::Peer : CallKind::Raw);
    sd_bus_message_unref(m);
}

void BusPeer::forgeReply(Script& s, const Cast& cast)
{
    if (!m_bus)
        return;
    std::uint64_t serial = 0;
    switch (s.byte() % 4) {
    case 0: case 1: {
        // Near a serial the server used: the newest first, then a little off.
        const std::uint8_t which = s.byte();
        const int off = s.byte() % 5 - 2;
        const std::size_t n = cast.serialHints.size();
        // With hints ending in 20 and which = 0, an offset byte of 0 gives 0 % 5 - 2 = -2, so
        // serial 18. With no hints the serial is the byte itself.
        serial = n == 0 ? which : cast.serialHints[n - 1 - which % n] + std::uint64_t(std::int64_t(off));
        break;
    }
    case 2: serial = s.byte(); break;
    default: serial = s.u32(); break;
    }
    // D-Bus serials are never zero, so a reply to serial 0 could not be built.
    if (serial == 0)
        serial = 1;
    const QByteArray marker = forgedMarker(m_party).toUtf8();
    sd_bus_message* fake = nullptr;
    sd_bus_message* reply = nullptr;
    // The fake call exists only to give the reply its reply serial; it is never sent.
    int r = sd_bus_message_new_method_call(m_bus, &fake, cast.server.constData(), "/x", "org.kestrine.Forged", "X");
    // Sealing fixes the fake call's serial, which the reply created from it then names as the call
    // it answers.
    if (r >= 0)
        r = sd_bus_message_seal(fake, serial, 0);
    if (r >= 0) {
        switch (s.byte() % 5) {
        case 0: case 1:
            r = sd_bus_message_new_method_return(fake, &reply);
            if (r >= 0)
                r = sd_bus_message_append(reply, "qv", std::uint16_t(8), "s", marker.constData());
            if (r >= 0)
                r = sd_bus_message_append(reply, "a(uqv)", 1, std::uint32_t(s.byte() % 3), std::uint16_t(8), "s", marker.constData());
            break;
        case 2:
            r = sd_bus_message_new_method_errorf(fake, &reply, AutomationError, "%s", marker.constData());
            if (r >= 0)
                r = sd_bus_message_append(reply, "iss", std::int32_t(5), marker.constData(), marker.constData());
            break;
        case 3:
            r = sd_bus_message_new_method_errorf(fake, &reply, pick(ErrorNames, s.byte()), "%s", marker.constData());
            break;
        default:
            // Shaped as the bus's answer to a question about a name.
            r = sd_bus_message_new_method_return(fake, &reply);
            if (r >= 0)
                r = sd_bus_message_append(reply, "s", cast.self.constData());
            break;
        }
    }
    // The reply is aimed at the server's unique name, which is where a genuine reply to the
    // server's call would go.
    if (r >= 0)
        r = sd_bus_message_set_destination(reply, cast.server.constData());
    if (r >= 0)
        send(reply, CallKind::Raw);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(fake);
}

void BusPeer::forgeDeparture(Script& s, const Cast& cast)
{
    if (!m_bus)
        return;
    QByteArray name;
    switch (s.byte() % 5) {
    case 0: case 1: name = cast.other; break;
    case 2: name = cast.self; break;
    case 3: name = cast.server; break;
    default: name = ":1." + number(s.u16()); break;
    }
    if (name.isEmpty())
        name = ":1.1";
    // Three times in four the new owner is empty, which announces that the name has gone;
    // otherwise the same name is given as its own new owner.
    const QByteArray newOwner = s.byte() % 4 == 0 ? name : QByteArray();
    sd_bus_message* m = nullptr;
    // The signal claims to come from the bus's path and interface but is sent by this client
    // directly to the server.
    int r = sd_bus_message_new_signal(m_bus, &m, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
    if (r >= 0)
        r = sd_bus_message_set_destination(m, cast.server.constData());
    if (r >= 0)
        r = sd_bus_message_append(m, "sss", name.constData(), name.constData(), newOwner.constData());
    if (r >= 0)
        send(m, CallKind::Raw);
    sd_bus_message_unref(m);
}

void BusPeer::answer(Script& s, const Cast& cast)
{
    // Even with nothing to answer, one byte is read.
    if (m_queued.empty() || !m_bus) {
        s.byte();
        return;
    }
    const std::size_t index = s.byte() % m_queued.size();
    sd_bus_message* call = m_queued[index];
    // The call leaves the queue here, and its reference is dropped at the end whether or not a
    // reply goes out.
    m_queued.erase(m_queued.begin() + qsizetype(index));
    sd_bus_message* reply = nullptr;
    int r = 0;
    static const std::int32_t numbers[] = {5, 438, 450, 13, 462, 28, 7, 0, -1};
    switch (s.byte() % 10) {
    case 0: case 1: case 2: case 3: {
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0)
            r = appendValue(reply, s, cast, 0);
        if (r >= 0)
            r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(uqv)");
        // From 0 to 2 by-reference entries follow the return value.
        const int byRef = s.byte() % 3;
        for (int i = 0; r >= 0 && i < byRef; ++i) {
            r = sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "uqv");
            if (r >= 0)
                r = sd_bus_message_append(reply, "u", std::uint32_t(s.byte() % 4));
            if (r >= 0)
                r = appendValue(reply, s, cast, 0);
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        break;
    }
    case 4:
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0)
            r = sd_bus_message_append(reply, "q", std::uint16_t(9));
        if (r >= 0)
            r = sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, "(so)");
        if (r >= 0)
            r = appendObject(reply, s, cast);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        if (r >= 0)
            r = sd_bus_message_append(reply, "a(uqv)", 0);
        break;
    case 5: {
        const QByteArray text = s.text(16).toUtf8();
        r = sd_bus_message_new_method_errorf(call, &reply, AutomationError, "%s", text.constData());
        if (r >= 0)
            r = sd_bus_message_append(reply, "iss", pick(numbers, s.byte()), s.text(8).toUtf8().constData(),
                                      s.text(16).toUtf8().constData());
        break;
    }
    case 6:
        r = sd_bus_message_new_method_errorf(call, &reply, pick(ErrorNames, s.byte()), "%s", s.text(16).toUtf8().constData());
        break;
    case 7:
        r = sd_bus_message_new_method_return(call, &reply);
        switch (s.byte() % 4) {
        case 0: break;  // no body
        case 1: if (r >= 0) r = sd_bus_message_append(reply, "s", "x"); break;
        case 2: if (r >= 0) r = sd_bus_message_append(reply, "qv", std::uint16_t(3), "i", 1); break;  // no by-reference list
        default: if (r >= 0) r = sd_bus_message_append(reply, "qva(uqv)u", std::uint16_t(3), "i", 1, 0, 7u); break;
        }
        break;
    case 8:
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0)
            r = sd_bus_message_append(reply, "qva(uqv)", std::uint16_t(0), "y", std::uint8_t(0), 0);
        break;
    default:
        break;  // dropped: never answered
    }
    // Case 9 leaves reply null, so nothing is sent, and unref() of a null message does nothing.
    if (r >= 0 && reply)
        send(reply, CallKind::Raw);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}

void BusPeer::ignore(Script& s)
{
    // With an empty queue one byte is still consumed; otherwise the chosen call is dropped
    // unanswered.
    if (m_queued.empty()) {
        s.byte();
        return;
    }
    const std::size_t index = s.byte() % m_queued.size();
    sd_bus_message_unref(m_queued[index]);
    m_queued.erase(m_queued.begin() + qsizetype(index));
}

// Gives every queued call the same minimal return, a tag-0 variant of byte 0 with an empty list.
// Each call is released even when building or sending its reply fails.
void BusPeer::answerAllPlainly()
{
    for (sd_bus_message* call : m_queued) {
        sd_bus_message* reply = nullptr;
        if (m_bus && sd_bus_message_new_method_return(call, &reply) >= 0
            && sd_bus_message_append(reply, "qva(uqv)", std::uint16_t(0), "y", std::uint8_t(0), 0) >= 0)
            send(reply, CallKind::Raw);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
    }
    m_queued.clear();
}

// Introspects the server's root and tracks the call as Sync. It returns 0 when there is no
// connection or sending fails, and answered() is expected never to report that value.
std::uint64_t BusPeer::sendSync(const Cast& cast)
{
    if (!m_bus)
        return 0;
    sd_bus_message* m = nullptr;
    std::uint64_t serial = 0;
    if (sd_bus_message_new_method_call(m_bus, &m, cast.server.constData(), RootPath, Introspectable, "Introspect") >= 0
        && sd_bus_send(m_bus, m, &serial) >= 0)
        m_sent.push_back(Sent{serial, CallKind::Sync});
    sd_bus_message_unref(m);
    return serial;
}

// ---- incoming -----------------------------------------------------------------

namespace {

// Every object address "(so)" in the rest of a message, in order.
template <typename F>
void forEachObject(sd_bus_message* m, int depth, F&& found)
{
    // Each level visits at most 4096 items. Any failure to read, enter or skip stops the walk, so
    // a malformed message yields only the pairs found before that point.
    for (int guard = 0; guard < 4096; ++guard) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0)
            return;
        if (type == SD_BUS_TYPE_STRUCT && contents && std::strcmp(contents, "so") == 0) {
            const char* name = nullptr;
            const char* path = nullptr;
            if (sd_bus_message_read(m, "(so)", &name, &path) <= 0)
                return;
            found(name, path);
            continue;
        }
        const bool container = type == SD_BUS_TYPE_STRUCT || type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_VARIANT
                               || type == SD_BUS_TYPE_DICT_ENTRY;
        // Containers are entered up to 32 levels deep; anything deeper ends the walk instead of
        // being skipped.
        if (container && depth < 32) {
            if (sd_bus_message_enter_container(m, type, contents) <= 0)
                return;
            forEachObject(m, depth + 1, found);
            if (sd_bus_message_exit_container(m) < 0)
                return;
            continue;
        }
        if (container)
            return;  // deeper than any value of ours
        // A basic type is skipped by its one-letter signature.
        const char signature[] = {type, '\0'};
        if (sd_bus_message_skip(m, signature) < 0)
            return;
    }
}

} // namespace

// Returns true for the calls it queues or reads and for replies to tracked calls. Signals, and
// replies to calls it does not know, return false and leave no outcome.
bool BusPeer::note(sd_bus_message* m, Cast& cast)
{
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0)
        return false;
    const char* sender = sd_bus_message_get_sender(m);
    const auto learn = [&](const char* name, const char* path) {
        if (name && path && (cast.server == name || cast.serverWellKnown == name))
            cast.learnPath(path);
    };
    if (type == SD_BUS_MESSAGE_METHOD_CALL) {
        std::uint64_t cookie = 0;
        // The serials of incoming calls become hints that forgeReply() can aim near.
        if (sd_bus_message_get_cookie(m, &cookie) >= 0)
            cast.learnSerial(cookie);
        forEachObject(m, 0, learn);
        // Queued calls take a reference of their own, and the queue stops growing at MaxQueued, so
        // extra calls go unanswered.
        if (sd_bus_message_get_expect_reply(m) > 0 && m_queued.size() < MaxQueued)
            m_queued.push_back(sd_bus_message_ref(m));
        return true;
    }
    if (type != SD_BUS_MESSAGE_METHOD_RETURN && type != SD_BUS_MESSAGE_METHOD_ERROR)
        return false;
    std::uint64_t answers = 0;
    if (sd_bus_message_get_reply_cookie(m, &answers) < 0)
        return false;
    // A reply is matched by its reply serial, and the record is removed so a second reply to the
    // same call is ignored.
    const auto sent = std::find_if(m_sent.begin(), m_sent.end(), [&](const Sent& x) { return x.serial == answers; });
    if (sent == m_sent.end())
        return false;
    Outcome o;
    o.kind = sent->kind;
    o.replier = sender ? sender : "";
    // Only the Sync call is remembered in m_done, which is what answered() searches.
    if (sent->kind == CallKind::Sync)
        m_done.push_back(answers);
    m_sent.erase(sent);
    o.signature = sd_bus_message_get_signature(m, 1);
    if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
        o.isError = true;
        const sd_bus_error* e = sd_bus_message_get_error(m);
        o.errorName = e && e->name ? e->name : "";
        if (o.errorName == AutomationError) {
            const char* text = nullptr;
            std::int32_t number = 0;
            const char* source = nullptr;
            const char* description = nullptr;
            // The read position is rewound to the start of the body before the "siss" body is
            // read. automationBodyOk is false when the body has some other shape.
            o.automationBodyOk = sd_bus_message_rewind(m, 1) >= 0
                                 && sd_bus_message_read(m, "siss", &text, &number, &source, &description) > 0;
            if (o.automationBodyOk) {
                o.automationSource = QString::fromUtf8(source);
                o.automationDescription = QString::fromUtf8(description);
            }
        }
    } else if (sd_bus_message_rewind(m, 1) >= 0) {
        forEachObject(m, 0, learn);
    }
    // Outcomes stop being kept after 4096, which bounds memory when they are not taken.
    if (m_outcomes.size() < 4096)
        m_outcomes.push_back(std::move(o));
    return true;
}

// Runs up to 256 rounds of sd_bus_process(). The return value counts messages that note()
// accepted, and runBatch() uses a zero to decide to wait for input.
int BusPeer::poll(Cast& cast)
{
    int read = 0;
    for (int guard = 0; m_bus && guard < 256; ++guard) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(m_bus, &m);
        // An error closes the connection, which turns later operations into no-ops until connect()
        // is called again.
        if (r < 0) {
            sd_bus_message_unref(m);
            close();
            break;
        }
        if (m) {
            read += note(m, cast) ? 1 : 0;
            sd_bus_message_unref(m);
        }
        // Zero means sd-bus has no more work queued right now.
        if (r == 0)
            break;
    }
    return read;
}

} // namespace kestrine::fuzz

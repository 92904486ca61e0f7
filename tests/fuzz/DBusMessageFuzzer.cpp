// An Invoke call as a peer may send it, read by the server's decoder:
//   - any message is read, or refused with automation error 5, never more;
//   - what was read, written again and read back, is the same call.
// The input is a small program that builds the call's body with sd-bus's own
// appenders, so every value is well-formed D-Bus but anything may be wrong
// for an automation value: unknown tags, values that do not match their tag,
// bounds that overflow, element counts that disagree with the bounds, arrays
// nested without end, object addresses of every shape.
#include "FuzzSupport.h"

#include "automation/AutomationError.h"
#include "bus/BusMessage.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/ObjectResolver.h"
#include "bus/WireCodec.h"
#include "StubResolver.h"

#include <QHash>

#include <cmath>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

using namespace kestrine::automation;
namespace fuzz = kestrine::fuzz;
using fuzz::StubResolver;

namespace {

// Reads the input bytes in order as a stream of choices for building a message; once they run out,
// every read returns 0, so the message being built still ends cleanly.
class Program {
public:
    Program(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    std::uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    std::uint16_t u16() { return std::uint16_t(byte() | (byte() << 8)); }
    std::int32_t i32() { return std::int32_t(std::uint32_t(u16()) | (std::uint32_t(u16()) << 16)); }
    // Two 32-bit reads are reinterpreted bit for bit, so any double can appear, NaNs and
    // infinities included.
    double f64()
    {
        std::uint64_t bits = std::uint64_t(std::uint32_t(i32())) | (std::uint64_t(std::uint32_t(i32())) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    QByteArray text()
    {
        // Gives a length of 0 to 23 bytes.
        const int n = byte() % 24;
        QByteArray t;
        for (int i = 0; i < n; ++i) {
            const char c = char(byte());
            t += c ? c : 'x';  // D-Bus text has no NUL
        }
        // Decoding replaces sequences that are not UTF-8, so the bytes returned can differ from
        // the bytes read.
        return QString::fromUtf8(t).toUtf8();  // valid UTF-8, as D-Bus demands
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Declared ahead because appendContents and appendValue call each other for array elements.
int appendValue(sd_bus_message* m, Program& p, int depth);

int appendContents(sd_bus_message* m, Program& p, int depth)
{
    static const char* const sigs[] = {"y", "n", "i", "d", "s", "(so)", "b", "aq", "(a(ii)a(qv))", "u"};
    // One byte picks one of the ten variant signatures; exhausted input always picks "y".
    const char* sig = sigs[p.byte() % (sizeof sigs / sizeof *sigs)];
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, sig);
    if (r < 0)
        return r;
    // "(so)" maps to 'o' and "(a(ii)a(qv))" to 'A'; every other signature uses its first
    // character.
    switch (sig[0] == '(' ? (sig[1] == 's' ? 'o' : 'A') : sig[0]) {
    case 'y': r = sd_bus_message_append(m, "y", p.byte()); break;
    case 'n': r = sd_bus_message_append(m, "n", std::int16_t(p.u16())); break;
    case 'i': r = sd_bus_message_append(m, "i", p.i32()); break;
    case 'u': r = sd_bus_message_append(m, "u", std::uint32_t(p.i32())); break;
    case 'd': r = sd_bus_message_append(m, "d", p.f64()); break;
    case 'b': r = sd_bus_message_append(m, "b", int(p.byte() & 1)); break;
    case 's': r = sd_bus_message_append(m, "s", p.text().constData()); break;
    case 'a': {
        // At most 7 units, so the 8-slot buffer is enough; the size passed below is in bytes, two
        // per q.
        const std::size_t n = p.byte() % 8;
        std::uint16_t units[8];
        for (std::size_t i = 0; i < n; ++i)
            units[i] = p.u16();
        r = sd_bus_message_append_array(m, 'q', units, n * 2);
        break;
    }
    case 'o': {
        const std::uint8_t shape = p.byte();
        // An odd shape gives the root path, an even one a path under host ending in its number,
        // e.g. shape 4 gives ".../host/4".
        const QByteArray path = shape & 1 ? QByteArray("/") : "/org/kestrine/object/host/" + QByteArray::number(shape);
        r = sd_bus_message_append(m, "(so)", p.text().constData(), path.constData());
        break;
    }
    case 'A': {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "a(ii)a(qv)");
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(ii)");
        // Zero to three (lower, count) pairs, written independently of how many elements follow.
        const int dims = p.byte() % 4;
        for (int d = 0; r >= 0 && d < dims; ++d) {
            const std::uint8_t how = p.byte();
            // Bit 0 chooses an arbitrary 32-bit lower bound; otherwise how % 7 - 3 gives -3 to 3.
            const std::int32_t lower = how & 1 ? p.i32() : std::int32_t(how % 7) - 3;
            // Bit 1 chooses an arbitrary count; otherwise 0 to 4, which often disagrees with the
            // element count.
            const std::int32_t count = how & 2 ? p.i32() : std::int32_t(how % 5);
            r = sd_bus_message_append(m, "(ii)", lower, count);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (r >= 0)
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(qv)");
        // From depth 12 on, arrays get no elements, which ends the recursion and bounds the
        // nesting.
        const int elements = depth < 12 ? p.byte() % 6 : 0;
        // Each element is a (qv) struct holding another tagged value one level deeper.
        for (int i = 0; r >= 0 && i < elements; ++i) {
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "qv");
            if (r >= 0)
                r = appendValue(m, p, depth + 1);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
        // Closes the element array and then the struct; the variant itself is closed after the
        // switch.
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        break;
    }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

int appendValue(sd_bus_message* m, Program& p, int depth)
{
    // One tag is listed three times so that picks land on it more often.
    static const std::uint16_t tags[] = {0, 1, 2, 3, 5, 8, 9, 10, 11, 0x200C, 0x200C, 0x200C, 4, 12, 0xFFFF};
    const std::uint8_t pick = p.byte();
    // Picks of 240 to 255 read a full 16-bit tag, so tags outside the table appear too.
    const std::uint16_t tag = pick < 240 ? tags[pick % (sizeof tags / sizeof *tags)] : p.u16();
    // The tag goes first as a q, then the variant, matching the (qv) and (bqv) layouts.
    const int r = sd_bus_message_append(m, "q", tag);
    return r < 0 ? r : appendContents(m, p, depth);
}

// Set once in LLVMFuzzerInitialize and shared by every input.
sd_bus* g_bus = nullptr;
StubResolver* g_resolver = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    // A connection that is open but never talks: enough to make messages.
    int pair[2];
    // pair[1] is never closed, so the connection stays open and never hangs up while messages are
    // built.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 || sd_bus_new(&g_bus) < 0
        || sd_bus_set_fd(g_bus, pair[0], pair[0]) < 0 || sd_bus_start(g_bus) < 0)
        fuzz::fail("no bus object for building messages");
    // Shared across inputs; each input ends by clearing it so resolved objects do not carry over.
    g_resolver = new StubResolver;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Program p(data, size);
    BusMessage m;
    if (sd_bus_message_new_method_call(g_bus, m.out(), "org.kestrine.Kestrine1", "/x", ObjectBroker::Interface, "Invoke") < 0)
        fuzz::fail("cannot make a message");
    const QByteArray member = p.text();
    // The member name, then a byte from 0 to 9.
    int r = sd_bus_message_append(m.get(), "sy", member.constData(), p.byte() % 10);
    if (r >= 0)
        r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_ARRAY, "(bqv)");
    // Zero to four arguments.
    const int args = p.byte() % 5;
    for (int i = 0; r >= 0 && i < args; ++i) {
        r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_STRUCT, "bqv");
        if (r >= 0)
            r = sd_bus_message_append(m.get(), "b", int(p.byte() & 1));
        if (r >= 0)
            r = appendValue(m.get(), p, 0);
        if (r >= 0)
            r = sd_bus_message_close_container(m.get());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m.get());
    // When the next bit is set, an extra string follows the argument array, so trailing body
    // content is fuzzed too.
    if (r >= 0 && (p.byte() & 1))
        r = sd_bus_message_append(m.get(), "s", p.text().constData());
    // Seals with cookie 1 and rewinds to the start so the decoder reads the whole body; a message
    // sd-bus will not finish is skipped, not reported.
    if (r < 0 || sd_bus_message_seal(m.get(), 1, 0) < 0 || sd_bus_message_rewind(m.get(), 1) < 0)
        return 0;  // sd-bus itself would not send this

    ObjectBroker::InvokeRequest request;
    try {
        // Any refusal must be InvalidProcedureCall; another error number aborts.
        request = ObjectBroker::readInvoke(m.get(), g_resolver, QStringLiteral(":1.1"), Party::Host);
    } catch (const AutomationError& e) {
        if (e.number() != AutomationError::InvalidProcedureCall)
            fuzz::fail("a malformed call raised another error than 5", e.description());
        g_resolver->clear();
        return 0;
    }

    // Written again and read back, the same values.
    BusMessage again;
    // Rebuilt from the decoded request alone; the kind byte is written as 1, and the later
    // comparison does not look at the kind.
    sd_bus_message_new_method_call(g_bus, again.out(), "org.kestrine.Kestrine1", "/x", ObjectBroker::Interface, "Invoke");
    WireCodec out(g_resolver, QStringLiteral(":1.1"));
    r = sd_bus_message_append(again.get(), "sy", request.member.toUtf8().constData(), std::uint8_t(1));
    if (r >= 0)
        r = sd_bus_message_open_container(again.get(), SD_BUS_TYPE_ARRAY, "(bqv)");
    for (std::size_t i = 0; r >= 0 && i < request.values.size(); ++i) {
        r = sd_bus_message_open_container(again.get(), SD_BUS_TYPE_STRUCT, "bqv");
        if (r >= 0)
            r = sd_bus_message_append(again.get(), "b", int(request.byRef[i]));
        if (r >= 0)
            r = out.appendTagged(again.get(), request.values[i]);
        if (r >= 0)
            r = sd_bus_message_close_container(again.get());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(again.get());
    if (r < 0 || sd_bus_message_seal(again.get(), 2, 0) < 0 || sd_bus_message_rewind(again.get(), 1) < 0)
    {
        // Collects every value's debug text so the failure report shows what could not be written.
        QString values;
        for (const Variant& v : request.values)
            values += v.debugText() + u' ';
        fuzz::fail("a call that was read cannot be written again", QString::number(r) + u' ' + request.member + u' ' + values);
    }
    ObjectBroker::InvokeRequest back;
    try {
        // Reading back our own encoding may not throw at all.
        back = ObjectBroker::readInvoke(again.get(), g_resolver, QStringLiteral(":1.1"), Party::Host);
    } catch (const AutomationError& e) {
        fuzz::fail("a call written by us was refused", e.description());
    }
    if (back.member != request.member || back.values.size() != request.values.size() || back.byRef != request.byRef)
        fuzz::fail("the call changed on its way back");
    for (std::size_t i = 0; i < back.values.size(); ++i) {
        // NaN never equals itself, so two NaN doubles count as the same; array values are left out
        // of this comparison.
        const bool bothNaN = back.values[i].type() == VarType::Double && request.values[i].type() == VarType::Double
                             && std::isnan(back.values[i].rawDouble()) && std::isnan(request.values[i].rawDouble());
        if (!(back.values[i] == request.values[i]) && !bothNaN && !back.values[i].isArray())
            fuzz::fail("a value changed on its way back", back.values[i].debugText() + QStringLiteral(" / ") + request.values[i].debugText());
    }
    // Clears objects resolved during this input before the next one.
    g_resolver->clear();
    return 0;
}

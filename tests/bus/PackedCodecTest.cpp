// The packed form of a call and its answer (InvokePacked), read and written
// without a bus: the bytes as documented, values of every kind unchanged
// both ways, and everything a peer could get wrong refused with error 5.
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "automation/SafeArray.h"
#include "bus/BusConnection.h"
#include "bus/ObjectBroker.h"
#include "bus/ObjectResolver.h"
#include "bus/PackedCodec.h"
#include "bus/WireCodec.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cerrno>
#include <cmath>
#include <functional>
#include <vector>

using namespace kestrine::automation;

namespace {

// An object that stands for an address, as the broker's proxies do.
class Stub : public Dispatch {
public:
    // Both fields hold the address this object stands for; StubResolver reads them when writing
    // and fills them when reading, so a test can compare the two ends.
    Stub(QString bus, QString path) : Dispatch(Party::Host), busName(std::move(bus)), path(std::move(path)) {}
    QString typeName() const override { return QStringLiteral("Stub"); }
    const MemberTable& members() const override
    {
        // One shared empty table: a Stub offers no members, and the test only needs it as the
        // object of an ObjectRef.
        static const MemberTable none{};
        return none;
    }
    QString busName;
    QString path;
};

class StubResolver : public ObjectResolver {
public:
    // Assumes every object it is given is a Stub and answers with the address stored in it; it
    // never refuses, so each object written counts one in exported.
    bool exportObject(const ObjectRef& object, const QString&, QString* busName, QString* path) override
    {
        auto* stub = static_cast<Stub*>(object.get());
        *busName = stub->busName;
        *path = stub->path;
        ++exported;
        return true;
    }
    // Only counted, so a test can check that each export made for an unsent message is given back.
    void withdrawExport(const QString&, const QString&) override { ++withdrawn; }
    // Makes a fresh Stub from the address read off the wire, so the reader's side gets an object
    // carrying exactly the bus name and path that were sent.
    ObjectRef importObject(const QString&, const QString& busName, const QString& path) override
    {
        ++imported;
        return ObjectRef(new Stub(busName, path));
    }
    // The three counters start at zero for each resolver; MalformedCallsAreRefused makes a new
    // resolver per case so counts never carry over.
    int exported = 0;
    int withdrawn = 0;
    int imported = 0;
};

// Little-endian bytes, written out as a peer would.
struct Bytes {
    QByteArray data;
    // Only the low 8 bits of v are kept, so callers pass bytes or pre-split halves.
    Bytes& u8(int v) { data.append(char(v)); return *this; }
    // Low byte first: u16(0x1234) appends 0x34 then 0x12.
    Bytes& u16(int v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
    // Built from two u16 halves, so u32(0x11223344) appends 44 33 22 11.
    Bytes& u32(std::uint32_t v) { return u16(int(v & 0xffff)).u16(int(v >> 16)); }
    // The signed value is written as its two's-complement bits, so i32(-2) appends fe ff ff ff.
    Bytes& i32(std::int32_t v) { return u32(std::uint32_t(v)); }
    Bytes& raw(const QByteArray& b) { data.append(b); return *this; }
    // Text goes as a 32-bit count of units, then each unit as 16 bits; each char is widened on its
    // own, so it is meant for ASCII input only.
    Bytes& text(const char* ascii)
    {
        const QByteArray a(ascii);
        u32(std::uint32_t(a.size()));
        for (char c : a)
            u16(c);
        return *this;
    }
    // A call's head: version, kind, party, member, argument count.
    static Bytes call(const char* member, std::uint32_t count, int kind = 1, const char* party = "")
    {
        Bytes b;
        // The party is written as a one-byte length and its raw bytes, unlike the member, which
        // uses the 16-bit text form.
        b.u8(1).u8(kind).u8(int(qstrlen(party))).raw(party).text(member).u32(count);
        return b;
    }
};

ObjectBroker::InvokeRequest readCall(const QByteArray& body, StubResolver* resolver = nullptr)
{
    // Reads as if sent by ":1.7" to a Host; any malformed input surfaces as a thrown
    // AutomationError, which MalformedCallsAreRefused relies on.
    return ObjectBroker::readPackedInvoke(body, resolver, QStringLiteral(":1.7"), Party::Host);
}

} // namespace

// The bytes of a call as the wire contract spells them.
TEST(PackedCodecTest, ACallIsWrittenAsDocumented)
{
    Variant n(std::int32_t(-2));
    // The middle argument is by reference, so its flag byte below is 1 while the others are 0.
    Arg args[] = {Arg(Variant(true)), Arg::byRef(n), Arg(Variant(QStringLiteral("é")))};
    PackedCodec out(nullptr, QStringLiteral(":1.7"));
    ASSERT_EQ(ObjectBroker::packInvoke(out, u"Go", CallKind::Get, "agent", args), 0);
    Bytes expected = Bytes::call("Go", 3, 2, "agent");
    // Each argument is a flag byte, a 16-bit tag and the value; true travels as 0xffff, not 1.
    expected.u8(0).u16(WireCodec::TagBoolean).u16(0xffff);
    expected.u8(1).u16(WireCodec::TagLong).i32(-2);
    // "é" is one UTF-16 unit, so the count is 1 and the unit is 0xe9.
    expected.u8(0).u16(WireCodec::TagString).u32(1).u16(0xe9);
    EXPECT_EQ(out.bytes().toHex(' '), expected.data.toHex(' '));

    // Starts false so that only readPackedInvoke setting it can pass the check, showing the party
    // in the header was read.
    bool named = false;
    const auto request = ObjectBroker::readPackedInvoke(out.bytes(), nullptr, QStringLiteral(":1.7"), Party::Host, &named);
    EXPECT_TRUE(named);
    // The party text "agent" in the header becomes Party::Agent, and kind byte 2 becomes
    // CallKind::Get.
    EXPECT_EQ(request.caller, Party::Agent);
    EXPECT_EQ(request.kind, CallKind::Get);
    EXPECT_EQ(request.member, QStringLiteral("Go"));
    EXPECT_EQ(request.byRef, (std::vector<bool>{false, true, false}));
}

// Values of every kind, as arguments and back as results and by-reference
// values, arrive as they left.
TEST(PackedCodecTest, ValuesOfEveryKindCrossUnchanged)
{
    SafeArray twoDim = SafeArray::twoDim(-1, 0, 3, 5);
    twoDim.at(-1, 3) = Variant(1.5);
    twoDim.at(0, 5) = Variant(QStringLiteral("corner"));
    const SafeArray nested =
        SafeArray::of({Variant(std::int16_t(1)), Variant(SafeArray::of({Variant(true), Variant::null()}))});
    const std::vector<Variant> values = {
        Variant(), Variant::null(), Variant::missing(), Variant(true), Variant(false),
        Variant(std::int16_t(-32768)), Variant(std::int32_t(2147483647)), Variant(-0.1),
        Variant(QStringLiteral("Café ° µm")),
        Variant(QString(QStringLiteral("a")) + QChar(0) + QChar(0xD800) + QChar(0xFFFF)),  // NUL, lone surrogate
        Variant(QString()), Variant(twoDim), Variant(nested), Variant(SafeArray::oneDim(5, 4)), Variant(SafeArray()),
        Variant(ObjectRef()),
    };
    // Copies are bound by reference so the originals in values stay untouched for comparison.
    std::vector<Variant> copies = values;
    std::vector<Arg> args;
    // Every argument is by reference, so each is also sent back in the answer below.
    for (Variant& v : copies)
        args.push_back(Arg::byRef(v));
    PackedCodec out(nullptr, QStringLiteral(":1.7"));
    ASSERT_EQ(ObjectBroker::packInvoke(out, u"Echo", CallKind::Method, nullptr, args), 0);
    ObjectBroker::InvokeRequest request = readCall(out.bytes());
    ASSERT_EQ(request.values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(request.values[i], values[i]) << i << ": " << request.values[i].debugText().toStdString();

    // The answer: a result, and every argument back by reference.
    PackedCodec answer(nullptr, QStringLiteral(":1.7"));
    // NaN is the result because it must survive bitwise, and it can only be checked with isnan,
    // since NaN never compares equal to itself.
    ASSERT_EQ(ObjectBroker::packAnswer(answer, Variant(std::nan("")), request.values, request.byRef), 0);
    // Each slot starts as 99, a value none of the originals has, so a slot the answer failed to
    // fill would show as a mismatch.
    std::vector<Variant> back(values.size(), Variant(std::int16_t(99)));
    std::vector<Arg> backArgs;
    for (Variant& v : back)
        backArgs.push_back(Arg::byRef(v));
    PackedCodec in(nullptr, QStringLiteral(":1.7"));
    in.setInput(answer.bytes());
    // readPackedAnswer returns the result and writes the by-reference values into backArgs, which
    // point into back.
    EXPECT_TRUE(std::isnan(ObjectBroker::readPackedAnswer(in, backArgs).toDouble()));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(back[i], values[i]) << i;
}

// Objects travel as their owner's name and path, counted for the receiver;
// a message that is not sent gives the references back.
TEST(PackedCodecTest, ObjectsCrossAsAddresses)
{
    StubResolver resolver;
    // The object carries its own address, which StubResolver::exportObject hands to the writer.
    Arg args[] = {Arg(Variant(ObjectRef(new Stub(QStringLiteral(":1.3"), QStringLiteral("/org/kestrine/object/x")))))};
    PackedCodec out(&resolver, QStringLiteral(":1.7"));
    ASSERT_EQ(ObjectBroker::packInvoke(out, u"Take", CallKind::Method, nullptr, args), 0);
    EXPECT_EQ(resolver.exported, 1);
    // The message is never sent, so the exports made while writing are given back; withdrawn must
    // match exported.
    out.withdrawExports();
    EXPECT_EQ(resolver.withdrawn, 1);

    // Reading with the same resolver makes a new Stub through importObject, so the check below
    // compares addresses, not identity.
    const ObjectBroker::InvokeRequest request = readCall(out.bytes(), &resolver);
    ASSERT_EQ(request.values.size(), 1u);
    const auto* stub = static_cast<const Stub*>(request.values[0].rawObject().get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->busName, QStringLiteral(":1.3"));
    EXPECT_EQ(stub->path, QStringLiteral("/org/kestrine/object/x"));
}

// Anything a peer could get wrong is error 5 and makes nothing; the limits
// are those of the plain form.
TEST(PackedCodecTest, MalformedCallsAreRefused)
{
    // Builds a call to Echo with one argument: flag byte 0, then whatever value the lambda writes.
    const auto oneValue = [](const std::function<void(Bytes&)>& value) {
        Bytes b = Bytes::call("Echo", 1);
        b.u8(0);
        value(b);
        return b.data;
    };
    // Each level is a one-dimensional array with lower bound 0 and one element, so depth levels
    // wrap a single empty value depth deep.
    const auto nestedArrays = [](int depth) {
        Bytes b = Bytes::call("Echo", 1);
        b.u8(0);
        for (int i = 0; i < depth; ++i)
            b.u16(WireCodec::TagArray).u8(1).i32(0).i32(1);
        b.u16(WireCodec::TagEmpty);
        return b.data;
    };
    // n arguments, each an object addressed by a 4-byte bus name ":1.5" and a 2-byte path "/o";
    // the name length is one byte and the path length four.
    const auto objects = [](int n) {
        Bytes b = Bytes::call("Echo", std::uint32_t(n));
        for (int i = 0; i < n; ++i)
            b.u8(0).u16(WireCodec::TagObject).u8(4).raw(":1.5").u32(2).raw("/o");
        return b.data;
    };
    struct Case {
        const char* name;
        QByteArray body;
        bool accepted;
    };
    // Boundary pairs check both sides of each limit: MaxDepth and MaxObjects pass, one more fails;
    // bounds 0x7fffffff with count 2 and INT32_MIN with count 0 each put an upper bound outside 32
    // bits, and 65536 by 65536 is 2^32 elements.
    const Case cases[] = {
        {"empty", QByteArray(), false},
        {"another version", Bytes().u8(2).u8(1).u8(0).u32(0).u32(0).data, false},
        {"an unknown kind", Bytes::call("Echo", 0, 9).data, false},
        {"no arguments", Bytes::call("Echo", 0).data, true},
        {"a byte left over", Bytes::call("Echo", 0).u8(0).data, false},
        {"more arguments counted than sent", Bytes::call("Echo", 2).u8(0).u16(0).data, false},
        {"a count no message could hold", Bytes::call("Echo", 0xffffffffu).data, false},
        {"unknown argument flags", Bytes::call("Echo", 1).u8(2).u16(0).data, false},
        {"member text past the end", Bytes().u8(1).u8(1).u8(0).u32(1000).u16('E').data, false},
        {"an unknown tag", oneValue([](Bytes& b) { b.u16(4); }), false},
        {"a double cut short", oneValue([](Bytes& b) { b.u16(WireCodec::TagDouble).u32(0); }), false},
        {"text longer than the message", oneValue([](Bytes& b) { b.u16(WireCodec::TagString).u32(0x7fffffff); }), false},
        {"three dimensions", oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(3); }), false},
        {"a negative count", oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(1).i32(0).i32(-1); }), false},
        {"bounds past 32 bits", oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(1).i32(0x7fffffff).i32(2); }), false},
        {"empty at the least number", oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(1).i32(INT32_MIN).i32(0); }), false},
        {"more elements than MaxElements",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(2).i32(0).i32(65536).i32(0).i32(65536); }), false},
        {"more elements than the message holds",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagArray).u8(1).i32(0).i32(1000).u16(0); }), false},
        {"arrays nested to the limit", nestedArrays(WireCodec::MaxDepth), true},
        {"arrays nested past the limit", nestedArrays(WireCodec::MaxDepth + 1), false},
        {"an object with a bad bus name",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagObject).u8(5).raw("a b!c").u32(2).raw("/o"); }), false},
        {"an object with a bad path",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagObject).u8(4).raw(":1.5").u32(3).raw("o//"); }), false},
        {"an object path with a NUL",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagObject).u8(4).raw(":1.5").u32(3).raw(QByteArray("/o\0", 3)); }), false},
        {"an object path past the end",
         oneValue([](Bytes& b) { b.u16(WireCodec::TagObject).u8(4).raw(":1.5").u32(1000).raw("/o"); }), false},
        {"no object", oneValue([](Bytes& b) { b.u16(WireCodec::TagObject).u8(0).u32(1).raw("/"); }), true},
        {"objects up to the limit", objects(WireCodec::MaxObjects), true},
        {"objects past the limit", objects(WireCodec::MaxObjects + 1), false},
    };
    // A case counts as accepted when readCall returns without throwing; any refusal must be error
    // InvalidProcedureCall, nothing else.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh resolver per case keeps import counts from earlier cases out of the check at the
        // end.
        StubResolver resolver;
        try {
            readCall(c.body, &resolver);
            EXPECT_TRUE(c.accepted) << "accepted";
        } catch (const AutomationError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(e.number(), AutomationError::InvalidProcedureCall) << e.what();
        }
        // Even a refused call may have imported objects before failing, but never more than
        // MaxObjects.
        EXPECT_LE(resolver.imported, WireCodec::MaxObjects);
    }
}

// A value the message cannot carry, or nested too deep, is refused while
// writing: the call fails on its own, the connection stays.
TEST(PackedCodecTest, WritingStopsAtTheLimits)
{
    PackedCodec big(nullptr, QStringLiteral(":1.7"));
    // Each character is two bytes on the wire, so the text alone fills MaxMessageBytes and leaves
    // no room for the header.
    const QString text(qsizetype(BusConnection::MaxMessageBytes / 2), QChar(u'x'));
    Arg args[] = {Arg(Variant(text))};
    // The write fails by returning a negative errno, not by throwing, so the caller can drop this
    // call and keep the connection.
    EXPECT_EQ(ObjectBroker::packInvoke(big, u"Echo", CallKind::Method, nullptr, args), -EMSGSIZE);

    Variant v(std::int16_t(1));
    // The loop runs MaxDepth + 2 times, wrapping the value deeper than the MaxDepth that reading
    // accepts.
    for (int i = 0; i <= WireCodec::MaxDepth + 1; ++i)
        v = Variant(SafeArray::of({v}));
    PackedCodec deep(nullptr, QStringLiteral(":1.7"));
    Arg nested[] = {Arg(v)};
    // Too deep gives -E2BIG, distinct from the -EMSGSIZE above for too large.
    EXPECT_EQ(ObjectBroker::packInvoke(deep, u"Echo", CallKind::Method, nullptr, nested), -E2BIG);
}

// The typed interface beside Invoke: each method of a class callable as a
// D-Bus method of org.kestrine.<Class>1 with real types, by-reference
// arguments back in the reply, properties through
// org.freedesktop.DBus.Properties, automation errors as D-Bus errors, and
// calls that do not fit refused with the standard errors. The caller is a
// bare sd-bus connection, as busctl, gdbus or any binding would be.
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "automation/SafeArray.h"
#include "bus/BusConnection.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"
#include "bus/TypedInterface.h"

#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace kestrine::automation;
using kestrine::platform::PrivateBus;

namespace {

// Gauge gives the typed-interface tests one published object with by-reference arguments, an
// optional Variant argument, a member that throws, an object result, a read-write property, a
// read-only one and one whose read always fails.
class Gauge : public Dispatch {
public:
    Gauge() : Dispatch(Party::Machine) {}
    QString typeName() const override { return QStringLiteral("Gauge"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        // The table is a function-local static, so it is built on the first call and shared by
        // every Gauge. The two numbers after each method name are the least and most argument
        // counts. The describe() text is what the typed interface turns into D-Bus types: the test
        // sends "disbn" for Double, Long&, String&, Boolean&, Integer and gets back "isbd".
        static const MemberTable table{
            M::method<Gauge>("Scale", 5, 5, [](Gauge&, A& x) -> Variant {
                // Doubles the number, upper-cases the text, flips the flag.
                x[1] = Variant(std::int32_t(x[1].toLong() * 2));
                x[2] = Variant(x[2].toString().toUpper());
                x[3] = Variant(!x[3].toBool());
                // The result follows the by-reference arguments in the reply: 1.5 gives 15.0.
                return Variant(x[0].toDouble() * 10);
            }).describe("dValue: Double, nCount: Long&, sText: String&, bFlag: Boolean&, iUnused: Integer", "Double",
                        "Scales a value."),
            M::method<Gauge>("Echo", 1, 2, [](Gauge&, A& x) -> Variant {
                // isOmitted(1) is true when the second argument arrives with the Missing tag, so
                // "omitted" is echoed instead of a value.
                return x.isOmitted(1) ? Variant(QStringLiteral("omitted")) : x[1];
            }).describe("vFirst: Variant, vSecond: Variant?", "Variant", "Echoes the second value, or says it was left out."),
            M::method<Gauge>("Fail", 0, 0, [](Gauge&, A&) -> Variant {
                // The caller sees this as an ObjectBroker::ErrorName error whose single text reads
                // "error 5001 (Gauge.Fail): failed as asked".
                throw AutomationError(5001, QStringLiteral("Gauge.Fail"), QStringLiteral("failed as asked"));
            }).describe("", "", "Fails."),
            M::method<Gauge>("Self", 0, 0, [](Gauge& g, A&) -> Variant { return Variant(ObjectRef(&g)); })
                .describe("", "ObjectPath", "This object."),
            M::getter<Gauge>("Reading", [](Gauge& g, A&) -> Variant { return g.reading; }).describe("", "Long", "The reading."),
            M::setter<Gauge>("Reading", [](Gauge& g, A& x) -> Variant { g.reading = Variant(x[0].toLong()); return {}; })
                .describe("nValue: Long", "", "Sets the reading."),
            M::getter<Gauge>("Label", [](Gauge&, A&) -> Variant { return Variant(QStringLiteral("gauge")); })
                .describe("", "String", "The label."),
            M::getter<Gauge>("Broken", [](Gauge&, A&) -> Variant {
                // Because this read always throws, Properties.GetAll leaves Broken out of its
                // listing instead of failing the whole call.
                throw AutomationError(91, QStringLiteral("Gauge.Broken"), QStringLiteral("not set"));
            }).describe("", "Boolean", "Cannot be read."),
        };
        return table;
    }

    // The reading starts at 12, which the Get test expects. Set replaces it, and the test reads it
    // back through the raw gauge pointer.
    Variant reading = Variant(std::int32_t(12));
};

class TypedInterfaceTest : public ::testing::Test {
protected:
    // When the private bus cannot start, each test is skipped rather than failed. The server
    // connection gets an ObjectBroker with the Gauge at /test/gauge. The client is a separate
    // sd-bus connection with no broker of its own.
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        // A failed connection stops SetUp, so no broker is made over a null connection.
        const kestrine::platform::Status up = BusConnection::connectTo(bus.address(), &serverConn);
        ASSERT_TRUE(up.isOk()) << up.message().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        server->publish(QStringLiteral("/test/gauge"), ObjectRef(gauge = new Gauge));
        // set_bus_client makes the client say Hello to the bus, so it takes part as an ordinary
        // named peer. All four steps must succeed before any call is sent.
        ASSERT_GE(sd_bus_new(&client), 0);
        const QByteArray address = bus.address().toUtf8();
        ASSERT_GE(sd_bus_set_address(client, address.constData()), 0);
        ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
        ASSERT_GE(sd_bus_start(client), 0);
        // The server is addressed by its unique name, since it requests no well-known name here.
        serverName = serverConn->uniqueName().toUtf8();
    }
    // Only the client is closed by hand. The members are destroyed in reverse order of
    // declaration: the broker goes before its connection, and the connection before the bus.
    void TearDown() override { sd_bus_flush_close_unref(client); }

    // Calls the server from the bare connection, serving the server meanwhile
    // (both live on this thread). `build` appends the arguments.
    BusMessage call(const char* interface, const char* member, const std::function<int(sd_bus_message*)>& build,
                    const char* path = "/test/gauge")
    {
        // An empty BusMessage is returned if building the call or its arguments fails. Each test's
        // ASSERT_TRUE(reply) then stops there.
        BusMessage m;
        if (sd_bus_message_new_method_call(client, m.out(), serverName.constData(), path, interface, member) < 0
            || build(m.get()) < 0)
            return {};
        // sd_bus_send fills in the call's cookie, and the reply is matched to the call by it.
        std::uint64_t serial = 0;
        if (sd_bus_send(client, m.get(), &serial) < 0)
            return {};
        BusMessage reply;
        // qWaitFor runs the Qt event loop between checks for up to 10 seconds, which lets the
        // server connection on this thread answer. A timeout leaves reply empty.
        QTest::qWaitFor([&] {
            // The client is drained on each check. sd_bus_process hands back, in raw, messages
            // that no callback took.
            for (;;) {
                sd_bus_message* raw = nullptr;
                const int r = sd_bus_process(client, &raw);
                if (raw) {
                    BusMessage got = BusMessage::adopt(raw);
                    std::uint64_t answered = 0;
                    // Messages that are not replies fail get_reply_cookie and are dropped. Error
                    // replies do carry a cookie, so they are returned too, and tests tell them
                    // apart with sd_bus_message_is_method_error.
                    if (sd_bus_message_get_reply_cookie(got.get(), &answered) >= 0 && answered == serial)
                        reply = std::move(got);
                }
                // A result of zero or less means there is nothing more to process for now, so the
                // loop yields to the event loop again.
                if (r <= 0 || reply)
                    break;
            }
            return bool(reply);
        }, 10000);
        return reply;
    }

    // Formats the error as "name: message" for assertion output. It is also compared in full
    // against the text the broker builds from an AutomationError.
    std::string errorOf(const BusMessage& reply)
    {
        const sd_bus_error* e = sd_bus_message_get_error(reply.get());
        return e ? std::string(e->name) + ": " + (e->message ? e->message : "") : std::string("no error");
    }

    // The declaration order matters for teardown: the bus outlives the connection, and the
    // connection outlives the broker using it.
    PrivateBus bus;
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<ObjectBroker> server;
    // The raw pointer is kept only so tests can check the property's value directly after a Set.
    Gauge* gauge = nullptr;
    sd_bus* client = nullptr;
    QByteArray serverName;
};

// This is the name nameFor("Gauge") yields, as TypedInterfaceName checks below.
constexpr const char* GaugeInterface = "org.kestrine.Gauge1";
constexpr const char* Properties = "org.freedesktop.DBus.Properties";

} // namespace

TEST_F(TypedInterfaceTest, AMethodTakesTypedArgumentsAndAnswersByReferenceOnesAndItsResult)
{
    // The arguments are 1.5 as d, 21 as i, "mm" as s, 1 as b, and 7 as n for the by-value Integer.
    // The Integer does not come back, because only by-reference arguments and the result are
    // answered.
    const BusMessage reply = call(GaugeInterface, "Scale", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "disbn", 1.5, 21, "mm", 1, 7);
    });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(sd_bus_message_is_method_error(reply.get(), nullptr)) << errorOf(reply);
    EXPECT_STREQ(sd_bus_message_get_signature(reply.get(), 1), "isbd");
    std::int32_t count = 0;
    const char* text = nullptr;
    // flag starts at 1, so reading 0 proves the reply flipped it.
    int flag = 1;
    double result = 0;
    ASSERT_GT(sd_bus_message_read(reply.get(), "isbd", &count, &text, &flag, &result), 0);
    EXPECT_EQ(count, 42);
    EXPECT_STREQ(text, "MM");
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(result, 15.0);
}

// Variant parameters travel as a (qv) pair, a tag and the value. Tag 10 marks an argument as left
// out, and tag 8 carries text.
TEST_F(TypedInterfaceTest, AnOptionalVariantIsLeftOutWithTheMissingTag)
{
    static const struct {
        const char* name;
        std::uint16_t tag;
        const char* expected;
    } cases[] = {
        {"Missing (10): left out", 10, "omitted"},
        {"a text: passed", 8, "given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BusMessage reply = call(GaugeInterface, "Echo", [&](sd_bus_message* m) {
            // The first argument is required, but Echo never looks at its value.
            int r = sd_bus_message_append(m, "(qv)", 0, "y", 0);
            if (r >= 0)
                r = c.tag == 10 ? sd_bus_message_append(m, "(qv)", 10, "i", 0) : sd_bus_message_append(m, "(qv)", 8, "s", "given");
            return r;
        });
        ASSERT_TRUE(reply);
        ASSERT_FALSE(sd_bus_message_is_method_error(reply.get(), nullptr)) << errorOf(reply);
        std::uint16_t tag = 0;
        const char* text = nullptr;
        // The answer is itself tagged, so the string is read from inside the (qv).
        ASSERT_GT(sd_bus_message_read(reply.get(), "(qv)", &tag, "s", &text), 0);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST_F(TypedInterfaceTest, AnObjectOfTheServerComesBackAsItsPath)
{
    const BusMessage reply = call(GaugeInterface, "Self", [](sd_bus_message*) { return 0; });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(sd_bus_message_is_method_error(reply.get(), nullptr)) << errorOf(reply);
    const char* path = nullptr;
    ASSERT_GT(sd_bus_message_read(reply.get(), "o", &path), 0);
    EXPECT_STREQ(path, "/test/gauge");
}

// Each case must end in exactly the named error, never a reply. A property name called as a method
// is unknown. A Set whose value type does not fit the setter's Long is InvalidArgs. A fourth
// Invoke argument gets the broker's own error name, not InvalidArgs.
TEST_F(TypedInterfaceTest, CallsThatDoNotFitAreRefusedWithTheStandardErrors)
{
    static const struct {
        const char* name;
        const char* interface;
        const char* member;
        std::function<int(sd_bus_message*)> build;
        const char* error;
    } cases[] = {
        {"wrong signature", GaugeInterface, "Scale", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"no such method", GaugeInterface, "Nothing", [](sd_bus_message*) { return 0; }, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"a property is no method", GaugeInterface, "Label", [](sd_bus_message*) { return 0; },
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"the member's own error", GaugeInterface, "Fail", [](sd_bus_message*) { return 0; }, ObjectBroker::ErrorName},
        {"no such property", Properties, "Get", [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", GaugeInterface, "Nope"); },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"a read-only property set", Properties, "Set",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ssv", GaugeInterface, "Label", "s", "x"); },
         "org.freedesktop.DBus.Error.PropertyReadOnly"},
        {"a property set with the wrong type", Properties, "Set",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ssv", GaugeInterface, "Reading", "s", "x"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"another interface's property", Properties, "Get",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.example.Other1", "Label"); },
         "org.freedesktop.DBus.Error.UnknownInterface"},
        {"Invoke with a fourth argument", ObjectBroker::Interface, "Invoke",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)s", "Label", 2, 0, "host"); }, ObjectBroker::ErrorName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BusMessage reply = call(c.interface, c.member, c.build);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(sd_bus_message_is_method_error(reply.get(), c.error)) << errorOf(reply);
    }
    // The member's error carries number, source and description in one text,
    // as D-Bus tools show it.
    const BusMessage failed = call(GaugeInterface, "Fail", [](sd_bus_message*) { return 0; });
    // The error body is a single string, so tools that show only the message still see the number
    // and source.
    EXPECT_STREQ(sd_bus_message_get_signature(failed.get(), 1), "s");
    EXPECT_EQ(errorOf(failed), std::string(ObjectBroker::ErrorName) + ": error 5001 (Gauge.Fail): failed as asked");
}

TEST_F(TypedInterfaceTest, PropertiesAreReadWrittenAndListed)
{
    // Properties.Get answers with a variant, and the Long property arrives inside it as "i".
    BusMessage reply = call(Properties, "Get", [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", GaugeInterface, "Reading"); });
    ASSERT_TRUE(reply);
    std::int32_t reading = 0;
    ASSERT_GT(sd_bus_message_read(reply.get(), "v", "i", &reading), 0) << errorOf(reply);
    EXPECT_EQ(reading, 12);

    // Set passes the variant's value to the setter. A string here would be InvalidArgs, as the
    // error cases show.
    reply = call(Properties, "Set", [](sd_bus_message* m) { return sd_bus_message_append(m, "ssv", GaugeInterface, "Reading", "i", 99); });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(sd_bus_message_is_method_error(reply.get(), nullptr)) << errorOf(reply);
    EXPECT_EQ(gauge->reading, Variant(std::int32_t(99)));

    // GetAll lists what can be read now; a property whose read fails is left out.
    reply = call(Properties, "GetAll", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", GaugeInterface); });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(sd_bus_message_is_method_error(reply.get(), nullptr)) << errorOf(reply);
    QStringList names;
    // GetAll answers a{sv}. Each dict entry is entered, its name read and its value skipped, so
    // only the order and presence of the names are checked.
    ASSERT_GT(sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "{sv}"), 0);
    while (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(reply.get(), "s", &name);
        names << QString::fromUtf8(name);
        sd_bus_message_skip(reply.get(), "v");
        sd_bus_message_exit_container(reply.get());
    }
    // The readable properties appear in the order of their getters in the table, and Broken is
    // absent.
    EXPECT_EQ(names.join(u','), QStringLiteral("Reading,Label"));
}

// Incoming calls are matched to a class's interface name without making the
// name; the match must agree with nameFor() at the edges.
TEST(TypedInterfaceName, TheMatchAgreesWithTheNameItMakes)
{
    // The cases show that nameFor builds "org.kestrine." + type name + "1". So "Gauge11" fits type
    // "Gauge1", an empty type name fits "org.kestrine.1", letter case must agree, and a non-ASCII
    // type name matches its UTF-8 bytes.
    const struct {
        const char* interface;
        const char* typeName;
        bool match;
    } cases[] = {
        {"org.kestrine.Gauge1", "Gauge", true},
        {"org.kestrine.Gauge1", "Gaug", false},
        {"org.kestrine.Gauge1", "Gauge1", false},
        {"org.kestrine.Gauge", "Gauge", false},
        {"org.kestrine.Gauge11", "Gauge1", true},
        {"org.kestrine.1", "", true},
        {"org.kestrine.", "", false},
        {"org.kestrine1", "", false},
        {"org.kestrine.gauge1", "Gauge", false},
        {"org.kestrine.Automation1", "Automation", true},
        {"org.kestrine.Mess\xc3\xa9r1", "Mess\u00e9r", true},
        {nullptr, "Gauge", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface ? c.interface : "(none)");
        const QString typeName = QString::fromUtf8(c.typeName);
        EXPECT_EQ(TypedInterface::isNameFor(c.interface, typeName), c.match);
        // nameFor takes no null interface, so the null case checks isNameFor alone.
        if (c.interface)
            EXPECT_EQ(TypedInterface::nameFor(typeName) == QString::fromUtf8(c.interface), c.match);
    }
}

// Automation calls between two bus connections: values of every kind and
// their by-reference changes, errors, nesting, references and their release,
// departures, malformed calls, introspection. Both connections live on this
// test's thread, so a call from one to the other is served by the waiting
// caller's own pump, exactly as a call into a waiting apartment.
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "automation/CallDeadline.h"
#include "automation/CallTrace.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "automation/SafeArray.h"
#include "bus/WireCodec.h"
#include "bus/PrivateBus.h"
#include "support/EnvScope.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace kestrine::automation;
using kestrine::platform::PrivateBus;
using kestrine::test::EnvScope;

namespace {

// A small class with one member per path through the broker.
class Probe : public Dispatch {
public:
    Probe() : Dispatch(Party::DataPort) { ++s_live; }
    ~Probe() override { --s_live; }
    QString typeName() const override { return QStringLiteral("Probe"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        static const MemberTable table{
            M::method<Probe>("Echo", 1, 1, [](Probe&, A& x) -> Variant { return x[0]; })
                .describe("vValue: Variant", "Variant"),
            M::method<Probe>("Twice", 1, 1, [](Probe&, A& x) -> Variant {
                x[0] = Variant(std::int32_t(x[0].toLong() * 2));
                return Variant(x.isByRef(0));
            }).describe("nValue: Long&", "Boolean"),
            M::method<Probe>("Fail", 1, 2, [](Probe&, A& x) -> Variant {
                throw AutomationError(x[0].toLong(), QStringLiteral("Probe.Fail"),
                                      x.isOmitted(1) ? QStringLiteral("failed as asked") : x[1].toString());
            }),
            M::method<Probe>("CallBack", 2, 2, [](Probe& p, A& x) -> Variant {
                // Calls the given object while the caller waits for us.
                ObjectRef other = x[0].toObject();
                Arg args[] = {Arg(x[1])};
                p.seen = other->call(u"Echo", args);
                return p.seen;
            }),
            M::method<Probe>("Note", 1, 1, [](Probe& p, A& x) -> Variant { p.notes.push_back(x[0].toLong()); return {}; }),
            M::method<Probe>("Keep", 1, 1, [](Probe& p, A& x) -> Variant { p.kept = x[0].toObject(); return {}; }),
            M::method<Probe>("Drop", 0, 0, [](Probe& p, A&) -> Variant { p.kept.release(); return {}; }),
            M::method<Probe>("Self", 0, 0, [](Probe& p, A&) -> Variant { return Variant(ObjectRef(&p)); }),
            // Runs `during` while the caller waits, then answers a new object.
            M::method<Probe>("Later", 0, 0, [](Probe& p, A&) -> Variant {
                if (p.during)
                    p.during();
                return Variant(ObjectRef(new Probe));
            }),
            M::getter<Probe>("Value", [](Probe& p, A&) -> Variant { return p.value; }),
            M::setter<Probe>("Value", [](Probe& p, A& x) -> Variant { p.value = x[0]; return {}; }),
        };
        return table;
    }

    Variant seen;
    std::vector<std::int32_t> notes;
    Variant value = Variant(std::int16_t(7));
    ObjectRef kept;
    std::function<void()> during;
    static inline int s_live = 0;
};

class ObjectBrokerTest : public ::testing::Test {
protected:
    // Whether the calls take a direct connection, where two of Kestrine's
    // processes call each other with InvokePacked, instead of the bus.
    virtual bool direct() const { return false; }

    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        if (direct()) {
            ASSERT_TRUE(runtime.isValid());
            ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
            env.emplace_back(std::make_unique<EnvScope>("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path())));
            env.emplace_back(std::make_unique<EnvScope>("KESTRINE_DIRECT", "1"));
        }
        const auto serverUp = BusConnection::connectTo(bus.address(), &serverConn);
        const auto clientUp = BusConnection::connectTo(bus.address(), &clientConn);
        ASSERT_TRUE(serverUp.isOk() && clientUp.isOk())
            << serverUp.toString().toStdString() << " " << clientUp.toString().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        client = std::make_unique<ObjectBroker>(clientConn.get());
        probe = new Probe;
        server->publish(QStringLiteral("/test/probe"), ObjectRef(probe));
        if (!direct()) {
            remote = client->importObject(serverConn->uniqueName(), serverConn->uniqueName(), QStringLiteral("/test/probe"));
            return;
        }
        // Direct connections are between Kestrine's own processes: the
        // server's name says the callee is one.
        const kestrine::platform::Status named = serverConn->requestName(QString::fromLatin1(ObjectBroker::ServerName));
        ASSERT_TRUE(named.isOk()) << named.message().toStdString();
        remote = client->importObject(serverConn->uniqueName(), QString::fromLatin1(ObjectBroker::ServerName),
                                      QStringLiteral("/test/probe"));
        Arg first[] = {Arg(Variant())};
        call("Echo", first);
        bool packedThere = false;
        bool packedBack = false;
        ASSERT_NE(clientConn->busFor(serverConn->uniqueName().toUtf8(), &packedThere), clientConn->bus());
        ASSERT_NE(serverConn->busFor(clientConn->uniqueName().toUtf8(), &packedBack), serverConn->bus());
        ASSERT_TRUE(packedThere && packedBack) << "the direct connection does not take InvokePacked both ways";
    }

    Variant call(const char* member, std::span<Arg> args, CallKind kind = CallKind::Method)
    {
        return remote->invoke(QString::fromLatin1(member), kind, args);
    }

    QTemporaryDir runtime;
    std::vector<std::unique_ptr<EnvScope>> env;
    PrivateBus bus;
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<BusConnection> clientConn;
    std::unique_ptr<ObjectBroker> server;
    std::unique_ptr<ObjectBroker> client;
    Probe* probe = nullptr;
    ObjectRef remote;
};

// The cases every way a call may travel takes alike: over the bus, and
// packed over a direct connection.
class ObjectBrokerBothWaysTest : public ObjectBrokerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool direct() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Path, ObjectBrokerBothWaysTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Direct" : "Bus"; });

TEST_P(ObjectBrokerBothWaysTest, ValuesOfEveryKindCrossUnchanged)
{
    SafeArray twoDim = SafeArray::twoDim(-1, 0, 3, 5);
    twoDim.at(-1, 3) = Variant(1.5);
    twoDim.at(0, 5) = Variant(QStringLiteral("corner"));
    SafeArray nested = SafeArray::of({Variant(std::int16_t(1)), Variant(SafeArray::of({Variant(true), Variant::null()}))});
    static const struct {
        const char* name;
        Variant value;
    } cases[] = {
        {"empty", Variant()},
        {"null", Variant::null()},
        {"missing", Variant::missing()},
        {"true is -1", Variant(true)},
        {"false", Variant(false)},
        {"16-bit", Variant(std::int16_t(-32768))},
        {"32-bit", Variant(std::int32_t(2147483647))},
        {"double", Variant(-0.1)},
        {"text", Variant(QStringLiteral("Café ° µm"))},
        {"text with a leading U+FEFF", Variant(QStringLiteral("\uFEFFName"))},
        {"text with NUL", Variant(QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"))},
        {"lone surrogate", Variant(QString(QChar(0xD800)))},
        {"noncharacters", Variant(QString(QChar(0xFFFF)) + QChar(0xFDD0) + QStringLiteral("\U0010FFFE"))},
        {"empty text", Variant(QString())},
        {"two dimensions with bounds", Variant(twoDim)},
        {"nested arrays", Variant(nested)},
        {"empty array", Variant(SafeArray::oneDim(5, 4))},
        {"no object", Variant(ObjectRef())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arg args[] = {Arg(c.value)};
        const Variant back = call("Echo", args);
        EXPECT_EQ(back, c.value) << back.debugText().toStdString();
    }
}

TEST_P(ObjectBrokerBothWaysTest, ByReferenceArgumentsComeBackChangedAndByValueOnesDoNot)
{
    Variant n(std::int32_t(21));
    Arg byRef[] = {Arg::byRef(n)};
    EXPECT_EQ(call("Twice", byRef), Variant(true));
    EXPECT_EQ(n, Variant(std::int32_t(42)));

    Arg byValue[] = {Arg(Variant(std::int32_t(5)))};
    EXPECT_EQ(call("Twice", byValue), Variant(false));
}

TEST_P(ObjectBrokerBothWaysTest, PropertiesAndLetterCase)
{
    EXPECT_EQ(remote->get(u"value"), Variant(std::int16_t(7)));
    remote->put(u"VALUE", Variant(QStringLiteral("new")));
    EXPECT_EQ(probe->value, Variant(QStringLiteral("new")));
    Arg args[] = {Arg(Variant(std::int16_t(1)))};
    EXPECT_EQ(call("eCHO", args), Variant(std::int16_t(1)));
}

TEST_P(ObjectBrokerBothWaysTest, ErrorsCrossWithNumberSourceAndDescription)
{
    static const struct {
        const char* name;
        const char* member;
        int args;
        int number;
    } cases[] = {
        {"raised by the member", "Fail", 1, 5001},
        {"unknown member", "NoSuchMember", 0, 438},
        {"wrong argument count", "Echo", 0, 450},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arg args[] = {Arg(Variant(std::int32_t(5001)))};
        try {
            call(c.member, std::span<Arg>(args, std::size_t(c.args)));
            ADD_FAILURE() << "no error";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), c.number);
            if (c.number == 5001) {
                EXPECT_EQ(e.source(), QStringLiteral("Probe.Fail"));
                EXPECT_EQ(e.description(), QStringLiteral("failed as asked"));
            }
        }
    }
}

TEST_P(ObjectBrokerBothWaysTest, ACallBackIntoTheWaitingCallerIsServedInsideItsWait)
{
    // The client hands over its own object; the server calls it while the
    // client still waits for CallBack's reply.
    auto* mine = new Probe;
    ObjectRef mineRef(mine);
    Arg args[] = {Arg(Variant(mineRef)), Arg(Variant(QStringLiteral("ping")))};
    EXPECT_EQ(call("CallBack", args), Variant(QStringLiteral("ping")));
    EXPECT_EQ(probe->seen, Variant(QStringLiteral("ping")));
}

// Posts go out without waiting but keep their order with the caller's other
// calls, past the window after which one of them waits; their errors, and
// posts to a member that does not exist, are dropped.
TEST_P(ObjectBrokerBothWaysTest, PostsArriveInOrderAndTheirErrorsAreDropped)
{
    const int n = 3 * ObjectBroker::PostWindow + 5;
    for (int i = 0; i < n; ++i) {
        Arg args[] = {Arg(Variant(std::int32_t(i)))};
        remote->post(u"Note", args);
        if (i == 10) {
            Arg fail[] = {Arg(Variant(std::int32_t(5)))};
            EXPECT_NO_THROW(remote->post(u"Fail", fail));
            EXPECT_NO_THROW(remote->post(u"NoSuchMember", fail));
        }
    }
    // An ordinary call comes back after every post before it was served.
    Arg echo[] = {Arg(Variant(QStringLiteral("after")))};
    EXPECT_EQ(call("Echo", echo), Variant(QStringLiteral("after")));
    ASSERT_EQ(int(probe->notes.size()), n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(probe->notes[std::size_t(i)], i) << "out of order at " << i;
}

TEST_P(ObjectBrokerBothWaysTest, AReferenceKeepsItsObjectAliveUntilReleased)
{
    auto* mine = new Probe;
    const int liveBefore = Probe::s_live;
    {
        ObjectRef mineRef(mine);
        Arg args[] = {Arg(Variant(mineRef))};
        call("Keep", args);
    }
    // Only the server's proxy holds it now.
    EXPECT_EQ(Probe::s_live, liveBefore);
    EXPECT_EQ(client->countedExports(), 1);
    call("Drop", {});
    // The release travels one way; wait for it with a deadline.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->countedExports() == 0; }, 5000));
    EXPECT_EQ(Probe::s_live, liveBefore - 1);
}

TEST_F(ObjectBrokerTest, AnObjectReturnedToItsOwnerIsTheObjectItself)
{
    const Variant self = call("Self", {});
    ASSERT_TRUE(self.isObject());
    auto* proxy = dynamic_cast<RemoteObject*>(self.rawObject().get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->path(), QStringLiteral("/test/probe"));
    EXPECT_EQ(self.rawObject(), remote) << "one proxy per object and process";
}

TEST_F(ObjectBrokerTest, WhatALeavingClientHeldIsReleasedAtOnce)
{
    auto* mine = new Probe;
    const int liveBefore = Probe::s_live;
    {
        ObjectRef mineRef(mine);
        Arg args[] = {Arg(Variant(mineRef))};
        call("Keep", args);  // the server holds the client's object
    }
    // The server exports an object to the client: the client holds it.
    const Variant self = call("Self", {});
    auto* fresh = new Probe;
    server->publish(QStringLiteral("/test/other"), ObjectRef(fresh));
    QString path;
    QString name;
    server->exportObject(ObjectRef(fresh), clientConn->uniqueName(), &name, &path);
    server->unpublish(QStringLiteral("/test/other"));
    EXPECT_EQ(server->countedExports(), 1);

    QSignalSpy gone(server.get(), &ObjectBroker::peerGone);
    remote.release();
    client.reset();
    clientConn.reset();  // the client leaves the bus
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.count() == 1; }, 5000));
    EXPECT_EQ(server->countedExports(), 0);
    EXPECT_EQ(Probe::s_live, liveBefore - 1) << "the client's object went with the client, the server's with its holder";
    // The server's proxy for the departed client's object fails, quickly.
    try {
        probe->kept->call(u"Echo");
        ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), ObjectBroker::RemoteUnavailable);
    }
}

TEST_F(ObjectBrokerTest, ACallToAnObjectWhoseProcessLeftFailsWithoutWaiting)
{
    serverConn->close();
    try {
        call("Echo", {});
        ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), ObjectBroker::RemoteUnavailable);
    }
}

// Calls put together by hand, as a faulty or hostile peer might send them.
TEST_F(ObjectBrokerTest, MalformedCallsGetAnErrorReplyAndTheServerGoesOn)
{
    struct Case {
        const char* name;
        std::function<int(sd_bus_message*)> build;
    };
    const QByteArray ours = serverConn->uniqueName().toUtf8();
    const Case cases[] = {
        {"no arguments at all", [](sd_bus_message*) { return 0; }},
        {"wrong kind", [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)", "Echo", 9, 0); }},
        {"unknown tag", [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 77, "i", 1); }},
        {"tag and value disagree", [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 3, "s", "x"); }},
        {"wrong signature", [](sd_bus_message* m) { return sd_bus_message_append(m, "sys", "Echo", 1, "x"); }},
        {"array with three dimensions", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 0x200C, "(a(ii)a(qv))", 3, 0, 1, 0, 1, 0, 1, 1, 0, "y", 0);
         }},
        {"bounds that overflow", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 0x200C, "(a(ii)a(qv))", 1, 2147483647, 2, 0);
         }},
        {"huge count without elements", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 0x200C, "(a(ii)a(qv))", 2, 0, 65536, 0, 65536, 0);
         }},
        {"fewer elements than bounds", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 0x200C, "(a(ii)a(qv))", 1, 0, 2, 1, 0, "y", 0);
         }},
        {"object on an unknown path of ours", [&](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 9, "(so)", ours.constData(), "/nowhere");
         }},
        {"object of a bus name that does not exist, called", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "CallBack", 1, 2, 0, 9, "(so)", ":1.999999", "/x", 0, 2, "n", 1);
         }},
        {"object with a bad bus name", [](sd_bus_message* m) {
             return sd_bus_message_append(m, "sya(bqv)", "Echo", 1, 1, 0, 9, "(so)", "not a name!", "/x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusMessage m;
        ASSERT_GE(sd_bus_message_new_method_call(clientConn->bus(), m.out(), serverConn->uniqueName().toUtf8().constData(),
                                                 "/test/probe", ObjectBroker::Interface, "Invoke"),
                  0);
        ASSERT_GE(c.build(m.get()), 0);
        BusMessage reply;
        const auto answered = clientConn->call(m.get(), &reply);
        ASSERT_TRUE(answered.isOk()) << answered.toString().toStdString();
        EXPECT_TRUE(sd_bus_message_is_method_error(reply.get(), nullptr));
    }
    // Still serving.
    Arg args[] = {Arg(Variant(std::int16_t(3)))};
    EXPECT_EQ(call("Echo", args), Variant(std::int16_t(3)));
}

TEST_P(ObjectBrokerBothWaysTest, DeeplyNestedArraysAreRefused)
{
    Variant v(std::int16_t(1));
    for (int i = 0; i < WireCodec::MaxDepth + 3; ++i)
        v = Variant(SafeArray::of({v}));
    Arg args[] = {Arg(v)};
    EXPECT_THROW(call("Echo", args), AutomationError);
    Arg ok[] = {Arg(Variant(std::int16_t(2)))};
    EXPECT_EQ(call("Echo", ok), Variant(std::int16_t(2)));
}

TEST_F(ObjectBrokerTest, IntrospectionShowsTheMemberTable)
{
    BusMessage m;
    ASSERT_GE(sd_bus_message_new_method_call(clientConn->bus(), m.out(), serverConn->uniqueName().toUtf8().constData(),
                                             "/test/probe", "org.freedesktop.DBus.Introspectable", "Introspect"),
              0);
    BusMessage reply;
    const auto answered = clientConn->call(m.get(), &reply);
    ASSERT_TRUE(answered.isOk()) << answered.toString().toStdString();
    const char* xml = nullptr;
    ASSERT_GT(sd_bus_message_read(reply.get(), "s", &xml), 0);
    const QString text = QString::fromUtf8(xml);
    EXPECT_TRUE(text.contains(QStringLiteral("<interface name=\"org.kestrine.Automation1\">")));
    EXPECT_TRUE(text.contains(QStringLiteral("<interface name=\"org.kestrine.Probe1\">")));
    EXPECT_TRUE(text.contains(QStringLiteral("<arg name=\"nValue\" type=\"i\" direction=\"in\">")));
    EXPECT_TRUE(text.contains(QStringLiteral("<arg name=\"nValue\" type=\"i\" direction=\"out\"/>")));
    EXPECT_TRUE(text.contains(QStringLiteral("org.kestrine.Automation1.ByRef")));
}

} // namespace

namespace {

TEST_F(ObjectBrokerTest, TheCalleesTraceNamesTheCallingPartyAndTheObjectsParty)
{
    // The calling party travels with calls to Kestrine's server (InvokeFrom),
    // here the server's connection under the server's name.
    const kestrine::platform::Status named = serverConn->requestName(QString::fromLatin1(ObjectBroker::ServerName));
    ASSERT_TRUE(named.isOk()) << named.message().toStdString();
    ObjectRef atServer = client->importObject(QString::fromLatin1(ObjectBroker::ServerName),
                                              QString::fromLatin1(ObjectBroker::ServerName), QStringLiteral("/test/probe"));
    QList<QByteArray> lines;
    CallTrace::instance().start([&lines](const QByteArray& line) { lines.append(line); });
    {
        CallTrace::PartyScope scope(Party::Machine);
        Arg args[] = {Arg(Variant(std::int16_t(1)))};
        atServer->call(u"Echo", args);
    }
    // An object the server exports carries its party in its path.
    const Variant self = call("Self", {});
    CallTrace::instance().stop();
    bool served = false;
    for (const QByteArray& line : lines)
        served = served || (line.contains("\"from\":\"machine\"") && line.contains("\"to\":\"dataport\"") && line.contains("Echo"));
    EXPECT_TRUE(served) << lines.join('\n').toStdString();

    auto* mine = new Probe;
    QString name, path;
    client->exportObject(ObjectRef(mine), serverConn->uniqueName(), &name, &path);
    EXPECT_TRUE(path.startsWith(QStringLiteral("/org/kestrine/object/dataport/"))) << path.toStdString();
    ObjectRef back = server->importObject(clientConn->uniqueName(), name, path);
    EXPECT_EQ(back->party(), Party::DataPort);
}

} // namespace

namespace {

// An error whose text a D-Bus string cannot hold as it is still goes back,
// with those characters replaced: the caller is never left without an answer.
TEST_F(ObjectBrokerTest, AnErrorWhoseTextDBusCannotCarryIsStillAnswered)
{
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"a noncharacter", QStringLiteral("bad \uFFFF text")},
        {"a noncharacter of the U+FDD0 block", QStringLiteral("bad \uFDD0 text")},
        {"a noncharacter outside the basic plane", QStringLiteral("bad ") + QString::fromUcs4(U"\U0010FFFF") + QStringLiteral(" text")},
        {"a lone surrogate", QStringLiteral("bad ") + QChar(0xD800) + QStringLiteral(" text")},
        {"a NUL", QStringLiteral("bad ") + QChar(0) + QStringLiteral(" text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CallDeadline bounded(std::chrono::seconds(5));  // unanswered, the call fails with 462
        Arg args[] = {Arg(Variant(std::int32_t(5002))), Arg(Variant(c.text))};
        try {
            call("Fail", args);
            ADD_FAILURE() << "no error";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), 5002) << e.description().toStdString();
            EXPECT_TRUE(e.description().startsWith(QStringLiteral("bad ")) && e.description().endsWith(QStringLiteral(" text")))
                << e.description().toStdString();
        }
    }
}

// A client that leaves while its call runs is released at once; the answer
// of that call, an object, goes to nobody and is counted for nobody.
TEST_F(ObjectBrokerTest, AClientThatLeavesDuringItsCallIsCountedNothingByItsAnswer)
{
    const QString clientName = clientConn->uniqueName();
    const int liveBefore = Probe::s_live;
    Variant held = call("Later", {});  // one object held, so that its departure is news
    ASSERT_EQ(server->objectsHeldBy(clientName), 1);

    bool left = false;
    probe->during = [&] {
        clientConn->close();
        left = QTest::qWaitFor([&] { return server->objectsHeldBy(clientName) == 0; }, 5000);
    };
    BusMessage m;
    ASSERT_GE(sd_bus_message_new_method_call(clientConn->bus(), m.out(), serverConn->uniqueName().toUtf8().constData(),
                                             "/test/probe", ObjectBroker::Interface, "Invoke"),
              0);
    ASSERT_GE(sd_bus_message_append(m.get(), "sya(bqv)", "Later", std::uint8_t(1), 0), 0);
    std::uint64_t serial = 0;  // kept: the call wants its answer
    ASSERT_GE(sd_bus_send(clientConn->bus(), m.get(), &serial), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clientConn->isOpen(); }, 5000));
    ASSERT_TRUE(left) << "the departure was not seen during the call";
    held = Variant();

    EXPECT_EQ(server->objectsHeldBy(clientName), 0) << "the answer was counted for a client that had left";
    EXPECT_EQ(server->countedExports(), 0);
    EXPECT_EQ(Probe::s_live, liveBefore);
}

// An address of one of our own objects under a name we own is called here:
// the objects the call carries are counted for nobody, and nothing is left
// behind once the caller lets go of them.
TEST_F(ObjectBrokerTest, ACallToOurOwnObjectUnderOurOwnNameLeavesNothingBehind)
{
    const kestrine::platform::Status named = serverConn->requestName(QStringLiteral("org.kestrine.Test1"));
    ASSERT_TRUE(named.isOk()) << named.message().toStdString();
    const int liveBefore = Probe::s_live;
    {
        ObjectRef self = server->importObject(clientConn->uniqueName(), QStringLiteral("org.kestrine.Test1"), QStringLiteral("/test/probe"));
        Arg args[] = {Arg(Variant(ObjectRef(new Probe)))};
        const Variant back = self->call(u"Echo", args);
        ASSERT_TRUE(back.isObject());
        EXPECT_TRUE(self->call(u"Later").isObject());
    }
    // The proxy's Release travels one way, to ourselves.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->countedExports() == 0 && Probe::s_live == liveBefore; }, 5000))
        << "an object sent to ourselves stays exported: " << server->countedExports();
}

// A peer whose object we hold leaves: news even if it held nothing of ours
// (a host that released the agent and left without ending it).
TEST_F(ObjectBrokerTest, APeerWhoseObjectWeHoldLeavingIsNews)
{
    auto* hostSide = new Probe;
    QString name, path;
    client->exportObject(ObjectRef(hostSide), serverConn->uniqueName(), &name, &path);
    ObjectRef held = server->importObject(clientConn->uniqueName(), name, path);
    remote.release();
    QSignalSpy gone(server.get(), &ObjectBroker::peerGone);
    client.reset();
    clientConn.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.count() == 1; }, 5000));
}

} // namespace

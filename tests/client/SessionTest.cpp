// The client facade for host applications: connecting, creation by ProgID
// through a server's class factory and through the settings store, calls by
// member name with their errors, the host's own classes served back and
// registered, and waits that end. A server broker on a second connection of
// this process plays kestrine serve.
#include "kestrine/client/Session.h"

#include "bus/BusConnection.h"
#include "activation/ClassFactory.h"
#include "activation/ClassTable.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"
#include "activation/ClassRegistration.h"
#include "support/ClassEntries.h"
#include "support/ErrorNumber.h"
#include "support/TempRegistry.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::client;
using automation::BusConnection;
using automation::ClassFactory;
using automation::ClassTable;
using automation::ObjectBroker;
using platform::PrivateBus;

namespace {

using namespace std::chrono_literals;

// The server connection claims this well-known name in SetUp, and sessions address the server
// through it.
constexpr const char* ServerName = "org.kestrine.test.Server";

// The server's class: echoes, fails on request, and calls back the object
// it is given while its caller waits.
class Echo : public Dispatch {
public:
    Echo() : Dispatch(Party::Agent) {}
    QString typeName() const override { return QStringLiteral("Echo"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            M::method<Echo>("Echo", 1, 1, [](Echo&, ArgList& x) -> Variant { return x[0]; }),
            M::method<Echo>("Twice", 1, 1, [](Echo&, ArgList& x) -> Variant {
                // The doubled value goes back through the by-reference argument: 21 becomes 42 for
                // the caller, and the return is empty.
                x[0] = Variant(std::int32_t(x[0].toLong() * 2));
                return {};
            }),
            M::method<Echo>("Fail", 0, 0, [](Echo&, ArgList&) -> Variant {
                throw AutomationError(1234, QStringLiteral("Echo.Fail"), QStringLiteral("failed as asked"));
            }),
            M::method<Echo>("CallBack", 1, 1, [](Echo&, ArgList& x) -> Variant {
                // The argument is the caller's own object. Getting its Name calls back across the
                // bus while the caller is still waiting for this reply.
                return x[0].toObject()->get(u"Name");
            }),
            M::method<Echo>("Create", 1, 1, [](Echo&, ArgList& x) -> Variant {
                // A class of the host's, made through the host's class factory.
                return Variant(automation::createObject(x[0].toString()));
            }),
        };
        return table;
    }
};

// An object of the host's, called back by the server.
class HostThing : public Dispatch {
public:
    // The name is fixed at construction and exposed only through the read-only Name getter.
    explicit HostThing(QString name) : Dispatch(Party::Host), m_name(std::move(name)) {}
    QString typeName() const override { return QStringLiteral("HostThing"); }
    const MemberTable& members() const override
    {
        static const MemberTable table{
            MemberTable::getter<HostThing>("Name", [](HostThing& t, ArgList&) -> Variant { return t.m_name; }),
        };
        return table;
    }

private:
    QString m_name;
};

// Class entries naming a server on the bus, in the test's store.
void registerOnBus(const char* progId, const char* classId, const QString& busName)
{
    using automation::ClassRegistration;
    const auto result = ClassRegistration::registerClass(QString::fromLatin1(progId), QString::fromLatin1(classId),
                                                         ClassRegistration::Server::bus(busName), QString());
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
}

class SessionTest : public ::testing::Test {
protected:
    // The server side is set up for every test: a second connection holding ServerName, and a
    // ClassFactory at ClassTable::ClassFactoryPath that makes Test.Echo. A session in the test
    // then reaches it as a separate process would.
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        const auto connected = BusConnection::connectTo(bus.address(), &serverConn);
        ASSERT_TRUE(connected.isOk()) << connected.toString().toStdString();
        const auto named = serverConn->requestName(QString::fromLatin1(ServerName));
        ASSERT_TRUE(named.isOk()) << named.toString().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        auto* factory = new ClassFactory;
        factory->addClass(QStringLiteral("Test.Echo"), [] { return ObjectRef(new Echo); });
        server->publish(QString::fromLatin1(ClassTable::ClassFactoryPath), ObjectRef(factory));
    }

    // The server side is in this process: the host's ClassTable must not
    // serve its calls, so creation in the server goes through the host's
    // class factory on the bus, as it would across processes.
    PrivateBus bus;
    // Class registrations made by the tests go into this store, which is read back through
    // registry.store().
    test::TempRegistry registry;
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<ObjectBroker> server;
};

TEST_F(SessionTest, CallsByMemberNameCrossWithValuesByReferenceAndErrors)
{
    Session session(bus.address());
    // The ProgID is given in lower case, yet the factory's "Test.Echo" is found. The member call
    // "echo" below likewise reaches "Echo".
    ObjectRef echo = session.createObject(QStringLiteral("test.echo"), QString::fromLatin1(ServerName));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->typeName(), QStringLiteral("Echo")) << "the class named in the path";

    Arg text[] = {Arg(Variant(QStringLiteral("Café")))};
    // A non-ASCII text must cross the bus unchanged both ways.
    EXPECT_EQ(echo->call(u"echo", text), Variant(QStringLiteral("Café")));

    Variant n(std::int32_t(21));
    Arg byRef[] = {Arg::byRef(n)};
    echo->call(u"Twice", byRef);
    EXPECT_EQ(n, Variant(std::int32_t(42)));

    try {
        echo->call(u"Fail");
        FAIL() << "no error";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 1234);
        EXPECT_EQ(e.source(), QStringLiteral("Echo.Fail"));
        EXPECT_EQ(e.description(), QStringLiteral("failed as asked"));
    }
    // Calling a member the object lacks raises error 438.
    EXPECT_EQ(test::errorNumberOf([&] { echo->call(u"NoSuchMember"); }), 438);
}

// Both an unknown class and an absent server raise 429. The error's source is the ProgID, and its
// description names whatever could not be found.
TEST_F(SessionTest, CreationThatFailsRaises429SayingWhy)
{
    Session session(bus.address());
    static const struct {
        const char* name;
        const char* progId;
        const char* server;
        const char* inDescription;
    } cases[] = {
        {"a class the server does not serve", "Test.Unknown", ServerName, "Test.Unknown"},
        {"no server of that name", "Test.Echo", "org.kestrine.test.Nobody", "org.kestrine.test.Nobody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            session.createObject(QString::fromLatin1(c.progId), QString::fromLatin1(c.server));
            ADD_FAILURE() << "created";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), 429);
            EXPECT_EQ(e.source(), QString::fromLatin1(c.progId));
            EXPECT_TRUE(e.description().contains(QString::fromLatin1(c.inDescription))) << e.what();
        }
    }
}

TEST_F(SessionTest, CreationByProgIdGoesThroughTheStoresClassEntriesOverThisSession)
{
    registerOnBus("Test.Echo", "{0D4B3F0E-8E71-4C1B-9A53-5C2B9D6A1E01}", QString::fromLatin1(ServerName));
    Session session(bus.address());
    // With no server name given, creation looks the ProgID up in the store and reaches the server
    // named there.
    ObjectRef echo = session.createObject(QStringLiteral("Test.Echo"));
    ASSERT_TRUE(echo);
    Arg one[] = {Arg(Variant(std::int16_t(1)))};
    EXPECT_EQ(echo->call(u"Echo", one), Variant(std::int16_t(1)));
    // A ProgID with no store entry raises 429.
    EXPECT_EQ(test::errorNumberOf([&] { session.createObject(QStringLiteral("Test.NotRegistered")); }), 429);
}

// The host registers the classes it serves itself, as `kestrine regserver
// --class` does; creation by ProgID then finds them.
TEST_F(SessionTest, AHostRegistersItsPeerClassesInTheStore)
{
    // Registering the same class and server twice returns the same class id, and peerClassId reads
    // that id back from the store.
    const QString classId = Session::registerPeerClass(QStringLiteral("Test.Echo"), QString::fromLatin1(ServerName));
    EXPECT_EQ(Session::registerPeerClass(QStringLiteral("Test.Echo"), QString::fromLatin1(ServerName)), classId)
        << "registering again keeps the class id";
    EXPECT_EQ(automation::ClassRegistration::peerClassId(*registry.store(), QStringLiteral("Test.Echo")), classId);
    {
        Session session(bus.address());
        ObjectRef echo = session.createObject(QStringLiteral("Test.Echo"));
        ASSERT_TRUE(echo);
    }
    // Unregistering succeeds once, then reports false because the entry is gone.
    EXPECT_TRUE(Session::unregisterPeerClass(QStringLiteral("Test.Echo")));
    EXPECT_FALSE(Session::unregisterPeerClass(QStringLiteral("Test.Echo")));

    // Other.Echo is registered through registerOnBus, not as a peer class, so the session treats
    // it as another program's and refuses to replace or remove it with 70.
    registerOnBus("Other.Echo", "{0D4B3F0E-8E71-4C1B-9A53-5C2B9D6A1E03}", QString::fromLatin1(ServerName));
    static const struct {
        const char* name;
        std::function<void()> call;
        int number;
    } cases[] = {
        {"not a bus name", [] { Session::registerPeerClass(QStringLiteral("Test.Echo"), QStringLiteral("server")); }, 5},
        {"Kestrine's own class",
         [] { Session::registerPeerClass(QStringLiteral("Kestrine.Agent"), QString::fromLatin1(ServerName)); }, 5},
        {"another program's class",
         [] { Session::registerPeerClass(QStringLiteral("Other.Echo"), QString::fromLatin1(ServerName)); }, 70},
        {"removing another program's class", [] { Session::unregisterPeerClass(QStringLiteral("Other.Echo")); }, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::errorNumberOf(c.call), c.number);
    }
    // The refused calls left the store as it was: Test.Echo stays removed and Other.Echo stays.
    EXPECT_FALSE(test::ClassEntries(*registry.store()).exists(QStringLiteral("Test.Echo")));
    EXPECT_TRUE(test::ClassEntries(*registry.store()).exists(QStringLiteral("Other.Echo")));
}

TEST_F(SessionTest, TheHostsObjectsAndClassesAreServedWhileItWaits)
{
    Session session(bus.address());
    // serveClass and takeName must both be in place before the server tries to create Host.Thing
    // through the bus name.
    session.serveClass(QStringLiteral("Host.Thing"), [] { return ObjectRef(new HostThing(QStringLiteral("made"))); });
    session.takeName(QStringLiteral("org.kestrine.test.Host"));
    ObjectRef echo = session.createObject(QStringLiteral("Test.Echo"), QString::fromLatin1(ServerName));

    // The server calls our object back inside our call.
    Arg mine[] = {Arg(Variant(ObjectRef(new HostThing(QStringLiteral("given")))))};
    EXPECT_EQ(echo->call(u"CallBack", mine), Variant(QStringLiteral("given")));

    // The server creates one of our classes through our class factory.
    registerOnBus("Host.Thing", "{0D4B3F0E-8E71-4C1B-9A53-5C2B9D6A1E02}", QStringLiteral("org.kestrine.test.Host"));
    // The server runs in this process, so its createObject would use the process broker. Switching
    // to the server's broker sends the creation over the server's connection to the host's class
    // factory. The host broker is restored on every path, including exceptions, so later code sees
    // the host's broker again.
    ObjectBroker* hostBroker = ObjectBroker::processBroker();
    ObjectBroker::setProcessBroker(server.get());  // the server's creation goes out over its own connection
    Arg progId[] = {Arg(Variant(QStringLiteral("Host.Thing")))};
    Variant made;
    try {
        made = echo->call(u"Create", progId);
    } catch (...) {
        ObjectBroker::setProcessBroker(hostBroker);
        throw;
    }
    ObjectBroker::setProcessBroker(hostBroker);
    ASSERT_TRUE(made.isObject());
    // The object was made by the serveClass factory, which is why its Name is "made".
    EXPECT_EQ(made.toObject()->get(u"Name"), Variant(QStringLiteral("made")));
}

TEST_F(SessionTest, MisuseAndUnreachableBusesRaiseClearErrors)
{
    static const struct {
        const char* name;
        const char* address;
        int number;
    } cases[] = {
        {"a socket that does not exist", "unix:path=/nonexistent/kestrine/bus", 440},
        {"no address at all", "no-such-transport:", 440},
    };
    // Both unreachable addresses raise 440, with the Session's error source and the address in the
    // description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Session session(QString::fromLatin1(c.address));
            ADD_FAILURE() << "connected";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), c.number);
            EXPECT_EQ(e.source(), QString::fromLatin1(Session::ErrorSource));
            EXPECT_TRUE(e.description().contains(QString::fromLatin1(c.address))) << e.what();
        }
    }

    Session first(bus.address());
    // A second Session is refused with 5 while the first is alive.
    EXPECT_EQ(test::errorNumberOf([&] { Session second(bus.address()); }), 5) << "one session per process";
    // The name is already held by the server connection, so taking it fails with 440.
    EXPECT_EQ(test::errorNumberOf([&] { first.takeName(QString::fromLatin1(ServerName)); }), 440) << "a name taken";
    // An empty ProgID is refused with 5.
    EXPECT_EQ(test::errorNumberOf([&] { first.serveClass(QString(), [] { return ObjectRef(); }); }), 5);
}

TEST_F(SessionTest, ASessionEndedLetsTheNextOneServeTheProcess)
{
    registerOnBus("Test.Echo", "{0D4B3F0E-8E71-4C1B-9A53-5C2B9D6A1E01}", QString::fromLatin1(ServerName));
    {
        Session first(bus.address());
        EXPECT_EQ(ObjectBroker::processBroker() != nullptr, true);
    }
    // Ending a session clears the process broker, so a following Session can become the process's
    // broker.
    EXPECT_EQ(ObjectBroker::processBroker(), nullptr) << "the ended session's broker is no longer the process's";
    Session next(bus.address());
    EXPECT_TRUE(next.createObject(QStringLiteral("Test.Echo")));
}

TEST_F(SessionTest, WaitsEndWithTheirConditionOrTheirTimeout)
{
    Session session(bus.address());
    // A condition that is already true returns true even with a zero timeout.
    EXPECT_TRUE(session.waitUntil([] { return true; }, 0ms)) << "a condition that holds needs no wait";
    EXPECT_FALSE(session.waitUntil([] { return false; }, 30ms)) << "ends at its timeout";

    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    // Qt timers fire inside the wait, so the zero-delay single shot sets fired and the wait ends
    // early.
    EXPECT_TRUE(session.waitUntil([&] { return fired; }, 10s)) << "a timer runs inside the wait";
}

TEST_F(SessionTest, ABusThatGoesAwayFailsCallsWith462)
{
    Session session(bus.address());
    ObjectRef echo = session.createObject(QStringLiteral("Test.Echo"), QString::fromLatin1(ServerName));
    // Once the bus is killed, the wait lasts until the session notices it is no longer connected.
    bus.kill();
    EXPECT_TRUE(session.waitUntil([&] { return !session.isConnected(); }, 10s));
    // After the disconnect, both calls on existing proxies and new creations raise 462.
    EXPECT_EQ(test::errorNumberOf([&] { echo->call(u"Fail"); }), 462);
    EXPECT_EQ(test::errorNumberOf([&] { session.createObject(QStringLiteral("Test.Echo"), QString::fromLatin1(ServerName)); }), 462);
    // A session that has lost its bus reports an empty unique name.
    EXPECT_EQ(session.uniqueName(), QString());
}

} // namespace

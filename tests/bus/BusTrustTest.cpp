// What a peer on the bus may not do to a process that serves objects:
// make it believe a client left (a forged bus signal), answer its calls in
// another's place (forged replies), nest calls until its stack overflows,
// make it send a message larger than the bus carries, or hold objects
// without bound. Each attempt fails, and the process goes on serving.
//
// The forger is a child process with a bare sd-bus connection; when the test
// runs as root it runs as the user nobody, as another user on the machine
// would (the bus lets every user in; the server checks who calls).
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "bus/PrivateBus.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrine::automation;
using kestrine::platform::PrivateBus;

namespace {

constexpr int DeadlineMs = 20000;

class Target : public Dispatch {
public:
    Target() : Dispatch(Party::DataPort) { ++s_live; }
    ~Target() override { --s_live; }
    QString typeName() const override { return QStringLiteral("Target"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        static const MemberTable table{
            M::method<Target>("Echo", 1, 1, [](Target&, A& x) -> Variant { return x[0]; }),
            // Runs `during` while the caller waits, then answers 7.
            M::method<Target>("Stall", 0, 0, [](Target& t, A&) -> Variant {
                if (t.during)
                    t.during();
                return Variant(std::int32_t(7));
            }),
            // Calls other.Bounce(self, n - 1) until n is 0: one wait more per level.
            M::method<Target>("Bounce", 2, 2, [](Target& t, A& x) -> Variant {
                const std::int32_t n = x[1].toLong();
                if (n <= 0)
                    return Variant(std::int32_t(0));
                ObjectRef other = x[0].toObject();
                Arg args[] = {Arg(Variant(ObjectRef(&t))), Arg(Variant(std::int32_t(n - 1)))};
                return Variant(std::int32_t(other->call(u"Bounce", args).toLong() + 1));
            }),
            M::method<Target>("Fresh", 0, 0, [](Target&, A&) -> Variant { return Variant(ObjectRef(new Target)); }),
            // The text, and the same again by reference.
            M::method<Target>("Double", 1, 1, [](Target&, A& x) -> Variant { return x[0]; }),
        };
        return table;
    }

    std::function<void()> during;
    static inline int s_live = 0;
};

// Runs `work` in a child process on a connection of its own to `address`,
// as the user nobody when this process may switch users. The child's exit
// status is its verdict (0: done); waited for with a deadline.
class Forger {
public:
    static bool asOtherUser() { return ::geteuid() == 0; }

    static int run(const QString& address, const std::function<int(sd_bus*)>& work)
    {
        const QByteArray a = address.toUtf8();
        const pid_t child = ::fork();
        if (child == 0) {
            if (asOtherUser() && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(90);
            sd_bus* bus = nullptr;
            if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, a.constData()) < 0 || sd_bus_set_bus_client(bus, 1) < 0
                || sd_bus_start(bus) < 0)
                ::_exit(91);
            const int verdict = work(bus);
            sd_bus_flush_close_unref(bus);
            ::_exit(verdict);
        }
        int status = 0;
        QDeadlineTimer deadline(DeadlineMs);
        pid_t done = 0;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
            QTest::qWait(10);
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    // After what it sent, a call whose answer proves the receiver has read it
    // all (one sender's messages arrive in order).
    static int roundTrip(sd_bus* bus, const char* destination)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_call_method(bus, destination, "/", "org.freedesktop.DBus.Peer", "Ping", &e, &reply, "");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&e);
        return 0;
    }
};

class BusTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        // Another user must reach the socket.
        ::chmod(bus.folder().toLocal8Bit().constData(), 0755);
        const auto serverUp = BusConnection::connectTo(bus.address(), &serverConn);
        const auto clientUp = BusConnection::connectTo(bus.address(), &clientConn);
        ASSERT_TRUE(serverUp.isOk() && clientUp.isOk())
            << serverUp.toString().toStdString() << " " << clientUp.toString().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        client = std::make_unique<ObjectBroker>(clientConn.get());
        server->setAllowedUser(qint64(::geteuid()));
        target = new Target;
        server->publish(QStringLiteral("/test/target"), ObjectRef(target));
        remote = client->importObject(serverConn->uniqueName(), serverConn->uniqueName(), QStringLiteral("/test/target"));
    }

    Variant call(const char* member, std::span<Arg> args = {})
    {
        return remote->invoke(QString::fromLatin1(member), CallKind::Method, args);
    }

    // The error a call raises (0: none).
    int errorOf(const std::function<void()>& work, QString* description = nullptr)
    {
        try {
            work();
        } catch (const AutomationError& e) {
            if (description)
                *description = e.description();
            return e.number();
        }
        return 0;
    }

    PrivateBus bus{PrivateBus::Options{true}};
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<BusConnection> clientConn;
    std::unique_ptr<ObjectBroker> server;
    std::unique_ptr<ObjectBroker> client;
    Target* target = nullptr;
    ObjectRef remote;
};

} // namespace

// Only the bus may say that a client left: a copy of its signal from anyone
// else, sent straight to the server, releases nothing.
TEST_F(BusTrustTest, AForgedDepartureOfAClientChangesNothing)
{
    const Variant fresh = call("Fresh");
    ASSERT_TRUE(fresh.isObject());
    const QString clientName = clientConn->uniqueName();
    ASSERT_EQ(server->objectsHeldBy(clientName), 1);
    QSignalSpy gone(server.get(), &ObjectBroker::peerGone);

    const QByteArray victim = serverConn->uniqueName().toUtf8();
    const QByteArray leaver = clientName.toUtf8();
    const int verdict = Forger::run(bus.address(), [&](sd_bus* b) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(b, &m, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged") < 0
            || sd_bus_message_set_destination(m, victim.constData()) < 0
            || sd_bus_message_append(m, "sss", leaver.constData(), leaver.constData(), "") < 0 || sd_bus_send(b, m, nullptr) < 0)
            return 10;
        sd_bus_message_unref(m);
        return Forger::roundTrip(b, victim.constData());
    });
    ASSERT_EQ(verdict, 0) << (Forger::asOtherUser() ? "as the user nobody" : "as this user");
    // The forgery was read before the forger's round trip was answered.
    Arg args[] = {Arg(Variant(std::int16_t(1)))};
    EXPECT_EQ(call("Echo", args), Variant(std::int16_t(1)));
    EXPECT_EQ(gone.count(), 0);
    EXPECT_EQ(server->objectsHeldBy(clientName), 1) << "the client's object was released on a forged signal";
    EXPECT_EQ(server->countedExports(), 1);
}

// Replies that carry a waiting call's serial count only from the connection
// that was called: a flood of forged ones, over every serial the caller can
// have used, is dropped, and the real answer ends the wait.
TEST_F(BusTrustTest, ForgedRepliesDoNotAnswerAWaitingCall)
{
    const QByteArray victim = clientConn->uniqueName().toUtf8();
    int verdict = -3;
    target->during = [&] {
        verdict = Forger::run(bus.address(), [&](sd_bus* b) {
            for (std::uint64_t serial = 1; serial <= 300; ++serial) {
                sd_bus_message* fake = nullptr;
                sd_bus_message* reply = nullptr;
                if (sd_bus_message_new_method_call(b, &fake, victim.constData(), "/x", "org.kestrine.Forged", "X") < 0
                    || sd_bus_message_seal(fake, serial, 0) < 0 || sd_bus_message_new_method_return(fake, &reply) < 0
                    || sd_bus_message_set_destination(reply, victim.constData()) < 0
                    || sd_bus_message_append(reply, "qva(uqv)", 3, "i", 4242, 0) < 0 || sd_bus_send(b, reply, nullptr) < 0)
                    return 20;
                sd_bus_message_unref(fake);
                sd_bus_message_unref(reply);
            }
            return Forger::roundTrip(b, victim.constData());
        });
        // The caller reads what reached it while its call still waits.
        clientConn->drain();
    };
    const Variant answer = call("Stall");
    ASSERT_EQ(verdict, 0) << (Forger::asOtherUser() ? "as the user nobody" : "as this user");
    EXPECT_EQ(answer, Variant(std::int32_t(7))) << "a forged reply answered the call";
    Arg args[] = {Arg(Variant(std::int16_t(2)))};
    EXPECT_EQ(call("Echo", args), Variant(std::int16_t(2)));
}

// Two processes that call each other back without end: each level is a
// wait inside a wait. The nesting stops at its bound with error 28, the
// stack holds, and both go on serving.
TEST_F(BusTrustTest, CallsNestedWithoutEndStopAtTheBoundWithError28)
{
    ObjectRef mine(new Target);
    Arg args[] = {Arg(Variant(mine)), Arg(Variant(std::int32_t(100000)))};
    QString description;
    EXPECT_EQ(errorOf([&] { call("Bounce", args); }, &description), AutomationError::OutOfStackSpace);
    EXPECT_TRUE(description.contains(QLatin1String("Out of stack space"))) << description.toStdString();
    EXPECT_EQ(Apartment::waitDepth(), 0);

    // A nesting within the bound still works.
    Arg shallow[] = {Arg(Variant(mine)), Arg(Variant(std::int32_t(6)))};
    EXPECT_EQ(call("Bounce", shallow), Variant(std::int32_t(6)));
}

// Nothing a caller sends makes the server send more than the bus carries:
// the bus would drop its connection, and every client with it.
TEST_F(BusTrustTest, NoAnswerOutgrowsWhatTheBusCarries)
{
    const int megabytes = int(BusConnection::MaxMessageBytes >> 20);
    struct Case {
        const char* name;
        std::function<void()> send;
        int error;
    };
    const QString longName = QString(megabytes * 1024 * 1024 / 2, u'x');
    const QString halfOfTheLimit = QString(megabytes * 1024 * 1024 / 2 + 1024, u'y');
    const Case cases[] = {
        {"an unknown member with a name of half the limit: the error quotes it cut",
         [&] { remote->invoke(longName, CallKind::Method, {}); }, AutomationError::MemberNotFound},
        {"an answer of twice half the limit (result and by-reference value)",
         [&] {
             Variant value(halfOfTheLimit);
             Arg args[] = {Arg::byRef(value)};
             call("Double", args);
         },
         ObjectBroker::OutOfMemory},
        {"a call larger than the limit fails before it leaves",
         [&] {
             Arg args[] = {Arg(Variant(halfOfTheLimit + halfOfTheLimit))};
             call("Echo", args);
         },
         ObjectBroker::OutOfMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString description;
        EXPECT_EQ(errorOf(c.send, &description), c.error);
        EXPECT_LE(description.size(), ObjectBroker::MaxErrorText) << "the error's text is not cut";
        ASSERT_TRUE(serverConn->isOpen() && clientConn->isOpen()) << "a connection was dropped";
        Arg args[] = {Arg(Variant(std::int16_t(3)))};
        EXPECT_EQ(call("Echo", args), Variant(std::int16_t(3)));
    }
}

// One client holds at most MaxObjectsPerClient objects of the server; the
// next fails its call with error 7, and one it gives back makes room. Its
// departure releases all of them, and the introspection of their node lists
// each once.
TEST_F(BusTrustTest, AClientHoldsABoundedNumberOfObjects)
{
    const int liveBefore = Target::s_live;
    std::vector<ObjectRef> held;
    for (int i = 0; i < ObjectBroker::MaxObjectsPerClient; ++i) {
        const Variant v = call("Fresh");
        ASSERT_TRUE(v.isObject()) << "at " << i;
        held.push_back(v.rawObject());
    }
    EXPECT_EQ(server->objectsHeldBy(clientConn->uniqueName()), ObjectBroker::MaxObjectsPerClient);
    QString description;
    EXPECT_EQ(errorOf([&] { call("Fresh"); }, &description), ObjectBroker::OutOfMemory) << description.toStdString();
    EXPECT_EQ(Target::s_live, liveBefore + ObjectBroker::MaxObjectsPerClient) << "the refused object was kept";

    held.pop_back();  // its release travels one way
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->objectsHeldBy(clientConn->uniqueName()) < ObjectBroker::MaxObjectsPerClient; },
                                DeadlineMs));
    const Variant another = call("Fresh");
    ASSERT_TRUE(another.isObject());
    held.push_back(another.rawObject());

    // The node above the objects lists each once.
    BusMessage m;
    ASSERT_GE(sd_bus_message_new_method_call(clientConn->bus(), m.out(), serverConn->uniqueName().toUtf8().constData(),
                                             "/org/kestrine/object/dataport/Target", "org.freedesktop.DBus.Introspectable",
                                             "Introspect"),
              0);
    BusMessage reply;
    const auto answered = clientConn->call(m.get(), &reply);
    ASSERT_TRUE(answered.isOk()) << answered.toString().toStdString();
    const char* xml = nullptr;
    ASSERT_GT(sd_bus_message_read(reply.get(), "s", &xml), 0);
    EXPECT_EQ(QByteArray(xml).count("<node name="), ObjectBroker::MaxObjectsPerClient);

    // The client leaves holding them all: they go in one release.
    QSignalSpy gone(server.get(), &ObjectBroker::peerGone);
    remote.release();
    client.reset();
    clientConn.reset();
    held.clear();  // proxies of a broker that is gone: nothing is sent
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.count() == 1; }, DeadlineMs));
    EXPECT_EQ(server->countedExports(), 0);
    EXPECT_EQ(Target::s_live, liveBefore);
}

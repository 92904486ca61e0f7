// Direct connections between two processes' object brokers: calls take
// them both ways once the bus has found the peer, a callback during a call
// nests over them, and their end is the peer's departure. Who may use one:
// only this user (the socket's credentials) and only the process that owns
// the unique bus name it claims in its Hello. The socket's folder and the
// socket itself let nobody else in.
//
// The peers that misbehave are child processes with bare sd-bus
// connections; the one from another user runs as the user nobody when the
// test runs as root.
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "bus/BusConnection.h"
#include "bus/DirectSocketFolder.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"
#include "support/EnvScope.h"
#include "bus/RemoteObject.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrine::automation;
using kestrine::platform::PrivateBus;

namespace {

constexpr int DeadlineMs = 20000;

class Peer : public Dispatch {
public:
    Peer() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("Peer"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        static const MemberTable table{
            M::method<Peer>("Echo", 1, 1, [](Peer&, A& x) -> Variant { return x[0]; }),
            // Calls other.Bounce(self, n - 1) until n is 0: each level a call
            // back into the process that called.
            M::method<Peer>("Bounce", 2, 2, [](Peer& p, A& x) -> Variant {
                const std::int32_t n = x[1].toLong();
                if (n <= 0)
                    return Variant(std::int32_t(0));
                ObjectRef other = x[0].toObject();
                Arg args[] = {Arg(Variant(ObjectRef(&p))), Arg(Variant(std::int32_t(n - 1)))};
                return Variant(std::int32_t(other->call(u"Bounce", args).toLong() + 1));
            }),
            M::method<Peer>("Fresh", 0, 0, [](Peer&, A&) -> Variant { return Variant(ObjectRef(new Peer)); }),
        };
        return table;
    }
};

using kestrine::test::EnvScope;

// Runs `work` in a child process and waits for its verdict (exit status, 0:
// as expected) with a deadline, serving this process's connections meanwhile.
int runChild(const std::function<int()>& work)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(work());
    int status = 0;
    pid_t done = 0;
    QDeadlineTimer deadline(DeadlineMs);
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QTest::qWait(5);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A bare connection to `path`'s listener (the child side).
int connectTo(const QByteArray& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closes `fd` within the deadline.
bool closedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, DeadlineMs) <= 0)
        return false;
    char c = 0;
    return ::read(fd, &c, 1) <= 0;
}

// A bare sd-bus peer in a child: on the bus, with a direct connection to
// the listener at `path` (authenticated, nothing said yet).
struct BarePeer {
    sd_bus* bus = nullptr;
    sd_bus* link = nullptr;
    const char* name = nullptr;

    bool open(const QByteArray& busAddress, const QByteArray& path)
    {
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, busAddress.constData()) < 0 || sd_bus_set_bus_client(bus, 1) < 0
            || sd_bus_start(bus) < 0 || sd_bus_get_unique_name(bus, &name) < 0)
            return false;
        const int fd = connectTo(path);
        return fd >= 0 && sd_bus_new(&link) >= 0 && sd_bus_set_fd(link, fd, fd) >= 0 && sd_bus_start(link) >= 0;
    }

    // Calls `member` of the direct interface or of an object, naming
    // `sender` as a direct message must; the error's name, empty for none.
    QByteArray call(const char* destination, const char* path, const char* interface, const char* member,
                    const std::function<int(sd_bus_message*)>& append, const char* sender)
    {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        QByteArray error("org.kestrine.Test.NotSent");
        if (sd_bus_message_new_method_call(link, &m, destination, path, interface, member) >= 0 && append(m) >= 0
            && sd_bus_message_set_sender(m, sender) >= 0) {
            error = sd_bus_call(link, m, 10'000'000, &e, &reply) >= 0 ? QByteArray() : QByteArray(e.name ? e.name : "?");
        }
        sd_bus_message_unref(m);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&e);
        return error;
    }
};

class DirectConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        ASSERT_TRUE(runtime.isValid());
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        const auto serverUp = BusConnection::connectTo(bus.address(), &serverConn);
        const auto clientUp = BusConnection::connectTo(bus.address(), &clientConn);
        ASSERT_TRUE(serverUp.isOk() && clientUp.isOk())
            << serverUp.toString().toStdString() << " " << clientUp.toString().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        client = std::make_unique<ObjectBroker>(clientConn.get());
        server->publish(QStringLiteral("/test/peer"), ObjectRef(new Peer));
        // Direct connections are between Kestrine's own processes: the
        // server's name says the callee is one.
        const kestrine::platform::Status named = serverConn->requestName(QString::fromLatin1(ObjectBroker::ServerName));
        ASSERT_TRUE(named.isOk()) << named.message().toStdString();
        remote = client->importObject(serverConn->uniqueName(), QString::fromLatin1(ObjectBroker::ServerName),
                                      QStringLiteral("/test/peer"));
    }

    QByteArray serverName() const { return serverConn->uniqueName().toUtf8(); }
    QByteArray clientName() const { return clientConn->uniqueName().toUtf8(); }

    QTemporaryDir runtime;
    EnvScope runtimeDir{"XDG_RUNTIME_DIR", QFile::encodeName(runtime.path())};
    EnvScope direct{"KESTRINE_DIRECT", "1"};
    PrivateBus bus{PrivateBus::Options{true}};
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<BusConnection> clientConn;
    std::unique_ptr<ObjectBroker> server;
    std::unique_ptr<ObjectBroker> client;
    ObjectRef remote;
};

} // namespace

// The first call sets the connection up; calls go over it both ways, and a
// call back into the caller while it waits nests over it as over the bus.
TEST_F(DirectConnectionTest, CallsTakeTheDirectConnectionBothWays)
{
    Arg echo[] = {Arg(Variant(QStringLiteral("over")))};
    EXPECT_EQ(remote->call(u"Echo", echo), Variant(QStringLiteral("over")));
    EXPECT_TRUE(clientConn->hasDirect(serverName())) << "the client calls the server directly";
    EXPECT_TRUE(serverConn->hasDirect(clientName())) << "the server calls the client directly";
    EXPECT_EQ(serverConn->directLinkCount(), 1);

    ObjectRef mine(new Peer);
    Arg bounce[] = {Arg(Variant(mine)), Arg(Variant(std::int32_t(6)))};
    EXPECT_EQ(remote->call(u"Bounce", bounce).toLong(), 6) << "each level calls back into the caller while it waits";
    EXPECT_EQ(clientConn->directLinkCount(), 1) << "one direct connection serves both ways";
    // The server sent its own object along each time: the client's proxy of
    // it holds those references until it goes. Release travels one way.
    remote.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->objectsHeldBy(clientConn->uniqueName()) == 0; }, DeadlineMs))
        << "the references sent along were not given back";
}

// A peer that is not known as one of Kestrine's processes (called by its
// unique name, and it never called with InvokeFrom) is never asked for a
// direct connection: it would see a call it does not know.
TEST_F(DirectConnectionTest, AnyOtherPeerIsNeverAsked)
{
    ObjectRef plain = client->importObject(serverConn->uniqueName(), serverConn->uniqueName(), QStringLiteral("/test/peer"));
    Arg echo[] = {Arg(Variant(std::int32_t(3)))};
    EXPECT_EQ(plain->call(u"Echo", echo), Variant(std::int32_t(3)));
    EXPECT_FALSE(clientConn->hasDirect(serverName()));
    EXPECT_EQ(serverConn->directLinkCount(), 0) << "a peer not known as Kestrine's was asked";
}

// With KESTRINE_DIRECT=0 nothing listens and calls keep to the bus.
TEST_F(DirectConnectionTest, KestrineDirectZeroKeepsCallsOnTheBus)
{
    const EnvScope off("KESTRINE_DIRECT", "0");
    std::unique_ptr<BusConnection> conn;
    ASSERT_TRUE(BusConnection::connectTo(bus.address(), &conn).isOk());
    ObjectBroker broker(conn.get());
    EXPECT_TRUE(conn->directSocketPath().isEmpty());
    ObjectRef peer = broker.importObject(serverConn->uniqueName(), QString::fromLatin1(ObjectBroker::ServerName),
                                         QStringLiteral("/test/peer"));
    Arg echo[] = {Arg(Variant(std::int32_t(5)))};
    EXPECT_EQ(peer->call(u"Echo", echo), Variant(std::int32_t(5)));
    EXPECT_FALSE(conn->hasDirect(serverName()));
    EXPECT_FALSE(serverConn->hasDirect(conn->uniqueName().toUtf8()));
}

// The folder lets only this user in, the socket is this user's alone, and
// it goes when the connection closes; a folder others may enter is not
// used at all.
TEST_F(DirectConnectionTest, TheSocketAndItsFolderLetNobodyElseIn)
{
    const QByteArray path = QFile::encodeName(serverConn->directSocketPath());
    const QByteArray folder = QFile::encodeName(runtime.path()) + "/kestrine";
    ASSERT_TRUE(path.startsWith(folder + '/')) << path.constData();
    struct stat st{};
    ASSERT_EQ(::stat(folder.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    server.reset();
    serverConn->close();
    EXPECT_NE(::stat(path.constData(), &st), 0) << "the socket outlived its connection";

    ::chmod(folder.constData(), 0755);
    std::unique_ptr<BusConnection> conn;
    ASSERT_TRUE(BusConnection::connectTo(bus.address(), &conn).isOk());
    EXPECT_FALSE(conn->listenDirect().isOk()) << "a folder others may enter was used";
    EXPECT_TRUE(conn->directSocketPath().isEmpty());
}

// The end of a peer's direct connection is its departure: what it held is
// released, even while its bus connection lingers.
TEST_F(DirectConnectionTest, APeerWhoseDirectConnectionEndsDropsItsReferences)
{
    int sync[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync), 0);
    const QByteArray busAddress = bus.address().toUtf8();
    const QByteArray path = QFile::encodeName(serverConn->directSocketPath());
    const QByteArray target = serverName();
    QByteArray childName;
    QSignalSpy gone(server.get(), &ObjectBroker::peerGone);
    bool held = false;
    bool released = false;
    bool packed = true;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sync[0]);
        BarePeer peer;
        if (!peer.open(busAddress, path))
            ::_exit(10);
        if (!peer.call(target, BusConnection::DirectPath, BusConnection::DirectInterface, "Hello",
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", peer.name); }, peer.name)
                 .isEmpty())
            ::_exit(11);
        if (!peer.call(target, "/test/peer", ObjectBroker::Interface, "Invoke",
                       [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)", "Fresh", std::uint8_t(1), 0); },
                       peer.name)
                 .isEmpty())
            ::_exit(12);
        // Holding: say so with our name, then end the direct connection
        // alone and stay on the bus until told to go.
        const QByteArray me(peer.name);
        if (::write(sync[1], me.constData(), std::size_t(me.size())) != me.size())
            ::_exit(13);
        char c = 0;
        if (::read(sync[1], &c, 1) != 1)
            ::_exit(14);
        sd_bus_close_unref(peer.link);
        ::read(sync[1], &c, 1);
        ::_exit(0);
    }
    ::close(sync[1]);
    const auto readName = [&] {
        pollfd p{sync[0], POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            char buffer[256];
            const ssize_t n = ::read(sync[0], buffer, sizeof buffer);
            if (n > 0)
                childName = QByteArray(buffer, n);
        }
        return !childName.isEmpty();
    };
    if (QTest::qWaitFor(readName, DeadlineMs)) {
        held = server->objectsHeldBy(QString::fromUtf8(childName)) == 1;
        // Its Hello said nothing of what it takes: calls to it stay plain.
        serverConn->busFor(childName, &packed);
        ::write(sync[0], "c", 1);
        released = QTest::qWaitFor([&] { return server->objectsHeldBy(QString::fromUtf8(childName)) == 0; }, DeadlineMs);
    }
    ::write(sync[0], "q", 1);
    ::close(sync[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(childName.isEmpty()) << "the child did not get its object: exit " << WEXITSTATUS(status);
    EXPECT_TRUE(held) << "the object sent over the direct connection was not counted for its peer";
    EXPECT_FALSE(packed) << "a peer that did not say it takes InvokePacked would be sent it";
    EXPECT_TRUE(released) << "the end of the direct connection released nothing";
    EXPECT_EQ(gone.count(), 1);
}

// A direct connection is for the process that owns the unique name it
// claims, of this user: anything else is turned away.
TEST_F(DirectConnectionTest, StrangersAreTurnedAway)
{
    const QByteArray busAddress = bus.address().toUtf8();
    const QByteArray path = QFile::encodeName(serverConn->directSocketPath());
    const QByteArray target = serverName();
    const QByteArray someoneElse = clientName();  // this process's client, not the child

    // Hello naming another process's unique name.
    int verdict = runChild([&] {
        BarePeer peer;
        if (!peer.open(busAddress, path))
            return 10;
        const QByteArray error =
            peer.call(target, BusConnection::DirectPath, BusConnection::DirectInterface, "Hello",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", someoneElse.constData()); }, peer.name);
        if (error != "org.freedesktop.DBus.Error.AccessDenied")
            return 11;
        return closedByPeer(sd_bus_get_fd(peer.link)) ? 0 : 12;
    });
    EXPECT_EQ(verdict, 0) << "a Hello naming another process's name was taken";

    // After its Hello, a message that names another sender.
    verdict = runChild([&] {
        BarePeer peer;
        if (!peer.open(busAddress, path))
            return 10;
        if (!peer.call(target, BusConnection::DirectPath, BusConnection::DirectInterface, "Hello",
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", peer.name); }, peer.name)
                 .isEmpty())
            return 11;
        sd_bus_message* forged = nullptr;
        std::uint64_t serial = 0;  // kept: the forgery wants its answer
        if (sd_bus_message_new_method_call(peer.link, &forged, target.constData(), "/test/peer", ObjectBroker::Interface,
                                           "Invoke") < 0
            || sd_bus_message_append(forged, "sya(bqv)", "Fresh", std::uint8_t(1), 0) < 0
            || sd_bus_message_set_sender(forged, someoneElse.constData()) < 0 || sd_bus_send(peer.link, forged, &serial) < 0)
            return 12;
        sd_bus_message_unref(forged);
        // Answered after the forgery was read.
        return peer.call(target, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                         [](sd_bus_message*) { return 0; }, peer.name)
                       .isEmpty()
                   ? 0
                   : 13;
    });
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(server->objectsHeldBy(QString::fromUtf8(someoneElse)), 0) << "a message naming another sender was served";

    // A call before Hello.
    verdict = runChild([&] {
        BarePeer peer;
        if (!peer.open(busAddress, path))
            return 10;
        const QByteArray error =
            peer.call(target, "/test/peer", ObjectBroker::Interface, "Invoke",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "sya(bqv)", "Fresh", std::uint8_t(1), 0); },
                      peer.name);
        return error == "org.freedesktop.DBus.Error.AccessDenied" ? 0 : 11;
    });
    EXPECT_EQ(verdict, 0) << "a call before Hello was served";

    // Another user, let through the folder and the socket's mode.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's connection needs root to switch to the user nobody";
    } else {
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
        ::chmod((QFile::encodeName(runtime.path()) + "/kestrine").constData(), 0755);
        ::chmod(path.constData(), 0666);
        verdict = runChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 90;
            const int fd = connectTo(path);
            if (fd < 0)
                return 10;
            return closedByPeer(fd) ? 0 : 11;
        });
        EXPECT_EQ(verdict, 0) << "another user's direct connection was kept";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return serverConn->directLinkCount() == 0; }, DeadlineMs))
        << serverConn->directLinkCount() << " strangers' connections kept";
    EXPECT_EQ(server->countedExports(), 0) << "a stranger got an object";
}

// An accepted connection that never says Hello is closed after its deadline,
// so that silent connections cannot hold the places of those that would.
TEST_F(DirectConnectionTest, ASilentConnectionIsClosedAfterItsHelloDeadline)
{
    serverConn->setHelloDeadline(100);
    const QByteArray path = QFile::encodeName(serverConn->directSocketPath());
    ASSERT_FALSE(path.isEmpty());
    const int verdict = runChild([&] {
        const int fd = connectTo(path);
        if (fd < 0)
            return 10;
        return closedByPeer(fd) ? 0 : 11;
    });
    EXPECT_EQ(verdict, 0) << "a connection that said nothing was kept";
    EXPECT_TRUE(QTest::qWaitFor([&] { return serverConn->directLinkCount() == 0; }, DeadlineMs));
}

// The sockets of killed processes are removed by the next process that
// listens; a socket someone still listens on stays, whatever its name says.
TEST(DirectSocketFolderTest, OnlySocketsNobodyListensOnAreRemoved)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A process id that is surely gone: a child's, once reaped.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);

    auto bound = [&](const QString& name, bool listening) {
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path.constData();
        if (listening) {
            EXPECT_EQ(::listen(fd, 1), 0);
            return fd;
        }
        ::close(fd);
        return -1;
    };
    static const struct {
        const char* name;  // %1: the gone process's id, %2: this process's
        bool listening;
        bool removed;
    } cases[] = {
        {"%1-1a2b.sock", false, true},   // killed: nobody listens
        {"%1-3c4d.sock", true, false},   // its id is gone but someone listens
        {"%2-5e6f.sock", false, false},  // this process's own
        {"x-7a8b.sock", false, false},   // not a name this system gives
    };
    std::vector<int> listeners;
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name).replace(QLatin1String("%1"), QString::number(gone)).replace(QLatin1String("%2"), QString::number(::getpid()));
        if (const int fd = bound(name, c.listening); fd >= 0)
            listeners.push_back(fd);
    }
    EXPECT_EQ(DirectSocketFolder::removeStale(QFile::encodeName(folder.path())), 1);
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name).replace(QLatin1String("%1"), QString::number(gone)).replace(QLatin1String("%2"), QString::number(::getpid()));
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(QFile::exists(folder.filePath(name)), !c.removed);
    }
    for (int fd : listeners)
        ::close(fd);
}

// The bus connection's ordering promise: a reply that arrived before an
// incoming call ends the caller's wait before that call is served, so the
// callee sees the same order of events as an in-process caller would. And a
// signal that interrupts a wait is no reason to give up the connection.
//
// The peer here is a bare sd-bus connection on its own thread, connected
// directly (no bus daemon in between), so that the test decides exactly what
// lies in the caller's socket when it reads.
#include "automation/Apartment.h"
#include "bus/BusConnection.h"
#include "bus/PrivateBus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace kestrine::automation;

namespace {

constexpr int DeadlineMs = 10000;

// Listens on a Unix socket; the first client that connects is served by a
// bare sd-bus server connection. To "Ping" it replies and at once sends the
// caller a call of its own ("Note", no reply wanted), flushes both, and only
// then raises `bothSent`.
class DirectPeer {
public:
    explicit DirectPeer(const QString& socketPath)
    {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        if (m_listen < 0 || path.size() >= qsizetype(sizeof addr.sun_path))
            return;
        memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(m_listen, 1) < 0)
            return;
        address = QStringLiteral("unix:path=") + socketPath;
        m_thread = std::thread([this] { serve(); });
    }
    ~DirectPeer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            close(m_listen);
    }

    QString address;
    std::atomic<bool> bothSent{false};

private:
    void serve()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, DeadlineMs) != 1)
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        sd_bus* bus = nullptr;
        sd_id128_t id;
        // It plays the bus and the callee at once, and stamps its messages
        // with the callee's name as a bus would: only the callee's own
        // answer counts.
        if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0
            || sd_bus_set_server(bus, 1, id) < 0 || sd_bus_set_sender(bus, ":1.1") < 0 || sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return;
        }
        QElapsedTimer clock;
        clock.start();
        while (!m_stop && clock.elapsed() < DeadlineMs) {
            sd_bus_message* m = nullptr;
            const int r = sd_bus_process(bus, &m);
            if (r < 0)
                break;
            if (m) {
                answer(bus, m);
                sd_bus_message_unref(m);
            }
            if (r == 0)
                sd_bus_wait(bus, 20000);
        }
        sd_bus_flush_close_unref(bus);
    }

    void answer(sd_bus* bus, sd_bus_message* m)
    {
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
            return;
        if (sd_bus_message_is_method_call(m, nullptr, "Hello")) {
            sd_bus_reply_method_return(m, "s", ":1.1");
            return;
        }
        sd_bus_reply_method_return(m, "");
        if (!sd_bus_message_is_method_call(m, nullptr, "Ping"))
            return;
        sd_bus_message* note = nullptr;
        if (sd_bus_message_new_method_call(bus, &note, nullptr, "/test", "org.kestrine.Test", "Note") >= 0) {
            sd_bus_message_set_expect_reply(note, 0);
            sd_bus_send(bus, note, nullptr);
            sd_bus_message_unref(note);
        }
        sd_bus_flush(bus);
        bothSent = true;
    }

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST(BusConnectionTest, AReplyThatCameFirstEndsTheWaitBeforeTheCallThatCameAfterIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DirectPeer peer(dir.filePath(QStringLiteral("peer")));
    ASSERT_FALSE(peer.address.isEmpty());
    std::unique_ptr<BusConnection> conn;
    const auto connected = BusConnection::connectTo(peer.address, &conn);
    ASSERT_TRUE(connected.isOk()) << connected.toString().toStdString();

    QStringList events;
    bool waiting = false;
    conn->setIncomingHandler([&](sd_bus_message* m) {
        if (sd_bus_message_is_method_call(m, "org.kestrine.Test", "Note"))
            events << (waiting ? QStringLiteral("Note inside the wait") : QStringLiteral("Note"));
    });

    // Keep the caller from reading until the peer has sent both messages, so
    // that the reply and the peer's call lie in the socket together.
    QTimer::singleShot(0, [&peer] {
        QElapsedTimer clock;
        clock.start();
        while (!peer.bothSent && clock.elapsed() < DeadlineMs)
            std::this_thread::yield();
    });

    sd_bus_message* ping = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(conn->bus(), &ping, ":1.1", "/test", "org.kestrine.Test", "Ping"), 0);
    waiting = true;
    BusMessage reply;
    const auto answered = conn->call(ping, &reply);
    waiting = false;
    sd_bus_message_unref(ping);
    ASSERT_TRUE(answered.isOk()) << answered.toString().toStdString();
    ASSERT_TRUE(reply.get());
    ASSERT_TRUE(peer.bothSent);
    events << QStringLiteral("reply");

    QElapsedTimer clock;
    clock.start();
    while (!events.contains(QStringLiteral("Note")) && !events.contains(QStringLiteral("Note inside the wait"))
           && clock.elapsed() < DeadlineMs)
        Apartment::pumpOnce(std::chrono::milliseconds(20));
    EXPECT_EQ(events.join(QStringLiteral(", ")).toStdString(), "reply, Note");
}

namespace {

// A timer signal every `interval` while it lives, with a handler that does
// nothing: every blocking wait it lands in returns EINTR.
class SignalStorm {
public:
    explicit SignalStorm(suseconds_t interval)
    {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &m_oldAction);
        const itimerval timer{{0, interval}, {0, interval}};
        setitimer(ITIMER_REAL, &timer, &m_oldTimer);
    }
    ~SignalStorm()
    {
        setitimer(ITIMER_REAL, &m_oldTimer, nullptr);
        sigaction(SIGALRM, &m_oldAction, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

private:
    struct sigaction m_oldAction{};
    itimerval m_oldTimer{};
};

} // namespace

// A signal that lands while the connection waits for the bus (its
// greeting, or its answer to a question asked before anything else is
// served, such as a caller's user) interrupts the wait; the wait goes on,
// and the connection is made and stays open.
TEST(BusConnectionTest, ASignalDuringAWaitForTheBusLeavesTheConnectionOpen)
{
    kestrine::platform::PrivateBus bus;
    if (!bus.isRunning())
        GTEST_SKIP() << bus.error().toStdString();
    const SignalStorm storm(100);
    for (int i = 0; i < 10; ++i) {
        std::unique_ptr<BusConnection> conn;
        const kestrine::platform::Status up = BusConnection::connectTo(bus.address(), &conn);
        ASSERT_TRUE(up.isOk()) << up.message().toStdString();
        const QByteArray self = conn->uniqueName().toUtf8();
        int answered = 0;
        QString lastError;
        for (int k = 0; k < 30 && conn->isOpen(); ++k) {
            qint64 user = -1;
            const kestrine::platform::Status asked = conn->unixUserOf(self, &user);
            if (!asked.isOk())
                lastError = asked.message();
            answered += asked.isOk() && user == qint64(geteuid()) ? 1 : 0;
        }
        EXPECT_TRUE(conn->isOpen()) << "a signal closed the connection";
        ASSERT_EQ(answered, 30) << lastError.toStdString();
    }
}

// An address that is not one says so, instead of failing later as a
// refused connection; a well-formed address of nothing is unavailable.
TEST(BusConnectionTest, AnAddressThatIsNoneIsRefusedAsSuch)
{
    static const struct {
        const char* address;
        bool wellFormed;
    } cases[] = {
        {"garbage", false},
        {"foo:bar=1", false},
        {"unix:nonsense", false},
        {":path=/x", false},
        {";", false},
        {"unix:path=/nonexistent/kestrine-test-bus", true},
        {"unix:path=/nonexistent/a;unix:path=/nonexistent/b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::unique_ptr<BusConnection> conn;
        const kestrine::platform::Status up = BusConnection::connectTo(QString::fromLatin1(c.address), &conn);
        EXPECT_FALSE(up.isOk());
        EXPECT_FALSE(conn);
        EXPECT_EQ(up.message().contains(QLatin1String("is not a D-Bus address")), !c.wellFormed) << up.message().toStdString();
    }
}

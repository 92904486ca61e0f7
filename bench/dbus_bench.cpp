// Calls across processes: the bare round trip of sd-bus and of Qt D-Bus
// through a private bus daemon (the two bindings weighed), Kestrine's
// late-bound call with one by-reference argument over sd-bus, and the floors
// beneath them, all measured side by side in one run:
//
//   BM_SocketPairRoundTrip     64 bytes there and back on a Unix socket pair
//                              (no D-Bus at all)
//   BM_DirectSdBusRoundTrip    a bare sd-bus call on a peer-to-peer
//                              connection (no daemon)
//   BM_BareSdBusRoundTrip      the same call through dbus-daemon
//   BM_LateBoundCallWithByRefArgument        Kestrine's call through the daemon
//   BM_DirectLateBoundCallWithByRefArgument  the same on a direct connection
//                              between the two brokers (docs/dbus.md)
//
// Every bare method is SD_BUS_VTABLE_UNPRIVILEGED: otherwise sd-bus asks
// the daemon for the caller's user on each call, a second round trip that
// a floor must not contain. Child processes serve everything.
#include "automation/Apartment.h"
#include "bus/BusConnection.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrine::automation;

namespace {

constexpr const char* ServerName = "org.kestrine.bench";

class Doubler : public Dispatch {
public:
    Doubler() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("Doubler"); }
    const MemberTable& members() const override
    {
        static const MemberTable table{
            MemberTable::method<Doubler>("Twice", 1, 1, [](Doubler&, ArgList& x) -> Variant {
                x[0] = Variant(std::int32_t(x[0].toLong() * 2));
                return {};
            }),
        };
        return table;
    }
};

int bareEcho(sd_bus_message* m, void*, sd_bus_error*)
{
    std::int32_t x = 0;
    sd_bus_message_read(m, "i", &x);
    return sd_bus_reply_method_return(m, "i", x);
}

const sd_bus_vtable BareVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "i", "i", bareEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The Qt D-Bus side of the child: a slot that echoes.
class QtEcho : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kestrine.bench.QtEcho")
public slots:
    int Echo(int x) { return x; }
};

[[noreturn]] void serve(const QString& address)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int argc = 1;
    char name[] = "dbus_bench_server";
    char* argv[] = {name, nullptr};
    Apartment::prepareProcess();
    QCoreApplication app(argc, argv);
    std::unique_ptr<BusConnection> connection;
    if (!BusConnection::connectTo(address, &connection).isOk())
        _exit(3);
    ObjectBroker broker(connection.get());
    broker.publish(QStringLiteral("/doubler"), ObjectRef(new Doubler));
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object_vtable(connection->bus(), &slot, "/bare", "org.kestrine.bench.Bare", BareVtable, nullptr);
    QDBusConnection qt = QDBusConnection::connectToBus(address, QStringLiteral("qt"));
    QtEcho echo;
    qt.registerObject(QStringLiteral("/qt"), &echo, QDBusConnection::ExportAllSlots);
    qt.registerService(QStringLiteral("org.kestrine.bench.qt"));
    connection->requestName(QString::fromLatin1(ServerName));
    // Direct connections are offered to Kestrine's own servers only: the
    // direct doubler is reached under the agent server's name.
    connection->requestName(QString::fromLatin1(ObjectBroker::ServerName));
    app.exec();
    _exit(0);
}

// 64 bytes back as they came, until the other end closes.
[[noreturn]] void echoBytes(int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char buffer[64];
    for (;;) {
        std::size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
            if (n <= 0)
                _exit(0);
            got += std::size_t(n);
        }
        if (write(fd, buffer, sizeof buffer) != ssize_t(sizeof buffer))
            _exit(0);
    }
}

// The bare method on a peer-to-peer sd-bus connection, served by sd-bus's
// own loop: the accepting side of a direct connection, as a server is.
[[noreturn]] void serveDirect(int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0
        || sd_bus_set_server(bus, 1, id) < 0 || sd_bus_set_anonymous(bus, 1) < 0
        || sd_bus_add_object_vtable(bus, nullptr, "/bare", "org.kestrine.bench.Bare", BareVtable, nullptr) < 0
        || sd_bus_start(bus) < 0)
        _exit(3);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            _exit(0);
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            _exit(0);
    }
}

pid_t forkServing(void (*serveFd)(int), int* clientFd)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        serveFd(fds[1]);
    }
    close(fds[1]);
    *clientFd = fds[0];
    return child;
}

struct Fixture {
    kestrine::platform::PrivateBus bus;
    pid_t child = -1;
    pid_t echoChild = -1;
    pid_t directChild = -1;
    int echoFd = -1;
    sd_bus* direct = nullptr;
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
    std::unique_ptr<BusConnection> directConnection;
    std::unique_ptr<ObjectBroker> directBroker;
    sd_bus* bare = nullptr;
    ObjectRef doubler;
    ObjectRef directDoubler;

    Fixture()
    {
        child = fork();
        if (child == 0)
            serve(bus.address());
        echoChild = forkServing([](int fd) { echoBytes(fd); }, &echoFd);
        int directFd = -1;
        directChild = forkServing([](int fd) { serveDirect(fd); }, &directFd);
        sd_bus_new(&direct);
        sd_bus_set_fd(direct, directFd, directFd);
        sd_bus_start(direct);
        BusConnection::connectTo(bus.address(), &connection);
        connection->setDirectAllowed(false);  // every call through the daemon
        broker = std::make_unique<ObjectBroker>(connection.get());
        BusConnection::connectTo(bus.address(), &directConnection);
        directBroker = std::make_unique<ObjectBroker>(directConnection.get());
        sd_bus_new(&bare);
        sd_bus_set_address(bare, bus.address().toUtf8().constData());
        sd_bus_set_bus_client(bare, 1);
        sd_bus_start(bare);
        // Wait (bounded) until the child owns its names.
        for (int i = 0; i < 500; ++i) {
            sd_bus_error e = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            const int r = sd_bus_call_method(bare, ServerName, "/bare", "org.kestrine.bench.Bare", "Echo", &e, &reply, "i", 1);
            sd_bus_error_free(&e);
            sd_bus_message_unref(reply);
            if (r >= 0 && QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"))
                                  .interface()->isServiceRegistered(QStringLiteral("org.kestrine.bench.qt")))
                break;
            usleep(10000);
        }
        doubler = broker->importObject(QString::fromLatin1(ServerName), QString::fromLatin1(ServerName),
                                       QStringLiteral("/doubler"));
        directDoubler = directBroker->importObject(QString::fromLatin1(ObjectBroker::ServerName),
                                                   QString::fromLatin1(ObjectBroker::ServerName), QStringLiteral("/doubler"));
    }
    ~Fixture()
    {
        doubler.release();
        directDoubler.release();
        directBroker.reset();
        directConnection.reset();
        broker.reset();
        connection.reset();
        sd_bus_flush_close_unref(bare);
        sd_bus_flush_close_unref(direct);
        if (echoFd >= 0)
            close(echoFd);
        for (pid_t c : {child, echoChild, directChild}) {
            if (c > 0) {
                kill(c, SIGKILL);
                waitpid(c, nullptr, 0);
            }
        }
    }
};

Fixture* g_fixture = nullptr;

void BM_SocketPairRoundTrip(benchmark::State& state)
{
    char buffer[64] = {7};
    for (auto _ : state) {
        if (write(g_fixture->echoFd, buffer, sizeof buffer) != ssize_t(sizeof buffer)) {
            state.SkipWithError("the echo's socket failed");
            break;
        }
        std::size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = read(g_fixture->echoFd, buffer + got, sizeof buffer - got);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        if (got != sizeof buffer) {
            state.SkipWithError("the echo's socket failed");
            break;
        }
    }
}
BENCHMARK(BM_SocketPairRoundTrip)->UseRealTime();

void BM_DirectSdBusRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(g_fixture->direct, nullptr, "/bare", "org.kestrine.bench.Bare", "Echo", nullptr, &reply,
                               "i", 7) < 0) {
            state.SkipWithError("the direct call failed");
            break;
        }
        sd_bus_message_unref(reply);
    }
}
BENCHMARK(BM_DirectSdBusRoundTrip)->UseRealTime();

void BM_BareSdBusRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(g_fixture->bare, ServerName, "/bare", "org.kestrine.bench.Bare", "Echo", nullptr, &reply,
                               "i", 7) < 0) {
            state.SkipWithError("the bare call failed");
            break;
        }
        sd_bus_message_unref(reply);
    }
}
BENCHMARK(BM_BareSdBusRoundTrip)->UseRealTime();

void BM_BareQtDBusRoundTrip(benchmark::State& state)
{
    QDBusConnection qt = QDBusConnection::connectToBus(g_fixture->bus.address(), QStringLiteral("client"));
    for (auto _ : state) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.kestrine.bench.qt"), QStringLiteral("/qt"),
                                                        QStringLiteral("org.kestrine.bench.QtEcho"), QStringLiteral("Echo"));
        m << 7;
        benchmark::DoNotOptimize(qt.call(m));
    }
}
BENCHMARK(BM_BareQtDBusRoundTrip)->UseRealTime();

void lateBoundCall(benchmark::State& state, const ObjectRef& doubler, BusConnection& connection, bool direct)
{
    Variant n(std::int32_t(1));
    n = Variant(std::int32_t(21));
    Arg first[] = {Arg::byRef(n)};
    doubler->call(u"Twice", first);  // sets the direct connection up
    QByteArray server;
    if (!connection.ownerOf(direct ? ObjectBroker::ServerName : ServerName, false, &server).isOk()
        || connection.hasDirect(server) != direct) {
        state.SkipWithError(direct ? "no direct connection" : "a direct connection");
        return;
    }
    // Objects are addressed by their process's unique name, as every object
    // a call hands out is; a well-known name would cost a question to the
    // daemon per call (whose process owns it now).
    const QString unique = QString::fromUtf8(server);
    ObjectBroker* broker = direct ? g_fixture->directBroker.get() : g_fixture->broker.get();
    const ObjectRef byUnique = broker->importObject(unique, unique, QStringLiteral("/doubler"));
    for (auto _ : state) {
        n = Variant(std::int32_t(21));
        Arg args[] = {Arg::byRef(n)};
        byUnique->call(u"Twice", args);
    }
    if (n.toLong() != 42)
        state.SkipWithError("wrong result");
}

void BM_LateBoundCallWithByRefArgument(benchmark::State& state)
{
    lateBoundCall(state, g_fixture->doubler, *g_fixture->connection, false);
}
BENCHMARK(BM_LateBoundCallWithByRefArgument)->UseRealTime();

void BM_DirectLateBoundCallWithByRefArgument(benchmark::State& state)
{
    lateBoundCall(state, g_fixture->directDoubler, *g_fixture->directConnection, true);
}
BENCHMARK(BM_DirectLateBoundCallWithByRefArgument)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    Apartment::prepareProcess();
    QCoreApplication app(argc, argv);
    // Direct connections need a folder of this user's own.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("KESTRINE_DIRECT", "1");
    Fixture fixture;
    if (!fixture.bus.isRunning()) {
        std::fprintf(stderr, "dbus_bench: %s\n", qPrintable(fixture.bus.error()));
        return 1;
    }
    g_fixture = &fixture;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "dbus_bench.moc"

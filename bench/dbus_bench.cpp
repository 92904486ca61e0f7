// Calls across processes through a private bus daemon: the bare round trip
// of sd-bus and of Qt D-Bus (the two bindings weighed), and Kestrine's
// late-bound call with one by-reference argument over sd-bus, measured side
// by side in one run. A child process serves all three.
#include "automation/Apartment.h"
#include "bus/BusConnection.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/prctl.h>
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
    SD_BUS_METHOD("Echo", "i", "i", bareEcho, 0),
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
    app.exec();
    _exit(0);
}

struct Fixture {
    kestrine::platform::PrivateBus bus;
    pid_t child = -1;
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
    sd_bus* bare = nullptr;
    ObjectRef doubler;

    Fixture()
    {
        child = fork();
        if (child == 0)
            serve(bus.address());
        BusConnection::connectTo(bus.address(), &connection);
        broker = std::make_unique<ObjectBroker>(connection.get());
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
    }
    ~Fixture()
    {
        doubler.release();
        broker.reset();
        connection.reset();
        sd_bus_flush_close_unref(bare);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

Fixture* g_fixture = nullptr;

void BM_BareSdBusRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        sd_bus_message* reply = nullptr;
        sd_bus_call_method(g_fixture->bare, ServerName, "/bare", "org.kestrine.bench.Bare", "Echo", nullptr, &reply, "i", 7);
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

void BM_LateBoundCallWithByRefArgument(benchmark::State& state)
{
    Variant n(std::int32_t(1));
    for (auto _ : state) {
        n = Variant(std::int32_t(21));
        Arg args[] = {Arg::byRef(n)};
        g_fixture->doubler->call(u"Twice", args);
    }
    if (n.toLong() != 42)
        state.SkipWithError("wrong result");
}
BENCHMARK(BM_LateBoundCallWithByRefArgument)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    Apartment::prepareProcess();
    QCoreApplication app(argc, argv);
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

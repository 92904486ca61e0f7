// kestrine serve as its clients meet it: creation through its class factory,
// typed introspection, refusal of another user's calls, ending after its last
// object, a server that dies while a client waits, and a bus that goes away.
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "activation/ClassTable.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "bus/PrivateBus.h"
#include "platform/RegistryStore.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrine::automation;
using kestrine::platform::PrivateBus;

namespace {

const char* const ServerName = "org.kestrine.Kestrine1";

class ServeToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
    }
    void TearDown() override
    {
        broker.reset();
        connection.reset();
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(10000);
        }
    }

    // Starts the server and waits (bounded) until it owns its name.
    bool startServer(QStringList extra = {})
    {
        server.setProgram(QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine"));
        server.setArguments(QStringList{QStringLiteral("serve"), QStringLiteral("--address"), bus.address()} + extra);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start();
        if (!server.waitForStarted(10000))
            return false;
        if (!BusConnection::connectTo(bus.address(), &connection).isOk())
            return false;
        broker = std::make_unique<ObjectBroker>(connection.get());
        return QTest::qWaitFor([&] { return nameHasOwner(ServerName) || server.state() == QProcess::NotRunning; }, 15000)
               && server.state() == QProcess::Running;
    }

    bool nameHasOwner(const char* name)
    {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int owned = 0;
        const int r = sd_bus_call_method(connection->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "NameHasOwner", &e, &reply, "s", name);
        if (r >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&e);
        return owned != 0;
    }

    ObjectRef createAgent()
    {
        ObjectRef factory = broker->importObject(QString::fromLatin1(ServerName), QString::fromLatin1(ServerName),
                                                 QString::fromLatin1(ClassTable::ClassFactoryPath));
        Arg args[] = {Arg(Variant(QStringLiteral("Kestrine.Agent")))};
        return factory->call(u"CreateObject", args).toObject();
    }

    PrivateBus bus{PrivateBus::Options{true}};
    QProcess server;
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
};

TEST_F(ServeToolTest, CreatesAnAgentAndEndsAfterItsLastObject)
{
    ASSERT_TRUE(startServer({QStringLiteral("--grace"), QStringLiteral("200")}));
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->get(u"Name").isString());
    EXPECT_EQ(agent->party(), kestrine::automation::Party::Agent) << "the path names the party";
    agent.release();
    ASSERT_TRUE(server.waitForFinished(15000)) << "the server ends by itself after its grace period";
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(ServeToolTest, ALockKeepsTheServerBetweenObjectsUntilItIsReleased)
{
    ASSERT_TRUE(startServer({QStringLiteral("--grace"), QStringLiteral("200")}));
    ObjectRef factory = broker->importObject(QString::fromLatin1(ServerName), QString::fromLatin1(ServerName),
                                             QString::fromLatin1(ClassTable::ClassFactoryPath));
    ObjectRef lock = factory->call(u"LockServer").toObject();
    ASSERT_TRUE(lock);
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    agent.release();
    // Three grace periods without any object but the lock.
    EXPECT_FALSE(server.waitForFinished(600)) << "the server ended while a client held its lock";
    lock.release();
    ASSERT_TRUE(server.waitForFinished(15000)) << "the server stays after its lock went";
    EXPECT_EQ(server.exitCode(), 0);
}

// Calls whose answers come at once still let the caller's event loop run:
// a timer of the client's thread fires while it calls and calls again. (Any
// answer slower than the quick wait also gives the loop its turn, so this
// passes by luck now and then on a loaded machine; it never fails by luck.)
TEST_F(ServeToolTest, CallsOneAfterAnotherLeaveTheEventLoopItsTurn)
{
    ASSERT_TRUE(startServer());
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    for (int i = 0; i < 20; ++i)  // the first answers may be slow enough to let it run anyway
        agent->get(u"Name");
    bool fired = false;
    QTimer::singleShot(5, [&fired] { fired = true; });
    QDeadlineTimer deadline(10000);
    int calls = 0;
    while (!fired && !deadline.hasExpired()) {
        EXPECT_TRUE(agent->get(u"Name").isString());
        ++calls;
    }
    EXPECT_TRUE(fired) << "the timer never fired in " << calls << " calls";
}

TEST_F(ServeToolTest, EndsWhenTheClientThatHeldItsObjectLeaves)
{
    ASSERT_TRUE(startServer({QStringLiteral("--grace"), QStringLiteral("200")}));
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    // Leave the bus without releasing anything, as a crashed host would.
    broker.reset();
    connection.reset();
    ASSERT_TRUE(server.waitForFinished(15000));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(ServeToolTest, IntrospectionShowsTheAgentsMembers)
{
    ASSERT_TRUE(startServer());
    ObjectRef agent = createAgent();
    auto* proxy = dynamic_cast<RemoteObject*>(agent.get());
    ASSERT_NE(proxy, nullptr);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(connection->bus(), proxy->busName().toUtf8().constData(), proxy->path().toUtf8().constData(),
                                 "org.freedesktop.DBus.Introspectable", "Introspect", &e, &reply, ""),
              0)
        << e.message;
    const char* xml = nullptr;
    sd_bus_message_read(reply, "s", &xml);
    const QString text = QString::fromUtf8(xml);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    const QString typed = text.section(QStringLiteral("<interface name=\"org.kestrine.Agent1\">"), 1);
    EXPECT_EQ(typed.count(QStringLiteral("<method name=")), 43);
    EXPECT_EQ(typed.count(QStringLiteral("<property name=")), 3);
    EXPECT_TRUE(typed.contains(QStringLiteral("<property name=\"Name\" type=\"s\" access=\"read\">")));
    EXPECT_TRUE(typed.contains(QStringLiteral("<method name=\"MsgrCalibrateTip\">")));
}

// A client of another user on a bus that lets every user in: the server
// itself refuses. The child drops to "nobody" and calls the class factory.
TEST_F(ServeToolTest, RefusesCallsOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client under another user id";
    ASSERT_TRUE(startServer());
    ::chmod(bus.folder().toLocal8Bit().constData(), 0755);
    const QByteArray address = bus.address().toUtf8();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        sd_bus* b = nullptr;
        if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, address.constData()) < 0 || sd_bus_set_bus_client(b, 1) < 0
            || sd_bus_start(b) < 0)
            ::_exit(11);
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(b, ServerName, ClassTable::ClassFactoryPath, ObjectBroker::Interface, "Invoke", &e,
                                         &reply, "sya(bqv)", "CreateObject", 1, 1, 0, 8, "s", "Kestrine.Agent");
        if (r >= 0)
            ::_exit(1);  // served: wrong
        ::_exit(sd_bus_error_has_name(&e, ObjectBroker::AccessDeniedName) ? 0 : 12);
    }
    int status = 0;
    QDeadlineTimer deadline(30000);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QTest::qWait(20);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the other user's client hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served; 10: no user switch; 11: no bus; 12: another error";
    // The server's own user is still served.
    EXPECT_TRUE(createAgent());
}

TEST_F(ServeToolTest, AClientWaitingInACallSeesTheServerDie)
{
    ASSERT_TRUE(startServer());
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    // Kill the server while a call is on its way; the call must fail, not hang.
    QTimer killer;
    killer.setSingleShot(true);
    QObject::connect(&killer, &QTimer::timeout, [&] { ::kill(pid_t(server.processId()), SIGKILL); });
    killer.start(50);
    QDeadlineTimer deadline(30000);
    bool failed = false;
    while (!failed && !deadline.hasExpired()) {
        try {
            agent->get(u"Name");
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), ObjectBroker::RemoteUnavailable) << e.what();
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
}

// A host context whose Language read runs `whileAsked` and only then
// answers: a host that stops answering while the agent waits for it.
class StalledHost : public Dispatch {
public:
    explicit StalledHost(std::function<void()> whileAsked) : Dispatch(Party::Host), m_whileAsked(std::move(whileAsked)) {}
    QString typeName() const override { return QStringLiteral("HostContext"); }
    const MemberTable& members() const override
    {
        static const MemberTable table{
            MemberTable::getter<StalledHost>("Language", [](StalledHost& h, ArgList&) -> Variant {
                if (h.m_whileAsked)
                    std::exchange(h.m_whileAsked, nullptr)();
                return Variant(std::int32_t(9));
            }),
        };
        return table;
    }

private:
    std::function<void()> m_whileAsked;
};

// SIGTERM ends the server whatever its peers do: here its host does not
// answer the call the agent waits in (this process serves nothing while the
// server ends).
TEST_F(ServeToolTest, SigtermEndsTheServerWhileItsHostDoesNotAnswer)
{
    ASSERT_TRUE(startServer());
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    bool asked = false;
    bool ended = false;
    ObjectRef host(new StalledHost([&] {
        asked = true;
        ::kill(pid_t(server.processId()), SIGTERM);
        ended = server.waitForFinished(30000);  // serves nothing meanwhile
    }));
    Variant ctx(host), dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    agent->post(u"Initialize", args);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 30000)) << "the agent did not ask its host";
    EXPECT_TRUE(ended) << "the server waited for its host after SIGTERM";
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 143);
}

TEST_F(ServeToolTest, EndsWhenTheBusGoesAway)
{
    ASSERT_TRUE(startServer());
    ObjectRef agent = createAgent();
    ASSERT_TRUE(agent);
    bus.kill();
    ASSERT_TRUE(server.waitForFinished(15000));
    EXPECT_EQ(server.exitCode(), 5);
}

} // namespace

namespace {

// After regserver, the first creation by ProgID starts the server through
// the bus's service file; the client only knows the ProgID.
TEST_F(ServeToolTest, RegserverThenCreationByProgIdStartsTheServer)
{
    QTemporaryDir home;
    const QString store = home.filePath(QStringLiteral("registry.db"));
    QProcess reg;
    reg.start(QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine"),
              {QStringLiteral("regserver"), QStringLiteral("--registry"), store, QStringLiteral("--services"), bus.serviceFolder(),
               QStringLiteral("--exec"), QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine serve --grace 200")});
    ASSERT_TRUE(reg.waitForFinished(30000));
    ASSERT_EQ(reg.exitCode(), 0) << reg.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(bus.serviceFolder() + QStringLiteral("/org.kestrine.Kestrine1.service")));

    const auto connected = BusConnection::connectTo(bus.address(), &connection);
    ASSERT_TRUE(connected.isOk()) << connected.toString().toStdString();
    broker = std::make_unique<ObjectBroker>(connection.get());
    ObjectBroker::setProcessBroker(broker.get());
    const QString saved = kestrine::platform::RegistryStore::setDefaultPath(store);
    // This process's own Kestrine.Agent would be taken first: only the
    // store's class entries may answer here.
    const ClassTable::Factory inProcess = ClassTable::instance().factory(QStringLiteral("Kestrine.Agent"));
    ClassTable::instance().unregisterClass(QStringLiteral("Kestrine.Agent"));
    ObjectRef agent;
    try {
        agent = createObject(QStringLiteral("Kestrine.Agent"));
    } catch (const AutomationError& e) {
        ADD_FAILURE() << e.what();
    }
    kestrine::platform::RegistryStore::setDefaultPath(saved);
    if (inProcess)
        ClassTable::instance().registerClass(QStringLiteral("Kestrine.Agent"), inProcess);
    ObjectBroker::setProcessBroker(nullptr);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->party(), Party::Agent);
    EXPECT_TRUE(nameHasOwner(ServerName)) << "started by the bus";
}

} // namespace

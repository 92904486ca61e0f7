// Creation by ProgID through the settings store: a plug-in library loaded
// into this process, a class factory served on a private bus by a second
// connection of this test, a server the bus starts from a service file, and
// every way an entry or a server can fail (error 429 saying why).
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "activation/ClassFactory.h"
#include "activation/ClassTable.h"
#include "automation/Dispatch.h"
#include "activation/InProcessLibrary.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "platform/RegistryKey.h"
#include "bus/PrivateBus.h"
#include "support/TempRegistry.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace kestrine::automation;
using namespace kestrine::platform;
using kestrine::platform::PrivateBus;
using kestrine::test::TempRegistry;

namespace {

// The test plug-in's path, given by the build through KESTRINE_TEST_PLUGIN.
// EveryFailureRaises429SayingWhy expects that, for the ProgIDs KestrineTest.Unknown and
// KestrineTest.Raises, it gives no object or raises.
const QString PlugInPath = QStringLiteral(KESTRINE_TEST_PLUGIN);
// The well-known name the server connection takes in SetUp. Entries naming it as BusName reach the
// factory published there.
const QString ServerName = QStringLiteral("org.kestrine.test.Server1");

// A class served on the bus.
class Remote : public Dispatch {
public:
    Remote() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("Remote"); }
    const MemberTable& members() const override
    {
        // A function-local static, built on first use and shared by every Remote.
        static const MemberTable table{
            MemberTable::getter<Remote>("Name", [](Remote&, ArgList&) -> Variant { return Variant("remote"); }),
        };
        return table;
    }
};

// Writes HKCR\path's value `name` (empty: default) as text.
void setClassText(const QString& path, const QString& name, const QString& text)
{
    // It writes through RegistryStore::instance(), not a fixture member, so it reaches whichever
    // store the process currently holds.
    auto store = RegistryStore::instance();
    RegistryKey key;
    // A failed ASSERT here returns from this helper only, and the test itself runs on.
    ASSERT_EQ(RegistryKey::create(*store, ClassesRoot, path, RegAccess::Read | RegAccess::Write, &key), RegOk);
    // The text is stored as UTF-8 with a terminating NUL appended, typed Sz.
    ASSERT_EQ(store->setValue(key.handle(), name, RegType::Sz, text.toUtf8() + '\0'), RegOk);
}

// A class entry as registration writes it, with one server.
void registerEntry(const QString& progId, const QString& classId, const QString& library, const QString& busName)
{
    // The entry is written in both directions: ProgID to class id, and class key back to ProgID. A
    // null library or bus name (pass {}) writes no server of that kind.
    setClassText(progId + QStringLiteral("\\Clsid"), {}, classId);
    setClassText(QStringLiteral("CLSID\\") + classId + QStringLiteral("\\ProgID"), {}, progId);
    if (!library.isNull())
        setClassText(QStringLiteral("CLSID\\") + classId + QStringLiteral("\\InprocServer32"), {}, library);
    if (!busName.isNull())
        setClassText(QStringLiteral("CLSID\\") + classId + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName"), busName);
}

// A number of 0 with an empty description means createObject raised nothing.
struct Failure {
    int number = 0;
    QString description;
};

// Only AutomationError is caught, so any other exception still fails the test. A created object is
// dropped at once.
Failure failureOf(const QString& progId)
{
    try {
        ObjectRef object = createObject(progId);
    } catch (const AutomationError& e) {
        return {e.number(), e.description()};
    }
    return {};
}

// The file of the shared library that holds a symbol (a library without
// our entry point).
QString libraryOf(const void* symbol)
{
    // dladdr finds the loaded file that holds `symbol`. Failure or a missing file name gives a
    // null QString.
    Dl_info info{};
    return dladdr(symbol, &info) && info.dli_fname ? QString::fromLocal8Bit(info.dli_fname) : QString();
}

class ClassTableTest : public ::testing::Test {
protected:
    // The test is skipped when the private bus could not start. The server connection owns
    // ServerName and publishes the factory at ClassTable::ClassFactoryPath. The client
    // connection's broker becomes the process broker that createObject uses for bus servers.
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
        const auto serverUp = BusConnection::connectTo(bus.address(), &serverConn);
        const auto clientUp = BusConnection::connectTo(bus.address(), &clientConn);
        ASSERT_TRUE(serverUp.isOk() && clientUp.isOk())
            << serverUp.toString().toStdString() << " " << clientUp.toString().toStdString();
        const auto named = serverConn->requestName(ServerName);
        ASSERT_TRUE(named.isOk()) << named.toString().toStdString();
        server = std::make_unique<ObjectBroker>(serverConn.get());
        client = std::make_unique<ObjectBroker>(clientConn.get());
        // The factory is handed to an ObjectRef when published. The raw pointer is kept so tests
        // can add classes to it later.
        factory = new ClassFactory;
        factory->addClass(QStringLiteral("KestrineTest.Remote"), [] { return ObjectRef(new Remote); });
        server->publish(QString::fromLatin1(ClassTable::ClassFactoryPath), ObjectRef(factory));
        ObjectBroker::setProcessBroker(client.get());
    }
    // The process broker is cleared so a later test never reaches this fixture's client broker
    // after it is destroyed.
    void TearDown() override { ObjectBroker::setProcessBroker(nullptr); }

    // Members are destroyed in reverse order. The brokers therefore go before their connections,
    // the connections before the bus, and the registry last.
    TempRegistry registry;
    PrivateBus bus;
    std::unique_ptr<BusConnection> serverConn;
    std::unique_ptr<BusConnection> clientConn;
    std::unique_ptr<ObjectBroker> server;
    std::unique_ptr<ObjectBroker> client;
    ClassFactory* factory = nullptr;
};

TEST_F(ClassTableTest, APlugInLibraryIsLoadedOnceAndMakesTheObject)
{
    registerEntry(QStringLiteral("KestrineTest.PlugIn"), QStringLiteral("{11111111-2222-3333-4444-555555555555}"),
                  PlugInPath, {});
    // Asked in lower case, the ProgID still resolves to the entry registered in mixed case.
    ObjectRef first = createObject(QStringLiteral("kestrinetest.plugin"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->typeName(), QStringLiteral("PlugInCounter"));
    EXPECT_EQ(first->get(u"Name"), Variant("plug-in"));
    Arg five[] = {Arg(Variant(std::int32_t(5)))};
    EXPECT_EQ(first->call(u"Add", five), Variant(std::int32_t(5)));

    ObjectRef second = createObject(QStringLiteral("KestrineTest.PlugIn"));
    // Each createObject call makes a new object. InProcessLibrary::load must return the same
    // instance for the same path.
    EXPECT_NE(second, first) << "a new object each time";
    InProcessLibrary* library = nullptr;
    InProcessLibrary* again = nullptr;
    ASSERT_TRUE(InProcessLibrary::load(PlugInPath, &library).isOk());
    ASSERT_TRUE(InProcessLibrary::load(PlugInPath, &again).isOk());
    EXPECT_EQ(library, again) << "one library per path";
}

TEST_F(ClassTableTest, AnInProcessFactoryComesBeforeTheStore)
{
    registerEntry(QStringLiteral("KestrineTest.Both"), QStringLiteral("{11111111-2222-3333-4444-666666666666}"),
                  PlugInPath, {});
    // The ClassTable is process-wide, so the class is unregistered right after use to keep it out
    // of other tests.
    ClassTable::instance().registerClass(QStringLiteral("KestrineTest.Both"), [] { return ObjectRef(new Remote); });
    ObjectRef object = createObject(QStringLiteral("KestrineTest.Both"));
    ClassTable::instance().unregisterClass(QStringLiteral("KestrineTest.Both"));
    EXPECT_EQ(object->typeName(), QStringLiteral("Remote"));
}

TEST_F(ClassTableTest, ABusServerMakesTheObjectThroughItsClassFactory)
{
    registerEntry(QStringLiteral("KestrineTest.Remote"), QStringLiteral("{11111111-2222-3333-4444-777777777777}"), {},
                  ServerName);
    ObjectRef object = createObject(QStringLiteral("KestrineTest.Remote"));
    // The object is a proxy. It lives under the server connection's unique name rather than
    // ServerName, and the server counts it as its single export.
    auto* proxy = dynamic_cast<RemoteObject*>(object.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->busName(), serverConn->uniqueName()) << "the object lives with the server's connection";
    EXPECT_EQ(object->get(u"Name"), Variant("remote"));
    EXPECT_EQ(server->countedExports(), 1);
}

TEST_F(ClassTableTest, AnObjectMadeThroughTheFactoryIsReleasedWithItsLastReference)
{
    // Objects in a reply from a well-known name were counted twice with
    // their owner, so the server kept them for as long as the client lived.
    registerEntry(QStringLiteral("KestrineTest.Remote"), QStringLiteral("{11111111-2222-3333-4444-777777777777}"), {},
                  ServerName);
    ObjectRef object = createObject(QStringLiteral("KestrineTest.Remote"));
    ASSERT_EQ(server->countedExports(), 1);
    // The release is one-way, so the apartment is pumped in 50 ms slices until the server's count
    // reaches 0 or 5 s pass.
    object.release();
    // The release travels one way: pump until it has arrived, or 5 s.
    const QDeadlineTimer deadline(5000);
    while (server->countedExports() != 0 && !deadline.hasExpired())
        Apartment::pumpOnce(std::chrono::milliseconds(50));
    EXPECT_EQ(server->countedExports(), 0);
}

TEST_F(ClassTableTest, AClassFactoryNeverCreatesThroughTheStore)
{
    // The server's own class table has no factory for this class, and the
    // store names the server itself: asking the store would call the
    // server again, without end.
    factory->addClass(QStringLiteral("KestrineTest.Loop"));
    registerEntry(QStringLiteral("KestrineTest.Loop"), QStringLiteral("{11111111-2222-3333-4444-888888888888}"), {},
                  ServerName);
    const Failure f = failureOf(QStringLiteral("KestrineTest.Loop"));
    EXPECT_EQ(f.number, 429);
    EXPECT_TRUE(f.description.contains(ServerName)) << f.description.toStdString();
}

TEST_F(ClassTableTest, AClassFactoryServesTheClassTablesClassWhenGivenNoFactory)
{
    // Added without a maker, the factory falls back to the process ClassTable. It is called
    // directly in this process with the ProgID in lower case.
    factory->addClass(QStringLiteral("KestrineTest.InTable"));
    ClassTable::instance().registerClass(QStringLiteral("KestrineTest.InTable"), [] { return ObjectRef(new Remote); });
    Arg args[] = {Arg(Variant(QStringLiteral("kestrinetest.intable")))};
    const Variant made = factory->call(u"CreateObject", args);
    ClassTable::instance().unregisterClass(QStringLiteral("KestrineTest.InTable"));
    ASSERT_TRUE(made.isObject());
    EXPECT_EQ(made.rawObject()->typeName(), QStringLiteral("Remote"));
}

TEST_F(ClassTableTest, EveryFailureRaises429SayingWhy)
{
    // A file that exists but is not a shared library.
    const QString garbage = registry.dir() + QStringLiteral("/garbage.so");
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a library");
    }
    // QtCore's own file: a real shared library without Kestrine's entry point.
    const QString qtCore = libraryOf(reinterpret_cast<const void*>(&qVersion));
    ASSERT_FALSE(qtCore.isEmpty());

    // One ProgID has a Clsid with no class key behind it, the other an empty Clsid.
    setClassText(QStringLiteral("KestrineTest.NoClassKey\\Clsid"), {}, QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
    setClassText(QStringLiteral("KestrineTest.EmptyClsid\\Clsid"), {}, QString());
    registerEntry(QStringLiteral("KestrineTest.NoServer"), QStringLiteral("{00000000-0000-0000-0000-000000000002}"), {}, {});
    registerEntry(QStringLiteral("KestrineTest.Relative"), QStringLiteral("{00000000-0000-0000-0000-000000000003}"),
                  QStringLiteral("lib/plugin.so"), {});
    registerEntry(QStringLiteral("KestrineTest.Missing"), QStringLiteral("{00000000-0000-0000-0000-000000000004}"),
                  registry.dir() + QStringLiteral("/nothing.so"), {});
    registerEntry(QStringLiteral("KestrineTest.Garbage"), QStringLiteral("{00000000-0000-0000-0000-000000000005}"),
                  garbage, {});
    registerEntry(QStringLiteral("KestrineTest.NoEntry"), QStringLiteral("{00000000-0000-0000-0000-000000000006}"),
                  qtCore, {});
    registerEntry(QStringLiteral("KestrineTest.Unknown"), QStringLiteral("{00000000-0000-0000-0000-000000000007}"),
                  PlugInPath, {});
    registerEntry(QStringLiteral("KestrineTest.Raises"), QStringLiteral("{00000000-0000-0000-0000-000000000008}"),
                  PlugInPath, {});
    registerEntry(QStringLiteral("KestrineTest.NotServed"), QStringLiteral("{00000000-0000-0000-0000-000000000009}"), {},
                  ServerName);
    registerEntry(QStringLiteral("KestrineTest.Absent"), QStringLiteral("{00000000-0000-0000-0000-00000000000A}"), {},
                  QStringLiteral("org.kestrine.test.Nobody1"));
    registerEntry(QStringLiteral("KestrineTest.BadName"), QStringLiteral("{00000000-0000-0000-0000-00000000000B}"), {},
                  QStringLiteral("not a bus name!"));
    // The same ProgID again under another id, used only by the "no bus connection" row.
    registerEntry(QStringLiteral("KestrineTest.Remote"), QStringLiteral("{00000000-0000-0000-0000-00000000000C}"), {},
                  ServerName);

    // withoutBroker defaults to false, so most rows list only name, ProgID and expected text.
    static const struct {
        const char* name;
        const char* progId;
        const char* says;
        bool withoutBroker = false;
    } cases[] = {
        {"not registered", "KestrineTest.Nothing", "is not registered"},
        {"empty ProgID", "", "is not a ProgID"},
        {"ProgID reaching into other keys", "CLSID\\{00000000-0000-0000-0000-000000000002}", "is not a ProgID"},
        {"class key missing", "KestrineTest.NoClassKey", "HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}"},
        {"empty class identifier", "KestrineTest.EmptyClsid", "names no class identifier"},
        {"class without a server", "KestrineTest.NoServer", "has no server"},
        {"relative library path", "KestrineTest.Relative", "is not absolute"},
        {"library missing", "KestrineTest.Missing", "nothing.so"},
        {"not a library", "KestrineTest.Garbage", "garbage.so"},
        {"library without the entry point", "KestrineTest.NoEntry", "exports no KestrineCreateObject"},
        {"library gives no object", "KestrineTest.Unknown", "creates no object"},
        {"library raises", "KestrineTest.Raises", "no machine attached"},
        {"server does not serve the class", "KestrineTest.NotServed", "does not serve KestrineTest.NotServed"},
        {"server not on the bus", "KestrineTest.Absent", "org.kestrine.test.Nobody1"},
        {"bad bus name", "KestrineTest.BadName", "not a bus name"},
        {"no bus connection", "KestrineTest.Remote", "no bus connection", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets the process broker itself, so the final row's null broker does not carry
        // over, and TearDown clears it afterwards.
        ObjectBroker::setProcessBroker(c.withoutBroker ? nullptr : client.get());
        const Failure f = failureOf(QString::fromUtf8(c.progId));
        EXPECT_EQ(f.number, 429);
        EXPECT_TRUE(f.description.contains(QString::fromUtf8(c.says))) << f.description.toStdString();
    }
}

// ---- Activation ------------------------------------------------------------------------------

// A peer written in Python: publishes a class factory on its own bus name
// and makes one object whose Name is "python peer". Invoke takes the
// caller's party as an optional fourth argument, hence no in_signature. It
// leaves when the bus goes, and after a minute in any case.
const char PythonPeer[] = R"PY(
import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_STARTER_ADDRESS"])
IFACE = "org.kestrine.Automation1"
loop = GLib.MainLoop()

class Peer(dbus.service.Object):
    @dbus.service.method(IFACE, out_signature="qva(uqv)")
    def Invoke(self, member, kind, args, party=""):
        if member.lower() == "name":
            return (8, dbus.String("python peer", variant_level=1), dbus.Array([], signature="(uqv)"))
        raise dbus.exceptions.DBusException("no member " + member, name="org.freedesktop.DBus.Error.UnknownMethod")
    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def AddRef(self, n): pass
    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def Release(self, n): pass

class Factory(dbus.service.Object):
    @dbus.service.method(IFACE, out_signature="qva(uqv)")
    def Invoke(self, member, kind, args, party=""):
        if member.lower() != "createobject" or len(args) != 1:
            raise dbus.exceptions.DBusException("no member " + member, name="org.freedesktop.DBus.Error.UnknownMethod")
        ref = dbus.Struct((bus.get_unique_name(), dbus.ObjectPath("/peer/1")), signature="so", variant_level=1)
        return (9, ref, dbus.Array([], signature="(uqv)"))

peer = Peer(bus, "/peer/1")
factory = Factory(bus, "/org/kestrine/ClassFactory")
name = dbus.service.BusName(sys.argv[1], bus)
bus.call_on_disconnection(lambda connection: loop.quit())
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
)PY";

// Runs python3 to import dbus and gi, within 20 s. A timeout, crash or non-zero exit gives false
// with the reason in `why`, which must not be null.
bool pythonPeerCanRun(QString* why)
{
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import dbus, gi")});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        *why = QStringLiteral("/usr/bin/python3 with python3-dbus and python3-gi is needed");
        return false;
    }
    return true;
}

// The script goes in the registry's folder, and a service file in the bus's service folder whose
// Exec line passes the bus name as argv[1]. Creating the object then makes the bus start the
// script on demand, and the script serves the factory.
TEST_F(ClassTableTest, TheBusStartsAServerFromItsServiceFile)
{
    QString why;
    if (!pythonPeerCanRun(&why))
        GTEST_SKIP() << why.toStdString();
    const QString script = registry.dir() + QStringLiteral("/peer.py");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(PythonPeer);
    }
    {
        QFile f(bus.serviceFolder() + QStringLiteral("/org.kestrine.test.Python1.service"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[D-BUS Service]\nName=org.kestrine.test.Python1\nExec=/usr/bin/python3 " + script.toUtf8()
                + " org.kestrine.test.Python1\n");
    }
    registerEntry(QStringLiteral("KestrineTest.Python"), QStringLiteral("{11111111-2222-3333-4444-999999999999}"), {},
                  QStringLiteral("org.kestrine.test.Python1"));

    ObjectRef object = createObject(QStringLiteral("KestrineTest.Python"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->get(u"Name"), Variant("python peer"));
}

} // namespace

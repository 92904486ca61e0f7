#pragma once

// Kestrine's client API for host applications in C++.
//
// A host reaches Kestrine's agent, which runs in `kestrine serve`, over a
// D-Bus message bus. A Session is the host's end of that bus: it creates
// objects by ProgID, hands out remote objects as ordinary ObjectRefs that
// are called by member name with Variants, serves the host's own objects
// (the host context, and the machine data object and data port the agent
// creates through the host's class factory), and pumps the event loop while
// the host waits. Every failure is an AutomationError with a number, a
// source and a description (docs/dbus.md lists the numbers).
//
//     Session::prepareProcess();
//     QCoreApplication app(argc, argv);
//     Session session;                                  // the session bus
//     session.serveClass("Dravmor.Dravmor", [] { return ObjectRef(new MyMachine); });
//     session.takeName("com.example.Host1");            // the BusName of the class entries
//     ObjectRef agent = session.createObject(Session::AgentProgId, Session::ServerBusName);
//     Variant context(ObjectRef(new MyHostContext)), line(QString());
//     Arg args[] = {Arg::byRef(context), Arg::byRef(line)};
//     agent->call(u"Initialize", args);
//     session.waitUntil([&] { return done; }, std::chrono::seconds(60));
//
// Threads: one. The session, its objects and every call live on the thread
// that runs the Qt event loop. A call to a remote object returns when its
// reply is in, and serves the calls that arrive meanwhile (the agent calls
// back into the host inside nearly every call the host makes), so a host
// never deadlocks by waiting for the agent.

#include "automation/Arg.h"
#include "automation/Export.h"
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "automation/MemberTable.h"
#include "automation/ObjectRef.h"
#include "automation/Party.h"
#include "automation/SafeArray.h"
#include "automation/Variant.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace kestrine::client {

using automation::Arg;
using automation::ArgList;
using automation::AutomationError;
using automation::CallKind;
using automation::Dispatch;
using automation::MemberTable;
using automation::ObjectRef;
using automation::Party;
using automation::SafeArray;
using automation::Variant;
using automation::VarType;

// One connection of a host process to a message bus. At most one session is
// open in a process at a time: it is the connection through which objects
// registered in the settings store are reached.
//
// States: Open (from construction) -> Gone (the bus went away or closed).
// Gone is final: calls through its remote objects raise 462, createObject()
// raises 462, and waitUntil() only runs the local event loop.
//
// Destroying the session leaves the bus: every peer drops the references it
// held on the host's objects, and remote objects still held become inert
// (their calls raise 462). Release the remote objects first to give their
// references back in order.
class KESTRINE_EXPORT Session {
public:
    static constexpr const char* AgentProgId = "Kestrine.Agent";
    static constexpr const char* ServerBusName = "org.kestrine.Kestrine1";
    // The source of the errors the session raises itself.
    static constexpr const char* ErrorSource = "Kestrine.Client";

    // Call once, before the QCoreApplication (or QApplication) is created:
    // it selects the event dispatcher the waits rely on.
    static void prepareProcess();

    // Connects to the bus at `address` (a D-Bus address such as
    // "unix:path=/run/user/1000/bus"), or to the session bus when it is
    // empty. Raises 5 when no Qt application object exists yet or another
    // session is open in this process, 440 when the bus cannot be reached.
    explicit Session(const QString& address = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool isConnected() const;
    // This connection's unique bus name (":1.42"); empty once gone.
    QString uniqueName() const;

    // Takes a well-known bus name, the one the class entries of the classes
    // this host serves name as their "BusName". Raises 440 when the name is
    // taken or the bus refuses; nothing changes then.
    void takeName(const QString& busName);

    // Serves `progId` (any letter case) through this process's class factory,
    // published at /org/kestrine/ClassFactory on first use: a peer's
    // CreateObject(progId) gets factory()'s object. A factory that raises an
    // AutomationError answers the peer with that error; one that gives no
    // object answers 429. Serving a ProgID again replaces its factory.
    void serveClass(const QString& progId, std::function<ObjectRef()> factory);

    // A new object of the class, found through the class entries of the
    // settings store (`kestrine regserver` registers Kestrine.Agent there).
    // Raises 429 whose description says what was missing.
    ObjectRef createObject(const QString& progId);

    // A new object made by the class factory of the server that owns
    // `serverBusName` on the bus; the bus starts the server through its
    // service file when none runs. Raises 429 (the server's own error in the
    // description) when nothing is created, 462 once the session is gone.
    ObjectRef createObject(const QString& progId, const QString& serverBusName);

    // Registers `progId`, a class this host serves itself (the machine data
    // object "Dravmor.Dravmor", the data port "Pellow.OleDataPort"), for
    // `busName` in the settings store (KESTRINE_REGISTRY, else Kestrine's
    // default store), as `kestrine regserver --class` does: class entries
    // below HKEY_CLASSES_ROOT with a class id of their own, made up the
    // first time and kept when the class is registered again. Returns the
    // class id. Needs no session. Raises 5 for a ProgID or bus name that is
    // none (or "Kestrine.Agent"), 70 when the ProgID is registered by another
    // program or a key is write-protected, 440 when the store fails; nothing
    // is written then.
    static QString registerPeerClass(const QString& progId, const QString& busName, const QString& description = {});
    // Removes what registerPeerClass (or `kestrine regserver --class`) wrote
    // for `progId`: true when it did, false when nothing was registered.
    // Raises as registerPeerClass; 70, removing nothing, when the ProgID is
    // registered by another program.
    static bool unregisterPeerClass(const QString& progId);
    // The error number for a registration another program owns.
    static constexpr int PermissionDenied = 70;

    // Runs the events that are pending (incoming calls, timers) and returns.
    void processEvents();

    // Runs the event loop until condition() holds or `timeout` has passed,
    // whichever comes first; returns the last answer of condition(). The
    // condition is asked before the first wait, so a condition that holds
    // already returns at once. An exception from condition() leaves here.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kestrine::client

#pragma once

#include "bus/BusMessage.h"
#include "platform/Status.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace kestrine::automation {

// One connection to a message bus, driven by the apartment's event loop.
//
// Design notes
// ------------
// sd-bus is used without its own dispatching: every message that arrives is
// taken out of the connection by drain() and handled after sd-bus has let go
// of it. No code of ours ever runs inside an sd-bus callback, and a handler
// may wait, pump the apartment and call out again: drain() is re-entrant.
//
// Replies are matched here, not by sd-bus: sd-bus would take any reply that
// carries a waiting call's serial, whoever sent it. A reply counts only when
// its serial is one that is waiting and its sender is the connection that
// was called (or the bus itself, answering for a callee that cannot be
// reached); anything else is dropped (and logged at debug level). So a call
// goes to a unique name (ownerOf() finds the owner of a well-known one), and
// the replier is known before the call leaves. The bus's own signals count
// only from the bus (see ObjectBroker).
//
// States: Open (messages flow) -> Closed (the bus went away or close() was
// called). Closed is final. Invariants (checkInvariants()):
//  1. While Open, after every drain() the backlog is empty, or a zero-timer
//     drain is queued; sd-bus's input is empty or its socket is readable or
//     a zero-timer drain is queued, so a pump that sleeps is woken for input.
//  2. The write notifier is enabled exactly while sd-bus has output queued.
//  3. call() returns on its reply, on an error reply, on its deadline, or
//     when the connection closes; a peer that dies makes the bus send an
//     error reply, so no call waits for a process that is gone.
//  4. m_pending holds exactly the calls that wait in call() (each entry
//     points into a live call() frame).
//
// Failures of the transport answer a platform::Status: unavailable when the
// bus, or the process called, cannot be reached, refuses or does not answer
// (its message tells which), invalidArgument for a call this side must not
// make.
//
// Calls are served in the order they arrive; a call that arrives while a
// handler waits for a reply runs inside that wait, as in a single-threaded
// apartment. Once the awaited reply is in, call() returns before anything
// that arrived after the reply is served. Waits nest at most
// Apartment::MaxNesting deep: a call() beyond that raises error 28.
class BusConnection : public QObject {
    Q_OBJECT
public:
    // The bus daemon's own name, the sender of its replies and signals.
    static constexpr const char* DaemonName = "org.freedesktop.DBus";
    // The largest message this side sends. The reference bus daemon's
    // built-in limit is 32 MiB, and a connection that sends more is
    // disconnected: a message that could exceed it is refused here instead.
    static constexpr std::size_t MaxMessageBytes = 32u << 20;

    // Connects to the bus at `address` (a D-Bus address such as
    // "unix:path=/run/user/1000/bus"), or to the session bus when empty, into
    // *connection; null there when the bus cannot be reached.
    static platform::Status connectTo(const QString& address, std::unique_ptr<BusConnection>* connection);
    ~BusConnection() override;

    sd_bus* bus() const { return m_bus; }
    bool isOpen() const { return m_bus && !m_closed; }
    QString uniqueName() const { return QString::fromUtf8(m_uniqueName); }

    // Asks for a well-known name; unavailable when it is taken or the bus
    // refuses.
    platform::Status requestName(const QString& name);

    // Asks the bus to send this connection the signals that `rule` matches.
    platform::Status addMatch(const QByteArray& rule);

    // The unique name that owns `name` now (the name itself when it is
    // unique), in *owner. With `start`, a name without an owner is started
    // through the bus's activation first. Unavailable, *owner empty, when it
    // has no owner.
    platform::Status ownerOf(const QByteArray& name, bool start, QByteArray* owner);

    // The user id a connection on the bus runs under, asked of the bus
    // without serving anything meanwhile, in *uid (-1 when unknown).
    platform::Status unixUserOf(const QByteArray& uniqueName, qint64* uid);

    // Sends a method call and waits for its reply, serving incoming calls
    // meanwhile. Success with the reply in *reply (a method return or an
    // error message); a failure, *reply empty, when the call could not be
    // sent (invalidArgument: its destination must be a unique name or the
    // bus itself), the connection closed first, or the deadline passed
    // (timeoutUsec, 0 for none, and any CallDeadline in force). Raises
    // error 28 when the waits on this thread are nested as deep as they may
    // be.
    platform::Status call(sd_bus_message* message, BusMessage* reply, quint64 timeoutUsec = 0);

    // How many call()s are waiting for their reply, one inside the other.
    int callsWaiting() const { return m_callsWaiting; }

    // Sends a message that expects no reply. False when it could not be queued.
    bool send(sd_bus_message* message);

    // Every incoming method call and signal goes here, one at a time in the
    // order of arrival (a handler that waits sees later ones nested).
    using Handler = std::function<void(sd_bus_message*)>;
    void setIncomingHandler(Handler handler) { m_incoming = std::move(handler); }

    // Takes every message that has arrived and hands it on. Runs by itself
    // from the event loop; public for code that must see the queue empty.
    void drain();

    // Ends the connection (idempotent). Pending calls fail.
    void close();

    // Checks the invariants above (sanitized builds; a no-op elsewhere).
    void checkInvariants() const;

signals:
    // The connection ended without close(): the bus went away.
    void disconnected();

private:
    struct PendingCall {
        QByteArray replier;  // unique name that must answer
        bool done = false;
        BusMessage reply;
    };

    explicit BusConnection(sd_bus* bus);
    void updateWatches();
    void markClosed();
    // A message taken out of sd-bus: a reply is filed with its call or
    // dropped, anything else goes to the incoming handler.
    void handOn(BusMessage message);
    bool takeReply(sd_bus_message* m);
    // Sends and waits without serving anything (only for the bus itself,
    // which answers without calling back); what arrives meanwhile is kept
    // in the backlog for drain().
    platform::Status callBusQuietly(sd_bus_message* message, BusMessage* reply);
    platform::Status newBusCall(const char* member, BusMessage* call);

    sd_bus* m_bus = nullptr;
    QByteArray m_uniqueName;
    bool m_closed = false;
    int m_drainDepth = 0;
    int m_callsWaiting = 0;
    // The innermost call() waiting in this frame: its reply's flag and the
    // pump depth it waits at (a handler dispatched from drain() is a new
    // frame, with no wait until it calls out).
    struct Wait {
        const bool* replyFiled = nullptr;
        int pumpDepth = 0;
    };
    Wait m_wait;
    QHash<quint64, PendingCall*> m_pending;  // by the call's serial
    std::deque<BusMessage> m_backlog;        // taken out by a quiet call, not yet handed on
    Handler m_incoming;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace kestrine::automation

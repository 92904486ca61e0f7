#pragma once

#include "automation/BusMessage.h"

#include <QObject>
#include <QString>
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
// taken out of the connection by drain() and handed to the incoming handler
// after sd-bus has let go of it. Only the replies to our own calls are
// dispatched by sd-bus, and their callback just files the reply. So no code
// of ours ever runs inside an sd-bus callback, and a handler may wait, pump
// the apartment and call out again: drain() is re-entrant.
//
// States: Open (messages flow) -> Closed (the bus went away or close() was
// called). Closed is final. Invariants:
//  1. While Open, after every drain() the connection's input buffer is empty,
//     or its socket is readable, or a zero-timer drain is queued, so a pump
//     that sleeps is woken for input.
//  2. The write notifier is enabled exactly while sd-bus has output queued.
//  3. call() returns on its reply, on an error reply, or when the connection
//     closes; a peer that dies makes the bus send an error reply, so no call
//     waits for a process that is gone.
//
// Calls are served in the order they arrive; a call that arrives while a
// handler waits for a reply runs inside that wait, as in a single-threaded
// apartment. Once the awaited reply is in, call() returns before anything
// that arrived after the reply is served.
class BusConnection : public QObject {
    Q_OBJECT
public:
    // Connects to the bus at `address` (a D-Bus address such as
    // "unix:path=/run/user/1000/bus"), or to the session bus when empty.
    // Returns null and sets *error when the bus cannot be reached.
    static std::unique_ptr<BusConnection> connectTo(const QString& address, QString* error);
    ~BusConnection() override;

    sd_bus* bus() const { return m_bus; }
    bool isOpen() const { return m_bus && !m_closed; }
    QString uniqueName() const;

    // Asks for a well-known name; false with *error when it is taken or the
    // bus refuses.
    bool requestName(const QString& name, QString* error);

    // Sends a method call and waits for its reply, serving incoming calls
    // meanwhile. Returns the reply (a method return or an error message);
    // returns an empty message with *error set when the call could not be
    // sent or the connection closed first. timeoutUsec 0 waits without end
    // (the bus still answers for a peer that disconnects).
    BusMessage call(sd_bus_message* message, QString* error, quint64 timeoutUsec = 0);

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

signals:
    // The connection ended without close(): the bus went away.
    void disconnected();

private:
    explicit BusConnection(sd_bus* bus);
    void updateWatches();
    void markClosed();

    sd_bus* m_bus = nullptr;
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
    Handler m_incoming;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace kestrine::automation

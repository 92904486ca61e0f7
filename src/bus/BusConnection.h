#pragma once

#include "bus/BusMessage.h"
#include "platform/Status.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
//
// Direct connections (docs/dbus.md, docs/security.md): besides the bus, the
// connection may hold peer-to-peer sd-bus connections to other processes,
// each bound to exactly one verified unique bus name (its peer). A process
// that listens (listenDirect()) tells its socket's path to callers of the
// same user (org.kestrine.Direct1.Address, answered here); a caller
// connects (connectDirect()), checks the socket's user and process against
// the bus's word for the name it called, and says which name it is itself
// (Hello), which the listener checks the same way. Messages of a direct
// connection carry the sender's unique name, and one that names anyone but
// the connection's peer is dropped, so the rest of the process sees the
// same senders as on the bus. Replies are matched per connection: a reply
// counts only from the connection its call went out on. A direct
// connection ends with its socket (directPeerGone: the peer is treated as
// gone from the bus); calls waiting on it fail then.
// Further invariants:
//  5. Every entry of m_pending names the connection its call went out on,
//     the bus or a live direct connection.
//  6. busFor() gives a direct connection only once its peer is verified on
//     both sides (Hello answered).
class BusConnection : public QObject {
    Q_OBJECT
public:
    // The bus daemon's own name, the sender of its replies and signals.
    static constexpr const char* DaemonName = "org.freedesktop.DBus";
    // The largest message this side sends. The reference bus daemon's
    // built-in limit is 32 MiB, and a connection that sends more is
    // disconnected: a message that could exceed it is refused here instead.
    static constexpr std::size_t MaxMessageBytes = 32u << 20;
    // Where a process that listens for direct connections answers Address.
    static constexpr const char* DirectInterface = "org.kestrine.Direct1";
    static constexpr const char* DirectPath = "/org/kestrine/Direct";
    // What each side of a direct connection may say it takes, in Hello's
    // optional second argument and in its answer (u): bit 0, InvokePacked.
    // A side that says nothing (an older one, or the Python package) takes
    // the plain Invoke only.
    static constexpr std::uint32_t FeaturePacked = 1;
    // The most direct connections one process holds (accepted and made),
    // and the most accepted ones that have not said Hello yet.
    static constexpr int MaxDirectLinks = 128;
    static constexpr int MaxUnverifiedLinks = 16;
    // How long an accepted connection may go without its Hello before it is
    // closed (so that silent ones cannot hold the unverified places); tests
    // may shorten it (setHelloDeadline()).
    static constexpr int HelloDeadlineMs = 5000;
    // A call's wait first sleeps on this connection's own sockets (the bus
    // and the direct connections), up to QuickWait at a time and at most
    // QuickWaits times in a row, before it hands the thread to the event
    // loop: a reply that comes within that time costs no pass of the event
    // loop. Events posted on the thread are delivered before each such
    // sleep; timers and other sockets wait at most QuickWait longer, and
    // calls made one after another give the event loop a pass at least every
    // EventLoopTurn. The other connections of the thread are watched too:
    // when one of theirs stirs, the event loop takes it on.
    static constexpr std::chrono::milliseconds QuickWait{1};
    static constexpr int QuickWaits = 8;
    static constexpr std::chrono::milliseconds EventLoopTurn{2};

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

    // Ends the connection (idempotent). Pending calls fail; direct
    // connections end and the listening socket is removed.
    void close();

    // ---- direct connections ----

    // Whether the environment asks for direct connections: XDG_RUNTIME_DIR
    // is set and KESTRINE_DIRECT is not "0".
    static bool directWanted();
    // Whether this connection makes and accepts direct connections
    // (directWanted() unless set otherwise before listenDirect()).
    bool directAllowed() const { return m_directAllowed; }
    void setDirectAllowed(bool allowed) { m_directAllowed = allowed; }
    void setHelloDeadline(int ms) { m_helloDeadlineMs = ms; }

    // Listens on a socket of its own in $XDG_RUNTIME_DIR/kestrine (the
    // folder made 0700 when missing, refused when it belongs to another
    // user or others may enter it; the socket 0600, named after the pid and
    // a random number, removed by close()). Unavailable when direct
    // connections are not allowed or the socket cannot be made; calls then
    // keep to the bus.
    platform::Status listenDirect();
    // The listening socket's path (empty when not listening).
    QString directSocketPath() const { return m_socketPath; }

    // Tries once per peer to set up a direct connection to `peer` (a unique
    // name): asks its Address over the bus (served meanwhile, as any call),
    // connects and checks the socket's user (this user) and process (the
    // bus's owner of `peer`), and says Hello. Any failure leaves calls to
    // that peer on the bus. May raise error 28 as call() does.
    void connectDirect(const QByteArray& peer);
    // The sd-bus connection a message to `peer` is made on: its verified
    // direct connection when there is one, else the bus. `packed` (when
    // given) says whether the peer said in its Hello exchange that it takes
    // InvokePacked (FeaturePacked).
    sd_bus* busFor(const QByteArray& peer, bool* packed = nullptr) const;
    bool hasDirect(const QByteArray& peer) const { return busFor(peer) != m_bus; }
    // Forgets that a direct connection to `peer` was tried (it left the
    // bus). Its direct connection, if any, stays until its socket closes:
    // what the peer sent before it left is still read.
    void forgetPeer(const QByteArray& peer) { m_directTried.remove(peer); }

    // How many direct connections are open (verified or not).
    int directLinkCount() const { return int(m_links.size()); }

    // The process id of a connection on the bus, asked quietly as
    // unixUserOf() does, in *pid (-1 when unknown).
    platform::Status unixProcessOf(const QByteArray& uniqueName, qint64* pid);

    // Checks the invariants above (sanitized builds; a no-op elsewhere).
    void checkInvariants() const;

signals:
    // The connection ended without close(): the bus went away.
    void disconnected();
    // The direct connection to a verified peer ended: its process left.
    void directPeerGone(const QByteArray& peer);

private:
    struct PendingCall {
        QByteArray replier;  // unique name that must answer
        sd_bus* via = nullptr;  // the connection the call went out on
        bool done = false;
        bool lost = false;  // its direct connection ended first
        BusMessage reply;
    };
    // Whether an sd-bus connection may hand over a message before its socket
    // says so. Every ask of one that has none is a read that fails, and a
    // wait polls the socket anyway. Once sd-bus has found its socket empty,
    // it reads one message at a time and never past it, so after a message
    // that came in turn for one we sent (a reply, or the next call of a peer
    // that waited for our answer) anything more is in the socket, where a
    // poll sees it. A message with none of ours before it may be one of a
    // run (posted calls), and the run is read on until the socket is empty.
    struct ReadHint {
        bool stirred = true;  // its socket woke, or sd-bus may hold something
        bool emptied = false;  // sd-bus, running, has found its socket empty
        bool wrote = false;    // we sent on it since the last message came
        // After sd_bus_process(bus) answered `r` (> 0: it did something),
        // handing over a message or not. Until the connection runs, what
        // sd-bus read for its authentication may hold messages beyond it.
        void processed(sd_bus* bus, int r, bool message);
    };
    struct DirectLink;
    using LinkRef = std::shared_ptr<DirectLink>;
    using CallKey = std::pair<const void*, quint64>;  // connection, serial

    explicit BusConnection(sd_bus* bus);
    void updateWatches();
    void drainSoon();
    // drain() for the connections marked as worth asking (ReadHint): their
    // socket woke, sd-bus may hold what it read along, or a message came
    // that may be one of a run.
    void drainStirred();
    enum class SocketsStirred { None, Own, Other };
    SocketsStirred waitOnSockets(std::chrono::milliseconds maxWait);
    void markClosed();
    // A message taken out of sd-bus: a reply is filed with its call or
    // dropped, anything else goes to the incoming handler.
    void handOn(BusMessage message, const LinkRef& link);
    bool takeReply(sd_bus_message* m, sd_bus* via);
    LinkRef linkOf(sd_bus* bus) const;
    LinkRef addLink(sd_bus* bus, int fd, const QByteArray& peer, qint64 pid);
    void closeLink(const LinkRef& link, const char* why);
    void acceptDirect();
    void answerAddress(sd_bus_message* m);
    void answerHello(const LinkRef& link, sd_bus_message* m);
    // Sends on the connection the message was made on.
    int sendOn(sd_bus_message* message, std::uint64_t* serial, LinkRef* link);
    // Sends and waits without serving anything (only for the bus itself,
    // which answers without calling back); what arrives meanwhile is kept
    // in the backlog for drain().
    platform::Status callBusQuietly(sd_bus_message* message, BusMessage* reply);
    platform::Status newBusCall(const char* member, BusMessage* call);
    platform::Status askBusQuietly(const char* member, const QByteArray& uniqueName, std::uint32_t* answer);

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
    QHash<CallKey, PendingCall*> m_pending;  // by connection and the call's serial
    std::deque<BusMessage> m_backlog;        // taken out by a quiet call, not yet handed on
    Handler m_incoming;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_timer = nullptr;
    QTimer* m_soon = nullptr;  // a drain from the event loop, soon
    // Direct connections.
    // Whether the bus connection is worth asking for a message before its
    // socket says so; direct connections keep the same hint each.
    ReadHint m_busRead;
    bool m_directAllowed = directWanted();
    int m_helloDeadlineMs = HelloDeadlineMs;
    std::vector<LinkRef> m_links;
    QSet<QByteArray> m_directTried;
    int m_listenFd = -1;
    QString m_socketPath;
    QSocketNotifier* m_listenNotifier = nullptr;
};

} // namespace kestrine::automation

#include "bus/BusConnection.h"

#include "automation/Apartment.h"
#include "automation/CallDeadline.h"
#include "automation/Dispatch.h"
#include "bus/DirectSocketFolder.h"
#include "bus/QuickWaitTimer.h"

#include "platform/Invariant.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QVarLengthArray>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <utility>

Q_LOGGING_CATEGORY(lcConnection, "kestrine.bus.connection")

namespace kestrine::automation {

using platform::Status;

namespace {

// The features a side of a direct connection says it takes (FeaturePacked),
// read at `m`'s position in Hello or its answer: the optional "u", 0 when
// it says nothing. Anything it may add after is not ours to read.
std::uint32_t featuresIn(sd_bus_message* m)
{
    char type = 0;
    std::uint32_t features = 0;
    if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == SD_BUS_TYPE_UINT32)
        sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &features);
    return features;
}

// How long a call to the bus itself may take; the bus answers at once
// unless it has to start a service, which its own timeout bounds.
constexpr quint64 BusCallUsec = 150'000'000;

quint64 monotonicNowUsec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1000000u + quint64(ts.tv_nsec) / 1000u;
}

QString describe(int negErrno)
{
    return QString::fromLocal8Bit(strerror(-negErrno));
}

// When a call's wait last gave the thread's event loop a pass.
thread_local Apartment::Clock::time_point t_lastEventLoopTurn = Apartment::Clock::now();
// The connections made on this thread (tests run a server and its client on
// one thread): a wait that sleeps on its own connection's sockets watches
// theirs as well, and gives the event loop its turn when one of them stirs.
thread_local std::vector<BusConnection*> t_connections;
// Ends the thread's quick waits (waitOnSockets()). A child forked without
// exec gets a timer of its own: only the forking thread lives on in it.
thread_local QuickWaitTimer t_quickWaitTimer(BusConnection::QuickWait);

QuickWaitTimer& quickWaitTimer()
{
    static const int atFork = pthread_atfork(nullptr, nullptr, [] { t_quickWaitTimer.leaveToParent(); });
    Q_UNUSED(atFork);
    return t_quickWaitTimer;
}

bool isReply(sd_bus_message* m)
{
    std::uint8_t type = 0;
    return sd_bus_message_get_type(m, &type) >= 0
           && (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR);
}

bool isUniqueName(const char* name)
{
    return name && name[0] == ':';
}

// Whether `m`, a reply, may answer a call made to `replier`: it comes from
// that connection, or it is an error from the bus, which answers for a
// callee it cannot reach.
bool repliesFor(sd_bus_message* m, const QByteArray& replier)
{
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender)
        return false;
    if (replier == sender)
        return true;
    return qstrcmp(sender, BusConnection::DaemonName) == 0 && sd_bus_message_is_method_error(m, nullptr);
}

QString errorText(sd_bus_message* reply)
{
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (!e || !e->name)
        return QStringLiteral("an error without a name");
    return e->message ? QString::fromUtf8(e->name) + QStringLiteral(": ") + QString::fromUtf8(e->message)
                      : QString::fromUtf8(e->name);
}

// The user and process at the other end of a Unix socket.
bool peerCredentials(int fd, ucred* cred)
{
    socklen_t size = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &size) == 0 && size == sizeof *cred;
}

} // namespace

namespace {

// Whether `address` is a D-Bus address of a transport sd-bus speaks: one or
// more "transport:key=value,..." separated by ';'. Anything else would only
// fail later as "connection refused", which says nothing about the cause.
bool isBusAddress(const QString& address)
{
    static const QStringList transports = {QStringLiteral("unix"), QStringLiteral("tcp"), QStringLiteral("unixexec"),
                                           QStringLiteral("x-machine-unix"), QStringLiteral("kernel")};
    for (const QString& entry : address.split(u';', Qt::SkipEmptyParts)) {
        const qsizetype colon = entry.indexOf(u':');
        if (colon <= 0 || !transports.contains(entry.left(colon)))
            return false;
        for (const QString& pair : entry.mid(colon + 1).split(u',', Qt::SkipEmptyParts)) {
            if (pair.indexOf(u'=') <= 0)
                return false;
        }
    }
    return !address.split(u';', Qt::SkipEmptyParts).isEmpty();
}

} // namespace

// One peer-to-peer sd-bus connection. `peer` is the verified unique name at
// the other end: known from the start on the side that connected (checked
// before), set by Hello on the side that accepted. `ready` once both sides
// know each other; only then do calls go this way.
struct BusConnection::DirectLink {
    sd_bus* bus = nullptr;
    QByteArray peer;
    qint64 pid = -1;  // the socket's process (SO_PEERCRED)
    bool accepted = false;
    bool ready = false;
    bool closed = false;
    ReadHint hint;
    std::uint32_t features = 0;  // what the peer said it takes (FeaturePacked)
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

Status BusConnection::connectTo(const QString& address, std::unique_ptr<BusConnection>* connection)
{
    connection->reset();
    if (!address.isEmpty() && !isBusAddress(address)) {
        return Status::invalidArgument(
            QStringLiteral("\"%1\" is not a D-Bus address (transport:key=value, such as unix:path=/run/user/%2/bus)")
                .arg(address.left(200))
                .arg(::getuid()));
    }
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.isEmpty()) {
        r = sd_bus_open_user(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, address.toUtf8().constData());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
    }
    if (r >= 0)
        r = sd_bus_set_exit_on_disconnect(bus, 0);
    const char* unique = nullptr;
    if (r >= 0) {
        do
            r = sd_bus_get_unique_name(bus, &unique);  // waits for the bus's greeting
        while (r == -EINTR);  // a signal interrupted the wait, not the connection
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return Status::unavailable(
            QStringLiteral("cannot connect to the %1: %2")
                .arg(address.isEmpty() ? QStringLiteral("session bus") : QStringLiteral("bus at ") + address,
                     describe(r)));
    }
    connection->reset(new BusConnection(bus));
    (*connection)->m_uniqueName = unique;
    return Status::ok();
}

BusConnection::BusConnection(sd_bus* bus) : m_bus(bus)
{
    t_connections.push_back(this);
    const int fd = sd_bus_get_fd(m_bus);
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { m_busRead.stirred = true; drainStirred(); });
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { m_busRead.stirred = true; drainStirred(); });
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // One of sd-bus's own deadlines: every connection gets a look.
        m_busRead.stirred = true;
        for (const LinkRef& link : m_links)
            link->hint.stirred = true;
        drainStirred();
    });
    m_soon = new QTimer(this);
    m_soon->setSingleShot(true);
    m_soon->setInterval(0);
    connect(m_soon, &QTimer::timeout, this, &BusConnection::drainStirred);
    // The greeting may have brought messages along with it.
    drainSoon();
}

BusConnection::~BusConnection()
{
    close();
    std::erase(t_connections, this);
}

// ---- calls to the bus itself ------------------------------------------------

Status BusConnection::newBusCall(const char* member, BusMessage* call)
{
    const int r = sd_bus_message_new_method_call(m_bus, call->out(), DaemonName, "/org/freedesktop/DBus", DaemonName,
                                                 member);
    if (r < 0)
        return Status::unavailable(
            QStringLiteral("cannot ask the bus (%1): %2").arg(QLatin1StringView(member), describe(r)));
    return Status::ok();
}

Status BusConnection::callBusQuietly(sd_bus_message* message, BusMessage* reply)
{
    *reply = BusMessage();
    if (!isOpen())
        return Status::unavailable(QStringLiteral("the bus connection is closed"));
    std::uint64_t serial = 0;
    int r = sd_bus_send(m_bus, message, &serial);
    if (r < 0)
        return Status::unavailable(QStringLiteral("cannot send the call: %1").arg(describe(r)));
    m_busRead.wrote = true;
    const QByteArray replier(DaemonName);
    const quint64 deadline = monotonicNowUsec() + BusCallUsec;
    while (!*reply) {
        sd_bus_message* raw = nullptr;
        r = sd_bus_process(m_bus, &raw);
        if (r < 0) {
            markClosed();
            break;
        }
        if (raw) {
            BusMessage m = BusMessage::adopt(raw);
            std::uint64_t answered = 0;
            if (isReply(m.get()) && sd_bus_message_get_reply_cookie(m.get(), &answered) >= 0 && answered == serial
                && repliesFor(m.get(), replier))
                *reply = std::move(m);
            else
                m_backlog.push_back(std::move(m));  // handed on in order by drain()
            continue;
        }
        if (r > 0)
            continue;
        const quint64 now = monotonicNowUsec();
        if (now >= deadline)
            break;
        // A signal that lands meanwhile interrupts the wait (ppoll is never
        // restarted); only a failure of the connection ends it.
        r = sd_bus_wait(m_bus, deadline - now);
        if (r < 0 && r != -EINTR) {
            markClosed();
            break;
        }
    }
    // What came meanwhile is handed on from the event loop; sd-bus may hold
    // more that it read along.
    m_busRead.stirred = true;
    if (!m_backlog.empty() || *reply)
        drainSoon();
    updateWatches();
    if (!*reply)
        return Status::unavailable(isOpen() ? QStringLiteral("the bus did not answer")
                                            : QStringLiteral("the bus connection closed"));
    return Status::ok();
}

Status BusConnection::requestName(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    BusMessage m;
    if (Status made = newBusCall("RequestName", &m); !made.isOk())
        return made;
    if (sd_bus_message_append(m.get(), "su", utf8.constData(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */) < 0)
        return Status::unavailable(QStringLiteral("cannot take the bus name %1").arg(name));
    BusMessage reply;
    if (Status answered = callBusQuietly(m.get(), &reply); !answered.isOk())
        return answered;
    if (sd_bus_message_is_method_error(reply.get(), nullptr))
        return Status::unavailable(QStringLiteral("cannot take the bus name %1: %2").arg(name, errorText(reply.get())));
    std::uint32_t result = 0;
    if (sd_bus_message_read(reply.get(), "u", &result) <= 0 || (result != 1 && result != 4))
        return Status::unavailable(QStringLiteral("the bus name %1 is already taken").arg(name));
    return Status::ok();
}

Status BusConnection::addMatch(const QByteArray& rule)
{
    BusMessage m;
    if (Status made = newBusCall("AddMatch", &m); !made.isOk())
        return made;
    if (sd_bus_message_append(m.get(), "s", rule.constData()) < 0)
        return Status::unavailable(QStringLiteral("cannot ask the bus for the rule %1").arg(QString::fromUtf8(rule)));
    BusMessage reply;
    if (Status answered = callBusQuietly(m.get(), &reply); !answered.isOk())
        return answered;
    if (sd_bus_message_is_method_error(reply.get(), nullptr))
        return Status::unavailable(errorText(reply.get()));
    return Status::ok();
}

Status BusConnection::askBusQuietly(const char* member, const QByteArray& uniqueName, std::uint32_t* answer)
{
    BusMessage m;
    if (Status made = newBusCall(member, &m); !made.isOk())
        return made;
    if (sd_bus_message_append(m.get(), "s", uniqueName.constData()) < 0)
        return Status::unavailable(QStringLiteral("cannot ask the bus (%1) about %2")
                                       .arg(QLatin1StringView(member), QString::fromUtf8(uniqueName)));
    BusMessage reply;
    if (Status answered = callBusQuietly(m.get(), &reply); !answered.isOk())
        return answered;
    if (sd_bus_message_is_method_error(reply.get(), nullptr) || sd_bus_message_read(reply.get(), "u", answer) <= 0)
        return Status::unavailable(errorText(reply.get()));
    return Status::ok();
}

Status BusConnection::unixUserOf(const QByteArray& uniqueName, qint64* uid)
{
    *uid = -1;
    std::uint32_t user = 0;
    if (Status asked = askBusQuietly("GetConnectionUnixUser", uniqueName, &user); !asked.isOk())
        return asked;
    *uid = qint64(user);
    return Status::ok();
}

Status BusConnection::unixProcessOf(const QByteArray& uniqueName, qint64* pid)
{
    *pid = -1;
    std::uint32_t process = 0;
    if (Status asked = askBusQuietly("GetConnectionUnixProcessID", uniqueName, &process); !asked.isOk())
        return asked;
    *pid = qint64(process);
    return Status::ok();
}

Status BusConnection::ownerOf(const QByteArray& name, bool start, QByteArray* owner)
{
    owner->clear();
    if (isUniqueName(name.constData()) || name == DaemonName) {
        *owner = name;
        return Status::ok();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        BusMessage m;
        if (Status made = newBusCall("GetNameOwner", &m); !made.isOk())
            return made;
        if (sd_bus_message_append(m.get(), "s", name.constData()) < 0)
            return Status::unavailable(
                QStringLiteral("cannot ask the bus for the owner of %1").arg(QString::fromUtf8(name)));
        // Served while it waits, as any call: only the bus can answer it.
        BusMessage reply;
        if (Status answered = call(m.get(), &reply); !answered.isOk())
            return answered;
        const char* unique = nullptr;
        if (!sd_bus_message_is_method_error(reply.get(), nullptr)) {
            if (sd_bus_message_read(reply.get(), "s", &unique) > 0 && isUniqueName(unique)) {
                *owner = QByteArray(unique);
                return Status::ok();
            }
            return Status::unavailable(QStringLiteral("the bus gave no owner of %1").arg(QString::fromUtf8(name)));
        }
        if (!start || attempt > 0
            || !sd_bus_message_is_method_error(reply.get(), "org.freedesktop.DBus.Error.NameHasNoOwner"))
            return Status::unavailable(errorText(reply.get()));
        BusMessage startCall;
        if (Status made = newBusCall("StartServiceByName", &startCall); !made.isOk())
            return made;
        if (sd_bus_message_append(startCall.get(), "su", name.constData(), 0u) < 0)
            return Status::unavailable(QStringLiteral("cannot ask the bus to start %1").arg(QString::fromUtf8(name)));
        BusMessage started;
        if (Status answered = call(startCall.get(), &started); !answered.isOk())
            return answered;
        if (sd_bus_message_is_method_error(started.get(), nullptr))
            return Status::unavailable(errorText(started.get()));
    }
    return Status::unavailable(QStringLiteral("the bus gave no owner of %1").arg(QString::fromUtf8(name)));
}

// ---- calls to other connections ---------------------------------------------

Status BusConnection::call(sd_bus_message* message, BusMessage* reply, quint64 timeoutUsec)
{
    *reply = BusMessage();
    if (!isOpen())
        return Status::unavailable(QStringLiteral("the bus connection is closed"));
    const Apartment::WaitScope nesting("a call to another process");

    // The replier must be known before the call leaves (ownerOf() finds the
    // owner of a well-known name).
    const QByteArray replier = sd_bus_message_get_destination(message);
    if (!isUniqueName(replier.constData()) && replier != DaemonName) {
        return Status::invalidArgument(
            QStringLiteral("a call goes to a unique bus name, not to %1").arg(QString::fromUtf8(replier)));
    }

    // A call made on a direct connection goes to its peer alone.
    if (sd_bus* made = sd_bus_message_get_bus(message); made != m_bus) {
        const LinkRef madeFor = linkOf(made);
        if (madeFor && madeFor->peer != replier)
            return Status::invalidArgument(QStringLiteral("a direct call goes to the connection's own peer"));
    }
    std::uint64_t serial = 0;
    LinkRef link;
    const int r = sendOn(message, &serial, &link);
    if (r < 0)
        return Status::unavailable(QStringLiteral("cannot send the call: %1").arg(describe(r)));

    PendingCall pending;
    pending.replier = replier;
    pending.via = link ? link->bus : m_bus;
    const CallKey key{pending.via, serial};
    m_pending.insert(key, &pending);
    struct Unfile {
        QHash<CallKey, PendingCall*>& pending;
        CallKey key;
        ~Unfile() { pending.remove(key); }  // a late reply is dropped
    } unfile{m_pending, key};

    std::optional<Apartment::Clock::time_point> ownDeadline;
    if (timeoutUsec != 0)
        ownDeadline = Apartment::Clock::now() + std::chrono::microseconds(timeoutUsec);

    // Serve whatever arrives until the reply is filed. Calls that come in
    // meanwhile run here, nested, as in a single-threaded apartment.
    // While this is the innermost wait, its reply decides where a drain
    // stops: the drain from here and the one from the socket notifier in this
    // loop's own pump (not one a nested handler's pump runs).
    const QScopedValueRollback<Wait> wait(m_wait, Wait{&pending.done, Apartment::pumpDepth()});
    const QScopedValueRollback<int> waiting(m_callsWaiting, m_callsWaiting + 1);
    bool late = false;
    int quickWaits = 0;
    while (!pending.done && isOpen()) {
        drainStirred();
        if (pending.done || !isOpen())
            break;
        std::optional<Apartment::Clock::time_point> deadline = CallDeadline::current();
        if (ownDeadline && (!deadline || *ownDeadline < *deadline))
            deadline = ownDeadline;
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Apartment::Clock::now());
            if (left->count() <= 0) {
                late = true;
                break;
            }
        }
        // The reply mostly comes within microseconds: wait for it on our own
        // sockets first, the event loop's turn comes after QuickWaits, or
        // when calls in a row have kept it from its turn for too long.
        if (Apartment::Clock::now() - t_lastEventLoopTurn >= EventLoopTurn)
            quickWaits = QuickWaits;
        if (quickWaits < QuickWaits && Apartment::canSleepSafely()) {
            ++quickWaits;
            QCoreApplication::sendPostedEvents();
            if (pending.done || !isOpen())
                break;
            if (waitOnSockets(left ? std::min(*left, QuickWait) : QuickWait) != SocketsStirred::Own)
                quickWaits = QuickWaits;  // nothing came, or for another: the event loop's turn
            continue;
        }
        quickWaits = 0;
        t_lastEventLoopTurn = Apartment::Clock::now();
        if (left)
            Apartment::pumpOnce(*left);
        else
            Apartment::pumpOnce();
    }
    if (pending.lost)
        return Status::unavailable(QStringLiteral("the direct connection to %1 closed before the reply came")
                                       .arg(QString::fromUtf8(replier)));
    if (!pending.done) {
        return Status::unavailable(late ? QStringLiteral("no answer within the time allowed")
                                        : QStringLiteral("the bus connection closed before the reply came"));
    }
    *reply = std::move(pending.reply);
    return Status::ok();
}

bool BusConnection::send(sd_bus_message* message)
{
    if (!isOpen())
        return false;
    LinkRef link;
    return sendOn(message, nullptr, &link) >= 0;
}

int BusConnection::sendOn(sd_bus_message* message, std::uint64_t* serial, LinkRef* link)
{
    sd_bus* via = sd_bus_message_get_bus(message);
    int r = 0;
    if (via == m_bus) {
        r = sd_bus_send(m_bus, message, serial);
        m_busRead.wrote = true;
    } else {
        // A message made on a direct connection: an answer to a call that
        // came that way, or a call made for its peer (busFor()). No daemon
        // fills in the sender there: we name ourselves, and the peer checks
        // the name against the connection.
        *link = linkOf(via);
        if (!*link || (*link)->closed)
            return -ENOTCONN;
        if (!sd_bus_message_get_sender(message))
            sd_bus_message_set_sender(message, m_uniqueName.constData());
        r = sd_bus_send(via, message, serial);
        (*link)->hint.wrote = true;
    }
    updateWatches();
    return r;
}

// ---- incoming ------------------------------------------------------------

bool BusConnection::takeReply(sd_bus_message* m, sd_bus* via)
{
    std::uint64_t serial = 0;
    if (sd_bus_message_get_reply_cookie(m, &serial) < 0)
        return false;
    auto it = m_pending.find(CallKey{via, serial});
    // On a direct connection only its peer can answer at all.
    if (it == m_pending.end() || (via == m_bus && !repliesFor(m, it.value()->replier)))
        return false;
    PendingCall* pending = it.value();
    m_pending.erase(it);
    pending->reply = BusMessage::share(m);
    pending->done = true;
    return true;
}

void BusConnection::handOn(BusMessage message, const LinkRef& link)
{
    if (isReply(message.get())) {
        if (!takeReply(message.get(), link ? link->bus : m_bus)) {
            std::uint64_t serial = 0;
            sd_bus_message_get_reply_cookie(message.get(), &serial);
            qCDebug(lcConnection) << "dropped a reply that no call of ours waits for: serial" << serial << "from"
                                  << sd_bus_message_get_sender(message.get());
        }
        return;
    }
    if (link) {
        if (!link->ready && link->accepted) {
            answerHello(link, message.get());
            return;
        }
        // The peer names itself; anyone else it names is a lie.
        const char* sender = sd_bus_message_get_sender(message.get());
        if (!sender || link->peer != sender) {
            qCDebug(lcConnection) << "dropped a message on the direct connection to" << link->peer << "that names"
                                  << sender;
            return;
        }
    } else if (sd_bus_message_is_method_call(message.get(), DirectInterface, "Address")) {
        answerAddress(message.get());
        return;
    }
    if (m_incoming) {
        // The handler is a frame of its own: its waits drain freely until it
        // calls out itself.
        const QScopedValueRollback<Wait> frameWait(m_wait, Wait{});
        const Dispatch::Frame frame;
        m_incoming(message.get());
    }
}

void BusConnection::drain()
{
    m_busRead.stirred = true;
    for (const LinkRef& link : m_links)
        link->hint.stirred = true;
    drainStirred();
}

void BusConnection::ReadHint::processed(sd_bus* bus, int r, bool message)
{
    if (r == 0) {
        stirred = false;
        emptied = emptied || sd_bus_is_ready(bus) > 0;
    } else if (message) {
        stirred = !(emptied && wrote);
        wrote = false;
    } else {
        stirred = true;  // sd-bus did something of its own: it may have more
    }
}

void BusConnection::drainStirred()
{
    if (!isOpen())
        return;
    const QScopedValueRollback<int> depth(m_drainDepth, m_drainDepth + 1);
    for (;;) {
        // The innermost waiting caller's reply ends its wait before anything
        // that came after it is served: the caller returns first, as it would
        // from a call in its own process, and what follows is served in its
        // turn (sd-bus and the backlog keep what was read; a zero timer takes
        // it on, and what is still in the sockets wakes their notifiers).
        if (m_wait.replyFiled && *m_wait.replyFiled && Apartment::pumpDepth() <= m_wait.pumpDepth + 1) {
            if (!m_backlog.empty() || m_busRead.stirred
                || std::any_of(m_links.cbegin(), m_links.cend(), [](const LinkRef& l) { return l->hint.stirred; }))
                drainSoon();
            break;
        }
        int r = 1;
        BusMessage message;
        LinkRef from;
        if (!m_backlog.empty()) {
            message = std::move(m_backlog.front());
            m_backlog.pop_front();
        } else {
            // Only the connections marked as worth asking are asked: each ask
            // of a quiet one is a read that fails (ReadHint).
            sd_bus_message* raw = nullptr;
            r = 0;
            if (m_busRead.stirred) {
                r = sd_bus_process(m_bus, &raw);
                if (r < 0) {
                    markClosed();
                    break;
                }
                m_busRead.processed(m_bus, r, raw != nullptr);
                message = BusMessage::adopt(raw);
            }
            // The bus first, then each direct connection: a handler may end
            // any of them, so the list is walked from a copy.
            if (r == 0 && !m_links.empty()) {
                const std::vector<LinkRef> links = m_links;
                for (const LinkRef& link : links) {
                    if (link->closed || !link->hint.stirred)
                        continue;
                    raw = nullptr;
                    const int lr = sd_bus_process(link->bus, &raw);
                    if (lr < 0 || !sd_bus_is_open(link->bus)) {
                        sd_bus_message_unref(raw);
                        closeLink(link, "its socket closed");
                        r = 1;  // look again: the list changed
                        break;
                    }
                    link->hint.processed(link->bus, lr, raw != nullptr);
                    if (lr > 0) {
                        r = 1;
                        message = BusMessage::adopt(raw);
                        from = link;
                        break;
                    }
                }
            }
        }
        if (message)
            handOn(std::move(message), from);
        if (!isOpen() || (r == 0 && m_backlog.empty()))
            break;
    }
    if (isOpen() && !sd_bus_is_open(m_bus))
        markClosed();
    updateWatches();
    checkInvariants();
}

void BusConnection::updateWatches()
{
    if (!isOpen()) {
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        m_timer->stop();
        return;
    }
    const int events = sd_bus_get_events(m_bus);
    m_writeNotifier->setEnabled(events > 0 && (events & POLLOUT));
    uint64_t deadline = 0;
    if (sd_bus_get_timeout(m_bus, &deadline) < 0)
        deadline = UINT64_MAX;
    for (const LinkRef& link : m_links) {
        const int linkEvents = sd_bus_get_events(link->bus);
        link->write->setEnabled(linkEvents > 0 && (linkEvents & POLLOUT));
        uint64_t linkDeadline = 0;
        if (sd_bus_get_timeout(link->bus, &linkDeadline) >= 0)
            deadline = std::min(deadline, linkDeadline);
    }
    if (deadline != UINT64_MAX) {
        const quint64 now = monotonicNowUsec();
        const qint64 ms = deadline > now ? qint64((deadline - now + 999) / 1000) : 0;
        m_timer->start(int(std::min<qint64>(ms, 24LL * 3600 * 1000)));
    } else {
        m_timer->stop();
    }
}

// Sleeps until a socket of this thread's connections can be read (or
// written, when sd-bus has output queued), at most `maxWait`; says whose.
BusConnection::SocketsStirred BusConnection::waitOnSockets(std::chrono::milliseconds maxWait)
{
    // On every quick wait: no allocation for the usual few connections.
    QVarLengthArray<pollfd, 8> fds;
    QVarLengthArray<bool*, 8> marks;  // this connection's: what to mark when its socket stirs
    auto one = [&fds, &marks](sd_bus* bus, bool* mark) {
        const int fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0)
            return;
        fds.push_back(pollfd{fd, short(events), 0});
        if (mark)
            marks.push_back(mark);
    };
    one(m_bus, &m_busRead.stirred);
    for (const LinkRef& link : m_links) {
        if (!link->closed)
            one(link->bus, &link->hint.stirred);
    }
    const qsizetype own = fds.size();
    for (const BusConnection* c : t_connections) {
        if (c == this || !c->isOpen())
            continue;
        one(c->m_bus, nullptr);
        for (const LinkRef& link : c->m_links) {
            if (!link->closed)
                one(link->bus, nullptr);
        }
    }
    // A full quick wait ends with the thread's shared timer, started at most
    // once per QuickWait; a shorter one (a call's deadline is near) times
    // out by itself.
    const int timer = maxWait >= QuickWait ? quickWaitTimer().start() : -1;
    if (timer >= 0)
        fds.push_back(pollfd{timer, POLLIN, 0});
    const timespec timeout{0, long(std::chrono::nanoseconds(maxWait).count())};
    if (::ppoll(fds.data(), nfds_t(fds.size()), timer >= 0 ? nullptr : &timeout, nullptr) <= 0)
        return SocketsStirred::None;
    if (timer >= 0) {
        if (fds.back().revents != 0)
            quickWaitTimer().ranOut();
        fds.pop_back();
    }
    bool stirred = false;
    for (qsizetype i = 0; i < own; ++i) {
        if (fds[i].revents != 0) {
            *marks[i] = true;
            stirred = true;
        }
    }
    for (qsizetype i = own; i < fds.size(); ++i) {
        if (fds[i].revents != 0)
            return SocketsStirred::Other;
    }
    return stirred ? SocketsStirred::Own : SocketsStirred::None;
}

void BusConnection::drainSoon()
{
    // One zero timer, started once however often it is asked for: every
    // call's reply asks for it.
    if (!m_soon->isActive())
        m_soon->start();
}

void BusConnection::markClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_timer->stop();
    const std::vector<LinkRef> links = m_links;
    for (const LinkRef& link : links)
        closeLink(link, "the bus went away");
    emit disconnected();
}

void BusConnection::close()
{
    if (!m_bus)
        return;
    const bool wasOpen = !m_closed;
    m_closed = true;
    if (m_readNotifier) {
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        m_timer->stop();
    }
    // Ours to end: nobody hears of these peers as gone.
    const std::vector<LinkRef> links = m_links;
    for (const LinkRef& link : links)
        closeLink(link, "this side closed");
    if (m_listenFd >= 0) {
        delete m_listenNotifier;
        m_listenNotifier = nullptr;
        ::close(m_listenFd);
        m_listenFd = -1;
        unlink(QFile::encodeName(m_socketPath).constData());
        m_socketPath.clear();
    }
    if (wasOpen)
        sd_bus_flush(m_bus);
    sd_bus_close_unref(m_bus);
    m_bus = nullptr;
    m_backlog.clear();
}

// ---- direct connections --------------------------------------------------

bool BusConnection::directWanted()
{
    return !qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && qgetenv("KESTRINE_DIRECT") != "0";
}

Status BusConnection::listenDirect()
{
    if (!m_directAllowed)
        return Status::unavailable(QStringLiteral("direct connections are off"));
    if (m_listenFd >= 0)
        return Status::ok();
    if (!isOpen())
        return Status::unavailable(QStringLiteral("the bus connection is closed"));
    // The folder keeps everyone else out; the socket's own mode is a
    // second fence, and the peer's credentials are checked on every
    // connection anyway.
    QByteArray path;
    if (const Status made = DirectSocketFolder::newSocketPath(&path); !made.isOk())
        return made;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof address.sun_path)
        return Status::unavailable(QStringLiteral("the socket's path %1 is too long").arg(QFile::decodeName(path)));
    memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Status::unavailable(QStringLiteral("cannot make a socket: %1").arg(describe(-errno)));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || chmod(path.constData(), 0600) < 0
        || listen(fd, MaxUnverifiedLinks) < 0) {
        const int e = errno;
        ::close(fd);
        unlink(path.constData());
        return Status::unavailable(QStringLiteral("cannot listen on %1: %2").arg(QFile::decodeName(path), describe(-e)));
    }
    m_listenFd = fd;
    m_socketPath = QFile::decodeName(path);
    m_listenNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &BusConnection::acceptDirect);
    return Status::ok();
}

BusConnection::LinkRef BusConnection::linkOf(sd_bus* bus) const
{
    for (const LinkRef& link : m_links) {
        if (link->bus == bus)
            return link;
    }
    return {};
}

sd_bus* BusConnection::busFor(const QByteArray& peer, bool* packed) const
{
    for (const LinkRef& link : m_links) {
        if (link->ready && link->peer == peer) {
            if (packed)
                *packed = (link->features & FeaturePacked) != 0;
            return link->bus;
        }
    }
    if (packed)
        *packed = false;
    return m_bus;
}

BusConnection::LinkRef BusConnection::addLink(sd_bus* bus, int fd, const QByteArray& peer, qint64 pid)
{
    auto link = std::make_shared<DirectLink>();
    link->bus = bus;
    link->peer = peer;
    link->pid = pid;
    link->read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    const std::weak_ptr<DirectLink> weak(link);
    auto stir = [this, weak] {
        if (const LinkRef l = weak.lock())
            l->hint.stirred = true;
        drainStirred();
    };
    connect(link->read, &QSocketNotifier::activated, this, stir);
    link->write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    link->write->setEnabled(false);
    connect(link->write, &QSocketNotifier::activated, this, stir);
    m_links.push_back(link);
    // sd-bus may already hold what came with the authentication.
    drainSoon();
    return link;
}

void BusConnection::closeLink(const LinkRef& link, const char* why)
{
    if (link->closed)
        return;
    link->closed = true;
    std::erase(m_links, link);
    qCDebug(lcConnection) << "direct connection to" << link->peer << "ended:" << why;
    // Its calls can have no answer any more.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it.key().first == link->bus) {
            it.value()->done = true;
            it.value()->lost = true;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // The notifiers may be the ones whose signal runs now.
    link->read->setEnabled(false);
    link->write->setEnabled(false);
    link->read->deleteLater();
    link->write->deleteLater();
    // No flush: a peer that reads nothing must not hold us up.
    sd_bus_close_unref(link->bus);
    link->bus = nullptr;
    if (link->ready && m_bus && !m_closed)
        emit directPeerGone(link->peer);
}

void BusConnection::acceptDirect()
{
    // A few at a time: the event loop comes back for the rest.
    for (int i = 0; i < MaxUnverifiedLinks; ++i) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred cred{};
        if (!peerCredentials(fd, &cred) || cred.uid != geteuid()) {
            qCWarning(lcConnection) << "refused a direct connection from user" << cred.uid;
            ::close(fd);
            continue;
        }
        const auto unverified = std::count_if(m_links.begin(), m_links.end(), [](const LinkRef& l) { return !l->ready; });
        if (unverified >= MaxUnverifiedLinks || m_links.size() >= std::size_t(MaxDirectLinks)) {
            qCWarning(lcConnection) << "refused a direct connection from process" << cred.pid << "(too many)";
            ::close(fd);
            continue;
        }
        sd_bus* bus = nullptr;
        sd_id128_t id;
        int r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_id128_randomize(&id);
        if (r >= 0)
            r = sd_bus_set_fd(bus, fd, fd);
        if (r >= 0)
            r = sd_bus_set_server(bus, 1, id);
        if (r >= 0)
            r = sd_bus_set_anonymous(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
        if (r < 0) {
            qCWarning(lcConnection) << "cannot serve a direct connection:" << describe(r);
            if (bus)
                sd_bus_close_unref(bus);  // closes fd too once it was handed over
            else
                ::close(fd);
            continue;
        }
        const LinkRef link = addLink(bus, fd, QByteArray(), qint64(cred.pid));
        link->accepted = true;
        QTimer::singleShot(m_helloDeadlineMs, this, [this, weak = std::weak_ptr<DirectLink>(link)] {
            if (const LinkRef l = weak.lock(); l && !l->ready && !l->closed)
                closeLink(l, "no Hello in time");
        });
    }
}

void BusConnection::answerAddress(sd_bus_message* m)
{
    if (!sd_bus_message_get_expect_reply(m))
        return;
    const char* sender = sd_bus_message_get_sender(m);
    qint64 uid = -1;
    BusMessage reply;
    BusError error;
    if (m_listenFd < 0) {
        sd_bus_error_set(error.get(), "org.freedesktop.DBus.Error.UnknownMethod", "this process takes no direct connections");
    } else if (!isUniqueName(sender) || !unixUserOf(QByteArray(sender), &uid).isOk() || uid != qint64(geteuid())) {
        sd_bus_error_set(error.get(), "org.freedesktop.DBus.Error.AccessDenied", "direct connections are for this user alone");
    }
    const int r = error.isSet() ? sd_bus_message_new_method_error(m, reply.out(), error.get())
                                : sd_bus_message_new_method_return(m, reply.out());
    if (r < 0 || (!error.isSet() && sd_bus_message_append(reply.get(), "s", QFile::encodeName(m_socketPath).constData()) < 0))
        return;
    send(reply.get());
}

void BusConnection::answerHello(const LinkRef& link, sd_bus_message* m)
{
    // The first word on an accepted connection must be Hello, naming the
    // bus connection of the process at the other end of the socket.
    const char* name = nullptr;
    qint64 pid = -1;
    QString refusal;
    if (!sd_bus_message_is_method_call(m, DirectInterface, "Hello") || sd_bus_message_read(m, "s", &name) <= 0
        || !isUniqueName(name) || qstrlen(name) > 255) {
        refusal = QStringLiteral("a direct connection starts with Hello(s unique name)");
    } else if (!unixProcessOf(QByteArray(name), &pid).isOk() || pid != link->pid) {
        refusal = QStringLiteral("%1 is not the process at the other end of this connection").arg(QString::fromUtf8(name));
    }
    if (!refusal.isEmpty()) {
        qCWarning(lcConnection) << "refused a direct connection from process" << link->pid << ":" << refusal;
        BusMessage reply;
        BusError error;
        sd_bus_error_set(error.get(), "org.freedesktop.DBus.Error.AccessDenied", refusal.toUtf8().constData());
        if (sd_bus_message_get_expect_reply(m) && sd_bus_message_new_method_error(m, reply.out(), error.get()) >= 0)
            sd_bus_send(link->bus, reply.get(), nullptr);
        closeLink(link, "refused");
        return;
    }
    // What the peer takes, when it says; the answer says what we take.
    link->features = featuresIn(m);
    link->peer = name;
    link->ready = true;
    BusMessage reply;
    if (sd_bus_message_new_method_return(m, reply.out()) >= 0
        && sd_bus_message_append_basic(reply.get(), SD_BUS_TYPE_UINT32, &FeaturePacked) >= 0)
        send(reply.get());
}

void BusConnection::connectDirect(const QByteArray& peer)
{
    if (!m_directAllowed || !isOpen() || !isUniqueName(peer.constData()) || peer == m_uniqueName
        || m_directTried.contains(peer))
        return;
    for (const LinkRef& link : m_links) {
        if (link->peer == peer)
            return;  // up, or on its way (a nested call comes here meanwhile)
    }
    // Once per peer: a peer without direct connections stays on the bus.
    // The set forgets peers that leave; a bound keeps it small anyway.
    if (m_directTried.size() >= 4096)
        m_directTried.clear();
    m_directTried.insert(peer);

    BusMessage ask;
    if (sd_bus_message_new_method_call(m_bus, ask.out(), peer.constData(), DirectPath, DirectInterface, "Address") < 0)
        return;
    sd_bus_message_set_auto_start(ask.get(), 0);
    BusMessage answer;
    const char* path = nullptr;
    if (!call(ask.get(), &answer).isOk() || sd_bus_message_is_method_error(answer.get(), nullptr)
        || sd_bus_message_read(answer.get(), "s", &path) <= 0 || !isOpen())
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = qstrlen(path);
    if (path[0] != '/' || length >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, path, length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    // Never blocks: a listener whose queue is full counts as none.
    ucred cred{};
    qint64 pid = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || !peerCredentials(fd, &cred)
        || cred.uid != geteuid() || !unixProcessOf(peer, &pid).isOk() || pid != qint64(cred.pid)) {
        qCDebug(lcConnection) << "no direct connection to" << peer << "at" << path;
        ::close(fd);
        return;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_fd(bus, fd, fd);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        if (bus)
            sd_bus_close_unref(bus);
        else
            ::close(fd);
        return;
    }
    const LinkRef link = addLink(bus, fd, peer, pid);
    BusMessage hello;
    if (sd_bus_message_new_method_call(bus, hello.out(), peer.constData(), DirectPath, DirectInterface, "Hello") < 0
        || sd_bus_message_append(hello.get(), "su", m_uniqueName.constData(), FeaturePacked) < 0) {
        closeLink(link, "no Hello");
        return;
    }
    BusMessage welcome;
    if (!call(hello.get(), &welcome).isOk() || sd_bus_message_is_method_error(welcome.get(), nullptr)) {
        qCDebug(lcConnection) << "the direct connection to" << peer << "was refused:"
                              << (welcome ? errorText(welcome.get()) : QStringLiteral("no answer"));
        closeLink(link, "Hello refused");
        return;
    }
    link->features = featuresIn(welcome.get());
    if (!link->closed)
        link->ready = true;
}

void BusConnection::checkInvariants() const
{
    if constexpr (platform::Invariant::Checked) {
        if (!isOpen())
            return;
        const int events = sd_bus_get_events(m_bus);
        KESTRINE_INVARIANT(m_writeNotifier->isEnabled() == (events > 0 && (events & POLLOUT)),
                           "BusConnection 2: the write notifier is enabled exactly while output is queued");
        KESTRINE_INVARIANT(m_pending.size() <= m_callsWaiting, "BusConnection 4: pending calls are waiting calls");
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
            const auto* via = static_cast<const sd_bus*>(it.key().first);
            KESTRINE_INVARIANT(via == m_bus || linkOf(const_cast<sd_bus*>(via)),
                               "BusConnection 5: a pending call names a live connection");
        }
        for (const LinkRef& link : m_links)
            KESTRINE_INVARIANT(!link->ready || !link->peer.isEmpty(), "BusConnection 6: a ready link has its peer");
    }
}

} // namespace kestrine::automation

#include "bus/BusConnection.h"

#include "automation/Apartment.h"
#include "automation/CallDeadline.h"
#include "automation/Dispatch.h"

#include "platform/Invariant.h"

#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <utility>

Q_LOGGING_CATEGORY(lcConnection, "kestrine.bus.connection")

namespace kestrine::automation {

using platform::Status;

namespace {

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
    const int fd = sd_bus_get_fd(m_bus);
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &BusConnection::drain);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &BusConnection::drain);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BusConnection::drain);
    // The greeting may have brought messages along with it.
    QTimer::singleShot(0, this, &BusConnection::drain);
}

BusConnection::~BusConnection()
{
    close();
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
    // What came meanwhile is handed on from the event loop.
    if (!m_backlog.empty() || *reply)
        QTimer::singleShot(0, this, &BusConnection::drain);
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

Status BusConnection::unixUserOf(const QByteArray& uniqueName, qint64* uid)
{
    *uid = -1;
    BusMessage m;
    if (Status made = newBusCall("GetConnectionUnixUser", &m); !made.isOk())
        return made;
    if (sd_bus_message_append(m.get(), "s", uniqueName.constData()) < 0)
        return Status::unavailable(
            QStringLiteral("cannot ask the bus for the user of %1").arg(QString::fromUtf8(uniqueName)));
    BusMessage reply;
    if (Status answered = callBusQuietly(m.get(), &reply); !answered.isOk())
        return answered;
    std::uint32_t user = 0;
    if (sd_bus_message_is_method_error(reply.get(), nullptr) || sd_bus_message_read(reply.get(), "u", &user) <= 0)
        return Status::unavailable(errorText(reply.get()));
    *uid = qint64(user);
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

    std::uint64_t serial = 0;
    const int r = sd_bus_send(m_bus, message, &serial);
    if (r < 0)
        return Status::unavailable(QStringLiteral("cannot send the call: %1").arg(describe(r)));
    updateWatches();

    PendingCall pending;
    pending.replier = replier;
    m_pending.insert(serial, &pending);
    struct Unfile {
        QHash<quint64, PendingCall*>& pending;
        quint64 serial;
        ~Unfile() { pending.remove(serial); }  // a late reply is dropped
    } unfile{m_pending, serial};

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
    while (!pending.done && isOpen()) {
        drain();
        if (pending.done || !isOpen())
            break;
        std::optional<Apartment::Clock::time_point> deadline = CallDeadline::current();
        if (ownDeadline && (!deadline || *ownDeadline < *deadline))
            deadline = ownDeadline;
        if (!deadline) {
            Apartment::pumpOnce();
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Apartment::Clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        Apartment::pumpOnce(left);
    }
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
    const int r = sd_bus_send(m_bus, message, nullptr);
    updateWatches();
    return r >= 0;
}

// ---- incoming ------------------------------------------------------------

bool BusConnection::takeReply(sd_bus_message* m)
{
    std::uint64_t serial = 0;
    if (sd_bus_message_get_reply_cookie(m, &serial) < 0)
        return false;
    auto it = m_pending.find(serial);
    if (it == m_pending.end() || !repliesFor(m, it.value()->replier))
        return false;
    PendingCall* pending = it.value();
    m_pending.erase(it);
    pending->reply = BusMessage::share(m);
    pending->done = true;
    return true;
}

void BusConnection::handOn(BusMessage message)
{
    if (isReply(message.get())) {
        if (!takeReply(message.get())) {
            std::uint64_t serial = 0;
            sd_bus_message_get_reply_cookie(message.get(), &serial);
            qCDebug(lcConnection) << "dropped a reply that no call of ours waits for: serial" << serial << "from"
                                  << sd_bus_message_get_sender(message.get());
        }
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
    if (!isOpen())
        return;
    const QScopedValueRollback<int> depth(m_drainDepth, m_drainDepth + 1);
    for (;;) {
        // The innermost waiting caller's reply ends its wait before anything
        // that came after it is served: the caller returns first, as it would
        // from a call in its own process, and what follows is served in its
        // turn (sd-bus and the backlog keep what was read; a zero timer takes
        // it on).
        if (m_wait.replyFiled && *m_wait.replyFiled && Apartment::pumpDepth() <= m_wait.pumpDepth + 1) {
            QTimer::singleShot(0, this, &BusConnection::drain);
            break;
        }
        int r = 1;
        BusMessage message;
        if (!m_backlog.empty()) {
            message = std::move(m_backlog.front());
            m_backlog.pop_front();
        } else {
            sd_bus_message* raw = nullptr;
            r = sd_bus_process(m_bus, &raw);
            if (r < 0) {
                markClosed();
                break;
            }
            message = BusMessage::adopt(raw);
        }
        if (message)
            handOn(std::move(message));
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
    if (sd_bus_get_timeout(m_bus, &deadline) >= 0 && deadline != UINT64_MAX) {
        const quint64 now = monotonicNowUsec();
        const qint64 ms = deadline > now ? qint64((deadline - now + 999) / 1000) : 0;
        m_timer->start(int(std::min<qint64>(ms, 24LL * 3600 * 1000)));
    } else {
        m_timer->stop();
    }
}

void BusConnection::markClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_timer->stop();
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
    if (wasOpen)
        sd_bus_flush(m_bus);
    sd_bus_close_unref(m_bus);
    m_bus = nullptr;
    m_backlog.clear();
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
    }
}

} // namespace kestrine::automation

#include "automation/BusConnection.h"

#include "automation/Apartment.h"
#include "automation/Dispatch.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <time.h>
#include <utility>

namespace kestrine::automation {

namespace {

struct PendingReply {
    bool done = false;
    BusMessage reply;
};

// The only sd-bus callback we register: it files the reply and returns, so
// that nothing of ours runs while sd-bus is dispatching.
int fileReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* pending = static_cast<PendingReply*>(userdata);
    pending->reply = BusMessage::share(reply);
    pending->done = true;
    return 1;
}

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

} // namespace

std::unique_ptr<BusConnection> BusConnection::connectTo(const QString& address, QString* error)
{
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
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);  // waits for the bus's greeting
    if (r < 0) {
        if (error) {
            *error = QStringLiteral("cannot connect to the %1: %2")
                         .arg(address.isEmpty() ? QStringLiteral("session bus") : QStringLiteral("bus at ") + address,
                              describe(r));
        }
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<BusConnection>(new BusConnection(bus));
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

QString BusConnection::uniqueName() const
{
    const char* name = nullptr;
    if (!m_bus || sd_bus_get_unique_name(m_bus, &name) < 0 || !name)
        return {};
    return QString::fromUtf8(name);
}

bool BusConnection::requestName(const QString& name, QString* error)
{
    if (!isOpen()) {
        if (error)
            *error = QStringLiteral("the bus connection is closed");
        return false;
    }
    const int r = sd_bus_request_name(m_bus, name.toUtf8().constData(), 0);
    // sd-bus waited for the answer synchronously and may have queued other
    // messages meanwhile; hand them out from the event loop.
    QTimer::singleShot(0, this, &BusConnection::drain);
    if (r < 0) {
        if (error)
            *error = r == -EEXIST ? QStringLiteral("the bus name %1 is already taken").arg(name)
                                  : QStringLiteral("cannot take the bus name %1: %2").arg(name, describe(r));
        return false;
    }
    return true;
}

BusMessage BusConnection::call(sd_bus_message* message, QString* error, quint64 timeoutUsec)
{
    if (!isOpen()) {
        if (error)
            *error = QStringLiteral("the bus connection is closed");
        return {};
    }
    PendingReply pending;
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(m_bus, &slot, message, fileReply, &pending,
                                    timeoutUsec == 0 ? UINT64_MAX : timeoutUsec);
    if (r < 0) {
        if (error)
            *error = QStringLiteral("cannot send the call: %1").arg(describe(r));
        return {};
    }
    updateWatches();
    // Serve whatever arrives until the reply is filed. Calls that come in
    // meanwhile run here, nested, as in a single-threaded apartment.
    // While this is the innermost wait, its reply decides where a drain
    // stops: the drain from here and the one from the socket notifier in this
    // loop's own pump (not one a nested handler's pump runs).
    const Wait outerWait = std::exchange(m_wait, Wait{&pending.done, Apartment::pumpDepth()});
    ++m_callsWaiting;
    while (!pending.done && isOpen()) {
        drain();
        if (pending.done || !isOpen())
            break;
        Apartment::pumpOnce();
    }
    m_wait = outerWait;
    --m_callsWaiting;
    // Dropping the slot cancels the callback, which points into this frame.
    sd_bus_slot_unref(slot);
    if (!pending.done) {
        if (error)
            *error = QStringLiteral("the bus connection closed before the reply came");
        return {};
    }
    return std::move(pending.reply);
}

bool BusConnection::send(sd_bus_message* message)
{
    if (!isOpen())
        return false;
    const int r = sd_bus_send(m_bus, message, nullptr);
    updateWatches();
    return r >= 0;
}

void BusConnection::drain()
{
    if (!isOpen())
        return;
    ++m_drainDepth;
    for (;;) {
        // The innermost waiting caller's reply ends its wait before anything
        // that came after it is served: the caller returns first, as it would
        // from a call in its own process, and what follows is served in its
        // turn (sd-bus keeps what it has read; a zero timer takes it on).
        if (m_wait.replyFiled && *m_wait.replyFiled && Apartment::pumpDepth() <= m_wait.pumpDepth + 1) {
            QTimer::singleShot(0, this, &BusConnection::drain);
            break;
        }
        sd_bus_message* raw = nullptr;
        const int r = sd_bus_process(m_bus, &raw);
        if (r < 0) {
            markClosed();
            break;
        }
        if (raw) {
            BusMessage message = BusMessage::adopt(raw);
            if (m_incoming) {
                // The handler is a frame of its own: its waits drain freely
                // until it calls out itself.
                const Wait outerWait = std::exchange(m_wait, Wait{});
                const Dispatch::Frame frame;
                m_incoming(message.get());
                m_wait = outerWait;
            }
        }
        if (!isOpen() || r == 0)
            break;
    }
    --m_drainDepth;
    if (isOpen() && !sd_bus_is_open(m_bus))
        markClosed();
    updateWatches();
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
}

} // namespace kestrine::automation

#include "automation/Apartment.h"

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>


namespace kestrine::automation {

void Apartment::prepareProcess()
{
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

bool Apartment::canSleepSafely()
{
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher && !dispatcher->inherits("QEventDispatcherGlib");
}

namespace {

thread_local int t_pumpDepth = 0;
thread_local int t_waitDepth = 0;
thread_local unsigned t_waitsEnded = 0;

// Hands out the posted events; says whether work they ran waited and got
// what it waited for. The pump returns then instead of sleeping: its
// dispatcher would sleep after its posted events, yet the wait's end may be
// what the pump's caller waits for (a nested pump may even have taken the
// wake-up that the posting queued).
bool postedWorkWaited()
{
    const unsigned before = t_waitsEnded;
    QCoreApplication::sendPostedEvents();
    return t_waitsEnded != before;
}

} // namespace

Apartment::WaitScope::WaitScope(const char* what)
{
    if (t_waitDepth >= MaxNesting) {
        throw AutomationError::outOfStackSpace(
            QStringLiteral("Kestrine.Apartment"),
            QStringLiteral("%1 would nest more than %2 waits").arg(QLatin1StringView(what)).arg(MaxNesting));
    }
    ++t_waitDepth;
}

Apartment::WaitScope::~WaitScope()
{
    --t_waitDepth;
    ++t_waitsEnded;
}

// A pump runs work of its own: a new frame, one level deeper.
Apartment::LoopScope::LoopScope() : m_wait("an event loop")
{
    ++t_pumpDepth;
}

Apartment::LoopScope::~LoopScope()
{
    --t_pumpDepth;
}

int Apartment::pumpDepth()
{
    return t_pumpDepth;
}

int Apartment::waitDepth()
{
    return t_waitDepth;
}

void Apartment::pumpOnce()
{
    if (!canSleepSafely()) {
        // The GLib dispatcher may sleep past events that an outer pass of
        // posted events queued: deliver them here, and never sleep long.
        QCoreApplication::sendPostedEvents();
        pumpOnce(RecheckInterval);
        return;
    }
    // WaitForMoreEvents: process what is pending, and sleep in the event
    // dispatcher (poll) when nothing is.
    const LoopScope scope;
    if (postedWorkWaited())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void Apartment::pumpOnce(std::chrono::milliseconds maxWait)
{
    // The scope comes first: a pump refused for its depth starts no timer.
    const LoopScope scope;
    if (postedWorkWaited())
        return;
    const int depth = t_pumpDepth;
    // A timer guarantees the wake-up; it is killed before returning so no
    // stale tick arrives in a later pump. Its tick may come while work this
    // pump runs pumps in turn: the nested pump takes it, and this one would
    // sleep on with nothing left to wake it. So a tick taken by a deeper
    // pump arms the timer again, and this pump wakes at most a recheck
    // interval after the nested work is done, without ever spinning.
    const std::chrono::milliseconds first = std::max(maxWait, std::chrono::milliseconds(0));
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake, &QTimer::timeout, [&wake, depth, first] {
        if (t_pumpDepth > depth)
            wake.start(std::max(first, RecheckInterval));
    });
    wake.start(first);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake.stop();
}

} // namespace kestrine::automation

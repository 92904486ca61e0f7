#include "automation/Apartment.h"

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

// A pump runs work of its own: a new frame, one level deeper.
struct PumpScope {
    PumpScope() { ++t_pumpDepth; }
    ~PumpScope() { --t_pumpDepth; }
    Dispatch::Frame frame;
};

} // namespace

int Apartment::pumpDepth()
{
    return t_pumpDepth;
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
    const PumpScope scope;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void Apartment::pumpOnce(std::chrono::milliseconds maxWait)
{
    // A one-shot timer guarantees a wake-up; it is killed before returning so
    // no stale tick arrives in a later pump.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(std::max<std::chrono::milliseconds>(maxWait, std::chrono::milliseconds(0)));
    const PumpScope scope;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake.stop();
}

} // namespace kestrine::automation

#include "automation/Apartment.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace kestrine::automation {

void Apartment::pumpOnce()
{
    // WaitForMoreEvents: process what is pending, and sleep in the event
    // dispatcher (poll/epoll) when nothing is.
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
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake.stop();
}

} // namespace kestrine::automation

/*
 * Gives every simulated peer three shared services: call counting, fault injection and an observer
 * hook. Each wrapped member first goes through enter(), which counts the call and throws an armed
 * fault, then runs its handler, and only after the handler returns normally is the observer told.
 * Faults are stored under the lower-case name and counts under the declared name. runLater() posts
 * work to the application's event loop and uses a weak copy of a liveness token, so work that
 * fires after the object is gone does nothing.
 */
#include "sim/SimObject.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

namespace kestrine::sim {

using namespace automation;

Q_LOGGING_CATEGORY(lcSim, "kestrine.sim")

SimObject::SimObject(Party party) : Dispatch(party) {}

SimObject::~SimObject() = default;

void SimObject::failMember(const QString& member, AutomationError error, int times)
{
    // A count of zero removes the fault on that member and arms nothing.
    if (times == 0) {
        m_faults.erase(member.toLower());
        return;
    }
    m_faults.insert_or_assign(member.toLower(), Fault{std::move(error), times});
}

void SimObject::clearFaults()
{
    m_faults.clear();
}

int SimObject::callCount(const QString& member) const
{
    // Counts are stored under the declared name, so this scans them all and compares without
    // letter case: "mponline" finds "MpOnLine".
    for (auto it = m_calls.cbegin(); it != m_calls.cend(); ++it) {
        if (it.key().compare(member, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return 0;
}

MemberEntry SimObject::guarded(MemberEntry entry)
{
    auto inner = std::move(entry.handler);
    entry.handler = [inner = std::move(inner), name = entry.name](Dispatch& self, ArgList& args) {
        auto& object = static_cast<SimObject&>(self);
        object.enter(name);
        Variant result = inner(self, args);
        // A call that throws, whether from a fault or from the handler, never reaches the
        // observer.
        if (object.m_observer)
            object.notify(name, args, result);
        return result;
    };
    return entry;
}

void SimObject::enter(const QString& member)
{
    // The call is counted before the fault check, so calls that fail are counted too.
    ++m_calls[member];
    if (m_faults.empty())
        return;
    const auto it = m_faults.find(member.toLower());
    if (it == m_faults.end())
        return;
    // Copy the error before a last use removes the fault.
    const AutomationError error = it->second.error;
    // A negative count is never decremented. With times = 2, the first call leaves one use, the
    // second removes the fault, and both of them throw.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        m_faults.erase(it);
    throw error;
}

void SimObject::notify(const QString& member, ArgList& args, const Variant& result)
{
    // Copy the observer: it may replace itself.
    const CallObserver observer = m_observer;
    try {
        observer(member, args, result);
    } catch (const std::exception& e) {
        qCWarning(lcSim, "observer of %s.%s failed: %s", qPrintable(typeName()), qPrintable(member), e.what());
    }
}

void SimObject::runLater(int delayMs, std::function<void()> action)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        qCWarning(lcSim, "no application object: a scheduled action of %s is dropped",
                  qPrintable(typeName()));
        return;
    }
    // This weak copy expires when the destructor frees m_alive, so a callback that fires later
    // returns without touching `this`.
    std::weak_ptr<char> alive = m_alive;
    auto run = [this, alive = std::move(alive), action = std::move(action)] {
        if (alive.expired())
            return;
        // The action may drop the last other reference to this object (a
        // completion that ends the agent, which releases its host context).
        ObjectRef keep = refCount() > 0 ? ObjectRef(this) : ObjectRef();
        try {
            action();
        } catch (const std::exception& e) {
            qCWarning(lcSim, "scheduled action of %s failed: %s", qPrintable(typeName()), e.what());
        } catch (...) {
            qCWarning(lcSim, "scheduled action of %s failed", qPrintable(typeName()));
        }
    };
    // Both ways of scheduling use the application object as context, so the work runs on its
    // thread and only after the current call has returned.
    if (delayMs <= 0)
        QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
    else
        QTimer::singleShot(delayMs, Qt::PreciseTimer, app, std::move(run));
}

} // namespace kestrine::sim

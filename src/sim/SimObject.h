#pragma once

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

#include <QHash>
#include <QString>
#include <functional>
#include <map>
#include <memory>

namespace kestrine::sim {

// Common ground of the simulated peers (host context, machine data object,
// messenger data port): call counting, fault injection and actions run later
// from the event loop.
//
// Every member of a simulated peer goes through guarded(): when it is
// invoked, its call is counted and, if a fault is armed for its name, the
// fault's error is raised before the member does anything else. A property
// that can be read and written counts and fails under its one name.
//
// Objects are heap-allocated and held by automation::ObjectRef, like every
// automation object. They live on the apartment thread only.
class SimObject : public automation::Dispatch {
public:
    ~SimObject() override;

    // Makes the member `member` (any letter case) raise `error` the next
    // `times` times it is invoked; times < 0 arms it for good. Arming a
    // member again replaces its earlier fault.
    void failMember(const QString& member, automation::AutomationError error, int times = 1);
    void clearFaults();

    // How often the member was invoked through late binding, faults
    // included (any letter case; property reads and writes together).
    int callCount(const QString& member) const;

    // Called after each member of this object has run without error, with
    // the member's declared name, its arguments as the member left them and
    // its result. One observer per object; an empty function removes it.
    // Whatever the observer throws is logged and dropped: the caller of the
    // member never sees it.
    using CallObserver = std::function<void(const QString& member, automation::ArgList& args,
                                            const automation::Variant& result)>;
    void observeCalls(CallObserver observer) { m_observer = std::move(observer); }

protected:
    explicit SimObject(automation::Party party);

    // Wraps a member so that invoking it counts the call and raises an armed
    // fault before the member's own code runs.
    static automation::MemberEntry guarded(automation::MemberEntry entry);

    // Runs `action` from the event loop after `delayMs` (0: as soon as the
    // loop runs its queued work), never inside the caller. The action is
    // dropped when this object is gone by then; while it runs, the object is
    // kept alive. Nothing the action throws reaches the event loop: whatever
    // escapes it is logged as a warning and dropped, so actions catch and
    // record the errors their owner wants to count.
    void runLater(int delayMs, std::function<void()> action);

private:
    void enter(const QString& member);
    void notify(const QString& member, automation::ArgList& args, const automation::Variant& result);

    struct Fault {
        automation::AutomationError error;
        int remaining;  // < 0: always
    };
    std::map<QString, Fault> m_faults;  // keyed by lower-case member name
    QHash<QString, int> m_calls;        // keyed by the member name as declared
    CallObserver m_observer;
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);  // expires with the object
};

} // namespace kestrine::sim

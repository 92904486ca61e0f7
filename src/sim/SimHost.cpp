/*
 * Simulates the host context an agent calls. CommandPost gives each command a rising id, records
 * it in m_posted and queues it in m_pending. scheduleCompletion marks the entry due and queues
 * deliverCompletion through runLater; that removes the entry, runs the onComplete hook, then calls
 * CommandComplete through reportCompletion. callFor sets m_caller for one dispatched call, so
 * pending commands and monitor attachments remember the agent they came through. raiseEvent posts
 * ProcessEvent to matching monitors in attachment order, and settleEvent waits on the bus for
 * matching monitors in other processes.
 */
#include "sim/SimHost.h"

#include "automation/CallTrace.h"
#include "automation/SafeArray.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "sim/SimHostContext.h"

#include <QScopedValueRollback>
#include <algorithm>
#include <stdexcept>

namespace kestrine::sim {

using namespace automation;

namespace {

// The only names setProperty and property accept; the constructor stores each under its lower-case
// form.
const char* const PropertyNames[] = {
    "Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus",
    "UserKey", "MachineKey", "ProgramInformationFile",
};

// Matches without regard to letter case and returns the caller's name lower-cased, e.g. "LANGUAGE"
// gives "language", the key the constructor and the table's read lambda use; MachineProperty names
// are not checked here.
QString propertyKey(const QString& name)
{
    for (const char* known : PropertyNames) {
        if (name.compare(QLatin1StringView(known), Qt::CaseInsensitive) == 0)
            return name.toLower();
    }
    throw std::invalid_argument("SimHost: no host context property named " + name.toStdString());
}

} // namespace

SimHost::SimHost() : SimObject(Party::Host)
{
    // Keys must be the lower-case forms propertyKey produces, or reads through property() and the
    // member table would miss them.
    m_properties.insert(QStringLiteral("language"), Variant(qint32(1033)));
    m_properties.insert(QStringLiteral("commondataprocess"), Variant(qint32(4096)));
    m_properties.insert(QStringLiteral("commondatahandle"), Variant(qint32(1)));
    m_properties.insert(QStringLiteral("lasterrorstatus"), Variant(qint32(0)));
    m_properties.insert(QStringLiteral("userkey"), Variant(QStringLiteral("Users\\Operator")));
    m_properties.insert(QStringLiteral("machinekey"), Variant(QStringLiteral("Machines\\CMM1")));
    m_properties.insert(QStringLiteral("programinformationfile"), Variant(QString()));
    // Also lower-case: doMachineProperty and setMachineProperty lower the name before using it as
    // a key.
    m_machineProperties.insert(QStringLiteral("serialnumber"), Variant(QStringLiteral("SIM-0001")));
    m_machineProperties.insert(QStringLiteral("dccavailable"), Variant(true));
}

SimHost::~SimHost()
{
    // Drop the held objects explicitly, so that their destructors run while
    // this object's members are still intact.
    m_agent.release();
    m_caller.release();
    // Each pending entry holds its posting agent; swapping to a local empties m_pending before
    // those references drop, so anything their release triggers sees an empty queue.
    std::deque<Pending> pending;
    pending.swap(m_pending);
    pending.clear();
    // Monitors go last, by the same swap-then-clear.
    detachAllMonitors();
}

const MemberTable& SimHost::members() const
{
    using M = MemberTable;
    // Property reads look the value up under the member's own name.
    auto property = [](const char* name) {
        // The key is computed once, when the table is built, and captured by value.
        const QString key = QString::fromLatin1(name).toLower();
        return guarded(MemberEntry{QString::fromLatin1(name), CallKind::Get, 0, 0,
                                   [key](Dispatch& self, ArgList&) {
                                       // The table belongs to SimHost::members(), so `self` is a
                                       // SimHost.
                                       return static_cast<SimHost&>(self).m_properties.value(key);
                                   }});
    };
    // Static and shared by all hosts; handlers reach state only through their parameter.
    static const MemberTable table{
        property("Language"),
        property("CommonDataProcess"),
        property("CommonDataHandle"),
        property("LastErrorStatus"),
        property("UserKey"),
        property("MachineKey"),
        property("ProgramInformationFile"),
        guarded(M::setter<SimHost>("ProgramInformationFile", &doPutProgramInformationFile)),
        guarded(M::method<SimHost>("CommandPost", 3, 3, &doCommandPost)),
        guarded(M::method<SimHost>("CommandAbortCurrent", 0, 0, &doCommandAbortCurrent)),
        guarded(M::method<SimHost>("CommandPostPriority", 1, 1, &doCommandPostPriority)),
        guarded(M::method<SimHost>("MachineProperty", 1, 1, &doMachineProperty)),
        guarded(M::method<SimHost>("AgentStart", 1, 1, &doAgentStart)),
        guarded(M::method<SimHost>("AgentComplete", 1, 1, &doAgentComplete)),
        guarded(M::method<SimHost>("AgentAbort", 0, 0, &doNothing)),
        guarded(M::method<SimHost>("AgentShowTop", 0, 0, &doNothing)),
        guarded(M::method<SimHost>("MonitorAttach", 2, 2, &doMonitorAttach)),
        guarded(M::method<SimHost>("MonitorDetach", 1, 1, &doMonitorDetach)),
        guarded(M::method<SimHost>("MonitorEventPost", 2, 2, &doMonitorEventPost)),
        guarded(M::method<SimHost>("MonitorMessagePost", 3, 3, &doMonitorMessagePost)),
    };
    return table;
}

// ---- Properties -------------------------------------------------------------

void SimHost::setProperty(const QString& name, Variant value)
{
    // An unknown name throws before anything is stored.
    m_properties.insert(propertyKey(name), std::move(value));
}

Variant SimHost::property(const QString& name) const
{
    return m_properties.value(propertyKey(name));
}

void SimHost::setMachineProperty(const QString& name, Variant value)
{
    m_machineProperties.insert(name.toLower(), std::move(value));
}

QString SimHost::programInformationFile() const
{
    const Variant v = m_properties.value(QStringLiteral("programinformationfile"));
    // A non-string value, such as one the agent set through the setter, is shown as debug text
    // rather than converted.
    return v.isString() ? v.rawString() : v.debugText();
}

Variant SimHost::doMachineProperty(SimHost& h, ArgList& a)
{
    const QString name = a[0].toString();
    const auto it = h.m_machineProperties.constFind(name.toLower());
    // A name never set answers Null, not Empty.
    return it == h.m_machineProperties.cend() ? Variant::null() : *it;
}

Variant SimHost::doPutProgramInformationFile(SimHost& h, ArgList& a)
{
    // Stored as received, with its automation type, not converted to text.
    h.m_properties.insert(QStringLiteral("programinformationfile"), a[0]);
    return {};
}

// ---- The agent ----------------------------------------------------------------

void SimHost::setAgent(ObjectRef agent)
{
    m_agent = std::move(agent);
}

void SimHost::releaseAgent()
{
    m_agent.release();
}

ObjectRef SimHost::contextFor(ObjectRef agent)
{
    // The context is given references to this host and to the agent.
    return ObjectRef(new SimHostContext(ObjectRef(this), std::move(agent)));
}

Variant SimHost::callFor(const ObjectRef& agent, QStringView member, CallKind kind, std::span<Arg> args)
{
    // A scope, not an assignment: the member may run a nested loop in which
    // another agent's context calls.
    const QScopedValueRollback<ObjectRef> scope(m_caller, agent);
    // Dispatches against this host's own table, so a call through a context reaches the same
    // handlers as a direct one, with m_caller set.
    return Dispatch::dispatchCall(member, kind, args);
}

// ---- Posted commands ------------------------------------------------------------

QStringList SimHost::postedTexts() const
{
    // Includes priority commands, whose id is 0.
    QStringList texts;
    for (const PostedCommand& c : m_posted)
        texts << c.text;
    return texts;
}

QStringList SimHost::priorityTexts() const
{
    QStringList texts;
    for (const PostedCommand& c : m_posted) {
        if (c.priority)
            texts << c.text;
    }
    return texts;
}

void SimHost::clearPosted()
{
    // Old record indices would point into the new list; NoRecord keeps deliverCompletion from
    // marking an unrelated record completed.
    m_posted.clear();
    for (Pending& p : m_pending)
        p.record = NoRecord;
}

void SimHost::recordPosted(const PostedCommand& command)
{
    m_posted.push_back(command);
}

Variant SimHost::doCommandPost(SimHost& h, ArgList& a)
{
    // Convert first: a command that is no text fails without using an id.
    PostedCommand c{0, a[0].toString(), a[1], a[2], false, false};
    // Ids start at 1 and rise by one per successful post: the third post gets 3.
    c.id = h.m_nextId++;
    // `record` is the index the command will take in m_posted, read before recordPosted pushes it;
    // `agent` is m_caller, empty for a call on the host itself.
    h.m_pending.push_back(Pending{c, h.m_posted.size(), false, h.m_caller});
    h.recordPosted(c);
    // The hook sees the command already pending, so isPending(c.id) is true inside it.
    if (h.m_onCommand)
        h.m_onCommand(c);
    // The mode is read at post time; a later setCompletionMode does not change this command's
    // plan.
    switch (h.m_mode) {
    case CompletionMode::Manual:
        break;
    case CompletionMode::Immediate:
        // Even Immediate goes through runLater, so no report happens inside CommandPost.
        h.scheduleCompletion(c.id, 0, false);
        break;
    case CompletionMode::Delayed:
        h.scheduleCompletion(c.id, h.m_delayMs, false);
        break;
    }
    return Variant(c.id);
}

Variant SimHost::doCommandPostPriority(SimHost& h, ArgList& a)
{
    // Not queued and given no id; m_nextId stays unchanged.
    PostedCommand c{0, a[0].toString(), Variant(), Variant(), true, false};
    h.recordPosted(c);
    if (h.m_onCommand)
        h.m_onCommand(c);
    return {};
}

// When the oldest command is already due, a second delivery is queued; whichever runs first
// reports it, and the other finds nothing pending and, not forced, does nothing.
Variant SimHost::doCommandAbortCurrent(SimHost& h, ArgList&)
{
    // The running command is the oldest one posted and not yet reported; it
    // ends now, and its completion is reported from the event loop.
    if (!h.m_pending.empty())
        h.scheduleCompletion(h.m_pending.front().command.id, 0, false);
    return {};
}

// ---- Completions ------------------------------------------------------------------

void SimHost::setCompletionMode(CompletionMode mode, int delayMs)
{
    m_mode = mode;
    // A negative delay is clamped to 0.
    m_delayMs = std::max(delayMs, 0);
}

bool SimHost::completeNext()
{
    // Takes the first entry in id order that is not due yet: with 1 due and 2, 3 pending, 2 is
    // scheduled.
    for (const Pending& p : m_pending) {
        if (!p.due) {
            scheduleCompletion(p.command.id, 0, false);
            return true;
        }
    }
    return false;
}

void SimHost::complete(qint32 id)
{
    // `force` makes the report happen even when `id` is no longer, or never was, pending.
    scheduleCompletion(id, 0, true);
}

void SimHost::completeWithId(qint32 reportedId)
{
    // Skips the queue, the hook and m_posted; the empty agent sends the report to the one given to
    // setAgent().
    runLater(0, [this, reportedId] { reportCompletion(reportedId, ObjectRef()); });
}

bool SimHost::completeLater(qint32 id, int delayMs)
{
    // Checked first, so no delivery is queued for an id that is not pending.
    if (findPending(id) == m_pending.end())
        return false;
    scheduleCompletion(id, std::max(delayMs, 0), false);
    return true;
}

bool SimHost::isPending(qint32 id) const
{
    return findPending(id) != m_pending.cend();
}

std::optional<SimHost::PostedCommand> SimHost::pendingCommand() const
{
    if (m_pending.empty())
        return std::nullopt;
    return m_pending.front().command;
}

std::deque<SimHost::Pending>::iterator SimHost::findPending(qint32 id)
{
    // Identifiers rise in posting order, so the queue is sorted by them.
    auto it = std::lower_bound(m_pending.begin(), m_pending.end(), id,
                               [](const Pending& p, qint32 v) { return p.command.id < v; });
    // lower_bound finds the first id not below `id`; only an exact match counts. With ids 2, 4, 7,
    // asking for 5 lands on 7 and returns end().
    return it != m_pending.end() && it->command.id == id ? it : m_pending.end();
}

std::deque<SimHost::Pending>::const_iterator SimHost::findPending(qint32 id) const
{
    auto it = std::lower_bound(m_pending.cbegin(), m_pending.cend(), id,
                               [](const Pending& p, qint32 v) { return p.command.id < v; });
    return it != m_pending.cend() && it->command.id == id ? it : m_pending.cend();
}

void SimHost::scheduleCompletion(qint32 id, int delayMs, bool force)
{
    // An id that is not pending is still scheduled; only the due flag is skipped.
    const auto it = findPending(id);
    if (it != m_pending.end())
        it->due = true;
    // The id is looked up again when the callback runs, since the entry may be gone by then.
    runLater(delayMs, [this, id, force] { deliverCompletion(id, force); });
}

void SimHost::deliverCompletion(qint32 id, bool force)
{
    const auto it = findPending(id);
    if (it == m_pending.end()) {
        // Already reported (an abort came first) unless asked for explicitly.
        if (force)
            reportCompletion(id, ObjectRef());
        return;
    }
    // Take the command off the queue before any outside code runs: the hook
    // and the agent may post and abort commands of their own.
    PostedCommand command = it->command;
    const std::size_t record = it->record;
    // Moved out so the reference survives the erase.
    ObjectRef agent = std::move(it->agent);
    m_pending.erase(it);
    command.completed = true;
    // Checks the index against the current size as well as NoRecord.
    if (record != NoRecord && record < m_posted.size())
        m_posted[record].completed = true;
    if (m_onComplete) {
        try {
            m_onComplete(command);
        } catch (const AutomationError& e) {
            ++m_completionErrors;
            m_lastCompletionError = e;
            // The report is skipped, and the command is already off the queue, so only a forced
            // complete(id) reports it later.
            return;
        } catch (const std::exception& e) {
            ++m_completionErrors;
            // Any other std::exception is kept as an internal AutomationError naming the hook.
            m_lastCompletionError = AutomationError::internal(QStringLiteral("SimHost.onComplete"),
                                                              QString::fromLocal8Bit(e.what()));
            return;
        }
    }
    reportCompletion(id, std::move(agent));
}

void SimHost::reportCompletion(qint32 id, ObjectRef agent)
{
    // Recorded before the agent check, so reportedIds() lists ids even when no agent receives
    // them.
    m_reported.push_back(id);
    // Held for the call: the agent may end inside it and the test may call
    // releaseAgent() from a hook.
    if (!agent)
        agent = m_agent;
    // With no agent at all, nothing is called and nothing is counted.
    if (!agent)
        return;
    CallTrace::PartyScope scope(Party::Host);
    Variant nID(id);
    // nID is passed by reference; its value after the call is not read.
    Arg args[] = {Arg::byRef(nID)};
    try {
        agent->call(u"CommandComplete", args);
    } catch (const AutomationError& e) {
        ++m_completionErrors;
        m_lastCompletionError = e;
    }
}

// ---- Agent requests -----------------------------------------------------------------

Variant SimHost::doAgentStart(SimHost& h, ArgList& a)
{
    // Recorded as text only; nothing is started.
    h.m_agentStartProgIds << a[0].toString();
    return {};
}

Variant SimHost::doAgentComplete(SimHost& h, ArgList& a)
{
    h.m_agentCompleteArgs.push_back(a[0]);
    return {};
}

Variant SimHost::doNothing(SimHost&, ArgList&)
{
    return {};
}

// ---- Monitors -----------------------------------------------------------------------

std::vector<ObjectRef> SimHost::attachedMonitors() const
{
    std::vector<ObjectRef> monitors;
    for (const Attachment& a : m_monitors)
        monitors.push_back(a.monitor);
    return monitors;
}

ObjectRef SimHost::monitorOf(const ObjectRef& agent) const
{
    // Searches from the back, so the newest attachment by `agent` wins.
    for (auto it = m_monitors.crbegin(); it != m_monitors.crend(); ++it) {
        if (it->agent == agent)
            return it->monitor;
    }
    return {};
}

void SimHost::detachAllMonitors()
{
    // Move the list out first: a monitor's destructor may call back.
    std::vector<Attachment> gone;
    gone.swap(m_monitors);
    gone.clear();
}

Variant SimHost::doMonitorAttach(SimHost& h, ArgList& a)
{
    ObjectRef monitor = a[0].toObject();
    // A missing monitor throws before m_lastAttachEvents changes.
    if (!monitor)
        throw AutomationError::objectRequired(QStringLiteral("HostContext.MonitorAttach"));
    // Recorded even when the call only re-attaches a monitor.
    h.m_lastAttachEvents = a[1];
    for (Attachment& existing : h.m_monitors) {
        // Re-attaching a monitor replaces its events only; its position and attaching agent stay.
        if (existing.monitor == monitor) {
            existing.events = a[1];
            return {};
        }
    }
    // The attaching agent is the current caller.
    h.m_monitors.push_back(Attachment{std::move(monitor), a[1], h.m_caller});
    return {};
}

Variant SimHost::doMonitorDetach(SimHost& h, ArgList& a)
{
    // A monitor that is not attached, or none at all, is ignored without error.
    const ObjectRef monitor = a[0].toObject();
    for (auto it = h.m_monitors.begin(); it != h.m_monitors.end(); ++it) {
        if (it->monitor == monitor) {
            // Erase first, release after: the release may destroy the monitor.
            Attachment gone = std::move(*it);
            // `gone` goes out of scope at the return, after the erase.
            h.m_monitors.erase(it);
            return {};
        }
    }
    return {};
}

Variant SimHost::doMonitorEventPost(SimHost& h, ArgList& a)
{
    h.m_postedEvents.push_back(PostedEvent{a[0], a[1]});
    return {};
}

Variant SimHost::doMonitorMessagePost(SimHost& h, ArgList& a)
{
    h.m_postedMessages.push_back(PostedMessage{a[0], a[1], a[2]});
    return {};
}

// `events` may be one value or an array; a numeric or string item matches when toLong() equals
// `event`, e.g. array {3, 7} holds 7; other kinds and failed conversions never match.
bool SimHost::holdsEvent(const Variant& events, std::int16_t event)
{
    auto matches = [event](const Variant& v) {
        try {
            return v.isNumeric() || v.isString() ? v.toLong() == event : false;
        } catch (const AutomationError&) {
            return false;
        }
    };
    // A single events value is matched on its own.
    if (!events.isArray())
        return matches(events);
    for (const Variant& item : events.array().items()) {
        if (matches(item))
            return true;
    }
    return false;
}

int SimHost::raiseEvent(std::int16_t event, Variant data)
{
    // Snapshot the targets: a monitor may detach inside its ProcessEvent.
    std::vector<ObjectRef> targets;
    for (const Attachment& a : m_monitors) {
        if (holdsEvent(a.events, event))
            targets.push_back(a.monitor);
    }
    CallTrace::PartyScope scope(Party::Host);
    for (const ObjectRef& monitor : targets) {
        // Fresh copies for each monitor, because the arguments go by reference.
        Variant iEvent(event);
        Variant vData(data);
        Arg args[] = {Arg::byRef(iEvent), Arg::byRef(vData)};
        // The host hears nothing back from ProcessEvent, ever: posted, so a
        // scan's points to a monitor in another process do not wait one by
        // one.
        monitor->post(u"ProcessEvent", args);
    }
    // Counts the matching monitors, not confirmed deliveries.
    return int(targets.size());
}

bool SimHost::settleEvent(std::int16_t event, QString* why)
{
    QStringList processes;
    for (const Attachment& a : m_monitors) {
        // Only remote monitors that hold the event count, each bus name once.
        if (const auto* remote = dynamic_cast<const RemoteObject*>(a.monitor.get());
            remote && holdsEvent(a.events, event) && !processes.contains(remote->busName()))
            processes << remote->busName();
    }
    ObjectBroker* broker = ObjectBroker::processBroker();
    for (const QString& process : processes) {
        // Without a broker in this process, the first listed process fails with an unavailable
        // status.
        const platform::Status settled = broker ? broker->settle(process)
                                                : platform::Status::unavailable(QStringLiteral("no bus in this process"));
        if (!settled.isOk()) {
            *why = settled.message();
            return false;
        }
    }
    // No remote monitors to wait for means true at once.
    return true;
}

void SimHost::raiseEventLater(std::int16_t event, Variant data, int delayMs)
{
    // The data is moved into the callback; raiseEvent then copies it for each monitor.
    runLater(delayMs, [this, event, data = std::move(data)] {
        try {
            raiseEvent(event, data);
        } catch (const AutomationError&) {
            // Only AutomationError is counted here.
            ++m_eventErrors;
        }
    });
}

} // namespace kestrine::sim

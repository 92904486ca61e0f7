#pragma once

#include "sim/SimObject.h"

#include "automation/Variant.h"

#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kestrine::sim {

// A simulated host context: the object a host application hands to
// Agent.Initialize. It answers the host context members by name, gives out
// command identifiers 1, 2, 3, ... and reports each command's completion by
// calling CommandComplete(nID), nID a 32-bit integer passed by reference, on
// the agent that posted the command.
//
// Agents. A host that makes more than one agent (one after the other, or a
// second one that Initialize refuses) gives each its own context,
// contextFor(agent): the host then knows which agent posts, and each
// completion goes back to the agent that posted the command. The host itself
// used as the context (the tests of one agent) reports to the agent given to
// setAgent(); so do completions of identifiers that are not pending
// (complete() of a reported command, completeWithId()), which have no
// posting agent to go back to.
//
// Completions. A completion is never reported inside CommandPost: it always
// arrives from the event loop, when the agent pumps messages or the test
// runs the loop. The completion mode decides when a posted command is due:
//   Manual     only on request: completeNext(), complete(id);
//   Immediate  as soon as the event loop runs its queued work;
//   Delayed    after a set delay, through a one-shot timer.
// CommandAbortCurrent makes the oldest pending command due at once, in
// every mode. A command is reported once: a completion that comes due for a
// command already reported (aborted, then its delay ran out) is dropped.
// Priority commands (CommandPostPriority) get no identifier (0 in posted())
// and no completion.
//
// Before a completion is reported, the onComplete hook runs for that
// command, so a test can set the machine's state the agent will read; the
// onCommand hook runs inside CommandPost (and CommandPostPriority), before
// the identifier goes back. Hooks get a copy of the command's record and
// should not throw: a hook that throws at a completion counts as a
// completion error and the report is skipped.
//
// Errors the agent raises from CommandComplete are caught and counted
// (completionErrors()); they never reach the event loop.
//
// References held: the agent given to setAgent() until releaseAgent(); the
// posting agent of each pending command until its completion is reported;
// each attached monitor until MonitorDetach (or detachAllMonitors()). All
// are released when the host is destroyed.
class SimHost : public SimObject {
    friend class SimHostContext;

public:
    SimHost();
    ~SimHost() override;

    QString typeName() const override { return QStringLiteral("HostContext"); }

    // ---- Properties -------------------------------------------------------
    // Language (i4 1033), CommonDataProcess (i4 4096), CommonDataHandle
    // (i4 1), LastErrorStatus (i4 0), UserKey ("Users\Operator"), MachineKey
    // ("Machines\CMM1"), ProgramInformationFile (""). Names in any letter
    // case; an unknown name throws std::invalid_argument.
    void setProperty(const QString& name, automation::Variant value);
    automation::Variant property(const QString& name) const;
    // The answers of MachineProperty(name), by name in any letter case;
    // defaults SerialNumber "SIM-0001", DCCAvailable True; names never set
    // answer Null.
    void setMachineProperty(const QString& name, automation::Variant value);

    // ---- The agent --------------------------------------------------------
    void setAgent(automation::ObjectRef agent);
    void releaseAgent();
    automation::ObjectRef agent() const { return m_agent; }
    // A new host context of this host for `agent` (a SimHostContext), to
    // hand to that agent's Initialize.
    automation::ObjectRef contextFor(automation::ObjectRef agent);
    // While a member of this host runs: the agent whose context the call
    // came through. Empty for a call on the host itself and outside calls.
    automation::ObjectRef caller() const { return m_caller; }

    // ---- Posted commands --------------------------------------------------
    struct PostedCommand {
        qint32 id = 0;               // 0 for a priority command
        QString text;
        automation::Variant second;  // the values CommandPost received
        automation::Variant third;
        bool priority = false;
        bool completed = false;      // its completion has been reported
    };
    // Every command posted since the last clearPosted(), in posting order.
    const std::vector<PostedCommand>& posted() const { return m_posted; }
    QStringList postedTexts() const;           // texts of CommandPost and CommandPostPriority
    QStringList priorityTexts() const;         // texts of CommandPostPriority only
    // Forgets the record of posted commands; commands still pending stay
    // pending and are reported as before.
    void clearPosted();

    // ---- Completions ------------------------------------------------------
    enum class CompletionMode { Manual, Immediate, Delayed };
    // Applies to commands posted from now on; pending ones keep their plan.
    void setCompletionMode(CompletionMode mode, int delayMs = 0);
    CompletionMode completionMode() const { return m_mode; }

    // Makes the oldest pending command that is not yet due come due; false
    // when there is none.
    bool completeNext();
    // Reports the completion of command `id` (its onComplete hook runs when
    // it is pending), even when it was reported before or never posted.
    void complete(qint32 id);
    // Reports `reportedId` (such as 0) without any posted command.
    void completeWithId(qint32 reportedId);
    // Makes pending command `id` come due after `delayMs` (0: as soon as the
    // event loop runs its queued work); false when it is not pending. Unlike
    // complete(), nothing is reported when the command has meanwhile been
    // reported another way (an abort came first).
    bool completeLater(qint32 id, int delayMs);
    // Whether command `id` was posted and its completion is not reported yet.
    bool isPending(qint32 id) const;

    // Posted (non-priority) commands whose completion is not reported yet,
    // including those already due but not yet delivered.
    int pendingCount() const { return int(m_pending.size()); }
    std::optional<PostedCommand> pendingCommand() const;  // the oldest of them

    void onCommand(std::function<void(const PostedCommand&)> hook) { m_onCommand = std::move(hook); }
    void onComplete(std::function<void(const PostedCommand&)> hook) { m_onComplete = std::move(hook); }

    // Identifiers reported to the agent through CommandComplete, in order.
    const std::vector<qint32>& reportedIds() const { return m_reported; }
    int completionErrors() const { return m_completionErrors; }
    std::optional<automation::AutomationError> lastCompletionError() const { return m_lastCompletionError; }

    // ---- Other recorded host calls ----------------------------------------
    int agentCompleteCount() const { return int(m_agentCompleteArgs.size()); }
    std::vector<automation::Variant> agentCompleteArgs() const { return m_agentCompleteArgs; }
    QStringList agentStartProgIds() const { return m_agentStartProgIds; }
    int agentAbortCount() const { return callCount(QStringLiteral("AgentAbort")); }
    int agentShowTopCount() const { return callCount(QStringLiteral("AgentShowTop")); }
    QString programInformationFile() const;

    // ---- Monitors ---------------------------------------------------------
    std::vector<automation::ObjectRef> attachedMonitors() const;
    // The monitor that `agent` attached through its context (the newest
    // when it attached several); empty when it has none attached.
    automation::ObjectRef monitorOf(const automation::ObjectRef& agent) const;
    // The events array of the last MonitorAttach call (Empty before any).
    automation::Variant lastAttachEvents() const { return m_lastAttachEvents; }
    // Releases every attached monitor, as MonitorDetach would.
    void detachAllMonitors();

    struct PostedEvent {
        automation::Variant event;  // as received: the 16-bit event number
        automation::Variant data;
    };
    const std::vector<PostedEvent>& postedEvents() const { return m_postedEvents; }

    struct PostedMessage {
        automation::Variant key;
        automation::Variant message;
        automation::Variant text;
    };
    const std::vector<PostedMessage>& postedMessages() const { return m_postedMessages; }

    // Calls ProcessEvent(iEvent, vData), both by reference, iEvent a 16-bit
    // integer, on every attached monitor whose events array holds `event`,
    // in attachment order, as the host. The call is posted (Dispatch::post):
    // a monitor answers nothing to ProcessEvent, so nothing is waited for and
    // no error comes back. Returns how many monitors were called.
    int raiseEvent(std::int16_t event, automation::Variant data);
    // Returns once every monitor in another process that `event` was posted
    // to has taken it (posts keep their order, so one round trip to its
    // process behind them is enough); what the agent does with it meanwhile
    // (calls to the data port) is served here. Monitors in this process took
    // it already. False, with the reason, when a process cannot be reached.
    bool settleEvent(std::int16_t event, QString* why);
    // The same from the event loop after `delayMs`.
    void raiseEventLater(std::int16_t event, automation::Variant data, int delayMs = 0);
    int eventErrors() const { return m_eventErrors; }

protected:
    const automation::MemberTable& members() const override;

private:
    struct Pending {
        PostedCommand command;
        std::size_t record;          // index into m_posted, or NoRecord after clearPosted()
        bool due;                    // a completion is scheduled
        automation::ObjectRef agent; // the agent that posted it; empty: posted on the host itself
    };
    static constexpr std::size_t NoRecord = std::size_t(-1);

    struct Attachment {
        automation::ObjectRef monitor;
        automation::Variant events;
        automation::ObjectRef agent;  // whose context attached it; empty: the host itself
    };

    static automation::Variant doCommandPost(SimHost& h, automation::ArgList& a);
    static automation::Variant doCommandPostPriority(SimHost& h, automation::ArgList& a);
    static automation::Variant doCommandAbortCurrent(SimHost& h, automation::ArgList& a);
    static automation::Variant doMachineProperty(SimHost& h, automation::ArgList& a);
    static automation::Variant doPutProgramInformationFile(SimHost& h, automation::ArgList& a);
    static automation::Variant doAgentStart(SimHost& h, automation::ArgList& a);
    static automation::Variant doAgentComplete(SimHost& h, automation::ArgList& a);
    static automation::Variant doNothing(SimHost& h, automation::ArgList& a);
    static automation::Variant doMonitorAttach(SimHost& h, automation::ArgList& a);
    static automation::Variant doMonitorDetach(SimHost& h, automation::ArgList& a);
    static automation::Variant doMonitorEventPost(SimHost& h, automation::ArgList& a);
    static automation::Variant doMonitorMessagePost(SimHost& h, automation::ArgList& a);

    automation::Variant callFor(const automation::ObjectRef& agent, QStringView member, automation::CallKind kind,
                                std::span<automation::Arg> args);
    void recordPosted(const PostedCommand& command);
    void scheduleCompletion(qint32 id, int delayMs, bool force);
    void deliverCompletion(qint32 id, bool force);
    // Reports `id` to `agent`, or to the agent given to setAgent() when it
    // is empty.
    void reportCompletion(qint32 id, automation::ObjectRef agent);
    std::deque<Pending>::iterator findPending(qint32 id);
    std::deque<Pending>::const_iterator findPending(qint32 id) const;
    static bool holdsEvent(const automation::Variant& events, std::int16_t event);

    QHash<QString, automation::Variant> m_properties;         // keyed by lower-case name
    QHash<QString, automation::Variant> m_machineProperties;  // keyed by lower-case name
    automation::ObjectRef m_agent;
    automation::ObjectRef m_caller;  // see caller()

    qint32 m_nextId = 1;
    std::vector<PostedCommand> m_posted;
    std::deque<Pending> m_pending;  // by identifier, which is posting order
    CompletionMode m_mode = CompletionMode::Manual;
    int m_delayMs = 0;
    std::function<void(const PostedCommand&)> m_onCommand;
    std::function<void(const PostedCommand&)> m_onComplete;
    std::vector<qint32> m_reported;
    int m_completionErrors = 0;
    std::optional<automation::AutomationError> m_lastCompletionError;

    std::vector<automation::Variant> m_agentCompleteArgs;
    QStringList m_agentStartProgIds;
    std::vector<Attachment> m_monitors;
    automation::Variant m_lastAttachEvents;
    std::vector<PostedEvent> m_postedEvents;
    std::vector<PostedMessage> m_postedMessages;
    int m_eventErrors = 0;
};

} // namespace kestrine::sim

/*
 * Implements the agent object that sits between a host context, the machine data peer and a data
 * port. Initialize claims the process-wide live-agent slot and creates the machine data, the
 * monitor and the messenger window. Terminate tears these down step by step, and FinishAgent tells
 * the host and waits briefly. Every command to the host goes through postToHost, which sets
 * m_bBusy; CommandComplete clears it, and waits pump the apartment until then. Any Terminate can
 * run inside such a pumped wait, so callers check m_bTerminating after each send, because the
 * shared g_obj references may be gone by then. The point cycle is MeasurePoint, then
 * CommandComplete reading coordinates, sending the result and re-arming.
 */
#include "agent/Agent.h"

#include "peers/ProcessRefs.h"
#include "platform/Invariant.h"
#include "agent/AgentSettings.h"
#include "agent/frmMessengerAgent.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "automation/CallDeadline.h"
#include "automation/CallTrace.h"
#include "activation/ClassRegistration.h"
#include "activation/ClassTable.h"
#include "automation/SafeArray.h"
#include "automation/WaitClock.h"
#include "monitor/Monitor.h"
#include "peers/DataPort.h"
#include "peers/HostContext.h"
#include "peers/HostEvents.h"
#include "peers/MachineCommands.h"
#include "peers/MachineData.h"
#include "registry/RegEntry.h"
#include "text/MessageBoxOptions.h"
#include "text/modMessageBox.h"
#include "text/modStringRes.h"
#include "util/modUtilities.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QScopeGuard>

namespace kestrine {

// Logging category for the agent's diagnostics, written with qCInfo on a failed Initialize and
// qCWarning on unhandled errors.
Q_LOGGING_CATEGORY(lcAgent, "kestrine.agent")

using namespace automation;
using peers::DataPort;
using peers::HostContext;
using peers::MachineData;
namespace MachineCommand = peers::MachineCommand;
using modStringRes::GetResString;

namespace {

// The operator's questions: the machine is not ready (OK goes on, Cancel
// ends the agent), and whether the probe is analog.
constexpr std::int16_t NotReadyQuestion = MessageBoxOptions::OkCancel | MessageBoxOptions::Exclamation;
// A Yes/No question; in RunOperation, Yes picks the analog shape command and any other answer the
// plain one.
constexpr std::int16_t AnalogProbeQuestion = MessageBoxOptions::YesNo | MessageBoxOptions::Question;

// An Initialize is between its check for a live agent and recording itself
// as the live one (process-wide, as the live agent is).
bool s_initializing = false;

// A result that a peer's Initialize gives to accept: True (-1) or Null.
bool isTrueOrNull(const Variant& v)
{
    // Null accepts, as a peer that returns nothing is taken to agree.
    if (v.isNull())
        return true;
    // Text accepts when, after trimming, it reads "True" in any letter case or exactly "-1": "
    // true " accepts, "1" refuses.
    if (v.isString())
        return v.rawString().trimmed().compare(QLatin1String("True"), Qt::CaseInsensitive) == 0
            || (v.rawString().trimmed() == QLatin1String("-1"));
    // Any other value accepts only when it is numeric and converts to exactly -1, so a numeric 1
    // refuses.
    return v.isNumeric() && v.toDouble() == -1.0;
}

// The "=" comparison of a machine status with a number: Null compares as
// not equal (an If on Null takes the Else branch); Empty is 0.
bool statusEquals(const Variant& status, double value)
{
    // Null never matches, so a Null status never selects a status branch in CommandComplete or
    // RunOperation.
    if (status.isNull())
        return false;
    return status.toDouble() == value;
}

} // namespace

Agent::Agent() : Dispatch(Party::Agent) {}

// Maps each lifecycle state to lower-case text; the return after the switch covers a value outside
// the enumeration.
const char* Agent::lifecycleName(Lifecycle state)
{
    switch (state) {
    case Lifecycle::Created: return "created";
    case Lifecycle::Live: return "live";
    case Lifecycle::Starting: return "starting";
    case Lifecycle::Running: return "running";
    case Lifecycle::Terminating: return "terminating";
    case Lifecycle::Ended: return "ended";
    }
    return "created";
}

// Registers an in-process factory under the agent's ProgID; each call of the factory makes a fresh
// Agent held by an ObjectRef, so creation by that ProgID never reaches the settings store.
void Agent::registerClass()
{
    ClassTable::instance().registerClass(QString::fromLatin1(ClassRegistration::AgentProgId),
                                         [] { return ObjectRef(new Agent); });
}

// std::exchange clears the field before destroy, so nothing reached from destroy finds the window
// still set.
Agent::~Agent()
{
    // Normally Terminate has destroyed the window; the window holds a
    // reference to its agent, so an agent with a window is not destroyed.
    if (frmMessengerAgent* window = std::exchange(m_frmMessenger, nullptr))
        window->destroy();
}

// ---------------------------------------------------------------------------
// Lifecycle

std::int16_t Agent::Initialize(const Variant& objContext, const Variant& /*sDmdLine*/)
{
    // The check runs on every exit, including a refusal and the failure path through Terminate.
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    // These flags are reset before the refusal check, so even a refused agent starts with cancel
    // off, Qualify on and the S suffix on.
    m_bInitFailed = false;
    m_bCancelMeasure = false;
    m_bQualify = true;
    m_bMeasureSuffixS = true;

    // Refused: nothing else is touched, the live agent keeps everything.
    // The check and the claim are one step: the calls below wait, and
    // another Initialize served inside such a wait must see this one.
    if (g_objLiveAgent || s_initializing)
        return 0;
    // From here on a nested Initialize served during one of the waits below is refused; the guard
    // clears the claim on every exit, so a later Initialize can try again after a failure.
    s_initializing = true;
    const auto claimed = qScopeGuard([] { s_initializing = false; });

    try {
        // Ownership is taken before anything can throw, so the Terminate in the failure paths
        // releases the references this call has set so far.
        m_bOwnsProcessRefs = true;
        // A non-object argument leaves the context empty and raises object required, which the
        // catch below turns into a return of 0.
        g_objContext = objContext.toObject();
        if (!g_objContext)
            throw AutomationError::objectRequired(QStringLiteral("Agent.Initialize"));
        const HostContext host(g_objContext);

        // Resource strings are loaded and their language taken from the host before any message
        // box can need them.
        modStringRes::InitResStrings();
        modStringRes::SetResLanguage(host.Language().toLong());

        g_objMachineData = createObject(QString::fromLatin1(MachineData::ProgId));
        const Variant process = host.CommonDataProcess();
        const Variant handle = host.CommonDataHandle();
        // A refusal from the machine data peer ends the agent at once; g_objLiveAgent is still
        // empty here, so FinishAgent sends no AgentComplete and only releases the globals.
        if (!isTrueOrNull(MachineData(g_objMachineData).Initialize(process, handle))) {
            m_bInitFailed = true;
            Terminate();
            return 0;
        }

        // The monitor gets the context and a reference to this agent before the agent becomes
        // live.
        m_objMonitor = ObjectRef(new Monitor);
        static_cast<Monitor*>(m_objMonitor.get())->Initialize(g_objContext, ObjectRef(this));

        // Becoming live only after both peers are in place means no other caller sees a half-built
        // live agent; from now on invariant 2 requires m_bOwnsProcessRefs.
        g_objLiveAgent = ObjectRef(this);
        m_lifecycle = Lifecycle::Live;

        // The window is made last; Start hands it a reference to this agent.
        m_frmMessenger = new frmMessengerAgent;
        m_frmMessenger->Start(ObjectRef(this));
        // -1 is the automation True that callers expect for success.
        return -1;
    } catch (const std::exception& e) {
        // Any failure, a 429 from createObject included, is only logged; the caller sees 0 and the
        // agent is terminated.
        qCInfo(lcAgent) << "Initialize failed:" << e.what();
        m_bInitFailed = true;
        Terminate();
        return 0;
    }
}

void Agent::Terminate()
{
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    // The host may call Terminate again while this one runs: from its
    // AgentComplete handler, or while the shutdown wait pumps. Running the
    // steps again would send a second AgentComplete and start a second wait.
    if (m_bTerminateRunning)
        return;
    m_bTerminateRunning = true;
    // On every exit, the owner-less early return included, the running flag is cleared and the
    // state becomes Ended.
    const auto done = qScopeGuard([this] {
        m_bTerminateRunning = false;
        m_lifecycle = Lifecycle::Ended;
    });
    // The deadline object lives until Terminate returns, so it covers every peer call below,
    // FinishAgent's included.
    m_lifecycle = Lifecycle::Terminating;
    // A peer that does not answer (stopped, or waiting itself) must not
    // hold the agent's end: its calls give up at this deadline.
    const CallDeadline peersAnswerBy(TerminateCallDeadline);

    // Every step runs even when an earlier one failed.
    m_bTerminating = true;

    // The monitor is detached first; its errors are dropped so that the later steps still run.
    if (m_objMonitor) {
        try {
            static_cast<Monitor*>(m_objMonitor.get())->Terminate();
        } catch (const std::exception&) {
        }
        m_objMonitor.release();
    }

    if (m_frmMessenger) {
        // The field is cleared before destroy, so a re-entrant call during destroy sees no window.
        frmMessengerAgent* window = m_frmMessenger;
        m_frmMessenger = nullptr;
        window->destroy();
    }

    // The process-wide references belong to the agent that took them: a
    // refused agent's Terminate must not end the live agent's peers.
    if (!m_bOwnsProcessRefs)
        return;

    // The data port is ended before the command abort, and the abort's host call then finds no
    // port to report to.
    if (g_objDataPort) {
        try {
            DataPort(g_objDataPort).Terminate();
        } catch (const std::exception&) {
        }
        g_objDataPort.release();
    }

    // The busy flag is cleared before the abort; the abort itself does not wait while terminating,
    // so an unanswered command cannot block shutdown.
    if (m_bBusy) {
        m_bBusy = false;
        MsgrCommandAbortCurrent();  // does not wait: m_bTerminating is set
    }

    g_objMachineData.release();
    // A failed Initialize reports itself as aborted; a normal end reports False.
    FinishAgent(m_bInitFailed);
    m_bOwnsProcessRefs = false;
}

void Agent::FinishAgent(bool bAborted)
{
    // Only while an agent is live is the host told; by invariant 2 an owning agent that gets here
    // is the live one.
    if (g_objLiveAgent) {
        try {
            Variant aborted(bAborted);
            // A failing host handler is ignored; the wait and the releases below still happen.
            HostContext(g_objContext).AgentComplete(aborted);
        } catch (const std::exception&) {
        }
        // About one second in which queued messages and incoming calls still
        // run. Measured on the wait clock (monotonic, so no counter wrap can
        // stretch or cut it; driven by tests).
        WaitClock& clock = WaitClock::current();
        // The deadline is fixed once, so re-entrant calls served during the wait do not move it.
        const auto deadline = clock.now() + ShutdownWait;
        // The loop ends early when something served during pass releases the live agent; otherwise
        // it ends at the deadline. For example, with 300 ms left it passes 300 ms; if time is
        // already past, left is negative and is clamped to 0.
        while (g_objLiveAgent) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
            try {
                clock.pass(std::max(left, std::chrono::milliseconds(0)));
            } catch (const std::exception&) {
            }
            // Past the deadline the live slot is emptied here, which ends the loop.
            if (clock.now() >= deadline)
                g_objLiveAgent.release();
        }
    }
    // The globals are cleared whether or not the host was told, so a later Initialize finds no
    // live agent.
    g_objContext.release();
    g_objMachineData.release();
    g_objLiveAgent.release();
}

// With unchecked builds the constexpr branch returns before any test.
void Agent::checkInvariants() const
{
    if constexpr (!platform::Invariant::Checked)
        return;
    KESTRINE_INVARIANT(!(m_bMeasuring && m_bCancelMeasure),
                       "Agent 1: a measurement is never running and cancelled at once");
    // This test and the next together say that the live agent and the owner of the process-wide
    // references are the same agent whenever both exist.
    KESTRINE_INVARIANT(g_objLiveAgent.get() != this || m_bOwnsProcessRefs,
                       "Agent 2: the live agent is the one that took the process-wide references");
    KESTRINE_INVARIANT(!m_bOwnsProcessRefs || g_objLiveAgent.isEmpty() || g_objLiveAgent.get() == this,
                       "Agent 2: an agent that holds the process-wide references is the live one or none is");
}

void Agent::ShowTop()
{
    HostContext(g_objContext).AgentShowTop();
}

// Defaults: InternalError, the caller's place as source, and the exception's text.
void Agent::reportUnhandledError(const QString& where, const std::exception& error)
{
    int number = AutomationError::InternalError;
    QString source = where;
    QString description = QString::fromLocal8Bit(error.what());
    // An AutomationError supplies its own number and description, and its source when that is not
    // empty.
    if (const auto* e = dynamic_cast<const AutomationError*>(&error)) {
        number = e->number();
        if (!e->source().isEmpty())
            source = e->source();
        description = e->description();
    }
    qCWarning(lcAgent).noquote() << QStringLiteral("%1: error %2 (%3): %4").arg(where).arg(number).arg(source, description);
    // The last notice is kept even when there is no monitor to signal.
    m_lastErrorNotice = {number, source, description};
    // Without a monitor the error stays in the log and m_lastErrorNotice. The monitor gets the
    // number clamped to 16 bits, so 70000 arrives as 32767.
    if (!m_objMonitor)
        return;
    // SignalError swallows its own failures.
    static_cast<Monitor*>(m_objMonitor.get())->SignalError(std::int16_t(std::clamp(number, -32768, 32767)), source, description);
}

// ---------------------------------------------------------------------------
// Host command channel

bool Agent::InternalSendCommand(const Variant& vCmdList, Variant* vLastError)
{
    // A null pointer and a Missing Variant both count as no status wanted.
    const bool omitted = vLastError == nullptr || vLastError->isMissing();
    // Without a host nothing is posted, the busy flag is untouched and the result is False.
    if (!g_objContext)
        return false;

    // bNoStatus goes by reference as the third argument, and its value after the wait decides
    // whether the host's last error status is read.
    Variant bNoStatus(omitted);
    postToHost(vCmdList, Arg(true), Arg::byRef(bNoStatus), Await::Completion);

    // Any completion report ends the wait, whatever its identifier.
    while (m_bBusy && !m_bTerminating)
        Apartment::pumpOnce();

    // True only when the agent did not start terminating during the wait.
    bool result = false;
    if (!m_bTerminating) {
        if (!bNoStatus.toBool()) {
            Variant status = HostContext(g_objContext).LastErrorStatus();
            if (vLastError)
                *vLastError = std::move(status);
        }
        result = true;
    }
    // The flag is cleared on every path, including when Terminate cut the wait short.
    m_bBusy = false;
    return result;
}

// Posts a text command with no status wanted; callers look at m_bTerminating afterwards instead of
// at the result.
bool Agent::sendAndWait(const QString& command)
{
    return InternalSendCommand(Variant(command));
}

// While terminating or without a host nothing is posted and the result is 0, which matches no
// command identifier in CommandComplete.
std::int32_t Agent::PostCommand(const Variant& vCmd, Variant& bSecond, Variant& bThird, Await await)
{
    if (m_bTerminating || !g_objContext)
        return 0;
    // CommandPost's answer, as a Long, is the identifier that CommandComplete compares against.
    return postToHost(vCmd, Arg::byRef(bSecond), Arg::byRef(bThird), await).toLong();
}

Variant Agent::postToHost(const Variant& vCmd, Arg second, Arg third, Await await)
{
    // Every command the agent sends goes out here, so that the busy flag
    // cannot be left set by a post that never happened: a refused post leaves
    // no command behind whose completion would clear it, and the next abort
    // would wait for ever. The flag goes back to what it was, not to False: a
    // command posted earlier may still be outstanding.
    const bool wasBusy = m_bBusy;
    if (await == Await::Completion) {
        m_bBusy = true;
        // A non-text command is recorded by its debug text.
        m_sAwaitedCommand = vCmd.isString() ? vCmd.rawString() : vCmd.debugText();
    }
    try {
        return HostContext(g_objContext).CommandPost(vCmd, std::move(second), std::move(third));
    } catch (...) {
        // The flag goes back to its earlier value before the error propagates to the caller.
        m_bBusy = wasBusy;
        throw;
    }
}

void Agent::MsgrCommandAbortCurrent()
{
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    try {
        // Cancel set and measuring cleared together keep invariant 1 whatever the host call does.
        m_bCancelMeasure = true;
        m_bMeasuring = false;
        HostContext(g_objContext).CommandAbortCurrent();
        // During Terminate there is no wait, since a completion may never come.
        if (!m_bTerminating) {
            while (m_bBusy)
                Apartment::pumpOnce();
        }
    } catch (const std::exception&) {
        // Any error, in the host call or in the wait, ends in a beep instead of propagating.
        QApplication::beep();
    }
}

// Unlike MsgrCommandAbortCurrent, errors propagate here, and the wait ignores m_bTerminating.
void Agent::MsgrCommandAbort()
{
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    m_bCancelMeasure = true;
    m_bMeasuring = false;
    HostContext(g_objContext).CommandAbortCurrent();
    // Once the host context is gone no completion can clear the flag any
    // more; stop waiting then.
    while (m_bBusy && g_objContext)
        Apartment::pumpOnce();
}

void Agent::MsgrClearMPError()
{
    // The running command is aborted first, then the clear goes out as a priority post, then the
    // next measurement is armed.
    MsgrCommandAbortCurrent();
    HostContext(g_objContext).CommandPostPriority(QLatin1String(MachineCommand::ClearError));
    MeasurePoint(false);
}

void Agent::MsgrAgentStart(const QString& sProgID)
{
    // An empty ProgID is ignored without calling the host.
    if (sProgID.isEmpty())
        return;
    // The host gets a Variant copy, so nothing it writes into its argument reaches the caller's
    // string.
    Variant copy(sProgID);
    HostContext(g_objContext).AgentStart(copy);
}

void Agent::MsgrAgentComplete(bool bAborted)
{
    const HostContext host(g_objContext);
    // The running command is aborted before the host hears of the end.
    host.CommandAbortCurrent();
    Variant copy(bAborted);
    host.AgentComplete(copy);
}

void Agent::MsgrAgentAbort()
{
    HostContext(g_objContext).AgentAbort();
}

void Agent::PostEnable()
{
    setPostEnabled(true);
}

void Agent::PostDisable()
{
    setPostEnabled(false);
}

void Agent::setPostEnabled(bool enabled)
{
    // A missing window raises object not set, named after the public method that was called.
    if (!m_frmMessenger)
        throw AutomationError::objectNotSet(enabled ? QStringLiteral("Agent.PostEnable") : QStringLiteral("Agent.PostDisable"));
    enabled ? m_frmMessenger->PostEnable() : m_frmMessenger->PostDisable();
    // The data port is optional here; before InitMachine has created one, only the window is
    // switched.
    if (g_objDataPort) {
        const DataPort port(g_objDataPort);
        enabled ? port.PostEnable() : port.PostDisable();
    }
}

// ---------------------------------------------------------------------------
// Point measurement cycle

void Agent::MeasurePoint(bool bForceManualMode)
{
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    // With no real machine (set by Loopback) no measurement is armed at all.
    if (m_bLoopback)
        return;
    // Forced manual mode: MeasureNone is posted ahead of the measure command.
    if (bForceManualMode) {
        Variant second(false), third(true);
        PostCommand(Variant(QLatin1String(MachineCommand::MeasureNone)), second, third);
    }
    m_bCancelMeasure = false;
    m_bMeasuring = true;

    // For example, with Qualify off and the suffix still on, the command is MeasureNonQualify
    // followed by SuffixS.
    QString command = QLatin1String(m_bQualify ? MachineCommand::Measure : MachineCommand::MeasureNonQualify);
    if (m_bMeasureSuffixS)
        command += QLatin1String(MachineCommand::SuffixS);
    // Busy from just before the post; when nothing goes out (terminating, no
    // host, the host refused) no completion will come, and the flag is not
    // left set for an abort to wait on.
    Variant second(true), third(false);
    // The identifier is 0 when nothing went out, so no completion can match it.
    m_nMeasureCmdID = PostCommand(Variant(command), second, third, Await::Completion);
}

void Agent::CommandComplete(std::int32_t nID)
{
    const auto invariants = qScopeGuard([this] { checkInvariants(); });
    // Any completion clears busy, even one for an identifier the agent does not track.
    m_bBusy = false;
    // Once Terminate has begun the machine data object may be released
    // already (a completion arriving during the shutdown wait): the report is
    // accepted, and nothing is read.
    if (m_bTerminating || !m_bMeasuring)
        return;

    const MachineData machine(g_objMachineData);
    if (m_bMeasureSuffixS) {
        // Each comparison reads the status again, all three of them.
        const bool r21 = statusEquals(machine.S0(), -21);
        const bool r22 = statusEquals(machine.S0(), -22);
        const bool r23 = statusEquals(machine.S0(), -23);
        if (r21 || r22 || r23) {
            m_bMeasureSuffixS = false;
            MeasurePoint(false);
            return;
        }
        // For status -89 the data port gets an RCU RETURN key press and the measurement is armed
        // again.
        if (statusEquals(machine.S0(), -89)) {
            DataPort(g_objDataPort).OnKeyDownRCURETURN();
            MeasurePoint(false);
            return;
        }
    }

    // First stage: the touched point comes from s(2..4, 0); then the current position is asked
    // for, and its completion continues below.
    if (nID == m_nMeasureCmdID) {
        if (m_bTerminating || m_bCancelMeasure)
            return;
        m_dX = machine.s(2, 0).toDouble();
        m_dY = machine.s(3, 0).toDouble();
        m_dZ = machine.s(4, 0).toDouble();
        Variant second(true), third(true);
        m_nPositionCmdID = PostCommand(Variant(QLatin1String(MachineCommand::CurrentPosition)), second, third);
        return;
    }
    if (nID == m_nPositionCmdID) {
        if (m_bTerminating || m_bCancelMeasure)
            return;
        // The vector is the touched point minus the current position: a touch at X 10.0 with the
        // probe now at 12.5 gives VecX -2.5.
        m_dVecX = m_dX - machine.s(2, 0).toDouble();
        m_dVecY = m_dY - machine.s(3, 0).toDouble();
        m_dVecZ = m_dZ - machine.s(4, 0).toDouble();
    } else if (nID == m_nCombinedCmdID) {
        if (m_bTerminating || m_bCancelMeasure)
            return;
        // A combined command carries both the point in s(2..4, 0) and the vector in s(14..16, 0).
        m_dX = machine.s(2, 0).toDouble();
        m_dY = machine.s(3, 0).toDouble();
        m_dZ = machine.s(4, 0).toDouble();
        m_dVecX = machine.s(14, 0).toDouble();
        m_dVecY = machine.s(15, 0).toDouble();
        m_dVecZ = machine.s(16, 0).toDouble();
    } else {
        // Completions of other commands end here with nothing sent.
        return;
    }
    // Each completed point is sent, and the next touch is armed straight away.
    sendResult();
    MeasurePoint(false);
}

void Agent::sendResult()
{
    // The six values go by reference, as the fields themselves would; what
    // the port leaves in them is taken back.
    Variant values[6] = {m_dX, m_dY, m_dZ, m_dVecX, m_dVecY, m_dVecZ};
    // The seventh argument, False, goes by value; the six values go by reference.
    Arg args[7] = {Arg::byRef(values[0]), Arg::byRef(values[1]), Arg::byRef(values[2]),
                   Arg::byRef(values[3]), Arg::byRef(values[4]), Arg::byRef(values[5]), Arg(false)};
    DataPort(g_objDataPort).SendMeasurementResult(args);
    // The point counts as measured once the port call returns without raising.
    ++m_counts.pointsMeasured;
    double* fields[6] = {&m_dX, &m_dY, &m_dZ, &m_dVecX, &m_dVecY, &m_dVecZ};
    for (int i = 0; i < 6; ++i) {
        // Only Double results are copied back; a value the port turned into another type leaves
        // its field unchanged.
        if (values[i].type() == VarType::Double)
            *fields[i] = values[i].rawDouble();
    }
}

// ---------------------------------------------------------------------------
// Start-up sequence

bool Agent::Loopback()
{
    const Variant serial = HostContext(g_objContext).MachineProperty(QStringLiteral("SerialNumber"));
    // Null, Empty or empty text: no real machine. Any other value (a number
    // included) names one.
    m_bLoopback = serial.isNull() || serial.isEmpty() || (serial.isString() && serial.rawString().isEmpty());
    // The result also sets m_bLoopback, which MeasurePoint checks before arming.
    return m_bLoopback;
}

bool Agent::DCCAvailable()
{
    const Variant dcc = HostContext(g_objContext).MachineProperty(QStringLiteral("DCCAvailable"));
    // Null counts as no controller; any other value goes through toBool.
    return dcc.isNull() ? false : dcc.toBool();
}

bool Agent::WaitMachineReady()
{
    // With no real machine there is nothing to wait for.
    if (Loopback())
        return true;
    // The on-line flag is machine state that may change without any event on
    // this thread: look again at a short interval while waiting.
    for (;;) {
        WaitClock::current().pass(Apartment::RecheckInterval);
        // A Terminate during the pass reports ready, so the caller goes on to its own
        // m_bTerminating check.
        if (m_bTerminating)
            return true;
        const Variant online = MachineData(g_objMachineData).MpOnLine();
        // Null does not count as online.
        if (!online.isNull() && online.toBool())
            break;
    }
    sendAndWait(QLatin1String(MachineCommand::ReadyCheck));
    // Terminated during the send: the machine data object is gone; the
    // caller stops at its own check.
    if (m_bTerminating)
        return true;
    const Variant status = MachineData(g_objMachineData).S0D();
    // A Null status counts as ready; otherwise the machine is not ready exactly when S0D's text
    // equals "%2".
    return status.isNull() || status.toString() != QLatin1String("%2");
}

void Agent::InitMachine()
{
    // Only a live agent becomes Starting; an InitMachine in another state leaves the state
    // unchanged.
    if (m_lifecycle == Lifecycle::Live)
        m_lifecycle = Lifecycle::Starting;
    // A start-up that stops before the data port hears SendCMMReady (an
    // error notice, a refusal) leaves the agent live, not starting.
    struct StartUpEnd {
        // Any exit before Running, early returns and errors included, puts a Starting agent back
        // to Live.
        Lifecycle& state;
        ~StartUpEnd()
        {
            if (state == Lifecycle::Starting)
                state = Lifecycle::Live;
        }
    } startUpEnd{m_lifecycle};
    RegEntry reg;

    reg.OpenKey(QLatin1String(AgentSettings::TempFolder::Key));
    QString directory = reg.GetString(QLatin1String(AgentSettings::TempFolder::Directory));
    // A configured folder that does not exist falls back to the fixed folder.
    if (!modUtilities::DirExists(directory))
        directory = QLatin1String(AgentSettings::TempFolder::Fallback);
    const QString path = modUtilities::JoinPath(directory, QLatin1String(AgentSettings::ProgramInformationFile));
    // The file is cleared before the host is told where it is.
    modUtilities::ClearIniFile(path);
    HostContext(g_objContext).setProgramInformationFile(path);

    const bool ready = WaitMachineReady();
    if (m_bTerminating)
        return;
    // Not ready with a controller: one question, and on OK an operator message and a Stop. Without
    // a controller the question repeats until the machine is ready or Cancel is chosen.
    if (!ready) {
        if (DCCAvailable()) {
            if (modMessageBox::ShowMessage(GetResString(70014), NotReadyQuestion, GetResString(70015)) == MessageBoxOptions::Cancel) {
                Terminate();
                return;
            }
            if (m_bTerminating)
                return;
            sendAndWait(MachineCommand::operatorMessage(GetResString(70016)));
            if (m_bTerminating)
                return;
            sendAndWait(QLatin1String(MachineCommand::Stop));
            if (m_bTerminating)
                return;
        } else {
            for (;;) {
                if (modMessageBox::ShowMessage(GetResString(70017), NotReadyQuestion, GetResString(70015)) == MessageBoxOptions::Cancel) {
                    Terminate();
                    return;
                }
                if (m_bTerminating)
                    return;
                const bool nowReady = WaitMachineReady();
                if (m_bTerminating)
                    return;
                if (nowReady)
                    break;
            }
        }
    }

    // The start-up part and then the reference frames are sent if set; an empty setting is
    // skipped.
    reg.OpenKey(QLatin1String(AgentSettings::StartUp::Key));
    const QString initPart = reg.GetString(QLatin1String(AgentSettings::StartUp::Part));
    const QString initFrames = reg.GetString(QLatin1String(AgentSettings::StartUp::RefFrames));
    for (const QString& name : {initPart, initFrames}) {
        if (name.isEmpty())
            continue;
        sendAndWait(MachineCommand::startUpCommand(name));
        if (m_bTerminating)
            return;
    }

    // The data port is created only after the machine is ready and the start-up commands have run.
    g_objDataPort = createObject(QString::fromLatin1(DataPort::ProgId));
    // A refusing data port ends the agent, as a refusing machine data peer does in Initialize.
    if (!isTrueOrNull(DataPort(g_objDataPort).Initialize(ObjectRef(this)))) {
        Terminate();
        return;
    }
    if (m_bTerminating)
        return;

    // Metric exactly when the stored units text equals the Metric value; a missing setting means
    // inch.
    m_bMetric = GetUnits() == QLatin1String(AgentSettings::User::Metric);
    GetActiveTip();
    if (m_bTerminating)
        return;
    // The stored mode is applied without saving it again; SetQualify also arms the first
    // measurement in forced manual mode.
    SetQualify(GetQualify() == QLatin1String(AgentSettings::User::Qualify), false);
    if (m_bTerminating)
        return;
    // Running only after the data port has heard SendCMMReady.
    DataPort(g_objDataPort).SendCMMReady();
    if (m_lifecycle == Lifecycle::Starting)
        m_lifecycle = Lifecycle::Running;
}

// ---------------------------------------------------------------------------
// Operation requests and the deferred dispatch

void Agent::requestOperation(const QString& code)
{
    // The running command is aborted before anything else, as for every operation request.
    MsgrCommandAbortCurrent();
    // Code 7 selects rectangular-pattern scanning and 8 shape scanning; other codes leave the scan
    // kind as it was, which the PointCloud calls use.
    if (code == QLatin1String("7"))
        m_bRectangularPattern = true;
    else if (code == QLatin1String("8"))
        m_bRectangularPattern = false;
    if (!m_frmMessenger)
        throw AutomationError::objectNotSet(QStringLiteral("Agent.Timer2"));
    // The code is handed to the window, which carries out the operation after this call returns
    // instead of inside it.
    m_frmMessenger->armDispatch(code);
}

void Agent::MsgrAbortShape()
{
    HostContext(g_objContext).AgentAbort();
}

void Agent::MsgrAbortRectangularPattern()
{
    HostContext(g_objContext).AgentAbort();
}

QString Agent::GetAgentCommand(const QString& sKey)
{
    RegEntry reg;
    // Agent commands are read by name from the Orvanta settings key.
    reg.OpenKey(QLatin1String(AgentSettings::Orvanta::Key));
    return reg.GetString(sKey);
}

void Agent::RunOperation(const QString& code)
{
    const auto& names = AgentSettings::Orvanta::ByRequestCode;
    bool forceManual = false;
    QString name;
    // Codes "0" to "6" index the name table directly: "3" takes names[3].
    if (code.size() == 1 && code[0] >= u'0' && code[0] <= u'6') {
        name = QString::fromLatin1(names[code[0].unicode() - '0']);
    } else if (code == QLatin1String("7")) {
        forceManual = true;
        name = QString::fromLatin1(names[7]);
    } else if (code == QLatin1String("8")) {
        forceManual = true;
        sendAndWait(QLatin1String(MachineCommand::ProbeBack));
        if (m_bTerminating)
            return;
        if (statusEquals(MachineData(g_objMachineData).S8(), 1)) {
            if (m_frmMessenger)
                m_frmMessenger->makeTopmost();
            const int answer = modMessageBox::ShowMessage(GetResString(70022), AnalogProbeQuestion, GetResString(70023));
            if (m_bTerminating)
                return;
            name = QLatin1String(answer == MessageBoxOptions::Yes ? AgentSettings::Orvanta::ShapeAnalog
                                                                  : AgentSettings::Orvanta::Shape);
        } else {
            name = QLatin1String(AgentSettings::Orvanta::Shape);
        }
    } else {
        // Any other code does nothing, and no measurement is armed.
        return;
    }

    const QString command = GetAgentCommand(name);
    // The stored command is sent and awaited; an empty setting still goes out through
    // agentCommand.
    sendAndWait(MachineCommand::agentCommand(command));
    // Terminated while the command ran: the machine and the data port are
    // gone, and there is no cycle to restart.
    if (m_bTerminating)
        return;
    if (code == QLatin1String("6")) {
        // Code 6 sets the working plane to s1 minus 2: s1 = 5 gives plane 3.
        const std::int16_t plane = Variant(MachineData(g_objMachineData).s1().toDouble() - 2).toInteger();
        DataPort(g_objDataPort).WorkingPlane(plane);
    }
    // Codes 7 and 8 re-arm in forced manual mode, the rest normally.
    MeasurePoint(forceManual);
}

// ---------------------------------------------------------------------------
// Units, touch mode and active tip

QString Agent::GetUnits()
{
    RegEntry reg;
    // Both getters read the per-user key that the host names, so a user without the value gets
    // empty text.
    reg.OpenKey(HostContext(g_objContext).UserKey().toString());
    return reg.GetString(QLatin1String(AgentSettings::User::Units));
}

QString Agent::GetQualify()
{
    RegEntry reg;
    reg.OpenKey(HostContext(g_objContext).UserKey().toString());
    return reg.GetString(QLatin1String(AgentSettings::User::TouchMode));
}

void Agent::SetUnits(bool bSetMetric, bool bSaveSetting)
{
    // Abort, switch the machine, optionally save, refresh the tip for the new units, then re-arm.
    MsgrCommandAbortCurrent();
    m_bMetric = bSetMetric;
    sendAndWait(QLatin1String(bSetMetric ? MachineCommand::Metric : MachineCommand::Inch));
    if (m_bTerminating)
        return;
    if (bSaveSetting) {
        RegEntry reg;
        reg.OpenKey(HostContext(g_objContext).UserKey().toString());
        reg.SetString(QLatin1String(AgentSettings::User::Units),
                      QLatin1String(bSetMetric ? AgentSettings::User::Metric : AgentSettings::User::Inch));
    }
    GetActiveTip();
    if (m_bTerminating)
        return;
    MeasurePoint(false);
}

void Agent::SetQualify(bool bSetQualify, bool bSaveSetting)
{
    MsgrCommandAbortCurrent();
    // Unlike MsgrQualify, this saves on request and re-arms in forced manual mode.
    m_bQualify = bSetQualify;
    if (bSaveSetting) {
        RegEntry reg;
        reg.OpenKey(HostContext(g_objContext).UserKey().toString());
        reg.SetString(QLatin1String(AgentSettings::User::TouchMode),
                      QLatin1String(bSetQualify ? AgentSettings::User::Qualify : AgentSettings::User::NonQualify));
    }
    MeasurePoint(true);
}

void Agent::MsgrQualify()
{
    // The flag is set before the abort and is not saved.
    m_bQualify = true;
    MsgrCommandAbortCurrent();
    MeasurePoint(false);
}

void Agent::MsgrNonQualify()
{
    m_bQualify = false;
    MsgrCommandAbortCurrent();
    MeasurePoint(false);
}

QString Agent::GetActiveTip()
{
    // After each send: a Terminate inside the wait has released the machine
    // data object and the monitor, so the sequence stops there.
    sendAndWait(QLatin1String(MachineCommand::GetTip));
    if (m_bTerminating)
        return {};
    // S0D answers GetTip with the tip's name.
    const QString tipName = MachineData(g_objMachineData).S0D().toString();
    if (!m_objMonitor)
        throw AutomationError::objectNotSet(QStringLiteral("Agent.GetActiveTip"));
    // The probe key is read before the empty-name check, so a missing monitor raises even when no
    // tip is active.
    const QString probeKey = m_objMonitor->get(u"ProbeFile").toString();
    // With no tip name, nothing is selected and no prompts are shown.
    if (tipName.isEmpty())
        return tipName;

    Variant lastError(false);
    // lastError is passed, so the host's error status is read unless the host clears the request.
    InternalSendCommand(Variant(QLatin1String(MachineCommand::ReadHead)), &lastError);
    if (m_bTerminating)
        return tipName;

    const MachineData machine(g_objMachineData);
    // Status -80 skips the head angle comparison; any other status compares S7 and S8 with the
    // angles stored for the tip.
    if (!statusEquals(machine.S0(), -80)) {
        const double headA = machine.S7().toDouble();
        const double headB = machine.S8().toDouble();
        RegEntry reg;
        reg.OpenKey(probeKey + u'\\' + tipName);
        const double storedA = leadingNumber(reg.GetString(QLatin1String(AgentSettings::Probe::IndexA)));
        const double storedB = leadingNumber(reg.GetString(QLatin1String(AgentSettings::Probe::IndexB)));
        // Any difference in either angle shows an operator message before the prompts; the tip is
        // still selected.
        if (headA != storedA || headB != storedB) {
            sendAndWait(MachineCommand::operatorMessage(GetResString(70021)));
            if (m_bTerminating)
                return tipName;
        }
    }
    // Three prompts go out in order, each awaited.
    for (std::int32_t id : {70024, 70025, 70026}) {
        sendAndWait(MachineCommand::promptMessage(GetResString(id)));
        if (m_bTerminating)
            return tipName;
    }
    sendAndWait(MachineCommand::selectTip(tipName));
    return tipName;
}

// ---------------------------------------------------------------------------
// Position display

void Agent::MsgrXYZDisplay()
{
    PostMonitorByProgID(GetAgentCommand(QLatin1String(AgentSettings::Orvanta::MonitorXYZ)));
}

void Agent::PostMonitorByProgID(const QString& sProgID)
{
    bool found = true;
    // The cached key belongs to one ProgID; a new ProgID clears it.
    if (sProgID != m_MonitorLookup.sMonitorProgID) {
        m_MonitorLookup.sMonitorKey.clear();
        m_MonitorLookup.sMonitorProgID = sProgID;
    }
    const HostContext host(g_objContext);
    // The search runs only without a cached key; with one, found stays true and the post goes out
    // directly.
    if (m_MonitorLookup.sMonitorKey.isEmpty()) {
        found = false;
        const QString base = host.MachineKey().toString() + u'\\' + QLatin1String(AgentSettings::Machine::Monitors);
        RegEntry reg;
        reg.OpenKey(base);
        QStringList keys;
        const int n = reg.Query(keys);
        // Query fills the subkey names and returns their count; the 1-based index reads names 0 to
        // n-1.
        for (int i = 1; i <= n; ++i) {
            const QString path = base + u'\\' + keys.at(i - 1);
            reg.OpenKey(path);
            // The first subkey whose ProgId matches wins and is cached for later calls.
            if (reg.GetString(QLatin1String(AgentSettings::Machine::ProgId)) == sProgID) {
                m_MonitorLookup.sMonitorKey = path;
                found = true;
                break;
            }
        }
    }
    // Nothing is posted when no monitor is registered for the ProgID.
    if (found) {
        Variant key(m_MonitorLookup.sMonitorKey);
        host.MonitorMessagePost(key, 1, QString());
    }
}

// ---------------------------------------------------------------------------
// Repository and help paths

QString Agent::GetRepositoryPath()
{
    RegEntry reg;
    reg.OpenKey(QLatin1String(AgentSettings::Orvanta::Key));
    QString path = reg.GetString(QLatin1String(AgentSettings::Orvanta::RepositoryPath));
    // Order: the Orvanta setting, then the install folder, then the fixed fallback.
    if (path.isEmpty()) {
        reg.OpenKey(QLatin1String(AgentSettings::Install::Key));
        path = reg.GetString(QLatin1String(AgentSettings::Install::Directory));
    }
    if (path.isEmpty())
        path = QLatin1String(AgentSettings::Install::Fallback);
    return path;
}

QString Agent::GetHelpPath()
{
    RegEntry reg;
    reg.OpenKey(QLatin1String(AgentSettings::Install::Key));
    const QString install = reg.GetString(QLatin1String(AgentSettings::Install::Directory));
    // Without an install folder the fixed fallback is returned without the help folder appended.
    if (install.isEmpty())
        return QLatin1String(AgentSettings::Install::Fallback);
    return modUtilities::JoinPath(install, QLatin1String(AgentSettings::HelpFolder));
}

// ---------------------------------------------------------------------------
// Tip, datum and point-cloud forwarding

void Agent::SendTipInfo(const QString& sName, const QString& sProbeKey)
{
    try {
        m_sTipName = sName;
        const QString key = sProbeKey + u'\\' + m_sTipName;
        double radius = 0;
        RegEntry reg;
        // A tip with no settings key is sent as "ERROR" with radius 0.
        if (reg.TestKey(key)) {
            reg.OpenKey(key);
            radius = leadingNumber(reg.GetString(QLatin1String(AgentSettings::Probe::Radius)));
        } else {
            m_sTipName = QStringLiteral("ERROR");
            radius = 0;
        }
        // Radii are stored in millimetres; in inch mode 2.0 becomes about 0.0787.
        if (!m_bMetric)
            radius /= 25.4;
        Variant name(m_sTipName);
        Variant value(radius);
        DataPort(g_objDataPort).SendTipInfo(name, value);
    } catch (const std::exception&) {
        // Nothing is sent; the caller hears nothing of it.
    }
}

void Agent::SendPointData(Variant& vData)
{
    // Elements 1 to 7 go by reference, unconverted; element 0 is the sub-code.
    SafeArray& data = vData.array();
    // Elements 1 to 7 are read, so the array must reach index 7; element 0 is not sent.
    Arg args[7] = {Arg::byRef(data.at(1)), Arg::byRef(data.at(2)), Arg::byRef(data.at(3)), Arg::byRef(data.at(4)),
                   Arg::byRef(data.at(5)), Arg::byRef(data.at(6)), Arg::byRef(data.at(7))};
    // Reached through the monitor's ProcessEvent, which swallows the data
    // port's errors, nothing of the answer is used: the point is posted, so
    // a scan to a data port in another process does not wait point by point.
    // Called by the host itself, the data port's error is the host's.
    const DataPort port(g_objDataPort);
    // A discarded answer picks the post, and a caller that reads the answer gets the send.
    if (Dispatch::answersDiscarded())
        port.PostMeasurementResult(args);
    else
        port.SendMeasurementResult(args);
    // The counter grows even when the answer was discarded.
    ++m_counts.scanPoints;
}

void Agent::PointCloudEnd()
{
    const DataPort port(g_objDataPort);
    // The scan kind set by requestOperation picks which of the port's two scan calls is made; the
    // same holds for reset and abort below.
    m_bRectangularPattern ? port.TerminateRectangularPattern() : port.TerminateShape();
}

void Agent::PointCloudReset()
{
    const DataPort port(g_objDataPort);
    m_bRectangularPattern ? port.ResetRectangularPatternScanning() : port.ResetShapeScanning();
}

void Agent::PointCloudAbort()
{
    const DataPort port(g_objDataPort);
    m_bRectangularPattern ? port.AbortRectangularPattern() : port.AbortShape();
}

// ---------------------------------------------------------------------------
// The automation interface, in slot order.

const MemberTable& Agent::members() const
{
    using M = MemberTable;
    using A = ArgList;
    // The table is built once for all agents; each entry's lambda converts the automation
    // arguments and calls the method above.
    static const MemberTable table{
        M::getter<Agent>("Name", [](Agent& a, A&) -> Variant { return a.Name(); }).describe("", "String", "The agent's name, \"Kestrine\"."),
        M::method<Agent>("Initialize", 2, 2, [](Agent& a, A& x) -> Variant { return a.Initialize(x[0], x[1]); }).describe("objContext: Object&, sDmdLine: String&", "Integer", "Hands the agent its host context and makes it the live agent: -1 when it is live, 0 when it refused (another agent is live) or failed."),
        M::method<Agent>("Terminate", 0, 0, [](Agent& a, A&) -> Variant { a.Terminate(); return {}; }).describe("", "", "Ends the agent: detaches the monitor, ends the data port, aborts a running command, tells the host AgentComplete once, and waits about one second."),
        M::method<Agent>("CommandComplete", 1, 1, [](Agent& a, A& x) -> Variant { a.CommandComplete(x[0].toLong()); return {}; }).describe("nID: Long&", "", "The host reports that the command with this identifier (as CommandPost returned it) has ended."),
        M::method<Agent>("PostDisable", 0, 0, [](Agent& a, A&) -> Variant { a.PostDisable(); return {}; }).describe("", "", "Stops the host from posting commands (the host's PostDisable)."),
        M::method<Agent>("PostEnable", 0, 0, [](Agent& a, A&) -> Variant { a.PostEnable(); return {}; }).describe("", "", "Lets the host post commands again."),
        M::method<Agent>("MsgrAgentAbort", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrAgentAbort(); return {}; }).describe("", "", "The data port asks the host to abort the agent run."),
        M::method<Agent>("MsgrAgentComplete", 1, 1, [](Agent& a, A& x) -> Variant { a.MsgrAgentComplete(x[0].toBool()); return {}; }).describe("bAborted: Boolean", "", "The data port reports the end of an agent run; the agent aborts the running command and tells the host."),
        M::method<Agent>("MsgrAgentStart", 1, 1, [](Agent& a, A& x) -> Variant { a.MsgrAgentStart(x[0].toString()); return {}; }).describe("sProgID: String", "", "The data port asks the host to start the agent of this ProgID."),
        M::method<Agent>("MsgrCommandAbort", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrCommandAbort(); return {}; }).describe("", "", "Aborts the running command and waits for its completion."),
        M::method<Agent>("MsgrCommandAbortCurrent", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrCommandAbortCurrent(); return {}; }).describe("", "", "Aborts the running command and waits for its completion (a beep instead of an error)."),
        M::method<Agent>("MsgrSelectTip", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrSelectTip(); return {}; }).describe("", "", "The data port asks for the tip selection; carried out shortly after the call returns."),
        M::method<Agent>("MsgrActiveTipInfo", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrActiveTipInfo(); return {}; }).describe("", "", "The data port asks for the active tip's information."),
        M::method<Agent>("MsgrCalibrateTip", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrCalibrateTip(); return {}; }).describe("", "", "The data port asks for a tip calibration."),
        M::method<Agent>("MsgrLocateSphere", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrLocateSphere(); return {}; }).describe("", "", "The data port asks to locate the reference sphere."),
        M::method<Agent>("MsgrXYZDisplay", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrXYZDisplay(); return {}; }).describe("", "", "Shows the position display monitor registered for the machine."),
        M::method<Agent>("MsgrSaveDatum", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrSaveDatum(); return {}; }).describe("", "", "The data port asks to save a datum."),
        M::method<Agent>("MsgrRecallDatum", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrRecallDatum(); return {}; }).describe("", "", "The data port asks to recall a datum."),
        M::method<Agent>("MsgrEstablishDatum", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrEstablishDatum(); return {}; }).describe("", "", "The data port asks to establish a datum."),
        M::method<Agent>("MsgrClearMPError", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrClearMPError(); return {}; }).describe("", "", "Clears the machine's measuring error and arms the next measurement."),
        M::method<Agent>("MsgrRectangularPattern", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrRectangularPattern(); return {}; }).describe("", "", "The data port asks for a rectangular-pattern scan."),
        M::method<Agent>("MsgrShape", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrShape(); return {}; }).describe("", "", "The data port asks for a shape scan."),
        M::method<Agent>("MsgrQualify", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrQualify(); return {}; }).describe("", "", "Sets the touch mode to Qualify."),
        M::method<Agent>("MsgrNonQualify", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrNonQualify(); return {}; }).describe("", "", "Sets the touch mode to Non-Qualify."),
        M::method<Agent>("MsgrAbortShape", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrAbortShape(); return {}; }).describe("", "", "Aborts a running shape scan."),
        M::method<Agent>("MsgrAbortRectangularPattern", 0, 0, [](Agent& a, A&) -> Variant { a.MsgrAbortRectangularPattern(); return {}; }).describe("", "", "Aborts a running rectangular-pattern scan."),
        M::method<Agent>("MeasurePoint", 0, 1, [](Agent& a, A& x) -> Variant {
            // An omitted argument means no forced manual mode.
            a.MeasurePoint(x.isOmitted(0) ? false : x[0].toBool());
            return {};
        }).describe("bForceManualMode: Boolean&?", "", "Arms a point measurement (the next touch is measured); with bForceManualMode the machine is put in manual mode first."),
        M::method<Agent>("InternalSendCommand", 1, 2, [](Agent& a, A& x) -> Variant {
            // An omitted status argument becomes a null pointer, so no status is read.
            return a.InternalSendCommand(x[0], x.isOmitted(1) ? nullptr : &x[1]);
        }).describe("vCmdList: Variant&, vLastError: Variant&?", "Boolean", "Posts a machine command and waits for its completion; vLastError receives the host's last error status. True unless the agent ended meanwhile."),
        M::method<Agent>("SendTipInfo", 2, 2, [](Agent& a, A& x) -> Variant { a.SendTipInfo(x[0].toString(), x[1].toString()); return {}; }).describe("sName: String&, sProbeKey: String&", "", "Sends the data port the tip's name and radius, read below the probe key."),
        M::method<Agent>("SendPointData", 1, 1, [](Agent& a, A& x) -> Variant { a.SendPointData(x[0]); return {}; }).describe("vData: Variant&", "", "Forwards a scanned point (elements 1 to 7 of the array) to the data port."),
        M::method<Agent>("PointCloudEnd", 0, 0, [](Agent& a, A&) -> Variant { a.PointCloudEnd(); return {}; }).describe("", "", "Ends the running scan at the data port."),
        M::method<Agent>("PointCloudStart", 0, 0, [](Agent& a, A&) -> Variant { a.PointCloudStart(); return {}; }).describe("", "", "A point cloud starts (nothing to do)."),
        M::method<Agent>("PointCloudReset", 0, 0, [](Agent& a, A&) -> Variant { a.PointCloudReset(); return {}; }).describe("", "", "Resets the running scan at the data port."),
        M::method<Agent>("PointCloudAbort", 0, 0, [](Agent& a, A&) -> Variant { a.PointCloudAbort(); return {}; }).describe("", "", "Aborts the running scan at the data port."),
        M::method<Agent>("InitMachine", 0, 0, [](Agent& a, A&) -> Variant { a.InitMachine(); return {}; }).describe("", "", "Runs the start-up sequence: waits for the machine, loads the start-up part and frames, creates the data port, arms the first measurement."),
        M::method<Agent>("GetUnits", 0, 0, [](Agent& a, A&) -> Variant { return a.GetUnits(); }).describe("", "String", "The user's units setting (\"Metric\" or \"Inch\")."),
        M::method<Agent>("SetUnits", 2, 2, [](Agent& a, A& x) -> Variant { a.SetUnits(x[0].toBool(), x[1].toBool()); return {}; }).describe("bSetMetric: Boolean, bSaveSetting: Boolean", "", "Switches the machine's units; with bSaveSetting they are saved in the user's settings."),
        M::method<Agent>("GetQualify", 0, 0, [](Agent& a, A&) -> Variant { return a.GetQualify(); }).describe("", "String", "The user's touch mode setting (\"Qualify\" or \"Non-Qualify\")."),
        M::method<Agent>("SetQualify", 2, 2, [](Agent& a, A& x) -> Variant { a.SetQualify(x[0].toBool(), x[1].toBool()); return {}; }).describe("bSetQualify: Boolean, bSaveSetting: Boolean", "", "Sets the touch mode; with bSaveSetting it is saved in the user's settings."),
        M::method<Agent>("GetActiveTip", 0, 0, [](Agent& a, A&) -> Variant { return a.GetActiveTip(); }).describe("", "String", "Asks the machine for its active tip and makes it the agent's, with its head angles; the tip's name."),
        M::getter<Agent>("DCCAvailable", [](Agent& a, A&) -> Variant { return a.DCCAvailable(); }).describe("", "Boolean", "Whether the machine is driven by its controller (the host's machine property DCCAvailable)."),
        M::method<Agent>("ShowTop", 0, 0, [](Agent& a, A&) -> Variant { a.ShowTop(); return {}; }).describe("", "", "Asks the host to bring the agent's window to the top."),
        M::getter<Agent>("Loopback", [](Agent& a, A&) -> Variant { return a.Loopback(); }).describe("", "Boolean", "Whether there is no real machine (the host gives no serial number)."),
        M::method<Agent>("GetAgentCommand", 1, 1, [](Agent& a, A& x) -> Variant { return a.GetAgentCommand(x[0].toString()); }).describe("sKey: String", "String", "The agent command stored under this name in the Orvanta settings."),
        M::method<Agent>("GetRepositoryPath", 0, 0, [](Agent& a, A&) -> Variant { return a.GetRepositoryPath(); }).describe("", "String", "The repository folder: the Orvanta setting, else the install folder, else C:\\."),
        M::method<Agent>("GetHelpPath", 0, 0, [](Agent& a, A&) -> Variant { return a.GetHelpPath(); }).describe("", "String", "The help folder: the install folder's Bin."),
    };    return table;
}

} // namespace kestrine

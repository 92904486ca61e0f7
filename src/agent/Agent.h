#pragma once

#include "automation/Dispatch.h"

#include <QPointer>
#include <QString>
#include <chrono>

namespace kestrine {

class frmMessengerAgent;

// The machine agent: the automation class "Kestrine.Agent" that a host
// creates to have its measuring machine driven.
//
// Life: Created -> Initialize -> Live (Timer1 armed) -> Starting (the
// start-up sequence) -> Running -> Terminate -> Ended. One agent per process
// is live at a time; a second Initialize is refused with 0 and touches
// nothing.
//
// Threading and waits: everything runs on the apartment thread. Every wait
// (a send, an abort, the on-line wait, the shutdown wait, a question to the
// operator) pumps pending messages, so any other member may run to
// completion inside it. Two flags carry the news to the waits below:
//
//   m_bBusy         a command posted by the agent awaits its completion.
//                   Set just before a post; cleared by the first of: a
//                   completion report, the end of a waiting send, Terminate,
//                   or a post that could not be made.
//   m_bTerminating  Terminate has begun. Only ever goes False -> True. Every
//                   wait ends on it, and code after a wait checks it before
//                   touching the objects that Terminate released; a
//                   completion report after it is accepted and ignored.
//
// Terminate runs once at a time: a Terminate that arrives while one runs
// (from the host's AgentComplete handler, or during the shutdown wait)
// returns without effect, so the host hears exactly one AgentComplete. Its
// calls to the host and the peers give up TerminateCallDeadline after it
// began, so a peer that does not answer cannot hold the agent's end.
//
// One agent per process is live: Initialize checks for a live agent (or one
// whose Initialize is still running) and claims the place in one step, so
// an Initialize served inside another's waits is refused with 0.
//
// Invariants:
//   1. MeasurePoint sets m_bMeasuring and clears m_bCancelMeasure together;
//      the two aborts clear m_bMeasuring and set m_bCancelMeasure together.
//   2. Only the agent that took the process-wide references (the live one,
//      or one whose Initialize failed after taking them) releases them.
//   3. A member that fails raises AutomationError to its caller, except
//      where the member is defined to swallow it (Initialize, Terminate,
//      MsgrCommandAbortCurrent, the timer ticks).
class Agent : public automation::Dispatch {
public:
    Agent();
    ~Agent() override;

    // How long Terminate's calls to the host and the peers may take in all.
    static constexpr std::chrono::milliseconds TerminateCallDeadline{3000};
    // The shutdown wait at the end of Terminate, measured on the wait clock
    // (automation::WaitClock), which tests drive.
    static constexpr std::chrono::milliseconds ShutdownWait{1000};

    QString typeName() const override { return QStringLiteral("Agent"); }

    // Makes "Kestrine.Agent" creatable in this process (the class table's
    // factory). Idempotent. The process's set-up calls it: kestrine serve
    // and sim, the test main.
    static void registerClass();

    // Lifecycle and shared objects
    QString Name() const { return QStringLiteral("Kestrine"); }
    std::int16_t Initialize(const automation::Variant& objContext, const automation::Variant& sDmdLine);
    void Terminate();
    void ShowTop();

    // Host command channel
    bool InternalSendCommand(const automation::Variant& vCmdList, automation::Variant* vLastError = nullptr);
    void MsgrCommandAbortCurrent();
    void MsgrCommandAbort();
    void MsgrClearMPError();
    void MsgrAgentStart(const QString& sProgID);
    void MsgrAgentComplete(bool bAborted);
    void MsgrAgentAbort();
    void PostEnable();
    void PostDisable();

    // Point measurement cycle
    void MeasurePoint(bool bForceManualMode = false);
    void CommandComplete(std::int32_t nID);

    // Start-up sequence
    void InitMachine();
    bool Loopback();
    bool DCCAvailable();

    // Operation requests
    void MsgrSelectTip() { requestOperation(QStringLiteral("0")); }
    void MsgrActiveTipInfo() { requestOperation(QStringLiteral("1")); }
    void MsgrCalibrateTip() { requestOperation(QStringLiteral("2")); }
    void MsgrLocateSphere() { requestOperation(QStringLiteral("3")); }
    void MsgrSaveDatum() { requestOperation(QStringLiteral("4")); }
    void MsgrRecallDatum() { requestOperation(QStringLiteral("5")); }
    void MsgrEstablishDatum() { requestOperation(QStringLiteral("6")); }
    void MsgrRectangularPattern() { requestOperation(QStringLiteral("7")); }
    void MsgrShape() { requestOperation(QStringLiteral("8")); }
    void MsgrAbortShape();
    void MsgrAbortRectangularPattern();
    QString GetAgentCommand(const QString& sKey);
    // The Timer2 tick's work for one operation code.
    void RunOperation(const QString& code);

    // Units, touch mode and active tip
    QString GetUnits();
    void SetUnits(bool bSetMetric, bool bSaveSetting);
    QString GetQualify();
    void SetQualify(bool bSetQualify, bool bSaveSetting);
    void MsgrQualify();
    void MsgrNonQualify();
    QString GetActiveTip();

    // Position display, repository and help paths
    void MsgrXYZDisplay();
    QString GetRepositoryPath();
    QString GetHelpPath();

    // Tip, datum and point-cloud forwarding
    void SendTipInfo(const QString& sName, const QString& sProbeKey);
    void SendPointData(automation::Variant& vData);
    void PointCloudStart() {}
    void PointCloudEnd();
    void PointCloudReset();
    void PointCloudAbort();

    // Checks invariants 1 and 2 (sanitized builds; a no-op elsewhere). Runs
    // at the end of every member that changes the flags or references they
    // speak of.
    void checkInvariants() const;

    // Reports an error that no caller can receive (one raised inside a timer
    // tick): logged, and posted to the host as an error notice.
    void reportUnhandledError(const QString& where, const std::exception& error);

    // Where the agent is in its life (Created -> Live -> Starting ->
    // Running -> Terminating -> Ended; Created -> Ended for a refused or
    // failed Initialize).
    enum class Lifecycle { Created, Live, Starting, Running, Terminating, Ended };
    static const char* lifecycleName(Lifecycle state);
    Lifecycle lifecycle() const { return m_lifecycle; }
    // What the agent has done and heard, for its diagnostics.
    struct Counts {
        std::int32_t pointsMeasured = 0;  // results sent to the data port after a touch
        std::int32_t scanPoints = 0;      // points of a scan forwarded to the data port
    };
    const Counts& counts() const { return m_counts; }
    // The command whose completion the agent waits for; empty when none.
    QString awaitedCommand() const { return m_bBusy ? m_sAwaitedCommand : QString(); }
    // The last error notice the agent posted to the host (event 9).
    struct ErrorNotice {
        std::int32_t number = 0;
        QString source;
        QString text;
    };
    const ErrorNotice& lastErrorNotice() const { return m_lastErrorNotice; }

    // State, for tests and the simulator.
    bool isBusy() const { return m_bBusy; }
    bool isTerminating() const { return m_bTerminating; }
    bool isMeasuring() const { return m_bMeasuring; }
    bool isMeasureCancelled() const { return m_bCancelMeasure; }
    bool isQualify() const { return m_bQualify; }
    bool isMetric() const { return m_bMetric; }
    bool hasMeasureSuffixS() const { return m_bMeasureSuffixS; }
    bool isRectangularPattern() const { return m_bRectangularPattern; }
    QString tipName() const { return m_sTipName; }
    frmMessengerAgent* messengerWindow() const { return m_frmMessenger; }
    const automation::ObjectRef& monitor() const { return m_objMonitor; }

protected:
    const automation::MemberTable& members() const override;

private:
    // Whether a post makes the channel busy: the caller waits for (or the
    // cycle expects) this command's completion report.
    enum class Await { Nothing, Completion };
    // Posts without waiting; nothing (0) while terminating or without a host.
    std::int32_t PostCommand(const automation::Variant& vCmd, automation::Variant& bSecond,
                             automation::Variant& bThird, Await await = Await::Nothing);
    // The one place a command goes to the host's CommandPost. With
    // Await::Completion m_bBusy is set just before the post; a post that
    // raises leaves m_bBusy as it was before and passes the error on.
    automation::Variant postToHost(const automation::Variant& vCmd, automation::Arg second, automation::Arg third,
                                   Await await);
    bool WaitMachineReady();
    void PostMonitorByProgID(const QString& sProgID);
    void FinishAgent(bool bAborted);
    void requestOperation(const QString& code);
    bool sendAndWait(const QString& command);
    void setPostEnabled(bool enabled);
    void sendResult();

    // State record, in declaration order.
    std::int32_t m_nMeasureCmdID = 0;
    std::int32_t m_nPositionCmdID = 0;
    std::int32_t m_nCombinedCmdID = 0;
    frmMessengerAgent* m_frmMessenger = nullptr;  // owned; destroyed by Terminate
    double m_dX = 0, m_dY = 0, m_dZ = 0;
    double m_dVecX = 0, m_dVecY = 0, m_dVecZ = 0;
    bool m_bCancelMeasure = false;
    bool m_bQualify = false;
    bool m_bBusy = false;
    bool m_bTerminating = false;
    bool m_bInitFailed = false;
    QString m_sTipName;
    bool m_bRectangularPattern = false;
    bool m_bMeasureSuffixS = false;
    bool m_bMetric = false;
    bool m_bLoopback = false;
    bool m_bMeasuring = false;
    automation::ObjectRef m_objMonitor;
    struct MonitorLookup {
        QString sMonitorKey;
        QString sMonitorProgID;
    } m_MonitorLookup;

    // Whether this agent took the process-wide references (invariant 2).
    bool m_bOwnsProcessRefs = false;
    // Diagnostics (lifecycle(), counts(), awaitedCommand(), lastErrorNotice()).
    Lifecycle m_lifecycle = Lifecycle::Created;
    Counts m_counts;
    QString m_sAwaitedCommand;
    ErrorNotice m_lastErrorNotice;
    // Terminate is running (re-entered calls return at once).
    bool m_bTerminateRunning = false;
};

} // namespace kestrine

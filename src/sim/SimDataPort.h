#pragma once

#include "sim/SimObject.h"

#include "automation/Variant.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace kestrine::sim {

// A simulated messenger data port ("Pellow.OleDataPort"): records what the
// agent sends it and calls the agent's Msgr... members on a test's request.
//
// Members: Initialize(agent) -> the configured result (True), keeping the
// agent; Terminate() lets go of it; SendCMMReady(); SendMeasurementResult
// (seven arguments); OnKeyDownRCURETURN(); SendTipInfo(name, radius);
// SendDatumInfo(text); WorkingPlane(plane); PostEnable(); PostDisable();
// TerminateRectangularPattern(); TerminateShape();
// ResetRectangularPatternScanning(); ResetShapeScanning();
// AbortRectangularPattern(); AbortShape(). Every argument is recorded as
// received, with its automation type.
//
// References held: the agent from Initialize until Terminate (or until the
// port is destroyed).
class SimDataPort : public SimObject {
public:
    SimDataPort();
    ~SimDataPort() override;

    QString typeName() const override { return QStringLiteral("OleDataPort"); }

    void setInitializeResult(automation::Variant result) { m_initializeResult = std::move(result); }
    automation::ObjectRef agent() const { return m_agent; }

    using Result = std::array<automation::Variant, 7>;
    const std::vector<Result>& results() const { return m_results; }
    int readyCount() const { return callCount(QStringLiteral("SendCMMReady")); }
    struct TipInfo {
        automation::Variant name;
        automation::Variant radius;
    };
    const std::vector<TipInfo>& tipInfos() const { return m_tipInfos; }
    const std::vector<automation::Variant>& datumInfos() const { return m_datumInfos; }
    const std::vector<automation::Variant>& workingPlanes() const { return m_workingPlanes; }
    // Forgets results, tip and datum information and working planes.
    void clearRecords();

    // Calls the agent's member now, as the data port, and returns its
    // result; the agent's errors reach the caller. Without an agent: 91.
    automation::Variant request(const QString& agentMember, std::span<automation::Arg> args = {});
    // The same from the event loop after `delayMs`, with the given
    // arguments passed by value. Errors are caught and counted.
    void requestLater(const QString& agentMember, int delayMs = 0, std::vector<automation::Variant> args = {});
    int requestErrors() const { return m_requestErrors; }
    std::optional<automation::AutomationError> lastRequestError() const { return m_lastRequestError; }
    // Requests from the event loop that have returned, failed ones included.
    int requestsDone() const { return m_requestsDone; }

protected:
    const automation::MemberTable& members() const override;

private:
    static automation::Variant doInitialize(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doTerminate(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doSendMeasurementResult(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doSendTipInfo(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doSendDatumInfo(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doWorkingPlane(SimDataPort& d, automation::ArgList& a);
    static automation::Variant doNothing(SimDataPort& d, automation::ArgList& a);

    automation::Variant m_initializeResult = automation::Variant(true);
    automation::ObjectRef m_agent;
    std::vector<Result> m_results;
    std::vector<TipInfo> m_tipInfos;
    std::vector<automation::Variant> m_datumInfos;
    std::vector<automation::Variant> m_workingPlanes;
    int m_requestErrors = 0;
    int m_requestsDone = 0;
    std::optional<automation::AutomationError> m_lastRequestError;
};

} // namespace kestrine::sim

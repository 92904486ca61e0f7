#pragma once

#include "automation/Dispatch.h"

namespace kestrine {

// The agent's event sink at the host. The agent creates one during its
// Initialize; the monitor registers with the host context for the host
// events 6 (tip), 7 (datum) and 16 (point cloud) and forwards them to the
// messenger data port, directly or through its agent.
//
// Lifetime: Initialize stores the host context and the agent (the agent and
// the monitor then refer to each other); Terminate unregisters from the host
// and drops both references, which breaks that cycle. Destruction does not
// detach: only Terminate does.
//
// Failures: every public member swallows its errors. A failed attach leaves
// the monitor unregistered and the agent runs without forwarding; an error
// inside an event handler ends that handler and the host sees none.
class Monitor : public automation::Dispatch {
public:
    Monitor() : Dispatch(automation::Party::Monitor) {}
    QString typeName() const override { return QStringLiteral("Monitor"); }

    void ProcessMessage(std::int16_t /*iEvent*/, const automation::Variant& /*vData*/) {}
    void SignalError(std::int16_t nError, const QString& sSource, const QString& sMsg);
    void Initialize(const automation::ObjectRef& objCtx, const automation::ObjectRef& objAgent);
    void ProcessEvent(std::int16_t iEvent, automation::Variant& vData);
    void Terminate();
    QString ProbeFile() const { return m_sProbeFile; }
    QString LastTipCalibrated() const { return m_sLastTipCalibrated; }

protected:
    const automation::MemberTable& members() const override;

private:
    void ProcessTipEvent(automation::Variant& vData);
    void ProcessDatumEvent(automation::Variant& vData);
    void ProcessPointCloudEvent(automation::Variant& vData);
    automation::ObjectRef self() { return automation::ObjectRef(this); }

    automation::ObjectRef m_objCtx;
    automation::ObjectRef m_objAgent;
    QString m_sProbeFile;
    QString m_sLastTipCalibrated;
};

} // namespace kestrine

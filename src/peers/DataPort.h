#pragma once

#include "peers/PeerObject.h"

namespace kestrine::peers {

// Typed late-bound calls on the messenger data port, the agent's peer.
class DataPort : public PeerObject {
public:
    using PeerObject::PeerObject;

    // The class the agent creates it by.
    static constexpr const char* ProgId = "Pellow.OleDataPort";

    automation::Variant Initialize(const automation::ObjectRef& agent) const;  // the agent by value
    void SendCMMReady() const { call(u"SendCMMReady"); }
    // Seven arguments as the caller marks them (by reference for point data).
    void SendMeasurementResult(std::span<automation::Arg, 7> args) const;
    // The same, for a caller that discards the answer and any error (see
    // Dispatch::post): to a data port in another process, it does not wait.
    void PostMeasurementResult(std::span<automation::Arg, 7> args) const;
    void OnKeyDownRCURETURN() const { call(u"OnKeyDownRCURETURN"); }
    void SendTipInfo(automation::Variant& name, automation::Variant& radius) const;  // both by reference
    void SendDatumInfo(automation::Variant text) const;
    void WorkingPlane(std::int16_t plane) const;
    void PostEnable() const { call(u"PostEnable"); }
    void PostDisable() const { call(u"PostDisable"); }
    void Terminate() const { call(u"Terminate"); }
    void TerminateRectangularPattern() const { call(u"TerminateRectangularPattern"); }
    void TerminateShape() const { call(u"TerminateShape"); }
    void ResetRectangularPatternScanning() const { call(u"ResetRectangularPatternScanning"); }
    void ResetShapeScanning() const { call(u"ResetShapeScanning"); }
    void AbortRectangularPattern() const { call(u"AbortRectangularPattern"); }
    void AbortShape() const { call(u"AbortShape"); }
};

} // namespace kestrine::peers

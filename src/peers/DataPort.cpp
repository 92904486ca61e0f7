/*
 * Each method packs its arguments into an array of Arg, marking by reference those the data port
 * may write back into. It then makes a late-bound call of the member with the same name through
 * PeerObject.
 */
#include "peers/DataPort.h"

namespace kestrine::peers {

using namespace automation;

Variant DataPort::Initialize(const ObjectRef& agent) const
{
    Arg args[] = {Arg(agent)};
    return call(u"Initialize", args);
}

void DataPort::SendMeasurementResult(std::span<Arg, 7> args) const
{
    call(u"SendMeasurementResult", args);
}

void DataPort::PostMeasurementResult(std::span<Arg, 7> args) const
{
    // This is posted through the target rather than called, so no answer comes back.
    target().post(u"SendMeasurementResult", args);
}

void DataPort::SendTipInfo(Variant& name, Variant& radius) const
{
    Arg args[] = {Arg::byRef(name), Arg::byRef(radius)};
    call(u"SendTipInfo", args);
}

void DataPort::SendDatumInfo(Variant text) const
{
    Arg args[] = {Arg(std::move(text))};
    call(u"SendDatumInfo", args);
}

void DataPort::WorkingPlane(std::int16_t plane) const
{
    Arg args[] = {Arg(plane)};
    call(u"WorkingPlane", args);
}

} // namespace kestrine::peers

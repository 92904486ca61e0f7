/*
 * Wraps the machine data object's Initialize and its indexed s property in late-bound calls
 * through PeerObject.
 */
#include "peers/MachineData.h"

namespace kestrine::peers {

using namespace automation;

Variant MachineData::Initialize(Variant process, Variant handle) const
{
    Arg args[] = {Arg(std::move(process)), Arg(std::move(handle))};
    return call(u"Initialize", args);
}

Variant MachineData::s(std::int16_t i, std::int16_t j) const
{
    Arg args[] = {Arg(i), Arg(j)};
    return target().get(u"s", args);
}

} // namespace kestrine::peers

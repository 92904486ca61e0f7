#pragma once

#include "peers/PeerObject.h"

namespace kestrine::peers {

// Typed late-bound calls on the machine data object: live machine state.
class MachineData : public PeerObject {
public:
    using PeerObject::PeerObject;

    // The class the agent creates it by.
    static constexpr const char* ProgId = "Dravmor.Dravmor";

    automation::Variant Initialize(automation::Variant process, automation::Variant handle) const;
    automation::Variant MpOnLine() const { return get(u"MpOnLine"); }
    automation::Variant S0() const { return get(u"S0"); }     // numeric status of the last command
    automation::Variant S0D() const { return get(u"S0D"); }   // status text of the last command
    automation::Variant S7() const { return get(u"S7"); }
    automation::Variant S8() const { return get(u"S8"); }
    automation::Variant s1() const { return get(u"s1"); }
    // Indexed result value s(i, j); both indexes 16-bit, by value.
    automation::Variant s(std::int16_t i, std::int16_t j) const;
};

} // namespace kestrine::peers

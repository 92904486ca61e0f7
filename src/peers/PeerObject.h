#pragma once

#include "automation/Dispatch.h"
#include "automation/ObjectRef.h"

namespace kestrine::peers {

// Common ground of the typed wrappers: the object called, and late-bound
// calls on it. A call on an empty reference raises 91 (object variable not
// set), as a client's call through an unset object variable does.
//
// The wrapper holds its own reference: a call to a peer waits, and a call
// served inside that wait (a Terminate) may let go of the process-wide
// reference the wrapper was made from while the wrapper is still in use.
class PeerObject {
public:
    explicit PeerObject(const automation::ObjectRef& object) : m_object(object) {}

protected:
    automation::Dispatch& target() const;
    automation::Variant call(QStringView member, std::span<automation::Arg> args = {}) const;
    automation::Variant get(QStringView property) const;
    void put(QStringView property, automation::Variant value) const;

private:
    automation::ObjectRef m_object;
};

} // namespace kestrine::peers

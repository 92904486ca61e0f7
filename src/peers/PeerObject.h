#pragma once

#include "automation/Dispatch.h"
#include "automation/ObjectRef.h"

namespace kestrine::peers {

// Common ground of the typed wrappers: the object called, and late-bound
// calls on it. A call on an empty reference raises 91 (object variable not
// set), as a client's call through an unset object variable does.
class PeerObject {
public:
    explicit PeerObject(const automation::ObjectRef& object) : m_object(object.get()) {}

protected:
    automation::Dispatch& target() const;
    automation::Variant call(QStringView member, std::span<automation::Arg> args = {}) const;
    automation::Variant get(QStringView property) const;
    void put(QStringView property, automation::Variant value) const;

private:
    automation::Dispatch* m_object;  // the caller keeps the reference alive
};

} // namespace kestrine::peers

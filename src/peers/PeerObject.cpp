/*
 * Routes every wrapper's call, get and put to the held object through target(), so an empty
 * reference fails each of them the same way, as object not set.
 */
#include "peers/PeerObject.h"

#include "automation/AutomationError.h"

namespace kestrine::peers {

using namespace automation;

Dispatch& PeerObject::target() const
{
    if (!m_object)
        throw AutomationError::objectNotSet();
    return *m_object.get();
}

Variant PeerObject::call(QStringView member, std::span<Arg> args) const
{
    return target().invoke(member, CallKind::Method, args);
}

Variant PeerObject::get(QStringView property) const
{
    return target().invoke(property, CallKind::Get, {});
}

void PeerObject::put(QStringView property, Variant value) const
{
    target().put(property, std::move(value));
}

} // namespace kestrine::peers

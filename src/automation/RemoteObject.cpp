/*
 * Stands for an object reached over the bus by bus name and path. It exposes no members of its
 * own, hands every call to its ObjectBroker, and on destruction passes the broker itself and
 * m_wireRefs.
 */
#include "automation/RemoteObject.h"

#include "automation/AutomationError.h"
#include "automation/ObjectBroker.h"

namespace kestrine::automation {

RemoteObject::RemoteObject(ObjectBroker* broker, QString busName, QString path, Party party)
    : Dispatch(party), m_broker(broker), m_busName(std::move(busName)), m_path(std::move(path))
{
}

RemoteObject::~RemoteObject()
{
    if (m_broker)
        m_broker->proxyGone(this, m_wireRefs);
}

const MemberTable& RemoteObject::members() const
{
    static const MemberTable none{};
    return none;
}

Variant RemoteObject::dispatchCall(QStringView member, CallKind kind, std::span<Arg> args)
{
    // Without a broker the call raises RemoteUnavailable naming the bus.
    if (!m_broker)
        throw AutomationError(ObjectBroker::RemoteUnavailable, m_busName, QStringLiteral("the bus connection is gone"));
    return m_broker->invokeRemote(*this, member, kind, args);
}

} // namespace kestrine::automation

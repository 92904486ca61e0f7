/*
 * Builds the proxy for an object exported by another process and passes its calls to the
 * ObjectBroker. The UTF-8 names and the class name from the path are computed once, in the
 * constructor. On destruction the proxy hands its counted wire references back through the broker.
 */
#include "bus/RemoteObject.h"

#include "automation/AutomationError.h"
#include "bus/ObjectBroker.h"

namespace kestrine::automation {

namespace {

// "/org/kestrine/object/<party>/<class>/<n>" names its class; the shorter
// "/org/kestrine/object/<party>/<n>" that other exporters may use does not.
QString typeNameOfPath(const QString& path)
{
    static const QLatin1StringView prefix("/org/kestrine/object/");
    if (path.startsWith(prefix)) {
        const QStringList parts = path.mid(prefix.size()).split(u'/');
        // For example, "host/HostContext/2" has three parts and names HostContext, while "host/2"
        // falls back to "RemoteObject".
        if (parts.size() == 3 && !parts[1].isEmpty())
            return parts[1];
    }
    return QStringLiteral("RemoteObject");
}

} // namespace

RemoteObject::RemoteObject(ObjectBroker* broker, QString busName, QString path, Party party)
    : Dispatch(party), m_broker(broker), m_busName(std::move(busName)), m_path(std::move(path)),
      m_busNameUtf8(m_busName.toUtf8()), m_pathUtf8(m_path.toUtf8()), m_typeName(typeNameOfPath(m_path))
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
    // m_broker is a QPointer, so it reads null once the broker is destroyed, and the call raises
    // RemoteUnavailable instead.
    if (!m_broker)
        throw AutomationError(ObjectBroker::RemoteUnavailable, m_busName, QStringLiteral("the bus connection is gone"));
    return m_broker->invokeRemote(*this, member, kind, args);
}

} // namespace kestrine::automation

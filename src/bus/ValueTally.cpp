/*
 * Keeps per-message counts and exports while values cross the bus. Element and object counts are
 * bounded, and exports made through the ObjectResolver are remembered, so they can be withdrawn if
 * the message is not sent. Going over a bound throws InvalidProcedureCall naming the peer.
 */
#include "bus/ValueTally.h"

#include "automation/AutomationError.h"
#include "bus/ObjectResolver.h"

namespace kestrine::automation {

void ValueTally::malformed(const QString& what) const
{
    throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                          QStringLiteral("malformed value from %1: %2").arg(m_peer, what));
}

void ValueTally::countElements(std::size_t n)
{
    // Written as a subtraction so that the sum cannot overflow; an n above MaxElements fails on
    // its own.
    if (n > MaxElements || m_elements > MaxElements - n)
        malformed(QStringLiteral("more than %1 elements in one message").arg(MaxElements));
    m_elements += n;
}

void ValueTally::exportObject(const ObjectRef& object, QString* busName, QString* path)
{
    busName->clear();
    *path = QStringLiteral("/");
    if (!object.isEmpty() && m_resolver) {
        if (m_resolver->exportObject(object, m_peer, busName, path))
            m_exported.push_back(*path);
    }
}

ObjectRef ValueTally::importObject(const QString& busName, const QString& path)
{
    // The count rises before the resolver check, so even refused references count toward
    // MaxObjects.
    if (++m_objects > MaxObjects)
        malformed(QStringLiteral("more than %1 object references in one message").arg(MaxObjects));
    if (!m_resolver)
        malformed(QStringLiteral("object references cannot cross here"));
    return m_resolver->importObject(m_peer, busName, path);
}

void ValueTally::withdrawExports()
{
    if (m_resolver) {
        for (const QString& path : m_exported)
            m_resolver->withdrawExport(path, m_peer);
    }
    m_exported.clear();
}

} // namespace kestrine::automation

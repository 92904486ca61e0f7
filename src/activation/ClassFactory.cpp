/*
 * Implements the class factory a server publishes on the bus. addClass files each factory under
 * the lower-case ProgID and keeps the first spelling in an ordered list for messages. CreateObject
 * looks a ProgID up in any letter case, then calls the stored factory or, when that factory is
 * empty, the class table's createRegistered. LockServer hands out a new ServerLock on each call.
 * members() builds its table once and exposes both methods to peers, passing the first argument
 * through as text.
 */
#include "activation/ClassFactory.h"

#include "activation/ServerLock.h"
#include "automation/AutomationError.h"

namespace kestrine::automation {

ClassFactory::ClassFactory() : Dispatch(Party::Agent) {}

void ClassFactory::addClass(const QString& progId, ClassTable::Factory factory)
{
    const QString key = progId.toLower();
    // Adding a ProgID again, in any letter case, keeps its first spelling and place in the list;
    // only its factory is replaced.
    if (!m_own.contains(key))
        m_progIds.append(progId);
    m_own.insert(key, std::move(factory));
}

QStringList ClassFactory::progIds() const
{
    return m_progIds;
}

ObjectRef ClassFactory::CreateObject(const QString& sProgID)
{
    const auto it = m_own.constFind(sProgID.toLower());
    if (it == m_own.cend()) {
        // The message names every served ProgID, or "nothing" when none was added, and cuts the
        // requested ProgID to 80 characters.
        throw AutomationError(AutomationError::CannotCreateObject, sProgID,
                              QStringLiteral("this server does not serve %1 (it serves: %2)")
                                  .arg(sProgID.left(80), m_progIds.isEmpty() ? QStringLiteral("nothing")
                                                                             : m_progIds.join(QStringLiteral(", "))));
    }
    // An empty factory defers to the class table when the call arrives, so a class registered
    // there after addClass is still made.
    if (!*it)
        return ClassTable::instance().createRegistered(sProgID);
    // Copying the factory first keeps it callable even if the factory adds classes while it runs,
    // since inserting into the hash may invalidate the iterator.
    const ClassTable::Factory factory = *it;
    ObjectRef object = factory();
    if (!object)
        throw AutomationError::cannotCreateObject(sProgID);
    return object;
}

ObjectRef ClassFactory::LockServer()
{
    return ObjectRef(new ServerLock);
}

const MemberTable& ClassFactory::members() const
{
    using M = MemberTable;
    static const MemberTable table{
        M::method<ClassFactory>("CreateObject", 1, 1, [](ClassFactory& f, ArgList& a) -> Variant {
            return Variant(f.CreateObject(a[0].toString()));
        }).describe("sProgID: String", "ObjectPath",
                    "Creates an object of the class served here under this ProgID; the caller holds one reference to it."),
        M::method<ClassFactory>("LockServer", 0, 0, [](ClassFactory& f, ArgList&) -> Variant {
            return Variant(f.LockServer());
        }).describe("", "ObjectPath",
                    "Gives an object whose only use is to be held: the server stays while a client holds it, "
                    "even when the client holds none of its other objects; releasing it or leaving the bus lets go."),
    };
    return table;
}

} // namespace kestrine::automation

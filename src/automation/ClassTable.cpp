/*
 * Maps ProgIDs to factories in one process-wide table. Every lookup lower-cases the key first, so
 * "Abc.Def" and "abc.def" reach the same entry. Registering a ProgID again replaces its factory.
 */
#include "automation/ClassTable.h"

#include "automation/AutomationError.h"

namespace kestrine::automation {

ClassTable& ClassTable::instance()
{
    static ClassTable table;
    return table;
}

void ClassTable::registerClass(const QString& progId, Factory factory)
{
    m_factories.insert(progId.toLower(), std::move(factory));
}

void ClassTable::unregisterClass(const QString& progId)
{
    m_factories.remove(progId.toLower());
}

bool ClassTable::isRegistered(const QString& progId) const
{
    return m_factories.contains(progId.toLower());
}

ObjectRef ClassTable::create(const QString& progId) const
{
    const auto it = m_factories.constFind(progId.toLower());
    // An empty factory and a factory that returns null both raise 429, with the ProgID as the
    // source.
    if (it == m_factories.cend() || !*it)
        throw AutomationError::cannotCreateObject(progId);
    ObjectRef object = (*it)();
    if (!object)
        throw AutomationError::cannotCreateObject(progId);
    return object;
}

ObjectRef createObject(const QString& progId)
{
    return ClassTable::instance().create(progId);
}

} // namespace kestrine::automation

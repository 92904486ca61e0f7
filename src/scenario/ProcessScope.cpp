/*
 * Records each process-wide setting the first time it is changed and puts it back in the
 * destructor. The clock members are restored afterwards by their own destruction, use first and
 * then the clock.
 */
#include "scenario/ProcessScope.h"

#include "activation/ClassRegistration.h"
#include "platform/RegistryStore.h"
#include "text/modStringRes.h"

namespace kestrine::sim {

using automation::ClassRegistration;
using automation::ClassTable;

ProcessScope::~ProcessScope()
{
    const QString agentProgId = QString::fromLatin1(ClassRegistration::AgentProgId);
    // The class is registered again only if nothing else registered that ProgID meanwhile.
    if (m_agentFactory && !ClassTable::instance().isRegistered(agentProgId))
        ClassTable::instance().registerClass(agentProgId, m_agentFactory);
    if (m_previousStorePath)
        platform::RegistryStore::setDefaultPath(*m_previousStorePath);
    if (m_previousTextFolder)
        modStringRes::SetResProgramFolder(*m_previousTextFolder);
}

void ProcessScope::useStore(const QString& path)
{
    const QString previous = platform::RegistryStore::setDefaultPath(path);
    // Only the first previous value is kept, so repeated calls still restore the state from before
    // the scope.
    if (!m_previousStorePath)
        m_previousStorePath = previous;
}

void ProcessScope::useTextFolder(const QString& folder)
{
    const QString previous = modStringRes::ResProgramFolder();
    modStringRes::SetResProgramFolder(folder);
    if (!m_previousTextFolder)
        m_previousTextFolder = previous;
}

void ProcessScope::takeAgentClass()
{
    const QString agentProgId = QString::fromLatin1(ClassRegistration::AgentProgId);
    // The first factory taken is the one kept; later calls only unregister.
    if (!m_agentFactory)
        m_agentFactory = ClassTable::instance().factory(agentProgId);
    ClassTable::instance().unregisterClass(agentProgId);
}

void ProcessScope::driveWaitClock()
{
    // A second call keeps the driven clock already in use.
    if (m_useClock)
        return;
    m_clock.emplace();
    m_useClock.emplace(*m_clock);
}

} // namespace kestrine::sim

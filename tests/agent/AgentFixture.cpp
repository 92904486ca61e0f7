#include "agent/AgentFixture.h"

#include "automation/CallTrace.h"

#include <QCoreApplication>

namespace kestrine::test {

using namespace automation;

void AgentFixture::SetUp()
{
    m_rig = sim::SimPeers::makeRig();
    host().setCompletionMode(sim::SimHost::CompletionMode::Manual);
    m_agent = ObjectRef(new Agent);
    host().setAgent(m_agent);
}

void AgentFixture::TearDown()
{
    // Leave no live agent behind for the next test.
    if (g_objLiveAgent || g_objContext) {
        Agent* live = g_objLiveAgent ? static_cast<Agent*>(g_objLiveAgent.get()) : &agent();
        ObjectRef keep(live);
        try {
            live->Terminate();
        } catch (...) {
        }
    }
    host().releaseAgent();
    m_agent.release();
    sim::SimPeers::unregisterClasses();
    settle();
}

std::int16_t AgentFixture::initialize(bool disarmStartUp)
{
    Variant ctx(m_rig.host);
    Variant dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    const std::int16_t result = call(u"Initialize", args).toInteger();
    if (disarmStartUp && agent().messengerWindow())
        agent().messengerWindow()->disarmStart();
    return result;
}

void AgentFixture::initializeWithDataPort()
{
    ASSERT_EQ(initialize(), -1);
    g_objDataPort = m_rig.dataPort;
    Arg args[] = {Arg(m_agent)};
    m_rig.dataPort->call(u"Initialize", args);
}

Variant AgentFixture::call(const char16_t* member, std::span<Arg> args, Party from)
{
    CallTrace::PartyScope scope(from);
    return m_agent->call(QStringView(member), args);
}

void AgentFixture::terminate()
{
    call(u"Terminate");
}

bool AgentFixture::waitFor(const std::function<bool()>& done)
{
    const auto deadline = Apartment::Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Apartment::Clock::now() >= deadline)
            return false;
        Apartment::pumpOnce(std::chrono::milliseconds(20));
    }
    return true;
}

void AgentFixture::settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace kestrine::test

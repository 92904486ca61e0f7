/*
 * Prepares and tears down one agent test: a driven wait clock, a temporary registry, cleared trace
 * and operator-channel state, a simulated rig and a fresh Agent handed to the simulated host, all
 * undone in TearDown. The helpers reach the agent only through its automation interface, so each
 * call is tagged with a calling party and shows up in the trace. useController and holdCommand
 * script the simulated host: non-measure commands are completed at once and machine values are set
 * before each completion, while measure commands stay pending until touch() supplies a position.
 * waitFor and settle pump the event loop so queued timers and completions can run.
 */
#include "agent/AgentFixture.h"

#include "automation/CallTrace.h"
#include "automation/SafeArray.h"
#include "registry/RegEntry.h"
#include "text/OperatorChannel.h"

#include <QCoreApplication>

namespace kestrine::test {

using namespace automation;

void AgentFixture::SetUp()
{
    // Installed first so the agent's timed waits in this test run on the driven clock; it is
    // removed last in TearDown, or earlier by useRealClock.
    m_useClock.emplace(m_clock);
    m_registry = std::make_unique<TempRegistry>();
    // Resets the ready-status list and the checks counter, so a test that runs SetUp again inside
    // a loop starts from the first status.
    controller = Controller{};
    m_trace.clear();
    // The operator channel keeps its scripted answers and asked questions outside the fixture, so
    // both are cleared or they would carry over into the next test.
    OperatorChannel::setScriptedAnswers({});
    OperatorChannel::clearQuestions();
    m_rig = sim::SimPeers::makeRig();
    // In manual mode a posted command stays pending until the test, or a handler installed by
    // useController, completes it.
    host().setCompletionMode(sim::SimHost::CompletionMode::Manual);
    m_agent = ObjectRef(new Agent);
    host().setAgent(m_agent);
}

void AgentFixture::TearDown()
{
    // Leave no live agent behind for the next test.
    if (g_objLiveAgent || g_objContext) {
        // When only a host context is left, the fixture's own agent is terminated; keep holds a
        // further reference on the agent while Terminate runs.
        Agent* live = g_objLiveAgent ? static_cast<Agent*>(g_objLiveAgent.get()) : &agent();
        ObjectRef keep(live);
        // Errors from Terminate are swallowed so that the remaining teardown steps still run.
        try {
            live->Terminate();
        } catch (...) {
        }
    }
    // References are dropped before settle, so events queued by the release run while the registry
    // and clock still exist; those two go last.
    host().releaseAgent();
    m_agent.release();
    sim::SimPeers::unregisterClasses();
    settle();
    m_registry.reset();
    m_useClock.reset();
}

std::int16_t AgentFixture::initialize(bool disarmStartUp)
{
    // Initialize takes the host context and an empty string, both by reference; the agent reports
    // success as -1 and refusal as 0.
    Variant ctx(m_rig.host);
    Variant dmd{QString()};
    Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
    const std::int16_t result = call(u"Initialize", args).toInteger();
    // Disarming keeps the start-up from running on the window's first tick; runStartUp passes
    // false so that the start-up does run.
    if (disarmStartUp && agent().messengerWindow())
        agent().messengerWindow()->disarmStart();
    return result;
}

void AgentFixture::initializeWithDataPort()
{
    ASSERT_EQ(initialize(), -1);
    // Places the simulated port in the global slot, then has the port initialize against this
    // agent, as the start-up would.
    g_objDataPort = m_rig.dataPort;
    Arg args[] = {Arg(m_agent)};
    m_rig.dataPort->call(u"Initialize", args);
}

Variant AgentFixture::call(const char16_t* member, std::span<Arg> args, Party from)
{
    // While the scope lives, calls made during this member call are recorded as coming from
    // `from`.
    CallTrace::PartyScope scope(from);
    return m_agent->call(QStringView(member), args);
}

void AgentFixture::setSetting(const QString& key, const QString& name, const QString& value)
{
    RegEntry reg;
    reg.CreateKey(key);
    reg.SetString(name, value);
}

void AgentFixture::writeStandardSettings()
{
    // Points the temporary directory at the per-test registry directory, which is removed with
    // m_registry in TearDown.
    setSetting(QStringLiteral("Veltrano\\Settings"), QStringLiteral("TempDirectory"), m_registry->dir());
    setSetting(QStringLiteral("Veltrano"), QStringLiteral("AgentInitPart"), QStringLiteral("BLOCK"));
    setSetting(QStringLiteral("Veltrano"), QStringLiteral("AgentInitRefFrames"), QStringLiteral("FRAMES"));
    static const char* const commands[][2] = {
        {"AgentSelectTip", "SELTIP"}, {"AgentActiveTipInfo", "TIPINFO"}, {"AgentCalibrateTip", "CALTIP"},
        {"AgentLocateSphere", "LOCSPH"}, {"AgentSaveDatum", "SAVEDAT"}, {"AgentRecallDatum", "RECDAT"},
        {"AgentEstablishDatum", "ESTDAT"}, {"AgentRectangularPattern", "RECTPAT"}, {"AgentShape", "SHAPE"},
        {"AgentShapeAnalog", "SHAPEANA"},
    };
    // Each pair is a value name and its text, all written under the same key.
    for (const auto& c : commands)
        setSetting(QStringLiteral("Orvanta"), QString::fromLatin1(c[0]), QString::fromLatin1(c[1]));
    setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("Units"), QStringLiteral("Metric"));
    setSetting(QStringLiteral("Users\\Operator"), QStringLiteral("TouchMode"), QStringLiteral("Qualify"));
    setSetting(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("Radius"), QStringLiteral("2.5"));
    setSetting(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("IndexA"), QStringLiteral("45"));
    setSetting(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("IndexB"), QStringLiteral("90"));
    // The operator texts: drive D: is the build folder, so the install
    // directory's "Bin" is the build's bin/ folder.
    RegEntry drives;
    // This entry is written below its own root rather than the settings root that setSetting uses.
    drives.setDefaultRoot(QStringLiteral("SOFTWARE\\Kestrine"));
    drives.CreateKey(QStringLiteral("Drives"));
    drives.SetString(QStringLiteral("D:"), QStringLiteral(KESTRINE_BINARY_DIR));
    // Pairs with the drive entry above: an install directory on drive D: resolves into the build's
    // binary directory.
    setSetting(QStringLiteral("Common"), QStringLiteral("InstallDirectory"), QStringLiteral("D:\\"));
}

void AgentFixture::useController()
{
    host().setCompletionMode(sim::SimHost::CompletionMode::Manual);
    host().onCommand([this](const sim::SimHost::PostedCommand& c) {
        // Measure commands are left pending here; touch() completes them after setting the touched
        // position.
        if (!isMeasureCommand(c.text))
            host().complete(c.id);
    });
    // Runs before the agent hears of a completion, so the machine already holds the values the
    // command would leave.
    host().onComplete([this](const sim::SimHost::PostedCommand& c) {
        if (c.text == QLatin1String("GT")) {
            machine().setValue(QStringLiteral("S0D"), Variant(controller.tipName));
        } else if (c.text == QLatin1String("#%B62,2")) {
            // Post-increment makes each "#%B62,2" take the next status: with readyStatuses {"A",
            // "B"} the first gives "A", the second "B" and the third "".
            const int i = controller.checks++;
            machine().setValue(QStringLiteral("S0D"),
                               Variant(i < controller.readyStatuses.size() ? controller.readyStatuses[i] : QString()));
        } else if (c.text == QLatin1String("M9")) {
            machine().setValue(QStringLiteral("S0"), Variant(controller.m9Status));
            machine().setValue(QStringLiteral("S7"), Variant(controller.headA));
            machine().setValue(QStringLiteral("S8"), Variant(controller.headB));
        } else if (c.text == QLatin1String("PB")) {
            machine().setValue(QStringLiteral("S8"), Variant(controller.s8AfterPB));
        } else if (c.text.startsWith(QLatin1String("AG "))) {
            machine().setValue(QStringLiteral("s1"), Variant(controller.s1));
        }
        // M9 is excluded because it has just set S0 from m9Status, which this line would otherwise
        // overwrite with 0.
        if (!isMeasureCommand(c.text) && c.text != QLatin1String("M9"))
            machine().setValue(QStringLiteral("S0"), Variant(std::int16_t(0)));
    });
}

void AgentFixture::holdCommand(const QString& text, std::function<void()> meanwhile)
{
    // Installs a new command handler: the held command is never completed here, and `meanwhile`
    // runs 20 ms later from the event loop, during the agent's wait.
    host().onCommand([this, text, meanwhile](const sim::SimHost::PostedCommand& c) {
        if (c.text == text)
            QTimer::singleShot(20, meanwhile);
        else if (!isMeasureCommand(c.text))
            host().complete(c.id);
    });
}

void AgentFixture::touch(double x, double y, double z)
{
    // Commands that complete by themselves may still be on their way.
    ASSERT_TRUE(waitFor([this] { return host().pendingCount() == 1; }));
    // Exactly one pending command is required, so the touch cannot be mistaken for a command still
    // on its way.
    const auto pending = host().pendingCommand();
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(isMeasureCommand(pending->text)) << pending->text.toStdString();
    // The position is set before the completion, so the agent reads these values when it handles
    // it.
    machine().setResult(2, 0, x);
    machine().setResult(3, 0, y);
    machine().setResult(4, 0, z);
    // The result count is taken before completing, so the wait below only succeeds on a new
    // result.
    const std::size_t results = dataPort().results().size();
    host().complete(pending->id);
    // The touch posts "CP", which completes at once, and the result follows.
    ASSERT_TRUE(waitFor([&] { return dataPort().results().size() > results; }))
        << commands().join(QStringLiteral(" | ")).toStdString() << " errors " << host().completionErrors();
}

bool AgentFixture::runStartUp()
{
    // Passes false so the start-up stays armed and runs on the first tick.
    if (initialize(false) != -1)
        return false;
    // The host reports the loaded probe before the first tick.
    host().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
    // Succeeds either when the data port has heard ready or when the agent is ending; a false
    // return means neither happened before the deadline.
    return waitFor([this] { return dataPort().readyCount() > 0 || agent().isTerminating(); });
}

void AgentFixture::terminate()
{
    call(u"Terminate");
}

bool AgentFixture::waitFor(const std::function<bool()>& done)
{
    // The five-second deadline is checked between pumps of at most 20 ms, so waitFor can overrun
    // it by about one pump.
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
    // Five passes of at most 5 ms each, so events posted by earlier events still get a turn.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace kestrine::test

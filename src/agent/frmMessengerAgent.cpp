#include "agent/frmMessengerAgent.h"

#include "agent/Agent.h"
#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "automation/Dispatch.h"
#include "util/modUtilities.h"

namespace kestrine {

using namespace automation;

namespace {

// Counts a tick in progress for the window, so destroy() can tell whether
// it is being called from inside one of this window's own ticks.
class TickGuard {
public:
    explicit TickGuard(int& counter) : m_counter(counter) { ++m_counter; }
    ~TickGuard() { --m_counter; }
private:
    int& m_counter;
};

constexpr int px(int twips) { return twips / frmMessengerAgent::TwipsPerPixel; }

} // namespace

frmMessengerAgent::frmMessengerAgent()
    : QWidget(nullptr, Qt::Dialog | Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setAttribute(Qt::WA_DontShowOnScreen);
    setWindowTitle(QStringLiteral("CMMDriver"));
    setGeometry(px(DesignLeft), px(DesignTop), px(DesignWidth), px(DesignHeight));
    setFixedSize(px(DesignWidth), px(DesignHeight));

    m_textBoxMessage = new QLineEdit(QStringLiteral("Message Box"), this);
    m_textBoxMessage->setObjectName(QStringLiteral("TextBoxMessage"));
    m_textBoxMessage->setGeometry(0, 0, px(3015), px(375));

    m_timer1.setSingleShot(true);
    m_timer1.setInterval(100);
    m_timer2.setSingleShot(true);
    m_timer2.setInterval(10);
    connect(&m_timer1, &QTimer::timeout, this, &frmMessengerAgent::onTimer1);
    connect(&m_timer2, &QTimer::timeout, this, &frmMessengerAgent::onTimer2);
}

frmMessengerAgent::~frmMessengerAgent() = default;

void frmMessengerAgent::ensureLoaded()
{
    if (m_loaded)
        return;
    m_loaded = true;
    onLoad();
}

void frmMessengerAgent::onLoad()
{
    modUtilities::SetFormFont(this);
    // Off every screen: the negative of the designed left position.
    move(-x(), y());
}

void frmMessengerAgent::Start(const ObjectRef& objAgent)
{
    ensureLoaded();
    m_objOwner = objAgent;
    m_timer1.start();
}

void frmMessengerAgent::armDispatch(const QString& code)
{
    if (m_destroyed)
        throw AutomationError::objectNotSet(QStringLiteral("frmMessengerAgent.Timer2"));
    ensureLoaded();
    m_timer2Tag = code;
    m_timer2.start();
}

void frmMessengerAgent::makeTopmost()
{
    // Topmost without moving or resizing; the window stays hidden.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

void frmMessengerAgent::destroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    m_timer1.stop();
    m_timer2.stop();
    m_objOwner.release();
    // Inside one of our own ticks the stack still runs through this object:
    // the last tick out deletes it (runTick). A deleteLater() from here would
    // not do: a wait of the tick's work that pumps again at the tick's own
    // level hands out the deferred deletion while the tick still runs.
    if (m_ticksRunning == 0)
        delete this;
}

void frmMessengerAgent::onTimer1()
{
    runTick(m_timer1, QStringLiteral("Agent.InitMachine"), [](Agent& agent) {
        // Through the agent's interface: the call holds its own reference,
        // so a Terminate inside the start-up cannot free the agent under us.
        ObjectRef(&agent)->call(u"InitMachine");
    });
}

void frmMessengerAgent::onTimer2()
{
    const QString code = m_timer2Tag;
    runTick(m_timer2, QStringLiteral("Agent.RunOperation"), [code](Agent& agent) { agent.RunOperation(code); });
}

void frmMessengerAgent::runTick(QTimer& timer, const QString& where, const std::function<void(Agent&)>& work)
{
    {
        TickGuard guard(m_ticksRunning);
        timer.stop();
        if (!m_destroyed && m_objOwner) {
            // Our own reference keeps the agent alive for the whole tick,
            // even when the tick ends it (destroy() drops m_objOwner).
            ObjectRef owner = m_objOwner;
            Agent& agent = *static_cast<Agent*>(owner.get());
            CallTrace::PartyScope scope(Party::Agent);
            try {
                work(agent);
            } catch (const std::exception& e) {
                // Nothing leaves a tick: the failure is reported, the agent goes on.
                agent.reportUnhandledError(where, e);
            }
        }
    }
    finishTick();
}

void frmMessengerAgent::finishTick()
{
    // Destroyed during its ticks, and this was the last of them: nothing of
    // this object's runs any more but the timer's signal, which returns to
    // the event loop without pumping; the deletion is handed out there.
    if (m_destroyed && m_ticksRunning == 0)
        deleteLater();
}

} // namespace kestrine

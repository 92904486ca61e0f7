#pragma once

#include "automation/ObjectRef.h"

#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace kestrine {

class Agent;

// The agent's hidden window. It is loaded but never shown; what it is for is
// its two one-shot timers:
//   Timer1  100 ms, armed by Start(): its tick runs the start-up sequence
//   Timer2   10 ms, armed by an operation request: its tick carries out the
//            operation whose code is in Timer2's tag
// The window holds a counted reference to its agent (m_objOwner) from
// Start() until destroy(), so the agent lives at least as long as a tick
// can still reach it.
//
// Re-entrancy: a tick may run Terminate (an operator Cancel, or a host call
// arriving while the tick waits), which destroys this window. destroy()
// therefore stops both timers and drops the owner at once, but leaves the
// Qt object itself to be deleted after the tick has unwound.
class frmMessengerAgent : public QWidget {
    Q_OBJECT
public:
    frmMessengerAgent();
    ~frmMessengerAgent() override;

    // Stores the agent and arms Timer1. The window's load handler runs first,
    // on this first use.
    void Start(const automation::ObjectRef& objAgent);
    void PostEnable() { setEnabled(true); }
    void PostDisable() { setEnabled(false); }

    // Arms Timer2 for the operation `code`, replacing a code whose tick has
    // not run yet.
    void armDispatch(const QString& code);
    QString dispatchTag() const { return m_timer2Tag; }
    bool isDispatchArmed() const { return m_timer2.isActive(); }
    bool isStartArmed() const { return m_timer1.isActive(); }
    // Disarms the start-up tick before it runs (for tests that drive the
    // agent's members one by one).
    void disarmStart() { m_timer1.stop(); }

    // Stops the timers, releases the owner and deletes the window (later,
    // when a tick of this window is still running).
    void destroy();

    // Makes the window topmost without moving or resizing it.
    void makeTopmost();

    // Designed geometry in twips.
    static constexpr int DesignLeft = 11610;
    static constexpr int DesignTop = 4950;
    static constexpr int DesignWidth = 3075;
    static constexpr int DesignHeight = 870;
    static constexpr int TwipsPerPixel = 15;

private:
    void ensureLoaded();
    void onLoad();
    void onTimer1();
    void onTimer2();
    // Runs one tick's work for the owner, with the tick's failure reported
    // and never passed to the event loop.
    void runTick(QTimer& timer, const QString& where, const std::function<void(Agent&)>& work);
    // The end of a tick: the last tick of a destroyed window deletes it.
    void finishTick();

    automation::ObjectRef m_objOwner;
    QTimer m_timer1;
    QTimer m_timer2;
    QString m_timer2Tag;
    QLineEdit* m_textBoxMessage = nullptr;
    bool m_loaded = false;
    bool m_destroyed = false;
    int m_ticksRunning = 0;
};

} // namespace kestrine

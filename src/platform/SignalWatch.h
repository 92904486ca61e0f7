#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace kestrine::platform {

// Turns Unix signals (SIGINT, SIGTERM, ...) into a Qt signal delivered from
// the event loop, so that a command can end its work the proper way instead
// of dying wherever the signal struck.
//
// Design notes
// ------------
// The handler only does what is safe in a signal handler: it writes the
// signal's number into a pipe (the self-pipe trick) and remembers that a
// signal came. A QSocketNotifier on the pipe's reading end emits received()
// from whatever event loop runs next, nested waits included.
//
// States: Idle (no watch) -> Watching (one watch object alive) -> Idle.
// Invariants:
//  1. At most one SignalWatch is alive per process (the handler reaches it
//     through one static pipe); a second one refuses to watch and says so.
//  2. The first signal only writes to the pipe. A second signal while a
//     watch is alive ends the process at once with _exit(128 + signal):
//     an impatient user is not kept waiting for a clean end that hangs.
//  3. The destructor puts back the handlers that were there before.
//  4. With an end deadline, the first signal also starts an alarm: a
//     process still there when it rings ends at once with _exit(128 +
//     the first signal), as after a second signal. The clean end may be
//     stuck in a wait that nothing ends (the event loop may not even run),
//     so the alarm is the kernel's (alarm(2), SIGALRM), not a timer of the
//     loop. The destructor stops the alarm.
//
// Rejected: signalfd, which needs the signals blocked in every thread
// (Qt starts threads of its own before main's code runs), and a plain flag
// polled by a timer, which would wake the process for nothing.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    // Starts watching `signals`. isWatching() says whether it could.
    explicit SignalWatch(const QList<int>& signalNumbers, QObject* parent = nullptr);
    ~SignalWatch() override;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool isWatching() const { return m_notifier != nullptr; }

    // After the first signal the clean end has `seconds` (1 or more); 0,
    // the default, leaves it all the time it takes. Set it before a signal
    // can come; it uses SIGALRM, whose handler it puts back when it goes.
    void setEndDeadline(int seconds);
    // The first signal received (0: none yet).
    int firstSignal() const { return m_first; }

    // The exit status a command reports when `signalNumber` ended it, as
    // shells do: 128 + the number (130 for SIGINT, 143 for SIGTERM).
    static int exitStatusFor(int signalNumber) { return 128 + signalNumber; }
    // "SIGINT", "SIGTERM", or "signal N".
    static QString nameOf(int signalNumber);

signals:
    // A watched signal came; emitted from the event loop, once per signal.
    void received(int signalNumber);

private:
    void readPipe();

    QList<int> m_signals;
    bool m_alarm = false;  // the SIGALRM handler is ours
    QSocketNotifier* m_notifier = nullptr;
    int m_first = 0;
};

} // namespace kestrine::platform

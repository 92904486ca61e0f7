/*
 * Turns Unix signals into Qt's received() signal through a self-pipe. The constructor creates a
 * non-blocking pipe and a QSocketNotifier on its read end, then installs onSignal for each watched
 * signal. The handler writes the signal number as one byte, and readPipe() drains the bytes on the
 * event loop and emits each one. All state the handlers touch lives in file-level globals, and
 * g_active allows a single watch per process. setEndDeadline() adds a SIGALRM handler that ends
 * the process once the deadline passes. The destructor restores the handlers before it closes the
 * pipe.
 */
#include "platform/SignalWatch.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSignals, "kestrine.signals")

namespace kestrine::platform {

namespace {

// Shared with the handler: only lock-free atomics and plain file
// descriptors, which a signal handler may touch.
int g_pipe[2] = {-1, -1};
// Counts the signals caught since the watch began. Any signal after the first makes the handler
// exit.
std::atomic<int> g_count{0};
std::atomic<bool> g_active{false};
std::atomic<int> g_first{0};
std::atomic<int> g_deadline{0};  // seconds; 0: none
char g_deadlineNote[96] = {};    // written before a signal can come
// Indexed by signal number. The destructor puts these back.
struct sigaction g_previous[NSIG];

extern "C" void onSignal(int signalNumber)
{
    // errno is saved and restored because write() may change it under the code that the signal
    // interrupted.
    const int saved = errno;
    // fetch_add returns the previous count, so only the first signal continues past this line. For
    // example, a second SIGINT exits at once with status 130.
    if (g_count.fetch_add(1) > 0)
        ::_exit(SignalWatch::exitStatusFor(signalNumber));  // the second signal: now
    g_first = signalNumber;
    // The alarm starts only when a deadline was set, and only on the first signal.
    if (const int deadline = g_deadline.load(); deadline > 0)
        ::alarm(unsigned(deadline));
    // The signal number travels as one byte. readPipe() emits it back as an int.
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe cannot happen for the first signal; nothing to do if it did.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// The end deadline after the first signal has passed.
extern "C" void onDeadline(int)
{
    // Only write(), strlen() and _exit() are used, which a handler may call. The note was copied
    // in before any signal could arrive.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, g_deadlineNote, ::strlen(g_deadlineNote));
    ::_exit(SignalWatch::exitStatusFor(g_first.load()));
}

bool makePipe()
{
    if (::pipe(g_pipe) != 0)
        return false;
    // Close-on-exec keeps child processes from inheriting the pipe. Non-blocking means the
    // handler's write never stalls, and readPipe()'s loop ends once the pipe is empty.
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void closePipe()
{
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace

SignalWatch::SignalWatch(const QList<int>& signalNumbers, QObject* parent) : QObject(parent)
{
    // exchange() returns the previous flag, so a second object refuses to watch. Its m_notifier
    // stays null, which makes isWatching() false and its destructor do nothing.
    if (g_active.exchange(true)) {
        qCWarning(lcSignals) << "another SignalWatch is already watching; this one does not";
        return;
    }
    if (!makePipe()) {
        qCWarning(lcSignals) << "cannot make the signal pipe:" << strerror(errno);
        // The flag is cleared again so a later watch can try.
        g_active = false;
        return;
    }
    // These reset whatever an earlier watch left behind.
    g_count = 0;
    g_first = 0;
    g_deadline = 0;
    // The notifier exists before any handler can write to the pipe.
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatch::readPipe);
    for (int s : signalNumbers) {
        // Out-of-range numbers are skipped. Only handlers that were actually installed go into
        // m_signals, so only those are restored.
        if (s <= 0 || s >= NSIG)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes calls interrupted by the signal restart instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        if (::sigaction(s, &action, &g_previous[s]) == 0)
            m_signals << s;
    }
}

SignalWatch::~SignalWatch()
{
    if (!m_notifier)
        return;
    // Handlers first: no signal may write to a pipe that is closed.
    for (int s : std::as_const(m_signals))
        ::sigaction(s, &g_previous[s], nullptr);
    if (m_alarm) {
        ::alarm(0);
        g_deadline = 0;
        ::sigaction(SIGALRM, &g_previous[SIGALRM], nullptr);
    }
    delete m_notifier;
    m_notifier = nullptr;
    closePipe();
    g_active = false;
}

void SignalWatch::setEndDeadline(int seconds)
{
    if (!m_notifier)
        return;
    // A negative value becomes 0. A 0 deadline keeps any SIGALRM handler already installed, but
    // onSignal then starts no alarm.
    seconds = std::max(seconds, 0);
    if (seconds > 0 && !m_alarm) {
        struct sigaction action {};
        action.sa_handler = onDeadline;
        sigemptyset(&action.sa_mask);
        // The SIGALRM handler is installed at most once. The previous one is saved for the
        // destructor.
        if (::sigaction(SIGALRM, &action, &g_previous[SIGALRM]) != 0) {
            qCWarning(lcSignals) << "cannot watch SIGALRM; no end deadline:" << strerror(errno);
            return;
        }
        m_alarm = true;
    }
    const QByteArray note = QByteArrayLiteral("kestrine: the clean end after the signal took longer than ")
                            + QByteArray::number(seconds) + QByteArrayLiteral(" s; ending now\n");
    // qstrncpy truncates to the buffer size and always ends with NUL. For example, 5 gives "...
    // took longer than 5 s; ending now".
    qstrncpy(g_deadlineNote, note.constData(), sizeof g_deadlineNote);
    // The deadline is stored after the note, so a signal arriving in between starts no alarm while
    // the note is still being copied.
    g_deadline = seconds;
}

QString SignalWatch::nameOf(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    case SIGQUIT: return QStringLiteral("SIGQUIT");
    case SIGUSR1: return QStringLiteral("SIGUSR1");
    case SIGUSR2: return QStringLiteral("SIGUSR2");
    }
    return QStringLiteral("signal %1").arg(signalNumber);
}

void SignalWatch::readPipe()
{
    unsigned char byte = 0;
    // Several signals can arrive before the event loop runs, so the loop drains every byte. Each
    // byte yields its own received(), and the loop stops when read() finds the pipe empty.
    while (::read(g_pipe[0], &byte, 1) == 1) {
        if (m_first == 0)
            m_first = byte;
        emit received(byte);
    }
}

} // namespace kestrine::platform

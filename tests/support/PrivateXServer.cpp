/*
 * Runs Xvfb and then twm as child processes for tests that need a real, window-managed X display.
 * start tears down any earlier pair and launches the server. It reads the display number the
 * server chooses, writes the twm configuration into the temporary folder and starts twm on that
 * display. Any failure stops both and leaves the reason in m_error. stop ends the window manager
 * before the server, and both children are set to receive SIGKILL if the test process dies.
 */
#include "support/PrivateXServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>

namespace kestrine::test {

namespace {

// Both are milliseconds. The start deadline bounds each process launch and the wait for the
// display number; the stop deadline bounds the wait after terminate and again after kill.
constexpr int StartDeadlineMs = 15000;
constexpr int StopDeadlineMs = 5000;

// Run in the child between fork and exec: the child dies with the test
// process, so a crashed test leaves no server behind.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

} // namespace

// Checks the two executables on PATH, then the xcb plugin in Qt's plugin folder, and returns the
// first that is missing.
QString PrivateXServer::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return QStringLiteral("Xvfb is not installed (package xvfb)");
    if (QStandardPaths::findExecutable(QStringLiteral("twm")).isEmpty())
        return QStringLiteral("twm is not installed (package twm)");
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqxcb.so");
    if (!QFileInfo::exists(plugin))
        return QStringLiteral("Qt's xcb platform plugin is not installed (package qt6-qpa-plugins): ") + plugin;
    return {};
}

PrivateXServer::PrivateXServer() = default;

PrivateXServer::~PrivateXServer()
{
    stop();
}

bool PrivateXServer::start(const QString& twmrc, int width, int height)
{
    // Any earlier processes and display are dropped and the old error cleared, so every start
    // begins from nothing.
    stop();
    m_error.clear();
    // Both logs and the twmrc live in this folder, so nothing can start without it.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (startServer(width, height) && startWindowManager(twmrc))
        return true;
    // The server may already be up when the window manager fails; stopping here keeps it from
    // running on.
    stop();
    return false;
}

bool PrivateXServer::startServer(int width, int height)
{
    m_server = std::make_unique<QProcess>();
    m_server->setChildProcessModifier(dieWithParent);
    m_server->setStandardErrorFile(m_dir.filePath(QStringLiteral("xvfb.log")));
    // -displayfd 1: the server picks a free display number and writes it to
    // its standard output once it accepts connections.
    m_server->start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("%1x%2x24").arg(width).arg(height), QStringLiteral("-dpi"), QStringLiteral("96"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // waitForStarted only means the process was launched; the display number below is what shows
    // it accepts connections.
    if (!m_server->waitForStarted(StartDeadlineMs)) {
        m_error = QStringLiteral("Xvfb did not start: ") + m_server->errorString();
        return false;
    }
    // One deadline covers the whole read loop, so repeated partial reads cannot stretch the total
    // wait.
    const QDeadlineTimer deadline(StartDeadlineMs);
    QByteArray out;
    while (!out.contains('\n')) {
        if (m_server->state() != QProcess::Running || deadline.hasExpired()) {
            m_error = QStringLiteral("Xvfb gave no display number: ") + log();
            return false;
        }
        // The clamp keeps each wait at least 1 ms; an expired deadline is caught at the top of the
        // loop.
        if (m_server->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            out += m_server->readAllStandardOutput();
    }
    bool ok = false;
    // The output is the bare number with a newline. For example "7\n" trims to 7 and gives display
    // ":7".
    const int number = out.trimmed().toInt(&ok);
    if (!ok || number < 0) {
        m_error = QStringLiteral("Xvfb wrote no display number: ") + QString::fromLocal8Bit(out);
        return false;
    }
    m_display = u':' + QString::number(number);
    return true;
}

bool PrivateXServer::startWindowManager(const QString& twmrc)
{
    const QString rcPath = m_dir.filePath(QStringLiteral("twmrc"));
    QFile rc(rcPath);
    // Truncate replaces the configuration left by an earlier start.
    if (!rc.open(QIODevice::WriteOnly | QIODevice::Truncate) || rc.write(twmrc.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write ") + rcPath;
        return false;
    }
    rc.close();

    m_windowManager = std::make_unique<QProcess>();
    m_windowManager->setChildProcessModifier(dieWithParent);
    // twm's standard output is discarded; only its error output is kept for log().
    m_windowManager->setStandardOutputFile(QProcess::nullDevice());
    m_windowManager->setStandardErrorFile(m_dir.filePath(QStringLiteral("twm.log")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("HOME"), m_dir.path());  // no user's own .twmrc
    m_windowManager->setProcessEnvironment(env);
    m_windowManager->start(QStandardPaths::findExecutable(QStringLiteral("twm")),
                           {QStringLiteral("-display"), m_display, QStringLiteral("-f"), rcPath});
    if (!m_windowManager->waitForStarted(StartDeadlineMs)) {
        m_error = QStringLiteral("twm did not start: ") + m_windowManager->errorString();
        return false;
    }
    // twm announces nothing when it is ready; a window mapped before it is
    // manages all the same (it adopts the windows it finds at start-up), so
    // the caller waits for its own window to be framed instead.
    return true;
}

// Also false before any start and after stop, when no process object exists.
bool PrivateXServer::windowManagerRunning() const
{
    return m_windowManager && m_windowManager->state() == QProcess::Running;
}

QString PrivateXServer::log() const
{
    QString text;
    // twm's log comes first. Each file is capped at 8192 bytes, and a file that cannot be opened
    // is left out, so the text may be empty.
    for (const char* name : {"twm.log", "xvfb.log"}) {
        QFile file(m_dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QStringLiteral("--- %1\n").arg(QString::fromLatin1(name)) + QString::fromLocal8Bit(file.read(8192));
    }
    return text;
}

QProcessEnvironment PrivateXServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Pixels as the layout counts them: no scaling of the 96-dpi screen.
    env.insert(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0"));
    // With WAYLAND_DISPLAY removed, DISPLAY is the only display the child can find.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

void PrivateXServer::endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // terminate sends SIGTERM. kill follows only if the process has not exited within
    // StopDeadlineMs, and a process that is not running is left alone.
    process.terminate();
    if (!process.waitForFinished(StopDeadlineMs)) {
        process.kill();
        process.waitForFinished(StopDeadlineMs);
    }
}

void PrivateXServer::stop()
{
    // The window manager first: it is a client of the server.
    if (m_windowManager)
        endProcess(*m_windowManager);
    if (m_server)
        endProcess(*m_server);
    // The objects are released only after both processes have ended, and the display is cleared so
    // display() no longer names a server that has gone.
    m_windowManager.reset();
    m_server.reset();
    m_display.clear();
}

} // namespace kestrine::test

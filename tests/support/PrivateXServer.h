#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kestrine::test {

// A private X server (Xvfb) with a window manager (twm) for tests that must
// see windows the way a desktop frames them: a title bar, borders, placement
// by the window manager. Tests normally run on the offscreen platform, where
// windows have no frame worth the name.
//
// The server takes a free display number of its own choosing (-displayfd),
// listens on no TCP port and lives in a temporary folder with the window
// manager's configuration. Both processes end with this object, and with the
// test process should it die first (they are killed when their parent goes).
//
// Every wait here has a deadline; a start that fails leaves nothing running
// and says why in error().
class PrivateXServer {
public:
    // Why such a server cannot be had on this machine ("" when it can): Xvfb,
    // twm or Qt's xcb platform plugin missing. Tests skip with this reason.
    static QString unavailableReason();

    PrivateXServer();
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Starts Xvfb with one screen of `width` x `height` pixels at 96 dots per
    // inch, then twm with `twmrc` (the text of a .twmrc; fonts may be named
    // "fixed" only, the one font a bare Xvfb has). False, with error(), when
    // either did not come up in time.
    bool start(const QString& twmrc, int width = 1280, int height = 1024);
    // Ends twm and Xvfb (terminate, then kill after a deadline).
    void stop();

    QString display() const { return m_display; }  // ":N"
    QString error() const { return m_error; }
    // Whether the window manager is still running (it exits at once on a
    // configuration it cannot use).
    bool windowManagerRunning() const;
    // What the window manager and the server wrote to their error output.
    QString log() const;

    // The environment for a Qt program that is to show its windows here:
    // the caller's, with DISPLAY set and the xcb platform chosen.
    QProcessEnvironment environment() const;

private:
    bool startServer(int width, int height);
    bool startWindowManager(const QString& twmrc);
    static void endProcess(QProcess& process);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_windowManager;
    QString m_display;
    QString m_error;
};

} // namespace kestrine::test

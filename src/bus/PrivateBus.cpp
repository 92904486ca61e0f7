/*
 * Starts a dbus-daemon of its own for a PrivateBus. The constructor sweeps stale bus folders,
 * writes a bus configuration into the object's RunFolder, starts the daemon tied to this process
 * and reads the address it prints on its first output line. A failing step records m_error and
 * returns early, which leaves the address empty, and isRunning() then reports false. kill() and
 * the destructor end the daemon and drop the QProcess, after which pid() gives 0.
 */
#include "bus/PrivateBus.h"

#include "platform/ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace kestrine::platform {

PrivateBus::PrivateBus(Options options)
{
    // Folders of buses whose owner was killed; this bus's own folder, like
    // every live owner's, is not stale.
    RunFolder::sweepStale(QStringLiteral("bus"));
    // m_dir is a member made before this body runs, so its failure can only be checked here, and
    // every later step writes into it.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder for the bus: %1").arg(m_dir.errorString());
        return;
    }
    // The executable is searched for on PATH; an empty result means none was found.
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    // The services folder is made before the configuration names it as <servicedir>, so it exists
    // when the daemon reads it.
    QDir(m_dir.path()).mkpath(QStringLiteral("services"));
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write %1").arg(config);
        return;
    }
    QByteArray text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + m_dir.filePath(QStringLiteral("bus")).toUtf8() + "</listen>\n"
        "  <servicedir>" + serviceFolder().toUtf8() + "</servicedir>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n";
    // This line is added only when the option is set; without it the policy holds no per-user
    // allow rule.
    if (options.allowOtherUsers)
        text += "    <allow user=\"*\"/>\n";
    text += "  </policy>\n</busconfig>\n";
    file.write(text);
    file.close();

    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProgram(daemon);
    // --print-address=1 writes the listening address and a newline to descriptor 1, standard
    // output, which the loop below reads. --nofork keeps the daemon as this very QProcess, so it
    // can be killed and waited for.
    m_daemon->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    m_daemon->setProcessChannelMode(QProcess::SeparateChannels);
    ChildProcess::tieToParent(*m_daemon);
    m_daemon->start();
    if (!m_daemon->waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start: %1").arg(m_daemon->errorString());
        return;
    }
    QByteArray out;
    QDeadlineTimer deadline(15000);
    // Reads until a newline arrives, the 15 seconds run out or the daemon exits; each wait lasts
    // at least 1 ms and no longer than the time left.
    while (!out.contains('\n') && !deadline.hasExpired() && m_daemon->state() == QProcess::Running) {
        m_daemon->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        out += m_daemon->readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        m_error = QStringLiteral("dbus-daemon printed no address: %1")
                      .arg(QString::fromLocal8Bit(m_daemon->readAllStandardError()));
        return;
    }
    // Only the text before the first newline is kept as the address; anything printed after it is
    // ignored.
    m_address = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
}

PrivateBus::~PrivateBus()
{
    kill();
}

QString PrivateBus::serviceFolder() const
{
    return m_dir.filePath(QStringLiteral("services"));
}

void PrivateBus::kill()
{
    if (!m_daemon)
        return;
    // A daemon that has already exited is not killed again; waiting after the kill reaps it before
    // the QProcess is destroyed.
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->kill();
        m_daemon->waitForFinished(10000);
    }
    // After the reset, later kill() calls, including the destructor's, return at once, and pid()
    // reports 0.
    m_daemon.reset();
}

} // namespace kestrine::platform

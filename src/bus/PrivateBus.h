#pragma once

#include "platform/RunFolder.h"

#include <QProcess>
#include <QString>
#include <memory>

namespace kestrine::platform {

// A message bus of our own: a dbus-daemon with its configuration and a
// service folder in a temporary folder, never the user's session bus. Tests,
// simulated runs and benchmarks use it. The daemon is stopped when the
// object goes, and killed by the kernel when this process ends without
// getting there (SIGKILL, a crash): it never outlives its owner.
//
// The folder is a RunFolder of purpose "bus". One that a killed process left
// behind is removed when the next bus is made (RunFolder::sweepStale).
class PrivateBus {
public:
    struct Options {
        bool allowOtherUsers = false;   // let connections of every user in (the server must refuse them itself)
    };
    PrivateBus() : PrivateBus(Options{}) {}
    explicit PrivateBus(Options options);
    ~PrivateBus();

    bool isRunning() const { return !m_address.isEmpty(); }
    QString error() const { return m_error; }
    QString address() const { return m_address; }
    // Where .service files for activation go.
    QString serviceFolder() const;
    QString folder() const { return m_dir.path(); }
    qint64 pid() const { return m_daemon ? m_daemon->processId() : 0; }
    // Ends the daemon at once (SIGKILL), as a crash would.
    void kill();

private:
    RunFolder m_dir{QStringLiteral("bus")};
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    QString m_error;
};

} // namespace kestrine::platform

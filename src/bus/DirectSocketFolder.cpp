/*
 * Chooses the per-process Unix socket path under $XDG_RUNTIME_DIR/kestrine for direct connections
 * and prunes sockets left by dead processes. newSocketPath makes or checks the folder and calls
 * removeStale on it. It then joins this process's pid and a random 64-bit hex number into the file
 * name. removeStale parses that same pid prefix back out of each *.sock entry to decide which
 * entries to probe.
 */
#include "bus/DirectSocketFolder.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrine::automation {

using platform::Status;

Status DirectSocketFolder::newSocketPath(QByteArray* path)
{
    path->clear();
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return Status::unavailable(QStringLiteral("XDG_RUNTIME_DIR is not set"));
    const QByteArray folder = runtime + "/kestrine";
    // An existing folder passes here; the lstat check below decides whether it may be used, and it
    // does not follow a link.
    if (mkdir(folder.constData(), 0700) < 0 && errno != EEXIST)
        return Status::unavailable(QStringLiteral("cannot make %1: %2").arg(QFile::decodeName(folder), qt_error_string(errno)));
    struct stat st{};
    // Refuses a link, a non-folder, another owner, or any group or other permission bit, so a
    // folder of mode 0750 fails as well.
    if (lstat(folder.constData(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return Status::unavailable(
            QStringLiteral("%1 is not a folder of this user that only it may enter").arg(QFile::decodeName(folder)));
    removeStale(folder);
    std::uint64_t random = 0;
    // A short read fails just as an error does.
    if (getrandom(&random, sizeof random, 0) != ssize_t(sizeof random))
        return Status::unavailable(QStringLiteral("no random number for the socket's name"));
    *path = folder + '/' + QByteArray::number(qint64(getpid())) + '-' + QByteArray::number(qulonglong(random), 16)
            + ".sock";
    return Status::ok();
}

int DirectSocketFolder::removeStale(const QByteArray& folder)
{
    int removed = 0;
    // QDir::System is the filter that lists socket files.
    const QStringList names = QDir(QFile::decodeName(folder)).entryList({QStringLiteral("*.sock")}, QDir::System);
    for (const QString& name : names) {
        // <pid>-<random>.sock
        bool number = false;
        const qint64 pid = name.section(u'-', 0, 0).toLongLong(&number);
        // Skips a name without a positive numeric pid prefix, this process's own sockets, and any
        // pid that kill reports alive or cannot check (EPERM for another user's live process).
        // Only ESRCH goes on to the probe.
        if (!number || pid <= 0 || pid == qint64(getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        // Its process is gone, as far as this process can see: the socket is
        // stale if nobody answers on it (a process of another pid namespace
        // may still listen there).
        const QByteArray path = folder + '/' + QFile::encodeName(name);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path too long for sun_path with its terminating zero is left alone.
        if (std::size_t(path.size()) >= sizeof address.sun_path)
            continue;
        memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Without a socket no further probe can be made, so the scan stops and returns the count
        // removed so far.
        if (fd < 0)
            break;
        // Only a refused connection counts as stale; a success or any other error leaves the file
        // in place.
        const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0
                             && errno == ECONNREFUSED;
        ::close(fd);
        if (refused && unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace kestrine::automation

#include "platform/RunFolder.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRunFolder, "kestrine.runfolder")

namespace kestrine::platform {

namespace {

// What /proc says of a process id.
struct Owner {
    enum class State { Running, Gone, Unknown };
    State state = State::Unknown;
    qint64 start = 0;
};

// The pid namespace this process lives in, the inode number in
// "pid:[4026531836]"; 0 when it cannot be read.
quint64 pidNamespace()
{
    static const quint64 ns = [] {
        char link[64] = {};
        const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        const char* open = n > 0 ? std::strchr(link, '[') : nullptr;
        return open ? quint64(std::strtoull(open + 1, nullptr, 10)) : quint64(0);
    }();
    return ns;
}

Owner ownerOf(qint64 pid)
{
    Owner owner;
    if (pid <= 0)
        return owner;
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/stat";
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only "no such process" proves it gone; /proc may be missing or
        // hidden from this user.
        if (errno == ENOENT || errno == ESRCH)
            owner.state = Owner::State::Gone;
        return owner;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return owner;
    const QByteArray text(buffer, n);
    // The command name (field 2) may hold spaces and parentheses: the
    // fields that follow start after the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return owner;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 3 is the state, field 22 the start time.
    if (fields.size() < 20)
        return owner;
    // A zombie (or a process on its way out) will never touch a folder again.
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") {
        owner.state = Owner::State::Gone;
        return owner;
    }
    bool ok = false;
    owner.start = fields[19].toLongLong(&ok);
    if (ok)
        owner.state = Owner::State::Running;
    return owner;
}

QString folderTemplate(const QString& purpose)
{
    const QString prefix = RunFolder::namePrefix(purpose, qint64(::getpid()));
    // Without /proc the folder cannot name its owner; it is made all the
    // same and is never swept.
    return QDir(QDir::tempPath())
        .filePath((prefix.isEmpty() ? QStringLiteral("kestrine-%1-").arg(purpose) : prefix) + QStringLiteral("XXXXXX"));
}

} // namespace

RunFolder::RunFolder(const QString& purpose) : m_dir(folderTemplate(purpose)) {}

QString RunFolder::namePrefix(const QString& purpose, qint64 pid, qint64 start)
{
    const quint64 ns = pidNamespace();
    if (ns == 0)
        return {};
    if (start < 0) {
        const Owner owner = ownerOf(pid);
        if (owner.state != Owner::State::Running)
            return {};
        start = owner.start;
    }
    return QStringLiteral("kestrine-%1-%2-%3-%4-").arg(purpose).arg(ns).arg(pid).arg(start);
}

int RunFolder::sweepStale(const QString& purpose, const QString& base)
{
    const quint64 ns = pidNamespace();
    if (ns == 0 || purpose.isEmpty())
        return 0;
    const QDir dir(base.isEmpty() ? QDir::tempPath() : base);
    const QRegularExpression scheme(QStringLiteral("^kestrine-%1-(\\d{1,20})-(\\d{1,10})-(\\d{1,20})-[A-Za-z0-9]{6}$")
                                        .arg(QRegularExpression::escape(purpose)));
    const QString prefix = QStringLiteral("kestrine-%1-").arg(purpose);
    int removed = 0;
    const QStringList names =
        dir.entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch m = scheme.match(name);
        if (!m.hasMatch() || m.captured(1).toULongLong() != ns)
            continue;
        const QString path = dir.filePath(name);
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        const Owner owner = ownerOf(m.captured(2).toLongLong());
        const bool gone = owner.state == Owner::State::Gone
                          || (owner.state == Owner::State::Running && owner.start != m.captured(3).toLongLong());
        if (!gone)
            continue;
        if (QDir(path).removeRecursively()) {
            ++removed;
            qCInfo(lcRunFolder).noquote() << "removed the folder of a run that was killed:" << path;
        } else {
            qCWarning(lcRunFolder).noquote() << "cannot remove the folder of a run that was killed:" << path;
        }
    }
    return removed;
}

} // namespace kestrine::platform

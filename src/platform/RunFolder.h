#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kestrine::platform {

// A temporary folder that belongs to one process and says so in its name, so
// that a later run can tell the folder of a process that was killed (SIGKILL
// leaves it no chance to remove it) from one that is still in use.
//
// Name: <temp>/kestrine-<purpose>-<pid namespace>-<pid>-<start>-XXXXXX, where
// <start> is when the process started, in clock ticks after boot (field 22
// of /proc/<pid>/stat): a process id that another process has taken since
// does not pass for the owner.
//
// A folder is stale, and sweepStale() removes it, only when every one of
// these holds:
//  1. its name is of this scheme, for the purpose swept;
//  2. it is a directory, not a symbolic link, owned by this user;
//  3. it was made in this process's pid namespace (a process id means
//     nothing in another one);
//  4. no process with its process id runs, or the one that runs started at
//     another time.
// Whatever cannot be read counts as in use: a folder is never removed on a
// guess. The folder of a live run, this process's own included, is never
// stale.
class RunFolder {
public:
    // Makes the folder in QDir::tempPath(); isValid() says whether that
    // worked. The folder and everything in it go with the object.
    explicit RunFolder(const QString& purpose);

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    QString errorString() const { return m_dir.errorString(); }

    // Removes the stale folders of `purpose` in `base` (QDir::tempPath()
    // when empty). Returns how many it removed.
    static int sweepStale(const QString& purpose, const QString& base = QString());

    // The start of the folder names that process `pid` gives its folders of
    // `purpose` ("kestrine-sim-<namespace>-<pid>-<start>-"); empty when the
    // process cannot be read. `start` replaces the process's start time when
    // it is not negative (tests make names of owners that are gone with it).
    static QString namePrefix(const QString& purpose, qint64 pid, qint64 start = -1);

private:
    QTemporaryDir m_dir;
};

} // namespace kestrine::platform

// The temporary folders of runs: named after the process that owns them, so
// that the next run removes the folders of runs that were killed, and only
// those: a folder goes only when its owner is provably gone.
#include "platform/RunFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using kestrine::platform::RunFolder;

namespace {

// No process has this id: it is above every pid_max the kernel allows.
constexpr qint64 NoSuchProcess = 2147483647;

// Writes a single byte and gives true only if the file opened and that byte was written.
bool makeFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

// Every case entry is made under a private base folder first, then one sweep runs. Its count and
// the entries left must match the table.
TEST(RunFolderTest, SweepsOnlyFoldersWhoseOwnerIsProvablyGone)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const qint64 self = qint64(::getpid());
    const QString mine = RunFolder::namePrefix(QStringLiteral("sim"), self);
    // namePrefix for the live process gives an empty string when its /proc entry can't be read.
    ASSERT_FALSE(mine.isEmpty()) << "this process's entry in /proc cannot be read";
    // "kestrine-sim-<namespace>-<pid>-<start>-"
    const QStringList parts = mine.split(u'-');
    ASSERT_EQ(parts.size(), 6);
    EXPECT_GT(parts[2].toULongLong(), 0u) << "the pid namespace";
    const qint64 myStart = parts[4].toLongLong();
    // The start is passed in, so a prefix can be built for a process that does not exist.
    const QString gone = RunFolder::namePrefix(QStringLiteral("sim"), NoSuchProcess, 12345);

    enum class Kind { Folder, File, Link, ForeignFolder };
    const bool root = ::geteuid() == 0;
    static const QString Random = QStringLiteral("AbC123");
    // A Random of six characters is what gets removed. Five characters, a suffix, a file, a link,
    // another purpose or another namespace all stay.
    const struct {
        const char* name;
        QString entry;
        Kind kind;
        bool removed;
    } cases[] = {
        {"this process's own", mine + Random, Kind::Folder, false},
        {"owner gone", gone + Random, Kind::Folder, true},
        {"its process id taken by another process since",
         RunFolder::namePrefix(QStringLiteral("sim"), self, myStart + 1) + Random, Kind::Folder, true},
        {"another purpose", RunFolder::namePrefix(QStringLiteral("bus"), NoSuchProcess, 1) + Random, Kind::Folder, false},
        {"another pid namespace", QStringLiteral("kestrine-sim-1-%1-1-").arg(NoSuchProcess) + Random, Kind::Folder, false},
        {"no owner in the name", QStringLiteral("kestrine-sim-") + Random, Kind::Folder, false},
        {"five random letters", gone + QStringLiteral("AbC12"), Kind::Folder, false},
        {"something after the letters", gone + Random + QStringLiteral(".old"), Kind::Folder, false},
        {"a file", gone + QStringLiteral("FiLe12"), Kind::File, false},
        {"a symbolic link to a folder", gone + QStringLiteral("LiNk12"), Kind::Link, false},
        {"another user's", gone + QStringLiteral("UsEr12"), Kind::ForeignFolder, false},
    };
    const QDir dir(base.path());
    // The link case points at this folder. If the sweep followed the link, the keep file would be
    // gone.
    ASSERT_TRUE(dir.mkdir(QStringLiteral("target")));
    ASSERT_TRUE(makeFile(dir.filePath(QStringLiteral("target/keep"))));
    int expectRemoved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.entry);
        switch (c.kind) {
        case Kind::Folder:
        case Kind::ForeignFolder:
            // Each folder has nested content, so removing it must be recursive.
            ASSERT_TRUE(dir.mkpath(c.entry + QStringLiteral("/inner")));
            ASSERT_TRUE(makeFile(path + QStringLiteral("/inner/file")));
            if (c.kind == Kind::ForeignFolder) {
                // Without root the foreign folder is never made, so it is neither counted nor
                // checked.
                if (!root)
                    continue;  // only root can give a folder away
                ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
            }
            break;
        case Kind::File:
            ASSERT_TRUE(makeFile(path));
            break;
        case Kind::Link:
            ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("target")), path));
            break;
        }
        expectRemoved += c.removed ? 1 : 0;
    }
    EXPECT_EQ(RunFolder::sweepStale(QStringLiteral("sim"), base.path()), expectRemoved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Kind::ForeignFolder && !root)
            continue;
        // The isSymLink test still counts a link as present even if exists() does not see it
        // through the link.
        EXPECT_EQ(QFileInfo::exists(dir.filePath(c.entry)) || QFileInfo(dir.filePath(c.entry)).isSymLink(), !c.removed);
    }
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("target/keep")))) << "a link was followed";
}

// A run's folder carries its owner's name and goes with the object; a sweep
// meanwhile leaves it alone.
TEST(RunFolderTest, ARunsOwnFolderIsNamedAfterItAndLeftAloneWhileItLives)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QByteArray saved = qgetenv("TMPDIR");
    // TMPDIR is pointed at the base, so the run folder is made there. It is put back after the
    // scope.
    qputenv("TMPDIR", base.path().toUtf8());
    QString path;
    {
        RunFolder folder(QStringLiteral("bus"));
        ASSERT_TRUE(folder.isValid()) << folder.errorString().toStdString();
        path = folder.path();
        const QString name = QFileInfo(path).fileName();
        const QString prefix = RunFolder::namePrefix(QStringLiteral("bus"), qint64(::getpid()));
        EXPECT_TRUE(name.startsWith(prefix)) << name.toStdString();
        // The name is the prefix followed by six characters.
        EXPECT_EQ(name.size(), prefix.size() + 6) << name.toStdString();
        EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(base.path()).absoluteFilePath());
        // The folder's owner is this live process with its true start, so the sweep removes
        // nothing.
        EXPECT_EQ(RunFolder::sweepStale(QStringLiteral("bus")), 0);
        EXPECT_TRUE(QFileInfo::exists(path));
    }
    qputenv("TMPDIR", saved);
    // The folder went away with the object at the end of the scope.
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace

/*
 * Tests of the INI helper that lists section names and deletes one section by rewriting the file.
 * sectionNames reads the headers in file order with blanks trimmed, and it can be given a capacity
 * in characters that counts each name with its NUL plus one final NUL. deleteSection removes the
 * first section whose name matches in any letter case and keeps every other byte. It replaces the
 * file with a new one in a single rename that keeps the permissions, and it leaves the file
 * untouched when nothing matches or the write fails. The helpers write files into a temporary
 * folder, read them back, and compare inodes to tell whether a file was replaced.
 */
#include "util/IniProfile.h"

#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kestrine::IniProfile;

namespace {

class IniProfileTest : public ::testing::Test {
protected:
    QString write(const QByteArray& content, const QString& name = QStringLiteral("PARTINFO.INI"))
    {
        const QString path = m_dir.path() + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    static QByteArray read(const QString& path)
    {
        QFile file(path);
        // An unreadable file reads as <missing>, so a comparison with the expected content fails
        // visibly instead of matching empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    static ino_t inode(const QString& path)
    {
        struct stat st {};
        // A failed stat gives inode 0.
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }

    QTemporaryDir m_dir;
};

TEST_F(IniProfileTest, ListsSectionNamesInFileOrder)
{
    // Blanks around a header line and inside its brackets are trimmed, and text after the closing
    // bracket is ignored. A line without a closing bracket is no header. Names equal in any letter
    // case are all listed, and so is an empty name.
    static const struct {
        const char* name;
        QByteArray content;
        QStringList expected;
    } cases[] = {
        {"two sections", "[A]\nx=1\n[B]\ny=2\n", {"A", "B"}},
        {"keys before the first section", "k=v\n; note\n[Part]\n", {"Part"}},
        {"blanks around header and name", "  [ Frames ]  \r\nx=1\r\n", {"Frames"}},
        {"text after the bracket", "[Tip] ; active\n", {"Tip"}},
        {"duplicate names both listed", "[A]\n[b]\n[a]\n", {"A", "b", "a"}},
        {"header without closing bracket", "[Broken\n[Good]\n", {"Good"}},
        {"empty name", "[]\n[X]\n", {"", "X"}},
        {"no final line end", "[Last]", {"Last"}},
        {"no sections", "x=1\n", {}},
        {"empty file", "", {}},
        {"UTF-8 name", "[Maß]\n", {QString::fromUtf8("Maß")}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IniProfile::sectionNames(write(row.content)), row.expected);
    }
}

TEST_F(IniProfileTest, ListsOnlyWholeNamesThatFitTheCapacity)
{
    // Each name with its NUL takes 4 characters; one more NUL ends the list.
    const QString path = write("[abc]\n[def]\n[ghi]\n");
    // 13 = 3 × 4 + 1 fits all three names. With 12, adding the third name and the end NUL would
    // need 13, so only two fit. With 4, one name fits but its end NUL does not, so the list is
    // empty.
    EXPECT_EQ(IniProfile::sectionNames(path, 13), QStringList({"abc", "def", "ghi"}));
    EXPECT_EQ(IniProfile::sectionNames(path, 12), QStringList({"abc", "def"}));
    EXPECT_EQ(IniProfile::sectionNames(path, 4), QStringList());
}

TEST_F(IniProfileTest, MissingOrUnreadableFileListsNothing)
{
    EXPECT_TRUE(IniProfile::sectionNames(m_dir.path() + "/none.ini").isEmpty());
    // A directory path lists nothing, just like a missing file.
    EXPECT_TRUE(IniProfile::sectionNames(m_dir.path()).isEmpty()) << "a directory";
}

TEST_F(IniProfileTest, DeletesOneSectionAndKeepsEverythingElseByteForByte)
{
    // A section runs from its header to the next header, so blank lines inside it go with it.
    // Lines before the first header stay, and CR LF line endings are kept. Of two equal names,
    // only the first section goes.
    static const struct {
        const char* name;
        const char* section;
        QByteArray before;
        QByteArray after;
    } cases[] = {
        {"middle section", "B", "[A]\nx=1\n[B]\ny=2\n\n[C]\nz=3\n", "[A]\nx=1\n[C]\nz=3\n"},
        {"last section", "C", "[A]\nx=1\n[C]\nz=3", "[A]\nx=1\n"},
        {"any letter case", "partinfo", "[PartInfo]\nName=P1\n", ""},
        {"preamble stays", "A", "; written by the host\r\n[A]\r\nx=1\r\n", "; written by the host\r\n"},
        {"CR LF kept", "A", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n", "[B]\r\ny=2\r\n"},
        {"first of two equal names", "A", "[A]\n1\n[A]\n2\n", "[A]\n2\n"},
        {"name with blanks", "Frames", "[ Frames ]\nf=1\n[X]\n", "[X]\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const QString path = write(row.before);
        EXPECT_TRUE(IniProfile::deleteSection(path, QString::fromUtf8(row.section)));
        EXPECT_EQ(read(path), row.after);
    }
}

TEST_F(IniProfileTest, ChangesNothingWhenTheSectionIsAbsent)
{
    const QString path = write("[A]\nx=1\n");
    // An unchanged inode shows that the file was not replaced.
    const ino_t before = inode(path);
    EXPECT_FALSE(IniProfile::deleteSection(path, "B"));
    EXPECT_EQ(read(path), "[A]\nx=1\n");
    EXPECT_EQ(inode(path), before) << "the file is not rewritten";
    // A missing file gives false and is not created.
    EXPECT_FALSE(IniProfile::deleteSection(m_dir.path() + "/none.ini", "A"));
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/none.ini"));
}

TEST_F(IniProfileTest, RewriteReplacesTheFileInOneRename)
{
    // A reader holding the old file (here: a second link to it) sees it
    // whole and unchanged, so the new content never went into the old file
    // in place; the new file took the name in one step.
    const QString path = write("[A]\nx=1\n[B]\ny=2\n");
    const QString oldLink = m_dir.path() + "/old-link";
    // The second hard link keeps the old inode reachable. If the new content had been written in
    // place, the link would show it.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(oldLink).constData()), 0);
    // An unusual mode, without group write or other read, shows that the new file copies the old
    // mode instead of taking a default one.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

    EXPECT_TRUE(IniProfile::deleteSection(path, "A"));

    EXPECT_EQ(read(path), "[B]\ny=2\n");
    EXPECT_EQ(read(oldLink), "[A]\nx=1\n[B]\ny=2\n");
    EXPECT_NE(inode(path), inode(oldLink));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup)
        << "the new file keeps the old one's permissions";
    // Only PARTINFO.INI and the link may remain in the folder.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 2) << "no temporary file left behind";
}

TEST_F(IniProfileTest, FailedRewriteLeavesTheOriginal)
{
    // The superuser ignores folder permissions, so the failure this test needs could not happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    const QString sub = m_dir.path() + "/locked";
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString path = write("[A]\nx=1\n", "locked/PARTINFO.INI");
    // A folder without write permission blocks creating any new file in it, so the rewrite must
    // fail and leave the original as it was.
    ASSERT_TRUE(QFile::setPermissions(sub, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_FALSE(IniProfile::deleteSection(path, "A"));
    // Write permission is given back so that the temporary folder can be removed afterwards.
    QFile::setPermissions(sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(read(path), "[A]\nx=1\n");
}

} // namespace

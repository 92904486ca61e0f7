/*
 * Tests of PathMap::toNative, which turns Windows-style paths into native paths. Drive C: maps to
 * the fixture's drive folder unless the drive table names another folder, and other drives map
 * only through that table. Each existing name is matched on disk in any letter case, and dot-dot
 * never climbs above the drive root. Empty text, unknown drives, UNC names and device prefixes
 * give an empty string.
 */
#include "util/PathMap.h"

#include "DriveFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using kestrine::PathMap;

// An empty subclass, so these tests get DriveFixture's fresh settings store and drive folder.
class PathMapTest : public kestrine::test::DriveFixture {};

TEST_F(PathMapTest, PlacesWindowsPathsBelowTheDriveFolder)
{
    makeFile("Temp/PartInfo.ini");
    makeDir("Apps/Bin");
    const QString c = driveC();
    // Names found on disk take the disk's spelling, and names that do not exist keep their own.
    // C:Temp is read from the drive root, and a rooted path with no drive uses C:. A path starting
    // with / is native: its backslashes become slashes, and its names are not matched by case.
    static const struct {
        const char* name;
        const char* path;
        QString expected;
    } cases[] = {
        {"drive root", "C:\\", c},
        {"drive without separator", "C:", c},
        {"lower-case drive letter", "c:\\Temp", c + "/Temp"},
        {"exact case", "C:\\Temp\\PartInfo.ini", c + "/Temp/PartInfo.ini"},
        {"other case found on disk", "C:\\TEMP\\PARTINFO.INI", c + "/Temp/PartInfo.ini"},
        {"forward slashes", "C:/apps/bin", c + "/Apps/Bin"},
        {"doubled and trailing separators", "C:\\\\Apps\\\\Bin\\", c + "/Apps/Bin"},
        {"dot names", "C:\\.\\Apps\\.\\Bin", c + "/Apps/Bin"},
        {"dot-dot goes up", "C:\\Apps\\Bin\\..\\..\\Temp", c + "/Temp"},
        {"dot-dot stops at the drive root", "C:\\..\\..\\..\\etc\\passwd", c + "/etc/passwd"},
        {"missing names keep their spelling", "C:\\Apps\\NewDir\\File.TXT", c + "/Apps/NewDir/File.TXT"},
        {"drive-relative name", "C:Temp", c + "/Temp"},
        {"rooted path on the current drive", "\\Bin\\ENU70000.DLL", c + "/Bin/ENU70000.DLL"},
        {"native absolute path", "/var/tmp\\x.ini", "/var/tmp/x.ini"},
        {"native path is not case-matched", "/TMP", "/TMP"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PathMap::toNative(QString::fromUtf8(row.path)), row.expected);
    }
}

TEST_F(PathMapTest, PlacesNothingForUnknownDrivesAndNetworkNames)
{
    static const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"empty", ""},
        {"unknown drive", "D:\\Apps"},
        {"UNC name", "\\\\server\\share\\file.ini"},
        {"device prefix", "\\\\?\\C:\\Temp"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PathMap::toNative(QString::fromUtf8(row.path)), QString());
    }
}

TEST_F(PathMapTest, RelativePathsAreBelowTheCurrentDirectory)
{
    // A relative path is resolved against the process's current directory, not the drive folder.
    EXPECT_EQ(PathMap::toNative("sub\\PARTINFO.INI"), QDir::current().absoluteFilePath("sub/PARTINFO.INI"));
}

TEST_F(PathMapTest, CreatesTheDefaultDriveFolderOnFirstUse)
{
    // The fixture does not make the drive folder itself, so the first driveFolder call must create
    // it; a lower-case letter is accepted.
    ASSERT_FALSE(QFileInfo::exists(driveC()));
    EXPECT_EQ(PathMap::driveFolder(u'c'), driveC());
    EXPECT_TRUE(QFileInfo(driveC()).isDir());
}

TEST_F(PathMapTest, DriveTableNamesOtherDrivesAndOverridesC)
{
    QTemporaryDir d, c;
    setDrive("D:", d.path());
    // The trailing slash of this table entry is dropped from the mapped path.
    setDrive("c:", c.path() + "/");
    QDir(d.path()).mkpath("Apps/Bin");
    EXPECT_EQ(PathMap::toNative("d:\\APPS\\bin\\x.dll"), d.path() + "/Apps/Bin/x.dll");
    EXPECT_EQ(PathMap::toNative("C:\\PARTINFO.INI"), c.path() + "/PARTINFO.INI");
    EXPECT_EQ(PathMap::toNative("E:\\x"), QString());
    EXPECT_FALSE(QFileInfo::exists(driveC())) << "the default folder is not made when the table names C:";
}

TEST_F(PathMapTest, IgnoresDriveTableEntriesThatAreNoNativeFolder)
{
    // Neither entry is an absolute native folder, so C: falls back to the default folder and D:
    // stays unmapped.
    setDrive("C:", "relative/folder");
    setDrive("D:", "E:\\elsewhere");
    EXPECT_EQ(PathMap::toNative("C:\\x"), driveC() + "/x");
    EXPECT_EQ(PathMap::toNative("D:\\x"), QString());
}

TEST_F(PathMapTest, ChoosesAMatchingEntryDeterministicallyWhenSeveralDifferOnlyInCase)
{
    makeDir("Data");
    makeDir("DATA");
    EXPECT_EQ(PathMap::toNative("C:\\Data"), driveC() + "/Data") << "an exact match wins";
    // When no name matches exactly, the first match in name order is taken; DATA sorts before Data
    // because upper-case letters have lower codes.
    EXPECT_EQ(PathMap::toNative("C:\\data"), driveC() + "/DATA") << "else the first in name order";
}

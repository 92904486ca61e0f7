/*
 * Tests of the utility module. They cover the backslash and path-joining rules on Windows-style
 * text, and file and directory checks that go through the drive mapping with wildcards and any
 * letter case. They also cover listing and clearing INI sections through that mapping, and the
 * form-font routine. That routine maps the user's locale to an LCID and gives every widget the
 * system face under a size rule for that locale. File tests use DriveFixture, so drive C: is a
 * fresh folder for each test, and font tests put the default locale back after each test.
 */
#include "util/modUtilities.h"

#include "DriveFixture.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

using namespace kestrine::modUtilities;

namespace {

// ---- Text rules -----------------------------------------------------------

TEST(modUtilitiesText, AddBackslash)
{
    // Only trailing spaces are trimmed, and only when the text does not already end in a
    // backslash; otherwise the text is left as it is, blanks included. Tabs and leading spaces
    // stay, and empty or all-blank text becomes a lone backslash.
    static const struct {
        const char* name;
        const char* path;
        const char* expected;
    } cases[] = {
        {"empty", "", "\\"},
        {"blanks only", "   ", "\\"},
        {"no backslash", "C:\\Temp", "C:\\Temp\\"},
        {"trailing blanks dropped", "C:\\Temp  ", "C:\\Temp\\"},
        {"already ends in one", "C:\\", "C:\\"},
        {"blanks after a final backslash stay", "C:\\Temp\\  ", "C:\\Temp\\  "},
        {"forward slash is not a backslash", "C:/Temp/", "C:/Temp/\\"},
        {"tab is no blank", "C:\\Temp\t", "C:\\Temp\t\\"},
        {"leading blanks stay", "  C:\\Temp", "  C:\\Temp\\"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QString path = QString::fromUtf8(row.path);
        AddBackslash(path);
        EXPECT_EQ(path, QString::fromUtf8(row.expected));
    }
}

TEST(modUtilitiesText, JoinPath)
{
    // Both parts are trimmed of spaces only, never tabs. The directory gets one backslash if it
    // lacks one, and the name is then added as it is, so a name with its own leading backslash
    // gives two.
    static const struct {
        const char* name;
        const char* directory;
        const char* file;
        const char* expected;
    } cases[] = {
        {"root with backslash", "C:\\", "PARTINFO.INI", "C:\\PARTINFO.INI"},
        {"directory without backslash", "C:\\Temp", "PARTINFO.INI", "C:\\Temp\\PARTINFO.INI"},
        {"blanks around both", "  D:\\Apps  ", "  Bin ", "D:\\Apps\\Bin"},
        {"blanks after the backslash", "C:\\Temp\\   ", "x", "C:\\Temp\\x"},
        {"empty directory", "", "PARTINFO.INI", "\\PARTINFO.INI"},
        {"empty name", "C:\\Temp", "", "C:\\Temp\\"},
        {"name with its own backslash", "C:\\Temp", "\\x", "C:\\Temp\\\\x"},
        {"tabs are kept", "\tC:\\Temp", "x\t", "\tC:\\Temp\\x\t"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(JoinPath(QString::fromUtf8(row.directory), QString::fromUtf8(row.file)),
                  QString::fromUtf8(row.expected));
    }
}

// ---- Files and directories -------------------------------------------------

class modUtilitiesFiles : public kestrine::test::DriveFixture {};

TEST_F(modUtilitiesFiles, FileExists)
{
    makeFile("Temp/PARTINFO.INI");
    makeFile("Temp/frames.ini");
    makeFile("Temp/noext");
    makeFile("Temp/.hidden.cfg");
    makeDir("Temp/Sub.ini");
    makeDir("Empty");
    ::mkfifo(QFile::encodeName(driveC() + "/Temp/pipe.ini").constData(), 0600);
    const QString native = driveC() + "/Temp/PARTINFO.INI";

    // Paths go through the drive mapping, and * and ? match names in any letter case. *.* also
    // matches a name that has no dot. Directories, pipes, empty folders, missing folders and
    // unmapped locations all give false.
    static const struct {
        const char* name;
        QString path;
        bool expected;
    } cases[] = {
        {"exact", "C:\\Temp\\PARTINFO.INI", true},
        {"other letter case", "c:\\temp\\partinfo.ini", true},
        {"forward slashes", "C:/Temp/PARTINFO.INI", true},
        {"native path", native, true},
        {"star", "C:\\Temp\\*.ini", true},
        {"star any case", "C:\\TEMP\\*.INI", true},
        {"question marks", "C:\\Temp\\?ARTINFO.IN?", true},
        {"star-dot-star matches a name without dot", "C:\\Empty\\..\\Temp\\noex*.*", true},
        {"dot name matched", "C:\\Temp\\.hidden.*", true},
        {"no match", "C:\\Temp\\*.txt", false},
        {"directory is no file", "C:\\Temp\\Sub.ini", false},
        {"directory path", "C:\\Temp", false},
        {"directory with backslash", "C:\\Temp\\", false},
        {"pattern that only matches a directory", "C:\\Temp\\Sub.*", false},
        {"pipe is no file", "C:\\Temp\\pipe.ini", false},
        {"pattern in empty directory", "C:\\Empty\\*.*", false},
        {"missing directory", "C:\\NoSuchDir\\PARTINFO.INI", false},
        {"wildcard in missing directory", "C:\\NoSuchDir\\*.*", false},
        {"unknown drive", "Q:\\Temp\\PARTINFO.INI", false},
        {"network name", "\\\\server\\share\\PARTINFO.INI", false},
        {"empty", "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FileExists(row.path), row.expected);
    }
}

TEST_F(modUtilitiesFiles, DirExists)
{
    makeFile("Temp/PARTINFO.INI");
    makeDir("Apps/Bin");
    static const struct {
        const char* name;
        QString path;
        bool expected;
    } cases[] = {
        {"empty", "", false},
        {"directory", "C:\\Apps\\Bin", true},
        {"with final backslash", "C:\\Apps\\Bin\\", true},
        {"other letter case", "C:\\APPS\\bin", true},
        {"forward slashes", "C:/Apps/Bin/", true},
        {"drive root", "C:\\", true},
        {"native", driveC() + "/Apps", true},
        {"file", "C:\\Temp\\PARTINFO.INI", false},
        {"missing", "C:\\Apps\\Lib", false},
        {"wildcard", "C:\\Ap*", false},
        {"unknown drive", "Q:\\", false},
        {"blank only", " ", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DirExists(row.path), row.expected);
    }
}

TEST_F(modUtilitiesFiles, DrivesFromTheDriveTable)
{
    QTemporaryDir d;
    setDrive("D:", d.path());
    QDir(d.path()).mkpath("Apps/Bin");
    // A drive from the table is checked in any letter case, and a drive missing from the table
    // gives false.
    EXPECT_TRUE(DirExists("D:\\Apps\\Bin"));
    EXPECT_TRUE(DirExists("d:\\apps"));
    EXPECT_FALSE(DirExists("E:\\Apps"));
}

TEST_F(modUtilitiesFiles, PathsCannotLeaveTheirDrive)
{
    // Dot-dot stops at the drive root, so these paths point to etc below the drive folder, which
    // does not exist, and both the exact name and the wildcard give false.
    EXPECT_FALSE(FileExists("C:\\..\\..\\..\\..\\..\\etc\\passwd"));
    EXPECT_FALSE(FileExists("C:\\..\\..\\..\\..\\..\\etc\\pass*"));
}

// ---- INI files -------------------------------------------------------------

TEST_F(modUtilitiesFiles, GetIniSectionNames)
{
    makeFile("Temp/PARTINFO.INI", "[A]\nx=1\n[B]\ny=2\n");
    makeFile("Temp/empty.ini", "");

    // On success, the list is replaced by the names found and their count is returned.
    QStringList names{"old"};
    EXPECT_EQ(GetIniSectionNames("C:\\Temp\\partinfo.ini", names), 2);
    EXPECT_EQ(names, QStringList({"A", "B"}));

    QStringList untouched{"keep", "these"};
    // When the count is 0, because the file is missing, the file is empty or the path is empty,
    // the list is left untouched.
    EXPECT_EQ(GetIniSectionNames("C:\\Temp\\none.ini", untouched), 0);
    EXPECT_EQ(GetIniSectionNames("C:\\Temp\\empty.ini", untouched), 0);
    EXPECT_EQ(GetIniSectionNames("", untouched), 0);
    EXPECT_EQ(untouched, QStringList({"keep", "these"}));
}

TEST_F(modUtilitiesFiles, GetIniSectionNamesStopsAtTheLastWholeNameIn4096Characters)
{
    // 341 names of 11 characters take 341 * 12 = 4092 characters with their
    // NULs; the 342nd would need 4104 of the 4095 left before the final NUL.
    QByteArray content;
    for (int i = 0; i < 400; ++i)
        content += "[Section" + QByteArray::number(1000 + i) + "]\n";
    makeFile("big.ini", content);
    QStringList names;
    // 341 is the count the capacity allows; Section1340 is the 341st name, counting from
    // Section1000.
    EXPECT_EQ(GetIniSectionNames("C:\\big.ini", names), 341);
    EXPECT_EQ(names.last().toStdString(), "Section1340");
}

TEST_F(modUtilitiesFiles, ClearIniFileDeletesEverySection)
{
    // Every section goes, including two whose names differ only in letter case. The note before
    // the first header stays, and the file itself remains.
    const QString path = makeFile("Temp/PARTINFO.INI", "; host notes\n[Part]\nName=P1\n[Frames]\nF1=x\n[part]\nName=P2\n");
    ClearIniFile("c:\\temp\\PARTINFO.INI");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the file itself remains";
    EXPECT_EQ(file.readAll(), "; host notes\n");
}

TEST_F(modUtilitiesFiles, ClearIniFileOnAMissingFileCreatesNothing)
{
    makeDir("Temp");
    ClearIniFile("C:\\Temp\\PARTINFO.INI");
    ClearIniFile("C:\\NoDir\\PARTINFO.INI");
    ClearIniFile("");
    // Neither a missing file nor its missing folder is created, and an empty path does nothing.
    EXPECT_FALSE(QFileInfo::exists(driveC() + "/Temp/PARTINFO.INI"));
    EXPECT_FALSE(QFileInfo::exists(driveC() + "/NoDir"));
}

TEST_F(modUtilitiesFiles, ClearIniFileLeavesAFileWithoutSectionsUntouched)
{
    const QString path = makeFile("Temp/notes.ini", "x=1\n");
    struct stat before {}, after {};
    ::stat(QFile::encodeName(path).constData(), &before);
    ClearIniFile("C:\\Temp\\notes.ini");
    ::stat(QFile::encodeName(path).constData(), &after);
    // The same inode shows that a file without sections is not rewritten.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// ---- Form font -------------------------------------------------------------

class modUtilitiesFont : public ::testing::Test {
protected:
    // Tests set QLocale's default to steer the routine, so it is put back to the system locale
    // after each test.
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(modUtilitiesFont, LocaleToLCID)
{
    // Each language has a main LCID for countries without an entry of their own: English in India
    // gives 1033 and German in Belgium gives 1031. The C locale and languages outside the table
    // give 1033.
    static const struct {
        const char* name;
        QLocale locale;
        std::int32_t lcid;
    } cases[] = {
        {"English (US)", QLocale(QLocale::English, QLocale::UnitedStates), 1033},
        {"English (UK)", QLocale(QLocale::English, QLocale::UnitedKingdom), 2057},
        {"English elsewhere", QLocale(QLocale::English, QLocale::India), 1033},
        {"German", QLocale(QLocale::German, QLocale::Germany), 1031},
        {"German (Austria)", QLocale(QLocale::German, QLocale::Austria), 3079},
        {"German (Belgium) takes German's main LCID", QLocale(QLocale::German, QLocale::Belgium), 1031},
        {"Japanese", QLocale(QLocale::Japanese, QLocale::Japan), 1041},
        {"Korean", QLocale(QLocale::Korean, QLocale::SouthKorea), 1042},
        {"Chinese (Taiwan)", QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), 1028},
        {"Chinese (PRC)", QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), 2052},
        {"Chinese (Hong Kong)", QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::HongKong), 3076},
        {"Spanish (Spain)", QLocale(QLocale::Spanish, QLocale::Spain), 3082},
        {"Norwegian Nynorsk", QLocale(QLocale::NorwegianNynorsk, QLocale::Norway), 2068},
        {"C locale", QLocale::c(), 1033},
        {"language outside the table", QLocale(QLocale::Swahili, QLocale::Kenya), 1033},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocaleToLCID(row.locale), row.lcid);
    }
}

TEST_F(modUtilitiesFont, SizeRuleOfTheUserLocale)
{
    // Outside the table, a size below 8 is raised to 8 and any other size stays. For Japanese,
    // Korean, Chinese (Taiwan) and Chinese (PRC), a size below 9 is raised to 9. Chinese (Hong
    // Kong), LCID 3076, is not in that table.
    static const struct {
        const char* name;
        QLocale locale;
        qreal designed;
        qreal expected;
    } cases[] = {
        {"outside the table, 8.25 stays", QLocale(QLocale::German, QLocale::Germany), 8.25, 8.25},
        {"outside the table, 7.5 becomes 8", QLocale(QLocale::German, QLocale::Germany), 7.5, 8},
        {"outside the table, 8 stays 8", QLocale(QLocale::English, QLocale::UnitedStates), 8, 8},
        {"outside the table, 12 stays", QLocale(QLocale::English, QLocale::UnitedStates), 12, 12},
        {"Japanese, 8.25 becomes 9", QLocale(QLocale::Japanese, QLocale::Japan), 8.25, 9},
        {"Japanese, 12 stays", QLocale(QLocale::Japanese, QLocale::Japan), 12, 12},
        {"Korean, 8 becomes 9", QLocale(QLocale::Korean, QLocale::SouthKorea), 8, 9},
        {"Chinese (Taiwan), 8.25 becomes 9", QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), 8.25, 9},
        {"Chinese (PRC), 9 stays", QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), 9, 9},
        {"Chinese (Hong Kong) is outside the table", QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::HongKong), 8.25, 8.25},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QLocale::setDefault(row.locale);
        QWidget form;
        // The label is a child of the form, so SetFormFont reaches it through the form.
        auto* label = new QLabel("x", &form);
        QFont font = label->font();
        font.setPointSizeF(row.designed);
        label->setFont(font);
        SetFormFont(&form);
        EXPECT_DOUBLE_EQ(label->font().pointSizeF(), row.expected);
    }
}

TEST_F(modUtilitiesFont, GivesEveryControlTheSystemFaceAndKeepsItsStyle)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The face every control should get is Qt's general system font family.
    const QString face = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();

    QWidget form;
    // Each font here differs in family, size and style, so the checks show that only the family
    // changes.
    QFont formFont("Courier", 14);
    form.setFont(formFont);
    auto* bold = new QPushButton("B", &form);
    QFont boldFont("Serif", 10);
    boldFont.setBold(true);
    bold->setFont(boldFont);
    auto* italic = new QCheckBox("I", &form);
    QFont italicFont("Serif", 11);
    italicFont.setItalic(true);
    italic->setFont(italicFont);
    // A label inside a button checks that controls nested below other controls are reached too.
    auto* nested = new QLabel("n", bold);
    auto* pixelSized = new QLabel("p", &form);
    QFont pixelFont("Serif");
    // A size in pixels has no point size, so it must be kept as the pixel size 7.
    pixelFont.setPixelSize(7);
    pixelSized->setFont(pixelFont);
    // Objects without a font are skipped without harm.
    auto* timer = new QTimer(&form);
    // The timer and the plain QObject are children that are not widgets.
    auto* plain = new QObject(&form);
    (void)timer;
    (void)plain;

    SetFormFont(&form);

    EXPECT_EQ(form.font().family(), face);
    // Only the family changes; the form's own point size of 14 is kept.
    EXPECT_DOUBLE_EQ(form.font().pointSizeF(), 14) << "the form keeps its size";
    EXPECT_EQ(bold->font().family(), face);
    EXPECT_TRUE(bold->font().bold());
    EXPECT_FALSE(bold->font().italic());
    EXPECT_DOUBLE_EQ(bold->font().pointSizeF(), 10);
    EXPECT_EQ(italic->font().family(), face);
    EXPECT_TRUE(italic->font().italic());
    EXPECT_FALSE(italic->font().bold());
    EXPECT_DOUBLE_EQ(italic->font().pointSizeF(), 11);
    EXPECT_EQ(nested->font().family(), face) << "controls inside controls too";
    EXPECT_EQ(pixelSized->font().family(), face);
    EXPECT_EQ(pixelSized->font().pixelSize(), 7) << "a pixel-sized font keeps its size";
}

} // namespace

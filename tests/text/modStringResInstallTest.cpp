// The text loader of an installed kestrine: the libraries live in the data
// folder (../share/kestrine/Bin from the executable's folder), not beside the
// executable, and a loader that finds none at all says so once.
#include "text/modStringRes.h"

#include "TextTestSupport.h"

#include <QDir>
#include <QTemporaryDir>

using namespace kestrine;
using namespace kestrine::modStringRes;

namespace {

// The text every failed lookup returns, made once as a QString so that EXPECT_EQ can compare it
// directly with GetResString's result.
const QString NotFound = ResourceFileNotFound.toString();

// Every warning of the text loader's log category, for as long as it lives.
class TextWarnings {
public:
    // The handler is installed before the list is emptied, so lines from an earlier recorder never
    // reach this one; the handler it replaces is kept and put back by the destructor.
    TextWarnings() { s_previous = qInstallMessageHandler(&TextWarnings::handle); s_lines.clear(); }
    ~TextWarnings() { qInstallMessageHandler(s_previous); }
    const QStringList& lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // Only warnings of exactly this category are kept; all other messages are dropped here and
        // are not passed on to the previous handler.
        if (type == QtWarningMsg && context.category && QByteArray(context.category) == "kestrine.text")
            s_lines.append(text);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

// An installation tree: <prefix>/bin is the program folder, the data folder
// <prefix>/share/kestrine/Bin holds whatever the test puts there.
class InstalledTextsTest : public test::TextFixture {
protected:
    // Only the program folder is given to the loader, so the data folder must be found from it
    // alone, as <prefix>/share/kestrine/Bin.
    void SetUp() override
    {
        test::TextFixture::SetUp();
        ASSERT_TRUE(m_prefix.isValid());
        ASSERT_TRUE(QDir().mkpath(binFolder()));
        ASSERT_TRUE(QDir().mkpath(dataFolder()));
        // Both folders are made first, and the program folder is set before any test calls
        // start().
        SetResProgramFolder(binFolder());
    }

    QString binFolder() const { return m_prefix.path() + QStringLiteral("/bin"); }
    QString dataFolder() const { return m_prefix.path() + QStringLiteral("/share/kestrine/Bin"); }

    // InitResStrings enables the module, and LCID 1033 selects the ENU code, so block 70000 is
    // looked up as ENU70000.DLL.
    static void start()
    {
        InitResStrings();
        SetResLanguage(1033);
    }

    QTemporaryDir m_prefix;
};

TEST_F(InstalledTextsTest, TheDataFolderIsSearchedAfterTheProgramFolder)
{
    static const struct {
        const char* name;
        bool inProgramFolder;
        bool inDataFolder;
        const char* expected;
    } cases[] = {
        {"only in the data folder", false, true, "from the data folder"},
        {"in both: the program folder wins", true, true, "from the program folder"},
        {"only in the program folder (a build tree)", true, false, "from the program folder"},
        {"in neither", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case removes both copies first, because the previous case may have left one in
        // either folder.
        QFile::remove(binFolder() + QStringLiteral("/ENU70000.DLL"));
        QFile::remove(dataFolder() + QStringLiteral("/ENU70000.DLL"));
        if (c.inProgramFolder)
            test::buildTextLibrary(binFolder() + QStringLiteral("/ENU70000.DLL"), {{70014, "from the program folder"}});
        if (c.inDataFolder)
            test::buildTextLibrary(dataFolder() + QStringLiteral("/ENU70000.DLL"), {{70014, "from the data folder"}});
        // EndResStrings at the end of each case drops the cached library, so the next start reads
        // the disk again.
        start();
        // A null expected text means neither folder holds the library, so the not-found text is
        // wanted.
        EXPECT_EQ(GetResString(70014), c.expected ? QString::fromUtf8(c.expected) : NotFound);
        EndResStrings();
    }
}

TEST_F(InstalledTextsTest, NoLibraryAnywhereIsReportedOnceWithTheFoldersSearched)
{
    TextWarnings warnings;
    start();
    EXPECT_EQ(GetResString(70014), NotFound);
    EXPECT_EQ(GetResString(70015), NotFound);
    EXPECT_EQ(FormatResString(70001, {"x"}), NotFound);
    // Three lookups that all fail must give exactly one warning; if more come, the joined lines
    // are shown.
    ASSERT_EQ(warnings.lines().size(), 1) << warnings.lines().join(u'\n').toStdString();
    const QString line = warnings.lines().first();
    EXPECT_TRUE(line.contains(QStringLiteral("ENU70000.DLL"))) << line.toStdString();
    // The warning must name the file and both searched folders, which are compared in their
    // QDir::cleanPath form.
    EXPECT_TRUE(line.contains(QDir::cleanPath(binFolder()))) << line.toStdString();
    EXPECT_TRUE(line.contains(QDir::cleanPath(dataFolder()))) << line.toStdString();
}

TEST_F(InstalledTextsTest, AFoundLibraryWarnsNothing)
{
    test::buildTextLibrary(dataFolder() + QStringLiteral("/ENU70000.DLL"), {{70014, "Machine not ready."}});
    // The recorder starts after the library is built, so only messages from the loader itself are
    // counted.
    TextWarnings warnings;
    start();
    EXPECT_EQ(GetResString(70014), QStringLiteral("Machine not ready."));
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join(u'\n').toStdString();
}

} // namespace

// The operator texts the build ships beside the executable.
#include "text/ResLibrary.h"
#include "text/modStringRes.h"

#include "TextTestSupport.h"

#include <QRegularExpression>

using namespace kestrine;

namespace {

// One shipped text and what its callers need of it; each language library is checked against every
// row.
struct TextUse {
    int id;
    int placeholders;  // how many different %k% the callers fill
    bool controllerLine;  // sent inside a machine command ("OW @...@", "PM @...@")
};

const TextUse Uses[] = {
    {70000, 1, false}, {70001, 1, false}, {70002, 1, false}, {70003, 1, false},
    {70014, 0, false}, {70015, 0, false}, {70016, 0, true},  {70017, 0, false},
    {70021, 0, true},  {70022, 0, false}, {70023, 0, false}, {70024, 0, true},
    {70025, 0, true},  {70026, 0, true},
};

std::unique_ptr<ResLibrary> shipped(const char* name)
{
    return ResLibrary::load(test::shippedLibraryFolder() + "/" + name);
}

TEST(OperatorTexts, EveryLanguageHasEveryTextWithItsPlaceholders)
{
    // It matches any one-digit placeholder and count() counts occurrences, so "%0% ... %0%" counts
    // 2 and fails a row that expects 1.
    const QRegularExpression placeholder("%[0-9]%");
    for (const char* name : {"ENU70000.DLL", "DEU70000.DLL"}) {
        SCOPED_TRACE(name);
        const auto library = shipped(name);
        ASSERT_TRUE(library) << "not built into " << test::shippedLibraryFolder().toStdString();
        // Texts are looked up by id alone; a missing id gives an empty text and stops that row at
        // the assertion below.
        for (const TextUse& use : Uses) {
            SCOPED_TRACE(use.id);
            const QString text = library->text(use.id);
            ASSERT_FALSE(text.isEmpty());
            EXPECT_LE(text.size(), 1023);
            // With one placeholder, count 1 together with the next check means the single
            // placeholder is %0%; a text holding only %1% passes this count but fails there.
            EXPECT_EQ(text.count(placeholder), use.placeholders);
            if (use.placeholders) {
                EXPECT_EQ(text.count("%0%"), 1);
            }
            // These texts travel inside a machine command, so each must fit between the command's
            // delimiters on one line.
            if (use.controllerLine) {
                // One short line of plain ASCII, without the "@" that ends
                // the command's text.
                EXPECT_FALSE(text.contains(u'@'));
                EXPECT_FALSE(text.contains(u'\n'));
                // At most 40 characters; the loop then allows only 0x20 to 0x7E, which also
                // excludes tabs and any non-ASCII letter.
                EXPECT_LE(text.size(), 40);
                for (QChar c : text)
                    EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << text.toStdString();
            }
        }
    }
}

TEST(OperatorTexts, GermanIsTranslated)
{
    const auto english = shipped("ENU70000.DLL");
    const auto german = shipped("DEU70000.DLL");
    ASSERT_TRUE(english && german);
    for (const TextUse& use : Uses) {
        SCOPED_TRACE(use.id);
        // A German text equal to its English one is taken as left untranslated.
        EXPECT_NE(english->text(use.id), german->text(use.id));
    }
}

TEST(OperatorTexts, RegionalVariantsShareTheirLanguagesTexts)
{
    const auto english = shipped("ENU70000.DLL");
    const auto german = shipped("DEU70000.DLL");
    ASSERT_TRUE(english && german);
    for (const char* name : {"ENG70000.DLL", "ENA70000.DLL", "ENC70000.DLL", "ENZ70000.DLL", "ENI70000.DLL"}) {
        SCOPED_TRACE(name);
        const auto variant = shipped(name);
        ASSERT_TRUE(variant);
        // Only 70014 is compared: enough to show that the variant loads and gives its base
        // language's text.
        EXPECT_EQ(variant->text(70014), english->text(70014));
    }
    for (const char* name : {"DES70000.DLL", "DEA70000.DLL"}) {
        SCOPED_TRACE(name);
        const auto variant = shipped(name);
        ASSERT_TRUE(variant);
        EXPECT_EQ(variant->text(70014), german->text(70014));
    }
}

// The fixture's fresh settings store and home, and its disabled loader between tests, keep a
// language chosen here from reaching other tests.
class OperatorTextsThroughTheLoader : public test::TextFixture {};

TEST_F(OperatorTextsThroughTheLoader, AgentTextsInEnglishAndGerman)
{
    modStringRes::SetResProgramFolder(test::shippedLibraryFolder());
    modStringRes::InitResStrings();
    // 1033 selects the English texts and 1031 the German ones, as the checks on 70015 show.
    modStringRes::SetResLanguage(1033);
    EXPECT_TRUE(modStringRes::GetResString(70015).contains("not ready"));
    // The argument replaces the one placeholder with its backslashes kept as written.
    EXPECT_TRUE(modStringRes::FormatResString(70001, {"SOFTWARE\\Korvatek\\Common"}).contains("SOFTWARE\\Korvatek\\Common"));
    // 70099 has no text in any library, yet the result still holds the id, so a missing text shows
    // its number rather than nothing.
    EXPECT_TRUE(modStringRes::GetResString(70099).contains("70099"));
    modStringRes::SetResLanguage(1031);
    EXPECT_TRUE(modStringRes::GetResString(70015).contains("nicht bereit"));
    // The German text puts typographic quotes around the inserted name.
    EXPECT_TRUE(modStringRes::FormatResString(70003, {"Units"}).contains(QString::fromUtf8("„Units“")));
    EXPECT_TRUE(modStringRes::GetResString(70099).contains("70099"));
}

} // namespace

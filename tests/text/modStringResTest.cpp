/*
 * Tests for the resource-text loader: the three-letter code of each LCID, library names made from
 * the code and the 1000-id block, the search from the program folder to the Bin folder of the
 * install directory, and per-block caching. They also cover the block template for missing ids,
 * %n% placeholder filling, cutting long texts, and the @-reference resolver. Each test builds
 * libraries through the fixture and then calls start() to enable the module and pick a language
 * before any lookup. Until InitResStrings runs, every call gives empty text. Registry state
 * prepared through the fixture decides whether the install-directory fallback can be reached.
 */
#include "text/modStringRes.h"

#include "TextTestSupport.h"
#include "automation/AutomationError.h"
#include "platform/RegistryStore.h"

using namespace kestrine;
using namespace kestrine::modStringRes;
using automation::AutomationError;
using automation::Variant;

namespace {

// The text that lookups give when no library for the block can be found or read.
const QString NotFound = ResourceFileNotFound.toString();

class modStringResTest : public test::TextFixture {
protected:
    // The usual English library of block 70000 in the program folder.
    void englishInProgramFolder()
    {
        // 70000 is the block template used for ids missing from the block, 70002 describes a
        // registry part that cannot be created, and 70020 and 70030 exercise placeholders.
        programLibrary("ENU70000.DLL", {{70000, "Text %0% is missing."},
                                        {70001, "Key %0% cannot be opened."},
                                        {70002, "Part %0% cannot be created."},
                                        {70014, "Machine not ready."},
                                        {70020, "%0% and %0% again, %1% and %3%."},
                                        {70030, "Arg zero: %0%"}});
    }

    // The default 1033 selects ENU, so the library names begin with ENU.
    static void start(std::int32_t language = 1033)
    {
        InitResStrings();
        SetResLanguage(language);
    }
};

TEST_F(modStringResTest, DisabledModuleGivesEmptyTextAndLoadsNothing)
{
    englishInProgramFolder();
    // Without InitResStrings the module is disabled: even though a library is present, every call
    // gives empty text and nothing is loaded.
    EXPECT_EQ(GetResString(70014), QString());
    EXPECT_EQ(FormatResString(70001, {"SOFTWARE"}), QString());
    EXPECT_EQ(ResolveResText("@70014"), QString());
    EXPECT_TRUE(LoadedResLibraries().isEmpty());
    EXPECT_FALSE(ResStringsEnabled());

    start();
    // EndResStrings disables the module again and clears the selected code.
    EndResStrings();
    EXPECT_EQ(GetResString(70014), QString()) << "disabled again";
    EXPECT_EQ(ResLanguage(), QString());
}

TEST_F(modStringResTest, LanguageCodeTable)
{
    // The last five rows check the fallback: 0, the unlisted 9999, -2 and 1032 all give ENU, while
    // -1 has a code of its own.
    static const struct {
        std::int32_t lcid;
        const char* code;
    } cases[] = {
        {-1, "PIG"},   {1028, "CHT"}, {1030, "DAN"}, {1031, "DEU"}, {1033, "ENU"}, {1034, "ESP"},
        {1036, "FRA"}, {1040, "ITA"}, {1041, "JPN"}, {1042, "KOR"}, {1043, "NLD"}, {1044, "NOR"},
        {1046, "PTB"}, {1053, "SVE"}, {2052, "CHS"}, {2055, "DES"}, {2057, "ENG"}, {2058, "ESM"},
        {2060, "FRB"}, {2064, "ITS"}, {2067, "NLB"}, {2068, "NON"}, {2070, "PTG"}, {3079, "DEA"},
        {3081, "ENA"}, {3082, "ESN"}, {3084, "FRC"}, {4105, "ENC"}, {4108, "FRS"}, {5129, "ENZ"},
        {6153, "ENI"}, {0, "ENU"},     {9999, "ENU"}, {-2, "ENU"},   {1032, "ENU"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.lcid);
        EXPECT_EQ(LanguageCode(row.lcid), QString::fromLatin1(row.code));
    }
}

TEST_F(modStringResTest, SetResLanguageSelectsTheCode)
{
    static const struct {
        std::int32_t lcid;
        const char* code;
        std::int32_t selected;
    } cases[] = {
        {0, "ENU", 1033}, {1031, "DEU", 1031}, {3082, "ESN", 3082}, {9999, "ENU", 9999}, {-1, "PIG", -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.lcid);
        // Init runs on every row, so each row starts from a freshly enabled module.
        InitResStrings();
        // 12345 is a sentinel that proves the out-parameter is written: 0 comes back as 1033, and
        // every other LCID comes back unchanged, including 9999, whose code is the ENU fallback.
        std::int32_t selected = 12345;
        EXPECT_TRUE(SetResLanguage(row.lcid, &selected));
        EXPECT_EQ(ResLanguage(), QString::fromLatin1(row.code));
        EXPECT_EQ(selected, row.selected);
        EXPECT_TRUE(ResStringsEnabled());
    }
}

TEST_F(modStringResTest, LibraryFileNames)
{
    // The id is rounded to its block of 1000 and zero-padded to five digits, so 70999 gives 70000,
    // 1234 gives 01000 and 5 gives 00000. 123456 gives 123000 with no cut. -70014 gives -70000, so
    // the rounding goes toward zero, not down.
    static const struct {
        std::int32_t id;
        const char* expected;
    } cases[] = {
        {70014, "\\ENU70000.DLL"}, {70000, "\\ENU70000.DLL"}, {70999, "\\ENU70000.DLL"}, {71000, "\\ENU71000.DLL"},
        {5, "\\ENU00000.DLL"},     {1234, "\\ENU01000.DLL"},  {123456, "\\ENU123000.DLL"}, {-70014, "\\ENU-70000.DLL"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(ResLibraryFileName(row.id, "ENU"), QString::fromLatin1(row.expected));
    }
}

TEST_F(modStringResTest, TextsComeFromTheProgramFolderAndStayCached)
{
    englishInProgramFolder();
    start();
    EXPECT_EQ(GetResString(70014), "Machine not ready.");
    // Loaded libraries are listed by file name with a leading backslash, one entry per cached
    // block.
    EXPECT_EQ(LoadedResLibraries(), QStringList({"\\ENU70000.DLL"}));

    // Cached: the file is no longer needed.
    QFile::remove(programFolder() + "/ENU70000.DLL");
    // With the file gone, this lookup can only come from the cache.
    EXPECT_EQ(GetResString(70014), "Machine not ready.");
    EXPECT_EQ(LoadedResLibraries().size(), 1);
}

TEST_F(modStringResTest, ChangingTheLanguageFreesTheCacheOnlyWhenTheCodeChanges)
{
    englishInProgramFolder();
    programLibrary("DEU70000.DLL", {{70000, "Text %0% fehlt."}, {70014, "Maschine nicht bereit."}});
    programLibrary("ENG70000.DLL", {{70000, "Text %0% is missing."}, {70014, "Machine not ready (UK)."}});
    start(1033);
    EXPECT_EQ(GetResString(70014), "Machine not ready.");

    // keepsCache compares the loaded list before and after SetResLanguage. 9999 maps to ENU like
    // 1033, so the cache stays. 2057 (ENG) and 1031 (DEU) empty it, and the next lookup loads that
    // code's library.
    static const struct {
        const char* name;
        std::int32_t lcid;
        bool keepsCache;
        const char* text;
    } steps[] = {
        {"same LCID again", 1033, true, "Machine not ready."},
        {"another LCID with the same code", 9999, true, "Machine not ready."},
        {"back to 1033", 1033, true, "Machine not ready."},
        {"English (UK) is another code", 2057, false, "Machine not ready (UK)."},
        {"German", 1031, false, "Maschine nicht bereit."},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const QStringList before = LoadedResLibraries();
        SetResLanguage(step.lcid);
        EXPECT_EQ(LoadedResLibraries(), step.keepsCache ? before : QStringList());
        EXPECT_EQ(GetResString(70014), QString::fromUtf8(step.text));
    }
    // Only the German library is cached at the end, because each change of code freed the one
    // before.
    EXPECT_EQ(LoadedResLibraries(), QStringList({"\\DEU70000.DLL"}));
}

TEST_F(modStringResTest, FallsBackToTheInstallDirectorysBinFolder)
{
    // The install directory is a Windows path below C:. A different letter case and a trailing
    // backslash still find the folder on disk, and an empty value means Bin at the root of drive
    // C:.
    static const struct {
        const char* name;
        const char* installDirectory;
        const char* libraryFolder;  // below drive C:
    } cases[] = {
        {"Windows path", "C:\\Program Files\\Korvatek", "Program Files/Korvatek/Bin"},
        {"other letter case on disk", "c:\\PROGRAM FILES\\korvatek\\", "Program Files/Korvatek/bin"},
        {"empty: \\Bin on drive C:", "", "Bin"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty drive C:, so a library from an earlier row cannot answer
        // the lookup.
        QDir(driveC()).removeRecursively();
        const QString library = driveC() + "/" + row.libraryFolder + "/ENU70000.DLL";
        test::buildTextLibrary(library, {{70014, "From the install directory."}});
        // The program folder holds no library here, so the lookup has to fall back to this install
        // directory.
        setInstallDirectory(QString::fromUtf8(row.installDirectory));
        start();
        EXPECT_EQ(GetResString(70014), "From the install directory.");
        EXPECT_EQ(LoadedResLibraries(), QStringList({"\\ENU70000.DLL"}));

        // The next text of the block needs neither the registry nor the file.
        setInstallDirectory("D:\\Nowhere");
        QFile::remove(library);
        EXPECT_EQ(GetResString(70014), "From the install directory.");
    }
}

TEST_F(modStringResTest, NativeInstallDirectory)
{
    // A native absolute path is accepted as the install directory, and Bin below it is searched.
    QTemporaryDir install;
    test::buildTextLibrary(install.path() + "/Bin/ENU70000.DLL", {{70014, "Native."}});
    setInstallDirectory(install.path());
    start();
    EXPECT_EQ(GetResString(70014), "Native.");
}

TEST_F(modStringResTest, MissingLibraryIsSearchedAgainEveryTime)
{
    start();
    // With no library anywhere, both plain and formatted lookups give the not-found text and
    // nothing is cached.
    EXPECT_EQ(GetResString(70014), NotFound);
    EXPECT_EQ(FormatResString(70001, {"x"}), NotFound);
    EXPECT_TRUE(LoadedResLibraries().isEmpty());
    // The library is added only after the failed lookups, so finding it proves that the failure
    // was not remembered.
    englishInProgramFolder();
    EXPECT_EQ(GetResString(70014), "Machine not ready.") << "a failed search is not remembered";
}

TEST_F(modStringResTest, DamagedLibraryReadsAsNotFound)
{
    QFile damaged(programFolder() + "/ENU70000.DLL");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // These bytes are not a valid text library; the loader must treat them like a missing file
    // rather than stop with an error.
    damaged.write("MZ\x90\x00 this is no text library");
    damaged.close();
    start();
    EXPECT_EQ(GetResString(70014), NotFound);

    // The search goes on to the install directory, as for a missing file.
    test::buildTextLibrary(driveC() + "/Bin/ENU70000.DLL", {{70014, "Good copy."}});
    // The damaged file was not cached, so this lookup searches again and reaches the valid copy in
    // C:\Bin.
    EXPECT_EQ(GetResString(70014), "Good copy.");
}

TEST_F(modStringResTest, MissingIdentifierUsesTheBlockTemplate)
{
    englishInProgramFolder();
    programLibrary("ENU71000.DLL", {{71001, "Other block."}});
    start();
    // 70099 is not in the library, so the block's 70000 template is used with the missing id
    // filled in as %0%. The arguments given to FormatResString are not used for it.
    EXPECT_EQ(GetResString(70099), "Text 70099 is missing.");
    EXPECT_EQ(FormatResString(70099, {"arg"}), "Text 70099 is missing.");
    // The 71000 library lacks its own base text 71000, so there is no template and the result is
    // the not-found text.
    EXPECT_EQ(GetResString(71005), NotFound) << "the block base is missing too";
    EXPECT_EQ(GetResString(71001), "Other block.");
}

TEST_F(modStringResTest, PlaceholderRules)
{
    englishInProgramFolder();
    start();
    // Arguments are filled in order, and each one replaces every copy of its placeholder. Text put
    // in by argument 0 can still be filled by later arguments, but text put in by a later argument
    // is never filled by an earlier one. Placeholders with no argument stay as written, and an
    // eleventh argument changes nothing in a text that only has %0%.
    static const struct {
        const char* name;
        std::int32_t id;
        QStringList args;
        const char* expected;
    } cases[] = {
        {"one argument", 70001, {"SOFTWARE\\Korvatek\\Common"}, "Key SOFTWARE\\Korvatek\\Common cannot be opened."},
        {"placeholder twice, unsupplied ones stay", 70020, {"A", "B"}, "A and A again, B and %3%."},
        {"no arguments", 70020, {}, "%0% and %0% again, %1% and %3%."},
        {"argument 0 holding %1% is filled in the next step", 70030, {"[%1%]", "one"}, "Arg zero: [one]"},
        {"argument 1 holding %0% is not filled again", 70020, {"x", "%0%"}, "x and x again, %0% and %3%."},
        {"empty argument", 70001, {""}, "Key  cannot be opened."},
        {"eleventh argument ignored", 70030,
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "Arg zero: 0"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FormatResString(row.id, row.args), QString::fromUtf8(row.expected));
    }
}

TEST_F(modStringResTest, ArgumentsThatHaveNoTextLeaveTheirPlaceholder)
{
    englishInProgramFolder();
    start();
    // Null and Missing have no text, so %0% and the unused slot 2 stay. The integer 7 fills %1%
    // and the double 2.5 fills %3%.
    const Variant args[] = {Variant::null(), Variant(std::int32_t(7)), Variant::missing(), Variant(2.5)};
    EXPECT_EQ(FormatResStringArgs(70020, args), "%0% and %0% again, 7 and 2.5.");
}

TEST_F(modStringResTest, LongTextsAreCutTo1023Characters)
{
    // 1023 characters is the longest text kept: 1500 x characters are cut to 1023, and exactly
    // 1023 stay whole. The four UTF-8 bytes make one character outside the BMP, stored as a
    // surrogate pair at positions 1022 and 1023. A cut at 1023 would split the pair, so the whole
    // pair goes and 1022 characters remain.
    const QString longText = QString(1500, u'x');
    QString surrogateAtTheCut = QString(1022, u'y') + QString::fromUtf8("\xF0\x9F\x98\x80") + "zz";
    programLibrary("ENU70000.DLL", {{70000, "T"}, {70001, longText}, {70002, QString(1023, u'a')}, {70003, surrogateAtTheCut}});
    start();
    EXPECT_EQ(GetResString(70001), QString(1023, u'x'));
    EXPECT_EQ(GetResString(70002), QString(1023, u'a'));
    EXPECT_EQ(GetResString(70003), QString(1022, u'y')) << "half a character is not kept";
}

TEST_F(modStringResTest, NamedLanguage)
{
    englishInProgramFolder();
    programLibrary("DEU70000.DLL", {{70000, "Text %0% fehlt."}, {70014, "Maschine nicht bereit."}});
    start(1033);
    // The second argument looks the text up in another language without selecting it. An integer
    // LCID or numeric text works, and Missing means the current language.
    EXPECT_EQ(GetResString(70014, Variant(std::int32_t(1031))), "Maschine nicht bereit.");
    EXPECT_EQ(GetResString(70014, Variant("1031")), "Maschine nicht bereit.") << "numeric text converts";
    // The German library has no 70099 either, yet the English template is used, because the
    // template always comes from the selected language.
    EXPECT_EQ(GetResString(70099, Variant(std::int32_t(1031))), "Text 70099 is missing.")
        << "the template comes from the current language";
    EXPECT_EQ(GetResString(70014, Variant::missing()), "Machine not ready.");
    EXPECT_EQ(ResLanguage(), "ENU") << "naming a language does not select it";
    try {
        // A Null language is rejected with InvalidUseOfNull rather than treated as the current
        // language.
        GetResString(70014, Variant::null());
        ADD_FAILURE() << "Null is no language";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), AutomationError::InvalidUseOfNull);
    }
}

TEST_F(modStringResTest, ResolveResText)
{
    englishInProgramFolder();
    start();
    static const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"@70014", "Machine not ready."},
        {"@ 70014", "Machine not ready."},
        {"|", "|"},
        {"@", nullptr},
        {"OK", "[OK]"},
        {"", "[]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        if (!row.expected) {
            EXPECT_THROW(ResolveResText(QString::fromUtf8(row.text)), AutomationError);
            continue;
        }
        EXPECT_EQ(ResolveResText(QString::fromUtf8(row.text)), QString::fromUtf8(row.expected));
    }
    try {
        ResolveResText("@abc");
        ADD_FAILURE() << "no number";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), AutomationError::TypeMismatch);
    }
}

TEST_F(modStringResTest, RegistryErrorDuringTheSearchReachesTheCaller)
{
    // The registry texts are at hand (block 70000 in the program folder), the
    // other block is not, and "Common" cannot be created.
    englishInProgramFolder();
    auto store = m_registry.store();
    platform::RegHandle h = 0;
    // The parent key is created and then protected, so creating Common below it fails when the
    // search reaches the registry.
    ASSERT_EQ(store->createKey(platform::LocalMachineRoot, "SOFTWARE\\Korvatek", platform::RegAccess::AllAccess, &h),
              platform::RegOk);
    store->closeKey(h);
    ASSERT_EQ(store->setProtected(platform::LocalMachineRoot, "SOFTWARE\\Korvatek", true), platform::RegOk);
    start();
    try {
        // Block 71000 has no library in the program folder, so the search goes on to the registry
        // and its error is thrown.
        GetResString(71005);
        ADD_FAILURE() << "the registry error was swallowed";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 5000);
        EXPECT_EQ(e.source(), "RegEntry.CreateInternal");
        // The description is text 70002 with the key name filled in, read from the ENU70000
        // library that is already cached.
        EXPECT_EQ(e.description(), "Part Korvatek cannot be created.") << "text 70002 from the library at hand";
    }
    // The failed block is not added to the cache; only the library loaded earlier is listed.
    EXPECT_EQ(LoadedResLibraries(), QStringList({"\\ENU70000.DLL"})) << "nothing cached for the failed block";
}

TEST_F(modStringResTest, RegistryFailureWithoutItsOwnTextsEndsAsNotFound)
{
    // No library anywhere and "Common" cannot be created: describing the
    // registry error needs the very library being searched for.
    auto store = m_registry.store();
    platform::RegHandle h = 0;
    ASSERT_EQ(store->createKey(platform::LocalMachineRoot, "SOFTWARE\\Korvatek", platform::RegAccess::AllAccess, &h),
              platform::RegOk);
    store->closeKey(h);
    ASSERT_EQ(store->setProtected(platform::LocalMachineRoot, "SOFTWARE\\Korvatek", true), platform::RegOk);
    start();
    // Describing the registry error would need the very library being searched for, so the loader
    // gives the not-found text instead of throwing.
    EXPECT_EQ(GetResString(70014), NotFound);
    EXPECT_EQ(FormatResString(70001, {"x"}), NotFound);
    EXPECT_TRUE(LoadedResLibraries().isEmpty());

    // Once the registry is usable again, the library in Bin is found.
    ASSERT_EQ(store->setProtected(platform::LocalMachineRoot, "SOFTWARE\\Korvatek", false), platform::RegOk);
    // Once the key is unprotected, the fallback reaches C:\Bin, and the library is found because
    // the earlier failures were not remembered.
    test::buildTextLibrary(driveC() + "/Bin/ENU70000.DLL", {{70014, "Found."}});
    EXPECT_EQ(GetResString(70014), "Found.");
}

TEST_F(modStringResTest, InitResStringsEmptiesTheCache)
{
    englishInProgramFolder();
    start();
    GetResString(70014);
    ASSERT_EQ(LoadedResLibraries().size(), 1);
    // Calling InitResStrings again empties the cache but keeps the selected ENU code, so the next
    // lookup reloads the library from disk.
    InitResStrings();
    EXPECT_TRUE(LoadedResLibraries().isEmpty());
    EXPECT_EQ(ResLanguage(), "ENU");
    EXPECT_EQ(GetResString(70014), "Machine not ready.");
}

} // namespace

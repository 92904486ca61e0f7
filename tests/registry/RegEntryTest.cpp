/*
 * Tests RegEntry, an object that holds one open key below a default root in a registry store and
 * reads, writes, lists, copies and deletes values and subkeys, raising AutomationError with a
 * number, a source and an operator text. The fixture owns a temporary registry per test and uses
 * its store directly to make keys, write typed raw bytes, protect keys and read back results, so
 * each expectation is checked against store contents rather than only against RegEntry's own
 * reads. Default-constructed RegEntry objects work on that same store, as every test here relies
 * on. Most tests end by checking openHandleCount, which shows that RegEntry's internal opens are
 * closed again, even after an error, leaving at most each object's own key.
 */
#include "registry/RegEntry.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "support/TempRegistry.h"
#include "text/modStringRes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using kestrine::RegEntry;
using kestrine::automation::AutomationError;
using kestrine::automation::SafeArray;
using kestrine::automation::Variant;
namespace platform = kestrine::platform;
namespace modStringRes = kestrine::modStringRes;
using namespace platform;

namespace {

// A fresh store per test, with the operator texts enabled so that error
// descriptions can be checked for the path or name they carry.
class RegEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The texts are found in the bin folder beside the test executable, then loaded, then
        // given a language, in that order, so that errors carry real descriptions for expectError
        // to compare.
        modStringRes::SetResProgramFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin"));
        modStringRes::InitResStrings();
        modStringRes::SetResLanguage(1033);
        // The assertion streams the store's error text, so a store that failed to open is reported
        // at once instead of failing later tests in puzzling ways.
        store = reg.store();
        ASSERT_TRUE(store->isOpen()) << store->error().toStdString();
    }
    void TearDown() override
    {
        // Undoing SetUp lets each test start with the texts off and no folder set, whatever the
        // previous test changed.
        modStringRes::EndResStrings();
        modStringRes::SetResProgramFolder(QString());
    }

    // Direct store access below HKEY_LOCAL_MACHINE, bypassing RegEntry.
    void makeKey(const QString& path)
    {
        // A failed ASSERT inside a void helper only returns from the helper, so the calling test
        // goes on; the path is streamed to show which key could not be made.
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, path, RegAccess::AllAccess, &key), RegOk) << qPrintable(path);
    }
    // Writes the type and bytes exactly as given, past RegEntry's text handling, so tests can
    // plant embedded NULs, overlong data or a non-text type.
    void setRaw(const QString& path, const QString& name, std::uint32_t type, const QByteArray& data)
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, path, RegAccess::AllAccess, &key), RegOk);
        ASSERT_EQ(store->setValue(key.handle(), name, type, data), RegOk);
    }
    // Type and bytes as the store holds them, for checking what RegEntry wrote.
    struct Raw {
        std::uint32_t type;
        QByteArray data;
    };
    // Gives nullopt both when the key cannot be opened and when the value is absent, so tests use
    // its truth value to mean "the value exists".
    std::optional<Raw> raw(const QString& path, const QString& name)
    {
        RegistryKey key;
        if (RegistryKey::open(*store, LocalMachineRoot, path, RegAccess::Read, &key) != RegOk)
            return std::nullopt;
        Raw r{};
        if (store->queryValue(key.handle(), name, &r.type, &r.data) != RegOk)
            return std::nullopt;
        return r;
    }
    // Opens for reading only, so a protected key still counts as existing.
    bool keyExists(const QString& path)
    {
        RegistryKey key;
        return RegistryKey::open(*store, LocalMachineRoot, path, RegAccess::Read, &key) == RegOk;
    }
    // Enumerates by index until enumKey stops returning RegOk; the order is whatever the store
    // gives.
    QStringList subkeys(const QString& path)
    {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::open(*store, LocalMachineRoot, path, RegAccess::Read, &key), RegOk);
        QStringList names;
        QString name;
        for (std::uint32_t i = 0; store->enumKey(key.handle(), i, &name) == RegOk; ++i)
            names.append(name);
        return names;
    }
    // After this the tests expect a protected key to fail TestKey, creation below it and its own
    // deletion, while keyExists still finds it.
    void protect(const QString& path) { ASSERT_EQ(store->setProtected(LocalMachineRoot, path, true), RegOk); }

    // Only AutomationError is caught; other exceptions escape to the test. When nothing is thrown,
    // a non-fatal failure is recorded and a blank error is returned, so the caller's later checks
    // fail as well rather than stopping the test.
    static AutomationError errorOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const AutomationError& e) {
            return e;
        }
        ADD_FAILURE() << "no error raised";
        return AutomationError(0, {}, {});
    }
    // The description must equal the resource text formatted with the argument and also contain
    // the argument; the second check catches a text that formats to nothing or drops its
    // placeholder, where the first alone could compare two empty strings.
    static void expectError(const AutomationError& e, int number, const char* source, std::int32_t textId,
                            const QString& argument)
    {
        EXPECT_EQ(e.number(), number);
        EXPECT_EQ(e.source(), QString::fromLatin1(source));
        EXPECT_EQ(e.description(), modStringRes::FormatResString(textId, {argument}));
        EXPECT_TRUE(e.description().contains(argument)) << qPrintable(e.description());
    }

    kestrine::test::TempRegistry reg;
    std::shared_ptr<RegistryStore> store;
    // The default root a new RegEntry starts from; relative paths are joined below it with a
    // backslash, as the 5001 description in the next tests shows.
    const QString root = QStringLiteral("SOFTWARE\\Korvatek");
};

// ---- Keys ----------------------------------------------------------------------------

TEST_F(RegEntryTest, NewObjectHasTheDefaultRootAndNoKey)
{
    // The value sits directly below the default root, but a new object has no key open (lKey is
    // 0), so reads give empty text or false and the write and delete are skipped without error.
    setRaw(root, "Units", RegType::Sz, "Metric");
    RegEntry entry;
    EXPECT_EQ(entry.DefaultRoot(), root);
    EXPECT_EQ(entry.lKey(), 0);
    EXPECT_EQ(entry.GetString("Units"), QString());
    EXPECT_FALSE(entry.GetBoolean("Units"));
    entry.SetString("Units", "Inch");  // no key: nothing happens
    entry.DeleteValue("Units");
    EXPECT_EQ(raw(root, "Units")->data, "Metric");
}

TEST_F(RegEntryTest, OpenKeyOfAMissingKeyRaises5001AndLeavesNoKey)
{
    // A real key is opened first so the failed open can be shown to close it: afterwards lKey is 0
    // and no handle remains open.
    makeKey(root + "\\Veltrano");
    RegEntry entry;
    entry.OpenKey("Veltrano");
    ASSERT_NE(entry.lKey(), 0);
    // The description carries the full path below the root, not only the relative part passed in.
    const AutomationError e = errorOf([&] { entry.OpenKey("Missing\\Key"); });
    expectError(e, 5001, "RegEntry.OpenInternal", 70001, root + "\\Missing\\Key");
    EXPECT_EQ(entry.lKey(), 0);
    EXPECT_EQ(store->openHandleCount(), 0);  // the previous key was closed first
    EXPECT_EQ(entry.GetString("Anything"), QString());
    // After a failed open the object behaves as one that never had a key.
    entry.SetString("Anything", "x");  // writes nothing, raises nothing
    EXPECT_FALSE(raw(root + "\\Veltrano", "Anything"));
}

TEST_F(RegEntryTest, TestKeyProbesWithoutRaisingOrTouchingTheOpenKey)
{
    // TestKey is expected to match in any case, report false for a missing key or a protected one,
    // raise nothing, and leave both the object's key and the handle count as they were.
    makeKey(root + "\\Orvanta");
    makeKey(root + "\\Locked");
    protect(root + "\\Locked");
    RegEntry entry;
    entry.OpenKey("Orvanta");
    const RegHandle open = entry.lKey();
    EXPECT_TRUE(entry.TestKey("Orvanta"));
    EXPECT_TRUE(entry.TestKey("ORVANTA"));
    EXPECT_FALSE(entry.TestKey("Missing"));
    EXPECT_FALSE(entry.TestKey("Locked"));  // exists, but not writable
    EXPECT_EQ(entry.lKey(), open);
    EXPECT_EQ(store->openHandleCount(), 1);
}

TEST_F(RegEntryTest, CreateKeyCreatesTheMissingComponentsOnce)
{
    // K1 exists, so only K2 and K3 are made; the subkeys check confirms a single K2 below K1.
    makeKey(root + "\\K1");
    RegEntry entry;
    entry.CreateKey("K1\\K2\\K3");
    ASSERT_NE(entry.lKey(), 0);
    entry.SetString("Probe", "A");
    EXPECT_EQ(raw(root + "\\K1\\K2\\K3", "Probe")->data, "A");
    EXPECT_EQ(subkeys(root + "\\K1"), QStringList{"K2"});

    RegEntry again;
    // The lower-case path must open the existing components, not add case variants beside them.
    again.CreateKey("k1\\k2\\k3");  // opens, creates nothing
    EXPECT_EQ(again.GetString("Probe"), "A");
    EXPECT_EQ(subkeys(root + "\\K1"), QStringList{"K2"});
    EXPECT_EQ(subkeys(root + "\\K1\\K2"), QStringList{"K3"});
}

TEST_F(RegEntryTest, CreateKeyBelowAProtectedKeyNamesTheComponentThatFailed)
{
    // Each case names the existing key, the protected key, the path to create, and the expected
    // text id and component. Traced: with K1 protected, creating K1\K2 names K1 with text 70002;
    // when the protected key is the last component itself, as in P, text 70001 names it; with the
    // default root protected, the component named is its last one, Korvatek. Every case is error
    // 5000 from CreateInternal.
    static const struct {
        const char* name;
        const char* existing;
        const char* protectedKey;
        const char* createPath;
        std::int32_t textId;
        const char* component;
    } cases[] = {
        {"last component protected", "P", "P", "P", 70001, "P"},
        {"first of two protected", "K1", "K1", "K1\\K2", 70002, "K1"},
        {"middle of three protected", "K1\\Lock", "K1\\Lock", "K1\\Lock\\New", 70002, "Lock"},
        {"default root protected", "", "", "New", 70002, "Korvatek"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry per case, because a protected key cannot be unprotected and would leak
        // into the next case.
        kestrine::test::TempRegistry fresh;
        store = fresh.store();
        const QString existing = QString::fromLatin1(c.existing);
        const QString locked = QString::fromLatin1(c.protectedKey);
        makeKey(existing.isEmpty() ? root : root + "\\" + existing);
        protect(locked.isEmpty() ? root : root + "\\" + locked);
        RegEntry entry;
        const AutomationError e = errorOf([&] { entry.CreateKey(QString::fromLatin1(c.createPath)); });
        expectError(e, 5000, "RegEntry.CreateInternal", c.textId, QString::fromLatin1(c.component));
        // A failed creation leaves no key and no handles, including those of components opened
        // before the failure.
        EXPECT_EQ(entry.lKey(), 0);
        EXPECT_EQ(store->openHandleCount(), 0);
    }
}

TEST_F(RegEntryTest, ReusingAnObjectLeavesOnlyTheLastKeyOpen)
{
    // Each OpenKey closes the previous key: after reopening at Veltrano, the value of Settings is
    // no longer visible and only one handle is open.
    setRaw(root + "\\Veltrano\\Settings", "TempDirectory", RegType::Sz, "C:\\Temp");
    setRaw(root + "\\Veltrano", "AgentInitPart", RegType::Sz, "Block");
    {
        RegEntry entry;
        entry.OpenKey("Veltrano\\Settings");
        EXPECT_EQ(entry.GetString("TempDirectory"), "C:\\Temp");
        entry.OpenKey("Veltrano");
        EXPECT_EQ(entry.GetString("AgentInitPart"), "Block");
        EXPECT_EQ(entry.GetString("TempDirectory"), QString());
        EXPECT_EQ(store->openHandleCount(), 1);
    }
    EXPECT_EQ(store->openHandleCount(), 0);  // the destructor closed it
}

TEST_F(RegEntryTest, NamesAreCaseInsensitiveAlsoBeyondAscii)
{
    // Case folding must reach beyond ASCII, matching ß and Ö in key and value names, while the
    // subkey listing keeps the spelling first written.
    RegEntry entry;
    entry.CreateKey(QStringLiteral("Straße\\Öl"));
    entry.SetString(QStringLiteral("Größe"), "1");
    entry.OpenKey(QStringLiteral("STRAßE\\öL"));
    EXPECT_EQ(entry.GetString(QStringLiteral("GRÖßE")), "1");
    EXPECT_EQ(subkeys(root), QStringList{QStringLiteral("Straße")});  // case preserved
}

TEST_F(RegEntryTest, DefaultRootChangesLaterPathsOnly)
{
    // The value name "c:" is found as "C:". Changing the default root afterwards affects only
    // later paths; the key already open keeps serving reads.
    setRaw("SOFTWARE\\Kestrine\\Drives", "C:", RegType::Sz, "/srv/c");
    RegEntry entry;
    entry.setDefaultRoot("SOFTWARE\\Kestrine");
    EXPECT_EQ(entry.DefaultRoot(), "SOFTWARE\\Kestrine");
    entry.OpenKey("Drives");
    EXPECT_EQ(entry.GetString("c:"), "/srv/c");
    entry.setDefaultRoot(root);  // the open key stays
    EXPECT_EQ(entry.GetString("C:"), "/srv/c");
}

TEST_F(RegEntryTest, AnUnusableStoreBehavesAsMissingKeysWithoutCrashing)
{
    // Five hundred copies of a text line give a file the store cannot open; the object is built on
    // it explicitly.
    const QString file = reg.dir() + "/damaged.db";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("not a store\n").repeated(500));
    }
    auto damaged = RegistryStore::open(file);
    ASSERT_FALSE(damaged->isOpen());
    RegEntry entry(damaged);
    // Every call either raises the same errors as for missing keys or returns empty text or zero;
    // creation names SOFTWARE, the first component that failed.
    expectError(errorOf([&] { entry.OpenKey("Orvanta"); }), 5001, "RegEntry.OpenInternal", 70001, root + "\\Orvanta");
    expectError(errorOf([&] { entry.CreateKey("Orvanta"); }), 5000, "RegEntry.CreateInternal", 70002, "SOFTWARE");
    EXPECT_FALSE(entry.TestKey("Orvanta"));
    EXPECT_EQ(entry.GetString("Units"), QString());
    EXPECT_EQ(entry.GetClassID("Viewer.XYZ"), QString());
    entry.RemoveProgID("Viewer.XYZ");
    QStringList keys;
    EXPECT_EQ(entry.Query(keys), 0);
}

// ---- Values --------------------------------------------------------------------------

TEST_F(RegEntryTest, SetStringStoresTheTextWithoutNulAndEmptyTextDeletes)
{
    // SetString is expected to store type Sz with the UTF-8 bytes and no terminating NUL; empty
    // text deletes the value instead of storing empty data.
    RegEntry entry;
    entry.CreateKey("Orvanta");
    entry.SetString("Units", "Metric");
    const auto stored = raw(root + "\\Orvanta", "Units");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, RegType::Sz);
    EXPECT_EQ(stored->data, QByteArray("Metric"));
    EXPECT_EQ(entry.GetString("Units"), "Metric");

    entry.SetString("Units", "");
    EXPECT_FALSE(raw(root + "\\Orvanta", "Units"));
    EXPECT_EQ(entry.GetString("Units"), QString());

    entry.SetString(QStringLiteral("Name"), QStringLiteral("Meßkopf"));
    EXPECT_EQ(raw(root + "\\Orvanta", "Name")->data, QStringLiteral("Meßkopf").toUtf8());
}

TEST_F(RegEntryTest, GetStringReadsData)
{
    // Traced: one trailing NUL is dropped, but only one, so "ab\0\0" reads as "ab\0". The limit
    // counts bytes: 255 bytes read in full, 256 give empty text, and 254 letters plus a NUL make
    // 255 bytes that read as the letters. 128 copies of a two-byte UTF-8 character make 256 bytes,
    // so they are too long though only 128 characters. The type is not examined, so a Dword's
    // bytes are read as text.
    static const struct {
        const char* name;
        std::uint32_t type;
        QByteArray data;
        QString expected;
    } cases[] = {
        {"text without NUL", RegType::Sz, "Metric", "Metric"},
        {"text with one NUL", RegType::Sz, QByteArray("Metric\0", 7), "Metric"},
        {"only one NUL dropped", RegType::Sz, QByteArray("ab\0\0", 4), QString::fromUtf8("ab\0", 3)},
        {"empty data", RegType::Sz, QByteArray(), QString()},
        {"255 bytes in full", RegType::Sz, QByteArray(255, 'x'), QString(255, 'x')},
        {"256 bytes too long", RegType::Sz, QByteArray(256, 'x'), QString()},
        {"255 bytes with NUL", RegType::Sz, QByteArray(254, 'y') + '\0', QString(254, 'y')},
        {"type not examined", RegType::Dword, QByteArray("\x31\x32\x00\x00", 4), QString::fromUtf8("12\0", 3)},
        {"UTF-8 text", RegType::Sz, QStringLiteral("Zoll ä").toUtf8(), QStringLiteral("Zoll ä")},
        {"128 two-byte characters too long", RegType::Sz, QString(128, QChar(0xE4)).toUtf8(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same value and uses a new object opened on the key.
        setRaw(root + "\\Values", "V", c.type, c.data);
        RegEntry entry;
        entry.OpenKey("Values");
        EXPECT_EQ(entry.GetString("V"), c.expected);
    }
}

TEST_F(RegEntryTest, GetBooleanFollowsTheTruthRule)
{
    // False only for a missing value, empty text, "0", or "no" or "false" in any case; anything
    // else is true, since " 0", "00" and "NO " show that the text is compared whole, without
    // trimming or numeric parsing.
    static const struct {
        const char* text;  // nullptr: no value
        bool expected;
    } cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"NO", false}, {"no", false}, {"nO", false},
        {"FALSE", false}, {"false", false}, {"fAlSe", false}, {"1", true}, {"true", true},
        {"yes", true}, {"x", true}, {" 0", true}, {"00", true}, {"off", true}, {"NO ", true},
    };
    makeKey(root + "\\Flags");
    RegEntry entry;
    entry.OpenKey("Flags");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        // Clears the previous case's value; the first pass has none, and deleting an absent value
        // must raise nothing.
        entry.DeleteValue("Flag");
        if (c.text)
            setRaw(root + "\\Flags", "Flag", RegType::Sz, c.text);
        EXPECT_EQ(entry.GetBoolean("Flag"), c.expected);
    }
}

TEST_F(RegEntryTest, SetBooleanWritesTrueOrFalse)
{
    RegEntry entry;
    entry.CreateKey("Flags");
    // Both are written as text; false is stored as "false", never as empty text, which SetString
    // would turn into a delete.
    entry.SetBoolean("On", true);
    entry.SetBoolean("Off", false);
    EXPECT_EQ(raw(root + "\\Flags", "On")->data, "true");
    EXPECT_EQ(raw(root + "\\Flags", "Off")->data, "false");  // never a deleting write
    EXPECT_TRUE(entry.GetBoolean("On"));
    EXPECT_FALSE(entry.GetBoolean("Off"));
}

TEST_F(RegEntryTest, SetStringOnAKeyDeletedMeanwhileRaises5002)
{
    makeKey(root + "\\Gone");
    RegEntry entry;
    entry.OpenKey("Gone");
    // The key is deleted behind the object's open handle, so the write fails with 5002 from
    // SetValue, text 70003 naming the value.
    ASSERT_EQ(store->deleteKey(LocalMachineRoot, root + "\\Gone"), RegOk);
    const AutomationError e = errorOf([&] { entry.SetString("Units", "Metric"); });
    expectError(e, 5002, "RegEntry.SetValue", 70003, "Units");
    EXPECT_EQ(entry.GetString("Units"), QString());
}

TEST_F(RegEntryTest, DescriptionsAreEmptyBeforeTheTextsAreEnabled)
{
    // With the texts ended, the error keeps its number but its description is empty.
    modStringRes::EndResStrings();
    RegEntry entry;
    const AutomationError e = errorOf([&] { entry.OpenKey("Missing"); });
    EXPECT_EQ(e.number(), 5001);
    EXPECT_EQ(e.description(), QString());
}

TEST_F(RegEntryTest, GetStringInternationalPrefersTheLanguageValue)
{
    // A value whose name carries a language prefix is preferred when present and not empty; the
    // test expects 1031 to pick the DEU value, 1033 and an unlisted number the ENU one, and an
    // empty DEU value to fall back to the plain name.
    makeKey(root + "\\Forms");
    setRaw(root + "\\Forms", "Caption", RegType::Sz, "Measure");
    RegEntry entry;
    entry.OpenKey("Forms");
    EXPECT_EQ(entry.GetStringInternational("Caption", 1031), Variant(QStringLiteral("Measure")));
    setRaw(root + "\\Forms", "DEUCaption", RegType::Sz, "Messen");
    setRaw(root + "\\Forms", "ENUCaption", RegType::Sz, "Measure (US)");
    EXPECT_EQ(entry.GetStringInternational("Caption", 1031), Variant(QStringLiteral("Messen")));
    EXPECT_EQ(entry.GetStringInternational("Caption", 1033), Variant(QStringLiteral("Measure (US)")));
    EXPECT_EQ(entry.GetStringInternational("Caption", 987654), Variant(QStringLiteral("Measure (US)")));
    setRaw(root + "\\Forms", "DEUCaption", RegType::Sz, "");
    EXPECT_EQ(entry.GetStringInternational("Caption", 1031), Variant(QStringLiteral("Measure")));
}

// ---- Listings ------------------------------------------------------------------------

TEST_F(RegEntryTest, QueryAppendsSubkeysInNameOrderAndCountsTheCollection)
{
    // Made in the order B, a, C but listed as a, B, C: name order without regard to case. Query
    // appends to the given list and returns the list's total size, so a list already holding three
    // names gives 6, not 3.
    makeKey(root + "\\Monitors\\B");
    makeKey(root + "\\Monitors\\a");
    makeKey(root + "\\Monitors\\C");
    RegEntry entry;
    entry.OpenKey("Monitors");
    QStringList empty;
    EXPECT_EQ(entry.Query(empty), 3);
    EXPECT_EQ(empty, (QStringList{"a", "B", "C"}));

    QStringList held{"x", "y", "z"};
    EXPECT_EQ(entry.Query(held), 6);
    EXPECT_EQ(held, (QStringList{"x", "y", "z", "a", "B", "C"}));
}

TEST_F(RegEntryTest, QueryStopsAtANameThatDoesNotFit)
{
    makeKey(root + "\\Long\\A");
    // A 255-character name plus its NUL does not fit a 255-unit buffer; the listing stops there,
    // so Z, which comes after it in name order, is not listed either and Query returns 1.
    makeKey(root + "\\Long\\" + QString(255, 'M'));  // 255 characters + NUL > 255
    makeKey(root + "\\Long\\Z");
    RegEntry entry;
    entry.OpenKey("Long");
    QStringList keys;
    EXPECT_EQ(entry.Query(keys), 1);
    EXPECT_EQ(keys, QStringList{"A"});
}

TEST_F(RegEntryTest, ListingsWithoutAKeyReturnZero)
{
    // Without a key, Query leaves the list untouched and returns 0, while QueryValues replaces the
    // Variant with a 3 by 1 array of empty Variants.
    RegEntry entry;
    QStringList keys{"kept"};
    EXPECT_EQ(entry.Query(keys), 0);
    EXPECT_EQ(keys, QStringList{"kept"});
    Variant results(QStringLiteral("old"));
    EXPECT_EQ(entry.QueryValues(results), 0);
    ASSERT_TRUE(results.isArray());
    const SafeArray& a = results.array();
    ASSERT_EQ(a.dimensions(), 2);
    EXPECT_EQ(a.lowerBound(0), 0);
    EXPECT_EQ(a.upperBound(0), 2);
    EXPECT_EQ(a.lowerBound(1), 0);
    EXPECT_EQ(a.upperBound(1), 0);
    for (const Variant& v : a.items())
        EXPECT_TRUE(v.isEmpty());
}

TEST_F(RegEntryTest, QueryValuesListsNamesAndDataInCreationOrder)
{
    // The array is three columns by one more row than there are values: row i holds the name at
    // column 0 and the data at column 1, column 2 stays empty, and the extra last row is empty.
    // Rows follow creation order, not name order. Unlike GetString, every trailing NUL is dropped
    // here.
    setRaw(root + "\\Probe", "Radius", RegType::Sz, "2.5");
    setRaw(root + "\\Probe", "IndexA", RegType::Sz, QByteArray("90\0\0\0", 5));
    setRaw(root + "\\Probe", "", RegType::Sz, "");
    RegEntry entry;
    entry.OpenKey("Probe");
    Variant results;
    ASSERT_EQ(entry.QueryValues(results), 3);
    const SafeArray& a = results.array();
    EXPECT_EQ(a.upperBound(0), 2);
    EXPECT_EQ(a.upperBound(1), 3);
    EXPECT_EQ(a.at(0, 0), Variant(QStringLiteral("Radius")));
    EXPECT_EQ(a.at(1, 0), Variant(QStringLiteral("2.5")));
    EXPECT_EQ(a.at(0, 1), Variant(QStringLiteral("IndexA")));
    EXPECT_EQ(a.at(1, 1), Variant(QStringLiteral("90")));  // every trailing NUL dropped
    // The value with an empty name and empty data yields empty strings, not empty Variants as the
    // unused cells hold.
    EXPECT_EQ(a.at(0, 2), Variant(QString()));
    EXPECT_EQ(a.at(1, 2), Variant(QString()));
    for (int i = 0; i <= 3; ++i)
        EXPECT_TRUE(a.at(2, i).isEmpty()) << i;
    EXPECT_TRUE(a.at(0, 3).isEmpty());
    EXPECT_TRUE(a.at(1, 3).isEmpty());
}

TEST_F(RegEntryTest, QueryValuesOfTwoValuesHasShapeThreeByThree)
{
    // Two values give upper bounds 2 and 2, a 3 by 3 array: the row count again exceeds the value
    // count by one.
    setRaw(root + "\\Two", "A", RegType::Sz, "1");
    setRaw(root + "\\Two", "B", RegType::Sz, "2");
    RegEntry entry;
    entry.OpenKey("Two");
    Variant results;
    EXPECT_EQ(entry.QueryValues(results), 2);
    EXPECT_EQ(results.array().upperBound(0), 2);
    EXPECT_EQ(results.array().upperBound(1), 2);
}

TEST_F(RegEntryTest, AValueTooLargeEndsQueryValuesAndTheCopyOfValues)
{
    // The 300-byte value ends the value listing at the first value, and Copy's value copy stops
    // there too, so After is not copied; subkeys are still copied in full.
    const QString source = root + "\\Big";
    setRaw(source, "First", RegType::Sz, "1");
    setRaw(source, "Huge", RegType::Sz, QByteArray(300, 'h'));
    setRaw(source, "After", RegType::Sz, "3");
    makeKey(source + "\\Sub\\Deeper");
    setRaw(source + "\\Sub", "Inner", RegType::Sz, "4");
    RegEntry entry;
    entry.OpenKey("Big");
    Variant results;
    EXPECT_EQ(entry.QueryValues(results), 1);

    entry.Copy("BigCopy");
    const QString copy = root + "\\BigCopy";
    EXPECT_TRUE(raw(copy, "First"));
    EXPECT_FALSE(raw(copy, "Huge"));
    EXPECT_FALSE(raw(copy, "After"));
    EXPECT_EQ(raw(copy + "\\Sub", "Inner")->data, "4");
    EXPECT_TRUE(keyExists(copy + "\\Sub\\Deeper"));
    EXPECT_EQ(store->openHandleCount(), 1);  // only the object's own key
}

// ---- Copy ----------------------------------------------------------------------------

TEST_F(RegEntryTest, CopyWritesEveryValueAsTextWithTheSameBytes)
{
    // The source holds a Dword, a text with a trailing NUL and an unnamed value; the destination
    // already holds Name, which is overwritten, and Own, which Copy must keep.
    const QString source = root + "\\Src";
    setRaw(source, "Count", RegType::Dword, QByteArray("\x07\x00\x00\x00", 4));
    setRaw(source, "Name", RegType::Sz, QByteArray("Tip\0", 4));
    setRaw(source, "", RegType::Sz, "default");
    setRaw(source + "\\A\\B", "Deep", RegType::Sz, "d");
    setRaw(root + "\\Dst", "Name", RegType::Sz, "old");
    setRaw(root + "\\Dst", "Own", RegType::Sz, "kept");
    RegEntry entry;
    entry.OpenKey("Src");
    const RegHandle open = entry.lKey();
    entry.Copy("Dst");
    // Copy leaves the object's own key open and unchanged.
    EXPECT_EQ(entry.lKey(), open);
    const auto count = raw(root + "\\Dst", "Count");
    ASSERT_TRUE(count);
    // Every value is written as Sz with its bytes unchanged, whatever its source type.
    EXPECT_EQ(count->type, RegType::Sz);
    EXPECT_EQ(count->data, QByteArray("\x07\x00\x00\x00", 4));
    EXPECT_EQ(raw(root + "\\Dst", "Name")->data, QByteArray("Tip\0", 4));  // the NUL travels too
    EXPECT_EQ(raw(root + "\\Dst", "")->data, "default");
    EXPECT_EQ(raw(root + "\\Dst", "Own")->data, "kept");
    EXPECT_EQ(raw(root + "\\Dst\\A\\B", "Deep")->data, "d");
    EXPECT_EQ(store->openHandleCount(), 1);
}

TEST_F(RegEntryTest, CopyIntoItsOwnSubtreeIsRefusedAndCopiesNothing)
{
    // Each destination lies inside the source tree: the key itself in any case, a child, a new key
    // below a child, or a path with doubled separators. Each is refused with 5000 from Copy, text
    // 70001 naming the destination below the root, and nothing is created.
    setRaw(root + "\\Tree\\Child", "V", RegType::Sz, "1");
    static const struct {
        const char* name;
        const char* destination;
    } cases[] = {
        {"itself", "Tree"},
        {"itself in other case", "TREE"},
        {"a child", "Tree\\Child"},
        {"a new key below", "Tree\\Child\\Copy"},
        {"doubled separators", "Tree\\\\New"},
    };
    RegEntry entry;
    entry.OpenKey("Tree");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AutomationError e = errorOf([&] { entry.Copy(QString::fromLatin1(c.destination)); });
        expectError(e, 5000, "RegEntry.Copy", 70001, root + "\\" + QString::fromLatin1(c.destination));
        EXPECT_EQ(subkeys(root + "\\Tree"), QStringList{"Child"});
        EXPECT_EQ(subkeys(root + "\\Tree\\Child"), QStringList());
        EXPECT_FALSE(raw(root + "\\Tree", "V"));
    }
    // TreeCopy shares the source's leading letters but is a sibling, so the check compares path
    // components rather than string prefixes.
    entry.Copy("TreeCopy");  // a sibling whose name starts the same is fine
    EXPECT_EQ(raw(root + "\\TreeCopy\\Child", "V")->data, "1");
}

TEST_F(RegEntryTest, CopyReportsSubkeysThatCannotBeOpenedOrCreated)
{
    // A source subkey that cannot be opened gives 5001 with text 70001 naming only that subkey; a
    // destination subkey that cannot be opened for writing gives 5000 with text 70002. Handles are
    // closed after both errors.
    setRaw(root + "\\S\\Locked", "V", RegType::Sz, "1");
    protect(root + "\\S\\Locked");
    RegEntry entry;
    entry.OpenKey("S");
    expectError(errorOf([&] { entry.Copy("D1"); }), 5001, "RegEntry.CopyInternal", 70001, "Locked");

    setRaw(root + "\\T\\Sub", "V", RegType::Sz, "1");
    makeKey(root + "\\D2\\Sub");
    protect(root + "\\D2\\Sub");
    entry.OpenKey("T");
    expectError(errorOf([&] { entry.Copy("D2"); }), 5000, "RegEntry.CopyInternal", 70002, "Sub");
    EXPECT_EQ(store->openHandleCount(), 1);
}

TEST_F(RegEntryTest, CopyToAPathThatCannotBeCreatedRaisesFromCreateInternal)
{
    // Copy creates the destination the way CreateKey does, so a failure there is raised from
    // CreateInternal naming the protected component.
    makeKey(root + "\\Src");
    makeKey(root + "\\Closed");
    protect(root + "\\Closed");
    RegEntry entry;
    entry.OpenKey("Src");
    expectError(errorOf([&] { entry.Copy("Closed\\Dst"); }), 5000, "RegEntry.CreateInternal", 70002, "Closed");
}

TEST_F(RegEntryTest, CopyAndDeleteWithoutAKeyDoNothing)
{
    // With no key open, Copy and DeleteKey raise nothing and change nothing.
    makeKey(root + "\\Keep");
    RegEntry entry;
    entry.Copy("Anywhere");
    entry.DeleteKey("Keep");
    EXPECT_FALSE(keyExists(root + "\\Anywhere"));
    EXPECT_TRUE(keyExists(root + "\\Keep"));
}

// ---- Delete --------------------------------------------------------------------------

TEST_F(RegEntryTest, DeleteKeyRemovesTheWholeSubtree)
{
    // The whole subtree below Monitors goes, at any depth, while its sibling Keep remains and the
    // store stays consistent.
    setRaw(root + "\\Machine\\Monitors\\XYZ\\Deep", "ProgID", RegType::Sz, "Viewer.XYZ");
    makeKey(root + "\\Machine\\Monitors\\Other");
    makeKey(root + "\\Machine\\Keep");
    RegEntry entry;
    entry.OpenKey("Machine");
    entry.DeleteKey("Monitors");
    EXPECT_FALSE(keyExists(root + "\\Machine\\Monitors"));
    EXPECT_EQ(subkeys(root + "\\Machine"), QStringList{"Keep"});
    EXPECT_EQ(store->openHandleCount(), 1);
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST_F(RegEntryTest, ATreeDeeperThanTheStackCouldRecurseIsCopiedAndDeleted)
{
    // The store takes keys at any depth (only an export stops at 512 levels
    // below its key). Copy and DeleteKey follow a tree as deep as it is, on
    // a thread with a small stack: 256 KiB, where a recursion of a few
    // hundred bytes a level ends after about a thousand levels. (The
    // apartment's 8 MiB would take some 40,000, a tree the store keeps only
    // in gigabytes, each key holding its full path.)
    constexpr int Depth = 3000;
    // Builds a path of 3000 components, each K.
    QString chain = QStringLiteral("K");
    for (int i = 1; i < Depth; ++i)
        chain += QStringLiteral("\\K");
    {
        // Made in one call, which is one transaction.
        RegistryKey leaf;
        // One create call makes all 3000 levels at once.
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, root + "\\Deep\\" + chain, RegAccess::AllAccess, &leaf),
                  RegOk);
        ASSERT_EQ(store->setValue(leaf.handle(), "Leaf", RegType::Sz, "bottom"), RegOk);
    }
    // A Dword value two levels down, later checked to arrive as text with its bytes.
    setRaw(root + "\\Deep\\K\\K", "Second", RegType::Dword, QByteArray(4, '\x02'));

    QString failure;
    // Runs the work on a 256 KiB stack inside one transaction. AutomationError is caught on the
    // thread and turned into text in failure, because an exception cannot reach the test's
    // assertions from another thread; failure is read only after wait returns.
    auto onSmallStack = [&](const std::function<void()>& work) {
        std::unique_ptr<QThread> thread(QThread::create([&] {
            try {
                // One transaction, so that thousands of keys cost one sync.
                RegistryStore::Transaction transaction(*store);
                work();
                if (transaction.commit() != RegOk)
                    failure = store->error();
            } catch (const AutomationError& e) {
                failure = QStringLiteral("error %1 from %2").arg(e.number()).arg(e.source());
            }
        }));
        thread->setStackSize(256 * 1024);
        thread->start();
        // A two-minute limit turns a hang into a failed assertion.
        ASSERT_TRUE(thread->wait(QDeadlineTimer(120000)));
    };

    onSmallStack([&] {
        RegEntry entry(store);
        entry.OpenKey("Deep");
        entry.Copy("Copy");
    });
    ASSERT_EQ(failure, QString());
    EXPECT_EQ(raw(root + "\\Copy\\" + chain, "Leaf")->data, "bottom");
    EXPECT_EQ(raw(root + "\\Copy\\K\\K", "Second")->type, RegType::Sz) << "copied as text, with the same bytes";
    EXPECT_EQ(raw(root + "\\Copy\\K\\K", "Second")->data, QByteArray(4, '\x02'));
    // The copy is exactly as deep as the source: nothing below the last K.
    EXPECT_FALSE(keyExists(root + "\\Copy\\" + chain + "\\K"));
    EXPECT_EQ(store->openHandleCount(), 0);

    onSmallStack([&] {
        RegEntry entry(store);
        // An empty path opens the default root itself, so the copy can be deleted by name.
        entry.OpenKey("");
        entry.DeleteKey("Copy");
    });
    ASSERT_EQ(failure, QString());
    EXPECT_FALSE(keyExists(root + "\\Copy"));
    // Deleting the copy leaves the source chain intact.
    EXPECT_TRUE(keyExists(root + "\\Deep\\" + chain));
    EXPECT_EQ(store->openHandleCount(), 0);
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST_F(RegEntryTest, CopyRefusesASubkeyNameThatNamesNoSubkey)
{
    // A subkey whose name is empty before its first NUL (as the fixed-size
    // name buffer reads it) would name the key itself: the copy would copy
    // the key into its own copy for ever. It is refused as a subkey that
    // cannot be opened.
    makeKey(root + "\\Source\\A");
    // The subkey's name begins with a NUL character.
    makeKey(root + "\\Source\\" + QChar(0) + "Hidden");
    RegEntry entry;
    entry.OpenKey("Source");
    // With an empty argument the contains check in expectError passes trivially; the number,
    // source and text id carry this test.
    expectError(errorOf([&] { entry.Copy("Copy"); }), 5001, "RegEntry.CopyInternal", 70001, QString());
    EXPECT_EQ(store->openHandleCount(), 1) << "only the entry's own key";
}

TEST_F(RegEntryTest, DeleteKeyOfAMissingSubkeyRaises5001NamingDeleteInternal)
{
    // A missing subkey gives 5001 from DeleteInternal, text 70001 naming just the subkey.
    makeKey(root + "\\Machine");
    RegEntry entry;
    entry.OpenKey("Machine");
    expectError(errorOf([&] { entry.DeleteKey("Missing"); }), 5001, "RegEntry.DeleteInternal", 70001, "Missing");
}

TEST_F(RegEntryTest, DeleteKeyEndsWhenASubkeyComesBack)
{
    // A grandchild whose name does not fit the buffer is never listed, so its
    // parent survives its delete and is listed again.
    makeKey(root + "\\Stuck\\Child\\" + QString(255, 'G'));
    makeKey(root + "\\Stuck\\Another");
    RegEntry entry;
    entry.OpenKey("Stuck");
    // Child's grandchild is never listed, so Child cannot be deleted, yet the call returns without
    // error.
    entry.DeleteKey("Child");  // returns; nothing raised
    EXPECT_TRUE(keyExists(root + "\\Stuck\\Child"));
    EXPECT_TRUE(keyExists(root + "\\Stuck\\Another"));

    RegEntry top;
    top.OpenKey("");
    top.DeleteKey("Stuck");  // "Another" goes; "Child" stays and ends the loop
    EXPECT_EQ(subkeys(root + "\\Stuck"), QStringList{"Child"});
    // The two handles are the two objects' own keys.
    EXPECT_EQ(store->openHandleCount(), 2);
}

TEST_F(RegEntryTest, DeleteKeyStopsAtAProtectedKey)
{
    // Deletion proceeds subkey by subkey with no undo: A is gone by the time Locked fails, and the
    // error names Locked.
    makeKey(root + "\\Tree\\A");
    makeKey(root + "\\Tree\\B\\Locked");
    protect(root + "\\Tree\\B\\Locked");
    RegEntry entry;
    entry.OpenKey("");
    expectError(errorOf([&] { entry.DeleteKey("Tree"); }), 5001, "RegEntry.DeleteInternal", 70001, "Locked");
    EXPECT_FALSE(keyExists(root + "\\Tree\\A"));  // work done stays done
    EXPECT_TRUE(keyExists(root + "\\Tree\\B\\Locked"));
}

// ---- Class entries -------------------------------------------------------------------

class RegEntryClassesTest : public RegEntryTest {
protected:
    // registerClass builds a ProgID key whose Clsid default names a class, the class key whose
    // ProgID names the ProgID back, and optionally a TypeLib link with two version keys; one
    // unrelated class and one unrelated type library are made beside them so tests can check they
    // survive.
    const QString classes = QStringLiteral("SOFTWARE\\Classes");
    const QString clsid = QStringLiteral("{6A1F0C2E-0B55-4C3A-9D7E-2F8E61B1C0A4}");
    const QString typeLib = QStringLiteral("{0E3C7B1D-7A2F-4E2B-8C11-5D6A9F40B9E2}");

    void registerClass(bool withTypeLib)
    {
        setRaw(classes + "\\Viewer.XYZ", "", RegType::Sz, QByteArray("XYZ display\0", 12));
        setRaw(classes + "\\Viewer.XYZ\\Clsid", "", RegType::Sz, clsid.toUtf8() + '\0');
        setRaw(classes + "\\CLSID\\" + clsid, "", RegType::Sz, "Viewer.XYZ");
        setRaw(classes + "\\CLSID\\" + clsid + "\\ProgID", "", RegType::Sz, "Viewer.XYZ");
        if (withTypeLib) {
            setRaw(classes + "\\CLSID\\" + clsid + "\\TypeLib", "", RegType::Sz, typeLib.toUtf8() + '\0');
            setRaw(classes + "\\TypeLib\\" + typeLib + "\\1.0", "", RegType::Sz, "XYZ Library");
            setRaw(classes + "\\TypeLib\\" + typeLib + "\\2.0", "", RegType::Sz, "XYZ Library 2");
        }
        makeKey(classes + "\\CLSID\\{00000000-0000-0000-0000-000000000001}");
        makeKey(classes + "\\TypeLib\\{00000000-0000-0000-0000-000000000002}");
    }
};

TEST_F(RegEntryClassesTest, GetClassIdReadsTheClsidDefaultValue)
{
    // Traced: GetClassID reads the default value of the ProgID's Clsid subkey in any case and with
    // or without a trailing NUL; a ProgID without that subkey, a missing ProgID, a Clsid with no
    // default value, and a 256-byte default give empty text.
    registerClass(true);
    setRaw(classes + "\\NoClsid", "", RegType::Sz, "x");
    setRaw(classes + "\\Unterminated\\Clsid", "", RegType::Sz, clsid.toUtf8());
    makeKey(classes + "\\Unset\\Clsid");
    setRaw(classes + "\\TooLong\\Clsid", "", RegType::Sz, QByteArray(256, 'c'));
    static const struct {
        const char* progId;
        bool found;
    } cases[] = {
        {"Viewer.XYZ", true}, {"viewer.xyz", true}, {"Unterminated", true},
        {"NoClsid", false}, {"Missing.ProgID", false}, {"Unset", false}, {"TooLong", false},
    };
    RegEntry entry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progId);
        EXPECT_EQ(entry.GetClassID(QString::fromLatin1(c.progId)), c.found ? clsid : QString());
    }
    EXPECT_EQ(store->openHandleCount(), 0);
}

TEST_F(RegEntryClassesTest, RemoveProgIdRemovesProgIdClassAndTypeLibrary)
{
    // The ProgID key, its class key and the whole type library key with every version go; the
    // unrelated class and library stay.
    registerClass(true);
    RegEntry entry;
    entry.RemoveProgID("Viewer.XYZ");
    EXPECT_FALSE(keyExists(classes + "\\Viewer.XYZ"));
    EXPECT_FALSE(keyExists(classes + "\\CLSID\\" + clsid));
    EXPECT_FALSE(keyExists(classes + "\\TypeLib\\" + typeLib));  // every version
    EXPECT_EQ(subkeys(classes + "\\CLSID"), QStringList{"{00000000-0000-0000-0000-000000000001}"});
    EXPECT_EQ(subkeys(classes + "\\TypeLib"), QStringList{"{00000000-0000-0000-0000-000000000002}"});
    EXPECT_EQ(store->openHandleCount(), 0);
}

TEST_F(RegEntryClassesTest, RemoveProgIdWithoutTypeLibLeavesTheClassKey)
{
    // Without a TypeLib link the class key stays and only the ProgID key goes.
    registerClass(false);
    RegEntry entry;
    entry.RemoveProgID("Viewer.XYZ");
    EXPECT_FALSE(keyExists(classes + "\\Viewer.XYZ"));
    EXPECT_TRUE(keyExists(classes + "\\CLSID\\" + clsid));
}

TEST_F(RegEntryClassesTest, RemoveProgIdFollowsClsidOnlyToAClassThatNamesItBack)
{
    // The ProgID's Clsid names a class key; only one whose ProgID (or
    // version-independent ProgID) names the ProgID goes, with its type
    // library. Another program's class stays whole.
    static const struct {
        const char* name;
        const char* progIdSubkey;  // below the class key
        const char* progIdValue;   // nullptr: no such subkey
        bool removed;
    } cases[] = {
        {"its own class", "ProgID", "Viewer.XYZ", true},
        {"its own class, named in other case", "ProgID", "VIEWER.xyz", true},
        {"its own class, by the version-independent ProgID", "VersionIndependentProgID", "Viewer.XYZ", true},
        {"another program's class", "ProgID", "Other.Program", false},
        {"a class that names no ProgID", "ProgID", nullptr, false},
        {"a class whose ProgID is empty", "ProgID", "", false},
    };
    // Each case re-registers, then replaces the class's ProgID subkey with the case's subkey and
    // value. The class and its library go only when that value names the ProgID, in any case,
    // under ProgID or VersionIndependentProgID; an absent or empty value keeps them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerClass(true);
        const QString classKey = classes + "\\CLSID\\" + clsid;
        RegistryKey key;
        ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, classKey, RegAccess::AllAccess, &key), RegOk);
        ASSERT_EQ(store->deleteTree(key.handle(), "ProgID"), RegOk);
        key.close();
        if (c.progIdValue)
            setRaw(classKey + "\\" + c.progIdSubkey, "", RegType::Sz, QByteArray(c.progIdValue) + '\0');
        RegEntry entry;
        entry.RemoveProgID("Viewer.XYZ");
        EXPECT_FALSE(keyExists(classes + "\\Viewer.XYZ"));
        EXPECT_EQ(keyExists(classKey), !c.removed);
        EXPECT_EQ(keyExists(classes + "\\TypeLib\\" + typeLib), !c.removed);
        EXPECT_EQ(store->openHandleCount(), 0);
    }
}

TEST_F(RegEntryClassesTest, RemoveProgIdOfUnknownOrIncompleteEntriesRaisesNothing)
{
    // Neither call raises, and no handle is left open.
    setRaw(classes + "\\NoClsid", "", RegType::Sz, "x");
    RegEntry entry;
    entry.RemoveProgID("Missing.ProgID");
    entry.RemoveProgID("NoClsid");
    EXPECT_TRUE(keyExists(classes + "\\NoClsid"));  // no class identifier: stop before deleting
    EXPECT_EQ(store->openHandleCount(), 0);
}

TEST_F(RegEntryClassesTest, EmptyNamesAndIdentifiersNeverDeleteTheKeyTheyStartFrom)
{
    // The store reads an empty path (or separators only) as the key it
    // starts from: such a name must never reach a delete.
    static const struct {
        const char* name;
        const char* progId;      // given to RemoveProgID
        const char* clsidValue;  // the ProgID's Clsid default (nullptr: registered normally)
        const char* typeLibValue;
    } cases[] = {
        {"empty ProgID", "", nullptr, nullptr},
        {"ProgID of one separator", "\\", nullptr, nullptr},
        {"ProgID of separators", "\\\\", nullptr, nullptr},
        {"empty class identifier", "Empty.Clsid", "", nullptr},
        {"class identifier of a separator", "Empty.Clsid", "\\", nullptr},
        {"empty type library", "Empty.TypeLib", nullptr, ""},
        {"type library of separators", "Empty.TypeLib", nullptr, "\\\\"},
    };
    const QString otherClass = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
    const QString otherLib = QStringLiteral("{00000000-0000-0000-0000-000000000002}");
    // Each case plants an empty or separator-only name at one step: the ProgID given, the class
    // identifier it reads, or the type library that class names. All registered keys and the
    // unrelated ones must survive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerClass(true);
        if (c.clsidValue) {
            setRaw(classes + "\\Empty.Clsid\\Clsid", "", RegType::Sz, QByteArray(c.clsidValue) + '\0');
            // What "CLSID\" + "" would read its type library from.
            setRaw(classes + "\\CLSID\\TypeLib", "", RegType::Sz, typeLib.toUtf8() + '\0');
        }
        if (c.typeLibValue) {
            // A class identifier whose class key exists only to carry the TypeLib link under test.
            const QString id = QStringLiteral("{11111111-0000-0000-0000-000000000003}");
            setRaw(classes + "\\Empty.TypeLib\\Clsid", "", RegType::Sz, id.toUtf8() + '\0');
            setRaw(classes + "\\CLSID\\" + id + "\\TypeLib", "", RegType::Sz, QByteArray(c.typeLibValue) + '\0');
        }
        RegEntry entry;
        entry.RemoveProgID(QString::fromLatin1(c.progId));
        EXPECT_TRUE(keyExists(classes + "\\Viewer.XYZ"));
        EXPECT_TRUE(keyExists(classes + "\\CLSID\\" + otherClass));
        EXPECT_TRUE(keyExists(classes + "\\CLSID\\" + clsid));
        EXPECT_TRUE(keyExists(classes + "\\TypeLib\\" + otherLib));
        EXPECT_TRUE(keyExists(classes + "\\TypeLib\\" + typeLib));
        EXPECT_EQ(store->openHandleCount(), 0);
    }
}

TEST_F(RegEntryTest, DeleteKeyOfAnEmptyNameRaises5001AndDeletesNothing)
{
    // Empty and separator-only names, which the store would read as the parent key itself, must
    // raise 5001 from DeleteInternal both through DeleteKey and through DeleteInternal called
    // directly with a parent handle, and delete nothing.
    static const char* const names[] = {"", "\\", "\\\\"};
    makeKey(root + "\\Machine\\Probe\\Tip");
    RegEntry entry;
    entry.OpenKey("Machine");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const AutomationError e = errorOf([&] { entry.DeleteKey(QString::fromLatin1(name)); });
        EXPECT_EQ(e.number(), 5001);
        EXPECT_EQ(e.source(), "RegEntry.DeleteInternal");
        EXPECT_TRUE(keyExists(root + "\\Machine\\Probe\\Tip"));
        RegHandle parent = 0;
        // Opened as a raw handle because DeleteInternal takes one; a RegistryKey then holds it for
        // the rest of the iteration.
        ASSERT_EQ(store->openKey(LocalMachineRoot, root, RegAccess::Read, &parent), RegOk);
        RegistryKey parentKey(*store, parent);
        EXPECT_THROW(entry.DeleteInternal(parent, QString::fromLatin1(name)), AutomationError);
        EXPECT_TRUE(keyExists(root + "\\Machine\\Probe\\Tip"));
    }
}

TEST_F(RegEntryTest, TextsAndNamesKeepALeadingByteOrderMark)
{
    // A leading U+FEFF is kept in value names, data and subkey names: the name without it is a
    // different value, and both listings return it unchanged.
    const QString bom(QChar(0xFEFF));
    makeKey(root + "\\Texts");
    RegEntry entry;
    entry.OpenKey("Texts");
    entry.SetString(bom + "Name", bom + "x");
    EXPECT_EQ(entry.GetString(bom + "Name"), bom + "x");
    EXPECT_EQ(entry.GetString("Name"), "");  // another name
    Variant results;
    ASSERT_EQ(entry.QueryValues(results), 1);
    EXPECT_EQ(results.array().at(0, 0).toString(), bom + "Name");
    EXPECT_EQ(results.array().at(1, 0).toString(), bom + "x");

    makeKey(root + "\\Texts\\" + bom + "Sub");
    QStringList keys;
    EXPECT_EQ(entry.Query(keys), 1);
    EXPECT_EQ(keys, QStringList{bom + "Sub"});
}

} // namespace

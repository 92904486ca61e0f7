/*
 * Exercises the SQLite-backed registry store from the outside: its file format, refusing damaged
 * files, reads that see other connections' commits, case-insensitive names and listing order,
 * indexed enumeration, buffer limits, handle rights, paths, deletion, write protection,
 * transactions, the process-wide default path and name folding. Each fixture test gets a fresh
 * store file in a temporary folder, and the helpers create, write and list keys through it.
 * Several tests close the store with reset(), change the file through a raw sqlite3 connection,
 * and then reopen it to see how the store reacts. Handles come either from the store directly or
 * wrapped in RegistryKey, which closes them at scope end.
 */
#include "platform/RegistryStore.h"

#include "platform/RegistryKey.h"
#include "platform/StoreFolding.h"
#include "support/TempRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace kestrine::platform;

namespace {

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
        store = RegistryStore::open(path);
        ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    }

    // Creates any missing keys along the path and returns the handle, which the caller owns; on
    // failure the EXPECT records it and 0 is returned, so the test goes on.
    RegHandle create(const QString& p, std::uint32_t access = RegAccess::AllAccess)
    {
        RegHandle h = 0;
        EXPECT_EQ(store->createKey(LocalMachineRoot, p, access, &h), RegOk) << qPrintable(p);
        return h;
    }
    // Wrapping the handle in RegistryKey closes it when put returns; writing a name that already
    // exists in another case overwrites that value.
    void put(const QString& p, const QString& name, const QByteArray& data, std::uint32_t type = RegType::Sz)
    {
        RegistryKey key(*store, create(p));
        ASSERT_EQ(store->setValue(key.handle(), name, type, data), RegOk);
    }
    QStringList subkeys(RegHandle h)
    {
        QStringList names;
        QString name;
        // Lists from index 0 until the first status that is not RegOk, so an error ends the list
        // silently, just as RegNoMoreItems does.
        for (std::uint32_t i = 0; store->enumKey(h, i, &name) == RegOk; ++i)
            names.append(name);
        return names;
    }
    QStringList subkeys(const QString& p)
    {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::open(*store, LocalMachineRoot, p, RegAccess::Read, &key), RegOk);
        return subkeys(key.handle());
    }
    QStringList valueNames(RegHandle h)
    {
        QStringList names;
        QString name;
        // Null type and data pointers ask for the names only.
        for (std::uint32_t i = 0; store->enumValue(h, i, &name, nullptr, nullptr) == RegOk; ++i)
            names.append(name);
        return names;
    }
    RegStatus openStatus(const QString& p, std::uint32_t access)
    {
        // Only the status is of interest; the handle is closed as `key` goes out of scope.
        RegistryKey key;
        return RegistryKey::open(*store, LocalMachineRoot, p, access, &key);
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<RegistryStore> store;
};

// ---- The file --------------------------------------------------------------------------

TEST_F(RegistryStoreTest, CreatesAVersionedSchemaInWalModeAndKeepsDataAcrossOpens)
{
    // The store is closed before the raw connection reads, so it sees the committed file as
    // another program would.
    put("SOFTWARE\\Korvatek", "Units", "Metric");
    EXPECT_EQ(store->integrityCheck(), "ok");
    store.reset();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    auto pragma = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        sqlite3_step(s);
        const QString value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return value;
    };
    // The schema version is 2, the journal is in WAL mode, and the application id is the one the
    // store stamps, compared as a decimal string.
    EXPECT_EQ(pragma("PRAGMA user_version"), "2");
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA application_id"), QString::number(0x4B524547));
    sqlite3_close(db);

    auto again = RegistryStore::open(path);
    ASSERT_TRUE(again->isOpen());
    RegistryKey key;
    // Reopened through a new store with the path and value name in lower case, the data is still
    // found, both after the reopen and without regard to case.
    ASSERT_EQ(RegistryKey::open(*again, LocalMachineRoot, "software\\korvatek", RegAccess::Read, &key), RegOk);
    QByteArray data;
    EXPECT_EQ(again->queryValue(key.handle(), "units", nullptr, &data), RegOk);
    EXPECT_EQ(data, "Metric");
}

TEST_F(RegistryStoreTest, ADamagedOrForeignFileIsReportedAndNeverReplaced)
{
    // Builds a foreign file with plain SQLite, outside the store's own code.
    auto otherDatabase = [](const QString& file, const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(file).constData(), &db);
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    static const struct {
        const char* name;
        RegStatus status;
        const char* messagePart;
    } cases[] = {
        {"text file", RegCorrupt, "not a database"},
        {"another program's database", RegCorrupt, "not a Kestrine registry store"},
        {"a newer schema", RegCorrupt, "newer"},
        {"damaged pages", RegCorrupt, "malformed"},
        {"a folder", RegIoFailed, "unable to open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the table names its file, e.g. case-0.db for the text file, so no
        // case sees another's leftovers.
        const QString file = dir.filePath(QStringLiteral("case-%1.db").arg(&c - cases));
        const QString name = QString::fromLatin1(c.name);
        if (name == "text file") {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // 13 bytes repeated 400 times gives 5200 bytes of text, none of it a database header.
            f.write(QByteArray("Units=Metric\n").repeated(400));
        } else if (name == "another program's database") {
            otherDatabase(file, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        } else if (name == "a newer schema") {
            { RegistryStore::open(file); }
            otherDatabase(file, "PRAGMA user_version = 3;");
        } else if (name == "damaged pages") {
            {
                auto s = RegistryStore::open(file);
                RegistryKey key;
                ASSERT_EQ(RegistryKey::create(*s, LocalMachineRoot, "SOFTWARE\\Big", RegAccess::AllAccess, &key), RegOk);
                // 200 values of 300 bytes each (about 60 KB) spread the data over many pages; the
                // ASSERT below needs more than 8192 bytes, so at least three 4096-byte pages.
                for (int i = 0; i < 200; ++i)
                    s->setValue(key.handle(), QString::number(i), RegType::Binary, QByteArray(300, 'v'));
            }
            // Keep the first page (the header and the schema), ruin the rest.
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            const qint64 size = f.size();
            ASSERT_GT(size, 8192);
            f.seek(4096);
            // Everything past the first 4096 bytes is overwritten with one repeated byte.
            f.write(QByteArray(int(size - 4096), '\x5A'));
        } else {
            ASSERT_TRUE(QDir().mkpath(file));
        }
        QFileInfo before(file);
        // The bytes are read before the store touches the file, so the comparison below can show
        // it was left as it was; a folder gives an empty array and is not compared.
        const QByteArray bytesBefore = before.isFile() ? [&] { QFile f(file); f.open(QIODevice::ReadOnly); return f.readAll(); }() : QByteArray();

        auto broken = RegistryStore::open(file);
        EXPECT_FALSE(broken->isOpen());
        EXPECT_TRUE(broken->error().contains(file)) << qPrintable(broken->error());
        EXPECT_TRUE(broken->error().contains(QString::fromLatin1(c.messagePart))) << qPrintable(broken->error());
        RegHandle h = 0;
        // A store that failed to open answers each call with the status of that failure, here
        // RegCorrupt or RegIoFailed, and not with a per-key error.
        EXPECT_EQ(broken->openKey(LocalMachineRoot, "SOFTWARE", RegAccess::Read, &h), c.status);
        EXPECT_EQ(broken->createKey(LocalMachineRoot, "SOFTWARE\\New", RegAccess::AllAccess, &h), c.status);
        QString name2;
        EXPECT_EQ(broken->enumKey(LocalMachineRoot, 0, &name2), c.status);
        broken.reset();
        if (before.isFile()) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), bytesBefore);  // never turned into a fresh store
        }
    }
}

TEST_F(RegistryStoreTest, ReadsSeeEveryWriteCommittedThroughAnotherConnection)
{
    // Reads are cached; a commit by any connection must end that at once.
    put("SOFTWARE\\Seen", "V", "1");
    auto other = RegistryStore::open(path);
    ASSERT_TRUE(other->isOpen());
    RegistryKey mine(*store, create("SOFTWARE\\Seen"));
    RegistryKey theirs;
    ASSERT_EQ(RegistryKey::create(*other, LocalMachineRoot, "SOFTWARE\\Seen", RegAccess::AllAccess, &theirs), RegOk);
    QByteArray data;
    // Each round reads first, so a cached value exists, then writes through the other connection;
    // round 0 must then read "100", round 49 "149".
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(store->queryValue(mine.handle(), "V", nullptr, &data), RegOk);  // read (and cache) the old value
        ASSERT_EQ(other->setValue(theirs.handle(), "V", RegType::Sz, QByteArray::number(round + 100)), RegOk);
        ASSERT_EQ(store->queryValue(mine.handle(), "V", nullptr, &data), RegOk);
        EXPECT_EQ(data, QByteArray::number(round + 100));
    }
    // Keys made and deleted elsewhere show at once, also where a miss was cached.
    EXPECT_EQ(openStatus("SOFTWARE\\Seen\\Child", RegAccess::Read), RegNotFound);
    RegistryKey child;
    ASSERT_EQ(RegistryKey::create(*other, theirs.handle(), "Child", RegAccess::AllAccess, &child), RegOk);
    EXPECT_EQ(openStatus("SOFTWARE\\Seen\\Child", RegAccess::Read), RegOk);
    child.close();
    ASSERT_EQ(other->deleteKey(theirs.handle(), "Child"), RegOk);
    EXPECT_EQ(openStatus("SOFTWARE\\Seen\\Child", RegAccess::Read), RegNotFound);
    // Protection set through the other connection must refuse a write open through this store at
    // once.
    ASSERT_EQ(other->setProtected(theirs.handle(), "", true), RegOk);
    EXPECT_EQ(openStatus("SOFTWARE\\Seen", 0x2001F), RegAccessDenied);
    ASSERT_EQ(other->deleteValue(theirs.handle(), "V"), RegOk);
    // The value was read many times above; after the delete elsewhere the read must say
    // RegNotFound.
    EXPECT_EQ(store->queryValue(mine.handle(), "V", nullptr, &data), RegNotFound);
    ASSERT_EQ(other->setProtected(theirs.handle(), "", false), RegOk);

    // Listings through one handle, one after another, show keys and values
    // added elsewhere in between.
    for (const char* name : {"B", "D"})
        RegistryKey(*other, [&] { RegHandle h = 0; other->createKey(theirs.handle(), name, RegAccess::Read, &h); return h; }());
    // Made through the other connection, B and D show in this store's listing, and no values exist
    // yet.
    EXPECT_EQ(subkeys(mine.handle()), (QStringList{"B", "D"}));
    EXPECT_EQ(valueNames(mine.handle()), QStringList());
    RegHandle added = 0;
    // Between two full listings through the same handle, a key and a value are added elsewhere.
    ASSERT_EQ(other->createKey(theirs.handle(), "C", RegAccess::Read, &added), RegOk);
    other->closeKey(added);
    ASSERT_EQ(other->setValue(theirs.handle(), "W", RegType::Sz, "1"), RegOk);
    EXPECT_EQ(subkeys(mine.handle()), (QStringList{"B", "C", "D"}));
    EXPECT_EQ(valueNames(mine.handle()), QStringList{"W"});
    QString first;
    // Leaves a listing stopped after index 0; asking for index 0 again after A was added elsewhere
    // returns A, so index 0 starts over rather than going on from B.
    ASSERT_EQ(store->enumKey(mine.handle(), 0, &first), RegOk);  // a listing left after one name
    EXPECT_EQ(first, "B");
    ASSERT_EQ(other->createKey(theirs.handle(), "A", RegAccess::Read, &added), RegOk);
    other->closeKey(added);
    ASSERT_EQ(store->enumKey(mine.handle(), 0, &first), RegOk);
    EXPECT_EQ(first, "A");
}

TEST_F(RegistryStoreTest, ABusyStoreIsWaitedForNotFailed)
{
    // Another connection holds the write lock for a while; a write and a
    // read through the store go through once it lets go.
    put("SOFTWARE\\Busy", "V", "1");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and the UPDATE keeps the transaction open on
    // the store's own table.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE keys SET protected = 0 WHERE id = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The lock is released only after 300 ms, so the store's write below has to wait at least that
    // long.
    std::thread holder([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    RegistryKey key(*store, create("SOFTWARE\\Busy"));
    // The write blocks until the commit and then succeeds, under the default wait limit.
    EXPECT_EQ(store->setValue(key.handle(), "V", RegType::Sz, "2"), RegOk);
    holder.join();
    sqlite3_close(other);
    QByteArray data;
    // The later read sees the value that waited its turn.
    EXPECT_EQ(store->queryValue(key.handle(), "V", nullptr, &data), RegOk);
    EXPECT_EQ(data, "2");
}

// ---- Names and order ---------------------------------------------------------------------

TEST_F(RegistryStoreTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase)
{
    put("SOFTWARE\\Korvatek\\Orvanta", "Units", "1");
    // Same key and value as the line above in other cases: the existing ones are reused and the
    // data becomes "2".
    put("SOFTWARE\\KORVATEK\\orvanta", "UNITS", "2");
    put(QStringLiteral("SOFTWARE\\Ärger"), QStringLiteral("émile"), "3");
    // Only the first spelling, "Orvanta", is kept as the listed name.
    EXPECT_EQ(subkeys("SOFTWARE\\korvatek"), QStringList{"Orvanta"});
    RegistryKey key(*store, create("software\\korvatek\\ORVANTA"));
    EXPECT_EQ(valueNames(key.handle()), QStringList{"Units"});  // overwritten, not added
    QByteArray data;
    EXPECT_EQ(store->queryValue(key.handle(), "uNiTs", nullptr, &data), RegOk);
    EXPECT_EQ(data, "2");
    // Folding covers letters beyond ASCII: "ÄRGER" finds "Ärger" and "ÉMILE" finds "émile".
    RegistryKey other(*store, create(QStringLiteral("SOFTWARE\\ÄRGER")));
    EXPECT_EQ(store->queryValue(other.handle(), QStringLiteral("ÉMILE"), nullptr, &data), RegOk);
    // Folding maps each code point to one upper-case code point: ß stays ß rather than becoming
    // "SS", ǆ becomes Ǆ, ω becomes Ω, and the letter outside the BMP becomes its upper form.
    EXPECT_EQ(RegistryStore::foldName(QStringLiteral("straße ǆ ω 𐐨")), QStringLiteral("STRAßE Ǆ Ω 𐐀"));
}

TEST_F(RegistryStoreTest, SubkeysListInNameOrderAndValuesInCreationOrder)
{
    for (const char* name : {"delta", "Alpha", "charlie", "_last", "Bravo", "0first"})
        create(QStringLiteral("SOFTWARE\\Order\\") + QString::fromLatin1(name));
    // Order follows the folded names: "0FIRST" < "ALPHA" < "BRAVO" < "CHARLIE" < "DELTA" <
    // "_LAST", since '_' (0x5F) sorts after the upper-case letters; the listing still shows the
    // stored case.
    EXPECT_EQ(subkeys("SOFTWARE\\Order"), (QStringList{"0first", "Alpha", "Bravo", "charlie", "delta", "_last"}));

    RegistryKey key(*store, create("SOFTWARE\\Values"));
    // The empty name is an ordinary value and takes its own place in creation order.
    for (const char* name : {"z", "a", "", "M"})
        ASSERT_EQ(store->setValue(key.handle(), QString::fromLatin1(name), RegType::Sz, "x"), RegOk);
    // "A" matches "a", so this overwrites it, changing its type, and "a" keeps its second place.
    ASSERT_EQ(store->setValue(key.handle(), "A", RegType::Dword, "1234"), RegOk);  // keeps its place
    EXPECT_EQ(valueNames(key.handle()), (QStringList{"z", "a", "", "M"}));
    ASSERT_EQ(store->deleteValue(key.handle(), "z"), RegOk);
    // A value deleted and written again is new and goes to the end.
    ASSERT_EQ(store->setValue(key.handle(), "z", RegType::Sz, "x"), RegOk);  // a new value goes last
    EXPECT_EQ(valueNames(key.handle()), (QStringList{"a", "", "M", "z"}));
}

TEST_F(RegistryStoreTest, EnumerationByAnyIndexAgreesWithTheListing)
{
    // Zero-padded names (K00..K19) make the name order match the number order.
    for (int i = 0; i < 20; ++i)
        create(QStringLiteral("SOFTWARE\\Many\\K%1").arg(i, 2, 10, QLatin1Char('0')));
    RegistryKey key(*store, create("SOFTWARE\\Many"));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(store->setValue(key.handle(), QStringLiteral("V%1").arg(i), RegType::Sz, "x"), RegOk);
    // Indexes jump forward, go back, repeat and go one past the end (20), so each one must be
    // found on its own and not only by walking on from the previous index.
    const std::uint32_t order[] = {0, 1, 2, 7, 8, 3, 19, 20, 0, 5, 6, 6, 18, 19};
    for (const std::uint32_t index : order) {
        SCOPED_TRACE(index);
        QString name;
        const RegStatus keyStatus = store->enumKey(key.handle(), index, &name);
        EXPECT_EQ(keyStatus, index < 20 ? RegOk : RegNoMoreItems);
        if (keyStatus == RegOk) {
            EXPECT_EQ(name, QStringLiteral("K%1").arg(index, 2, 10, QLatin1Char('0')));
        }
        const RegStatus valueStatus = store->enumValue(key.handle(), index, &name, nullptr, nullptr);
        EXPECT_EQ(valueStatus, index < 20 ? RegOk : RegNoMoreItems);
        if (valueStatus == RegOk) {
            EXPECT_EQ(name, QStringLiteral("V%1").arg(index));
        }
    }
    // Deleting as it goes, always asking for index 0, empties the key.
    QString name;
    int deleted = 0;
    // Asking for index 0 while deleting always finds the next remaining key; the cap of 25 stops
    // the loop if a delete ever failed to take effect.
    while (store->enumKey(key.handle(), 0, &name) == RegOk && deleted < 25) {
        ASSERT_EQ(store->deleteKey(key.handle(), name), RegOk);
        ++deleted;
    }
    EXPECT_EQ(deleted, 20);
}

TEST_F(RegistryStoreTest, BuffersThatAreTooSmallGiveMoreData)
{
    // A 254-character name with 255 bytes of data, a 255-character name, and a value whose 256
    // bytes are one more than the limit used below.
    put("SOFTWARE\\Buf", QString(254, 'n'), QByteArray(255, 'd'));
    put("SOFTWARE\\Buf", QString(255, 'o'), "1");
    put("SOFTWARE\\Buf", "big", QByteArray(256, 'd'));
    create(QStringLiteral("SOFTWARE\\Buf\\") + QString(254, 'k'));
    create(QStringLiteral("SOFTWARE\\Buf\\") + QString(255, 'l'));
    // Limits count UTF-8 bytes: 127 × ä at 2 bytes each is 254 bytes, and 128 × ö is 256.
    create(QStringLiteral("SOFTWARE\\Buf\\") + QString(127, QChar(0xE4)));  // 254 bytes in UTF-8
    create(QStringLiteral("SOFTWARE\\Buf\\") + QString(128, QChar(0xF6)));  // 256 bytes
    RegistryKey key(*store, create("SOFTWARE\\Buf"));
    const RegHandle h = key.handle();
    QByteArray data;
    std::uint32_t size = 0;
    // With a 255-byte limit, 255 bytes of data fit.
    EXPECT_EQ(store->queryValue(h, QString(254, 'n'), nullptr, &data, 255, &size), RegOk);
    EXPECT_EQ(store->queryValue(h, "big", nullptr, &data, 255, &size), RegMoreData);
    // The 256 bytes do not fit, and the size needed is still reported.
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(store->queryValue(h, "missing", nullptr, &data, 255, &size), RegNotFound);

    // In name order: K.., L.., Ä.., Ö.. (upper-cased code points).
    QString name;
    // Listed in order K, L, Ä, Ö, so index 0 is the 254-character name, which fits under the limit
    // of 255.
    EXPECT_EQ(store->enumKey(h, 0, &name, 255), RegOk);
    EXPECT_EQ(name, QString(254, 'k'));
    // The 255-character name does not fit under a limit of 255, so a name must stay below the
    // limit to be returned.
    EXPECT_EQ(store->enumKey(h, 1, &name, 255), RegMoreData);
    EXPECT_EQ(store->enumKey(h, 2, &name, 255), RegOk);
    // 127 × ä is 254 bytes and fits; the 128 × ö at index 3 (256 bytes) does not.
    EXPECT_EQ(name, QString(127, QChar(0xE4)));
    EXPECT_EQ(store->enumKey(h, 3, &name, 255), RegMoreData);
    EXPECT_EQ(store->enumKey(h, 4, &name, 255), RegNoMoreItems);

    std::uint32_t type = 0;
    // Values go in creation order: 254-character name with 255 bytes of data, then the
    // 255-character name, then "big".
    EXPECT_EQ(store->enumValue(h, 0, &name, &type, &data, 255, 255), RegOk);
    EXPECT_EQ(store->enumValue(h, 1, &name, &type, &data, 255, 255), RegMoreData);  // the name
    // Only the data is too long here, and the name is still returned.
    EXPECT_EQ(store->enumValue(h, 2, &name, &type, &data, 255, 255), RegMoreData);  // the data
    EXPECT_EQ(name, "big");
    EXPECT_EQ(store->enumValue(h, 3, &name, &type, &data, 255, 255), RegNoMoreItems);
}

// ---- Handles, paths and rights ----------------------------------------------------------

TEST_F(RegistryStoreTest, HandlesCarryTheirAccessRights)
{
    put("SOFTWARE\\Rights", "V", "1");
    create("SOFTWARE\\Rights\\Sub");
    static const struct {
        const char* name;
        std::uint32_t access;
        // For each access mask, the expected status of every kind of call made through the handle.
        RegStatus query, set, enumKeys, enumValues, createSub;
    } cases[] = {
        {"read", RegAccess::Read, RegOk, RegAccessDenied, RegOk, RegOk, RegAccessDenied},
        {"set value only", RegAccess::SetValue, RegAccessDenied, RegOk, RegAccessDenied, RegAccessDenied, RegAccessDenied},
        {"the agent's 0x2001F", 0x2001F, RegOk, RegOk, RegOk, RegOk, RegOk},
        {"all access", RegAccess::AllAccess, RegOk, RegOk, RegOk, RegOk, RegOk},
        {"maximum allowed", RegAccess::MaximumAllowed, RegOk, RegOk, RegOk, RegOk, RegOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Rights", c.access, &key), RegOk);
        QString name;
        // Even with no data buffer, a query checks the handle's read right.
        EXPECT_EQ(store->queryValue(key.handle(), "V", nullptr, nullptr), c.query);
        EXPECT_EQ(store->setValue(key.handle(), "W", RegType::Sz, "2"), c.set);
        EXPECT_EQ(store->enumKey(key.handle(), 0, &name), c.enumKeys);
        EXPECT_EQ(store->enumValue(key.handle(), 0, &name, nullptr, nullptr), c.enumValues);
        RegHandle sub = 0;
        // The name includes the case name, e.g. "Newread", so each case creates a new key and not
        // one made by an earlier case.
        EXPECT_EQ(store->createKey(key.handle(), QStringLiteral("New") + QString::fromLatin1(c.name), RegAccess::Read, &sub),
                  c.createSub);
        if (sub)
            store->closeKey(sub);
        // Opening an existing subkey needs no right on the parent handle.
        EXPECT_EQ(store->createKey(key.handle(), "Sub", RegAccess::Read, &sub), RegOk);
        store->closeKey(sub);
    }
}

TEST_F(RegistryStoreTest, HandlesAreCheckedAndClosed)
{
    const RegHandle h = create("SOFTWARE\\H");
    // The handle from create is the only open one.
    EXPECT_EQ(store->openHandleCount(), 1);
    EXPECT_EQ(store->closeKey(h), RegOk);
    // After the first close the handle is gone, so a second close and any use of it give
    // RegInvalidHandle, as 0 does.
    EXPECT_EQ(store->closeKey(h), RegInvalidHandle);
    EXPECT_EQ(store->queryValue(h, "V", nullptr, nullptr), RegInvalidHandle);
    EXPECT_EQ(store->queryValue(0, "V", nullptr, nullptr), RegInvalidHandle);
    // Closing a predefined root succeeds and leaves the count unchanged.
    EXPECT_EQ(store->closeKey(LocalMachineRoot), RegOk);
    EXPECT_EQ(store->closeKey(ClassesRoot), RegOk);
    EXPECT_EQ(store->openHandleCount(), 0);

    // A handle of one store means nothing to another.
    auto other = RegistryStore::open(dir.filePath("other.db"));
    RegistryKey mine(*store, create("SOFTWARE\\H"));
    // Handle values are per store: the same number means nothing in a store on another file.
    EXPECT_EQ(other->queryValue(mine.handle(), "V", nullptr, nullptr), RegInvalidHandle);
}

TEST_F(RegistryStoreTest, PathsAreReadAsTheRegistryReadsThem)
{
    put("SOFTWARE\\P\\Q", "V", "1");
    static const struct {
        const char* path;
        RegStatus status;
    } cases[] = {
        {"SOFTWARE\\P\\Q", RegOk},
        {"SOFTWARE\\P\\Q\\", RegOk},
        {"SOFTWARE\\\\P\\Q", RegOk},
        {"\\SOFTWARE\\P", RegBadPathname},
        {"SOFTWARE\\P\\Missing", RegNotFound},
        {"SOFTWARE\\P\\Q\\Deeper", RegNotFound},
        {"SOFTWARE\\Classes", RegOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(openStatus(QString::fromLatin1(c.path), RegAccess::Read), c.status);
    }
    // An empty path opens the key itself, as a new handle.
    RegistryKey q(*store, create("SOFTWARE\\P\\Q"));
    RegistryKey same;
    // An empty path gives a second, distinct handle to the same key, which can read its values.
    ASSERT_EQ(RegistryKey::open(*store, q.handle(), "", RegAccess::Read, &same), RegOk);
    EXPECT_NE(same.handle(), q.handle());
    EXPECT_EQ(store->queryValue(same.handle(), "V", nullptr, nullptr), RegOk);

    // HKEY_CLASSES_ROOT is SOFTWARE\Classes.
    put("SOFTWARE\\Classes\\Viewer.XYZ", "", "x");
    RegistryKey viaClasses;
    // The classes root resolves below SOFTWARE\Classes, and the name matches without regard to
    // case.
    EXPECT_EQ(RegistryKey::open(*store, ClassesRoot, "viewer.xyz", RegAccess::Read, &viaClasses), RegOk);
    QString full;
    EXPECT_EQ(store->keyPath(viaClasses.handle(), &full), RegOk);
    // keyPath gives the full path from HKEY_LOCAL_MACHINE with the case each key was created in.
    EXPECT_EQ(full, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Viewer.XYZ");

    RegHandle h = 0;
    // A 256-character name is refused as a parameter, while the 255-character names above were
    // accepted.
    EXPECT_EQ(store->createKey(LocalMachineRoot, QStringLiteral("SOFTWARE\\") + QString(256, 'x'), RegAccess::Read, &h),
              RegInvalidParameter);
    // createKey refuses a leading backslash just as opening does.
    EXPECT_EQ(store->createKey(LocalMachineRoot, "\\SOFTWARE\\X", RegAccess::Read, &h), RegBadPathname);
}

TEST_F(RegistryStoreTest, IsWithinComparesFoldedPaths)
{
    RegistryKey tree(*store, create("SOFTWARE\\Tree"));
    static const struct {
        const char* path;
        bool within;
    } cases[] = {
        {"SOFTWARE\\Tree", true},       {"software\\tree", true},        {"SOFTWARE\\Tree\\New", true},
        {"SOFTWARE\\Tree\\\\A\\", true}, {"\\SOFTWARE\\Tree\\A", true},  {"SOFTWARE\\TreeCopy", false},
        {"SOFTWARE", false},            {"SOFTWARE\\Other\\Tree", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from the opposite answer proves that isWithin wrote the result.
        bool within = !c.within;
        // A path given with a leading backslash, a doubled one or a trailing one is still placed
        // in the tree, while "TreeCopy" is outside it although its text starts with "Tree".
        EXPECT_EQ(store->isWithin(LocalMachineRoot, QString::fromLatin1(c.path), tree.handle(), &within), RegOk);
        EXPECT_EQ(within, c.within);
    }
}

// ---- Deleting ----------------------------------------------------------------------------

TEST_F(RegistryStoreTest, DeleteKeyTakesOnlyKeysWithoutSubkeys)
{
    put("SOFTWARE\\D\\Leaf", "V", "1");
    // A key that still has a subkey cannot be deleted by deleteKey; a missing one gives
    // RegNotFound.
    EXPECT_EQ(store->deleteKey(LocalMachineRoot, "SOFTWARE\\D"), RegAccessDenied);
    EXPECT_EQ(store->deleteKey(LocalMachineRoot, "SOFTWARE\\D\\Missing"), RegNotFound);
    EXPECT_EQ(store->deleteKey(LocalMachineRoot, "SOFTWARE\\D\\Leaf"), RegOk);
    EXPECT_EQ(store->deleteKey(LocalMachineRoot, "SOFTWARE\\D"), RegOk);
    // The root itself, SOFTWARE and SOFTWARE\Classes are fixed: neither delete call removes them.
    for (const char* fixed : {"", "SOFTWARE", "SOFTWARE\\Classes"}) {
        SCOPED_TRACE(fixed);
        EXPECT_EQ(store->deleteKey(LocalMachineRoot, QString::fromLatin1(fixed)), RegAccessDenied);
        EXPECT_EQ(store->deleteTree(LocalMachineRoot, QString::fromLatin1(fixed)), RegAccessDenied);
    }
    // An empty path under the classes root names SOFTWARE\Classes, which is fixed.
    EXPECT_EQ(store->deleteKey(ClassesRoot, ""), RegAccessDenied);
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST_F(RegistryStoreTest, HandlesOfADeletedKeyAnswerKeyDeleted)
{
    put("SOFTWARE\\Gone\\Child", "V", "1");
    RegistryKey gone(*store, create("SOFTWARE\\Gone"));
    // The tree is deleted while `gone` still holds a handle to it.
    ASSERT_EQ(store->deleteTree(LocalMachineRoot, "SOFTWARE\\Gone"), RegOk);
    QString name;
    RegHandle h = 0;
    // Each use of a deleted key's handle gives RegKeyDeleted, which is not the same as
    // RegNotFound.
    EXPECT_EQ(store->queryValue(gone.handle(), "V", nullptr, nullptr), RegKeyDeleted);
    EXPECT_EQ(store->setValue(gone.handle(), "V", RegType::Sz, "x"), RegKeyDeleted);
    EXPECT_EQ(store->enumKey(gone.handle(), 0, &name), RegKeyDeleted);
    EXPECT_EQ(store->openKey(gone.handle(), "Child", RegAccess::Read, &h), RegKeyDeleted);
    EXPECT_EQ(store->createKey(gone.handle(), "Child", RegAccess::Read, &h), RegKeyDeleted);

    // A key of the same name made later is another key.
    put("SOFTWARE\\Gone", "V", "new");
    // The old handle stays tied to the deleted key and does not pick up the new key of the same
    // name.
    EXPECT_EQ(store->queryValue(gone.handle(), "V", nullptr, nullptr), RegKeyDeleted);
    EXPECT_EQ(store->integrityCheck(), "ok");
}

// ---- Write protection ----------------------------------------------------------------------

TEST_F(RegistryStoreTest, AProtectedKeyRefusesWritesAsTheRegistryDoes)
{
    put("SOFTWARE\\Lock\\Child", "V", "1");
    put("SOFTWARE\\Lock", "V", "1");
    ASSERT_EQ(store->setProtected(LocalMachineRoot, "SOFTWARE\\Lock", true), RegOk);
    bool isProtected = false;
    // Protection is looked up by folded path, so the lower-case path finds it.
    EXPECT_EQ(store->isProtected(LocalMachineRoot, "software\\lock", &isProtected), RegOk);
    EXPECT_TRUE(isProtected);

    static const struct {
        const char* name;
        // Each case is a call made on the store and the status it must give.
        std::function<RegStatus(RegistryStore&)> call;
        RegStatus expected;
    } cases[] = {
        {"open for reading", [](RegistryStore& s) { RegistryKey k; return RegistryKey::open(s, LocalMachineRoot, "SOFTWARE\\Lock", RegAccess::Read, &k); }, RegOk},
        {"open with 0x2001F", [](RegistryStore& s) { RegistryKey k; return RegistryKey::open(s, LocalMachineRoot, "SOFTWARE\\Lock", 0x2001F, &k); }, RegAccessDenied},
        {"open with set value", [](RegistryStore& s) { RegistryKey k; return RegistryKey::open(s, LocalMachineRoot, "SOFTWARE\\Lock", RegAccess::SetValue, &k); }, RegAccessDenied},
        {"create it with write access", [](RegistryStore& s) { RegistryKey k; return RegistryKey::create(s, LocalMachineRoot, "SOFTWARE\\Lock", RegAccess::AllAccess, &k); }, RegAccessDenied},
        {"create it for reading", [](RegistryStore& s) { RegistryKey k; return RegistryKey::create(s, LocalMachineRoot, "SOFTWARE\\Lock", RegAccess::Read, &k); }, RegOk},
        {"create below it", [](RegistryStore& s) { RegistryKey k; return RegistryKey::create(s, LocalMachineRoot, "SOFTWARE\\Lock\\New", RegAccess::Read, &k); }, RegAccessDenied},
        {"create two levels below it", [](RegistryStore& s) { RegistryKey k; return RegistryKey::create(s, LocalMachineRoot, "SOFTWARE\\Lock\\New\\Deeper", RegAccess::Read, &k); }, RegAccessDenied},
        {"open a child for writing", [](RegistryStore& s) { RegistryKey k; return RegistryKey::open(s, LocalMachineRoot, "SOFTWARE\\Lock\\Child", 0x2001F, &k); }, RegOk},
        {"delete it", [](RegistryStore& s) { return s.deleteTree(LocalMachineRoot, "SOFTWARE\\Lock"); }, RegAccessDenied},
        {"delete a child", [](RegistryStore& s) { return s.deleteKey(LocalMachineRoot, "SOFTWARE\\Lock\\Child"); }, RegAccessDenied},
        {"delete the tree above it", [](RegistryStore& s) { RegistryKey k; RegistryKey::create(s, LocalMachineRoot, "SOFTWARE\\Top", RegAccess::AllAccess, &k); return s.deleteTree(LocalMachineRoot, "SOFTWARE"); }, RegAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In short, the protected key can be read and opened or created for reading, but not
        // opened for writing, given subkeys at any depth, deleted, or have its child deleted; the
        // child itself can still be opened for writing.
        EXPECT_EQ(c.call(*store), c.expected);
    }
    // None of the refused creates left a key behind.
    EXPECT_EQ(subkeys("SOFTWARE\\Lock"), QStringList{"Child"});

    // A protected key deep in a tree keeps the whole tree.
    put("SOFTWARE\\Outer\\Mid\\Inner", "V", "1");
    ASSERT_EQ(store->setProtected(LocalMachineRoot, "SOFTWARE\\Outer\\Mid\\Inner", true), RegOk);
    // Protection deep inside a tree refuses the delete of the whole tree, and Inner is still there
    // afterwards.
    EXPECT_EQ(store->deleteTree(LocalMachineRoot, "SOFTWARE\\Outer"), RegAccessDenied);
    EXPECT_EQ(openStatus("SOFTWARE\\Outer\\Mid\\Inner", RegAccess::Read), RegOk);

    // Removing the protection restores write opens and deletes.
    ASSERT_EQ(store->setProtected(LocalMachineRoot, "SOFTWARE\\Lock", false), RegOk);
    EXPECT_EQ(openStatus("SOFTWARE\\Lock", 0x2001F), RegOk);
    EXPECT_EQ(store->deleteTree(LocalMachineRoot, "SOFTWARE\\Lock"), RegOk);
}

// ---- Transactions ------------------------------------------------------------------------

TEST_F(RegistryStoreTest, TransactionsCommitOrRollBackEverything)
{
    {
        // Transactions nest on one store; an inner commit only hands its work to the outer one.
        RegistryStore::Transaction t(*store);
        ASSERT_EQ(t.status(), RegOk);
        put("SOFTWARE\\T\\A", "V", "1");
        {
            RegistryStore::Transaction inner(*store);
            put("SOFTWARE\\T\\B", "V", "1");
            EXPECT_EQ(inner.commit(), RegOk);
        }
        // Work of a committed inner transaction can be seen before the outer one ends.
        EXPECT_EQ(openStatus("SOFTWARE\\T\\B", RegAccess::Read), RegOk);  // visible inside
    }  // no commit
    // The outer transaction ended without commit, so everything made in it is rolled back,
    // including the inner transaction's committed part.
    EXPECT_EQ(openStatus("SOFTWARE\\T", RegAccess::Read), RegNotFound);
    {
        RegistryStore::Transaction t(*store);
        put("SOFTWARE\\T\\A", "V", "1");
        {
            RegistryStore::Transaction inner(*store);
            put("SOFTWARE\\T\\B", "V", "1");
        }  // inner rolled back alone
        // The inner transaction rolled back only B when it ended without commit; the outer commit
        // keeps A.
        EXPECT_EQ(t.commit(), RegOk);
    }
    EXPECT_EQ(openStatus("SOFTWARE\\T\\A", RegAccess::Read), RegOk);
    EXPECT_EQ(openStatus("SOFTWARE\\T\\B", RegAccess::Read), RegNotFound);
    // A failing operation inside a transaction leaves the rest of it usable.
    {
        RegistryStore::Transaction t(*store);
        put("SOFTWARE\\T\\C", "V", "1");
        // The failed delete leaves the transaction open, and its commit still keeps C.
        EXPECT_EQ(store->deleteKey(LocalMachineRoot, "SOFTWARE\\T\\Missing"), RegNotFound);
        EXPECT_EQ(t.commit(), RegOk);
    }
    EXPECT_EQ(openStatus("SOFTWARE\\T\\C", RegAccess::Read), RegOk);
}

TEST_F(RegistryStoreTest, QueryDefaultValueReadsASubkeysDefault)
{
    // The default value here is 4 bytes, the last one a NUL, and it is returned byte for byte.
    put("SOFTWARE\\Classes\\P\\Clsid", "", QByteArray("{X}\0", 4));
    create("SOFTWARE\\Classes\\Unset\\Clsid");
    put("SOFTWARE\\Classes\\Long\\Clsid", "", QByteArray(256, 'c'));
    QByteArray data;
    // Reads the default value of a key below the classes root, given by its path.
    EXPECT_EQ(store->queryDefaultValue(ClassesRoot, "P\\Clsid", &data, 255), RegOk);
    EXPECT_EQ(data, QByteArray("{X}\0", 4));
    // A key without a default value still gives RegOk, with data of a single NUL byte.
    EXPECT_EQ(store->queryDefaultValue(ClassesRoot, "Unset\\Clsid", &data, 255), RegOk);
    EXPECT_EQ(data, QByteArray(1, '\0'));
    // 256 bytes do not fit in 255; a missing key gives RegNotFound.
    EXPECT_EQ(store->queryDefaultValue(ClassesRoot, "Long\\Clsid", &data, 255), RegMoreData);
    EXPECT_EQ(store->queryDefaultValue(ClassesRoot, "Missing\\Clsid", &data, 255), RegNotFound);
}

// ---- The process-wide store ----------------------------------------------------------------

class ScopedEnv {
public:
    // Whether the variable was set is kept apart from its old value, because qgetenv gives an
    // empty array both for unset and for set-to-empty; a null `value` unsets it.
    ScopedEnv(const char* name, const QString& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
                                                        m_old(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toUtf8());
    }
    ~ScopedEnv()
    {
        // Restores the variable exactly, either set to its old bytes or unset.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller passes a string
    // literal.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

TEST(RegistryStoreDefault, PathComesFromOverrideThenEnvironment)
{
    // setDefaultPath returns the override it replaces, so clearing it here saves the state for
    // restoring at the end.
    const QString saved = RegistryStore::setDefaultPath(QString());
    {
        ScopedEnv registry("KESTRINE_REGISTRY", QString());
        ScopedEnv home("KESTRINE_HOME", QString());
        ScopedEnv xdg("XDG_DATA_HOME", QString());
        ScopedEnv user("HOME", "/home/op");
        // With only HOME set, the path is HOME/.local/share/kestrine/registry.db.
        EXPECT_EQ(RegistryStore::defaultPath(), "/home/op/.local/share/kestrine/registry.db");
        {
            ScopedEnv x("XDG_DATA_HOME", "/data");
            // Precedence from here on: XDG_DATA_HOME adds kestrine/registry.db, KESTRINE_HOME adds
            // registry.db and wins over it, KESTRINE_REGISTRY is a full file path that wins over
            // both, and an override set in code wins over all.
            EXPECT_EQ(RegistryStore::defaultPath(), "/data/kestrine/registry.db");
            ScopedEnv k("KESTRINE_HOME", "/opt/kestrine");
            EXPECT_EQ(RegistryStore::defaultPath(), "/opt/kestrine/registry.db");
            ScopedEnv r("KESTRINE_REGISTRY", "/etc/kestrine/settings.db");
            EXPECT_EQ(RegistryStore::defaultPath(), "/etc/kestrine/settings.db");
            RegistryStore::setDefaultPath("/tmp/chosen.db");
            EXPECT_EQ(RegistryStore::defaultPath(), "/tmp/chosen.db");
            // Clearing the override returns it and lets the environment decide again.
            EXPECT_EQ(RegistryStore::setDefaultPath(QString()), "/tmp/chosen.db");
            EXPECT_EQ(RegistryStore::defaultPath(), "/etc/kestrine/settings.db");
        }
    }
    // Restores whatever override was in force before the test.
    RegistryStore::setDefaultPath(saved);
}

TEST(RegistryStoreDefault, TheDefaultHomeFolderIsCreatedOnFirstUse)
{
    QTemporaryDir dir;
    const QString saved = RegistryStore::setDefaultPath(QString());
    {
        ScopedEnv registry("KESTRINE_REGISTRY", QString());
        // The home folder does not exist yet; opening the instance has to create it.
        ScopedEnv home("KESTRINE_HOME", dir.filePath("new/home"));
        auto store = RegistryStore::instance();
        EXPECT_TRUE(store->isOpen()) << qPrintable(store->error());
        EXPECT_EQ(store->path(), dir.filePath("new/home/registry.db"));
        // instance() gives the same shared object on each call as long as the default path is not
        // changed.
        EXPECT_EQ(RegistryStore::instance(), store);  // the same object until repointed
    }
    RegistryStore::setDefaultPath(saved);
}

TEST(RegistryStoreDefault, TempRegistryPointsTheProcessAtAFreshStoreAndBack)
{
    // A TempRegistry points the process-wide instance at a new store file of its own.
    kestrine::test::TempRegistry outer;
    auto outerStore = RegistryStore::instance();
    EXPECT_EQ(outerStore->path(), outer.path());
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*outerStore, LocalMachineRoot, "SOFTWARE\\Outer", RegAccess::AllAccess, &key), RegOk);
    }
    QString innerPath;
    {
        kestrine::test::TempRegistry inner;
        innerPath = inner.path();
        EXPECT_EQ(RegistryStore::instance()->path(), inner.path());
        EXPECT_TRUE(QFile::exists(inner.path()));
        RegistryKey key;
        // The inner store is new and empty, so the outer's key is not in it.
        EXPECT_EQ(RegistryKey::open(*inner.store(), LocalMachineRoot, "SOFTWARE\\Outer", RegAccess::Read, &key), RegNotFound);
    }
    // Ending the inner TempRegistry removes its file and points the instance back at the outer
    // store, whose key is still there.
    EXPECT_FALSE(QFile::exists(innerPath));  // its folder is gone
    EXPECT_EQ(RegistryStore::instance()->path(), outer.path());
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(*RegistryStore::instance(), LocalMachineRoot, "SOFTWARE\\Outer", RegAccess::Read, &key), RegOk);
}

// ---- Exact names, listings that must end, folding ---------------------------------------

// Runs SQL on the store file through a connection of its own; "" when it
// worked, else SQLite's message.
QString rawSql(const QString& file, const char* sql)
{
    sqlite3* db = nullptr;
    // sqlite3_open can hand back a connection even when it fails, so it is closed on this path
    // too.
    if (sqlite3_open(QFile::encodeName(file).constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return QStringLiteral("cannot open");
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    // SQLite may give no message text; "error" then stands in for it.
    const QString why = rc == SQLITE_OK ? QString() : QString::fromUtf8(message ? message : "error");
    sqlite3_free(message);
    sqlite3_close(db);
    return why;
}

// The first column of the first row of `sql`, as text.
QString rawValue(const QString& file, const char* sql)
{
    // No step is checked: any failure ends as an empty string, as a query with no rows does.
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(file).constData(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    QString value;
    if (sqlite3_step(s) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
}

// Text as written (QString::fromUtf16 would drop a leading U+FEFF).
QString exact(const char16_t* text)
{
    // The length is counted in char16_t units and passed explicitly, so every unit, a leading
    // U+FEFF included, reaches the QString.
    return QString(reinterpret_cast<const QChar*>(text), qsizetype(std::char_traits<char16_t>::length(text)));
}

TEST_F(RegistryStoreTest, NamesCrossTheStoreExactly)
{
    // Names with U+FEFF or U+FFFE at the start, at the end, doubled, or alone.
    static const char16_t* const names[] = {u"\uFEFF", u"\uFEFFKorvatek", u"Korvatek\uFEFF", u"\uFFFE", u"\uFEFF\uFEFF",
                                            u"\uFEFFa"};
    RegistryKey top(*store, create("SOFTWARE\\Names"));
    for (const char16_t* n : names) {
        const QString name = exact(n);
        RegistryKey key(*store, create("SOFTWARE\\Names\\" + name));
        // Each name becomes both a subkey of `top` and a value of it.
        ASSERT_EQ(store->setValue(top.handle(), name, RegType::Sz, "x"), RegOk);
        QString full;
        ASSERT_EQ(store->keyPath(key.handle(), &full), RegOk);
        // The path read back keeps every code unit of the name.
        EXPECT_EQ(full, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Names\\" + name);
    }
    QStringList listed, values;
    QString name;
    RegStatus status = RegOk;
    // At most 100 steps, so a listing that never ends fails here instead of hanging.
    for (std::uint32_t i = 0; i < 100 && (status = store->enumKey(top.handle(), i, &name)) == RegOk; ++i)
        listed.append(name);
    EXPECT_EQ(status, RegNoMoreItems) << "the listing does not end";
    for (std::uint32_t i = 0; i < 100 && (status = store->enumValue(top.handle(), i, &name, nullptr, nullptr)) == RegOk; ++i)
        values.append(name);
    EXPECT_EQ(status, RegNoMoreItems);
    for (const char16_t* n : names) {
        SCOPED_TRACE(exact(n).toUtf8().toHex().toStdString());
        // Each name comes back exactly once among the subkeys and among the values.
        EXPECT_EQ(listed.count(exact(n)), 1);
        EXPECT_EQ(values.count(exact(n)), 1);
    }
    EXPECT_EQ(listed.size(), int(std::size(names)));
    EXPECT_EQ(values.size(), int(std::size(names)));
}

TEST_F(RegistryStoreTest, AListingThatDoesNotAdvanceEndsWithAnError)
{
    // The fault: rows compared as blobs, which sort after every text, so
    // "after the last name seen" finds the first names again, for ever.
    for (const char* k : {"A", "B", "C"})
        create(QStringLiteral("SOFTWARE\\Korvatek\\") + k);
    for (const char* v : {"x", "y", "z"})
        put("SOFTWARE\\Korvatek", v, "1");
    // The store is closed before the file is changed through another connection.
    store.reset();
    // The tables become views with the same columns, keys giving `fold` as a BLOB and vals giving
    // `id` as one, and the store reopens on them unaware.
    ASSERT_EQ(rawSql(path, "ALTER TABLE keys RENAME TO keys_real;"
                           "CREATE VIEW keys AS SELECT id, parent, name, CAST(fold AS BLOB) AS fold, path, protected "
                           "FROM keys_real;"
                           "ALTER TABLE vals RENAME TO vals_real;"
                           "CREATE VIEW vals AS SELECT CAST(id AS BLOB) AS id, key, name, fold, type, data FROM vals_real;"),
              "");
    store = RegistryStore::open(path);
    ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    RegistryKey key;
    ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Korvatek", RegAccess::Read, &key), RegOk);

    static const struct {
        const char* name;
        std::function<RegStatus(RegistryStore&, RegHandle, std::uint32_t)> list;
    } cases[] = {
        {"subkeys", [](RegistryStore& s, RegHandle h, std::uint32_t i) {
             QString n;
             return s.enumKey(h, i, &n);
         }},
        {"values", [](RegistryStore& s, RegHandle h, std::uint32_t i) {
             QString n;
             return s.enumValue(h, i, &n, nullptr, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t i = 0;
        RegStatus status = RegOk;
        // A cap of 1000 keeps the loop finite if the store never detects the problem.
        while (i < 1000 && (status = c.list(*store, key.handle(), i)) == RegOk)
            ++i;
        EXPECT_EQ(status, RegCorrupt) << "listed " << i;
        // Three names are listed, then the call for index 3 finds no progress and gives
        // RegCorrupt, with an error naming the kind of listing.
        EXPECT_EQ(i, 3u);
        EXPECT_TRUE(store->error().contains(QStringLiteral("listing of %1 does not advance").arg(c.name)))
            << qPrintable(store->error());
    }
}

TEST_F(RegistryStoreTest, NamesFoldedByOtherUnicodeTablesAreFoldedAgainOnOpen)
{
    put(QStringLiteral("SOFTWARE\\Korvatek\\Stra\u00dfe\\Unter"), QStringLiteral("Gr\u00f6\u00dfe"), "1");
    // The store records in meta the Unicode version its folding uses.
    EXPECT_EQ(rawValue(path, "SELECT value FROM meta WHERE name = 'fold_unicode'"),
              QString::number(StoreFolding::unicodeVersion()));
    store.reset();
    // As another Qt might have folded them: different forms, recorded as
    // another version.
    ASSERT_EQ(rawSql(path, "UPDATE meta SET value = 0 WHERE name = 'fold_unicode';"
                           "UPDATE keys SET fold = 'STRASSE-OLD' WHERE name = 'Stra\xC3\x9F" "e';"
                           "UPDATE keys SET path = replace(path, 'STRA\xC3\x9F" "E', 'STRASSE-OLD');"
                           "UPDATE vals SET fold = 'GROESSE-OLD';"),
              "");

    store = RegistryStore::open(path);
    ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    // The mismatch is seen on open: names are folded again, the version is recorded afresh, and no
    // "OLD" form remains in any path or folded name.
    EXPECT_EQ(store->integrityCheck(), "ok");
    EXPECT_EQ(rawValue(path, "SELECT value FROM meta WHERE name = 'fold_unicode'"),
              QString::number(StoreFolding::unicodeVersion()));
    EXPECT_EQ(rawValue(path, "SELECT count(*) FROM keys WHERE path LIKE '%OLD%' OR fold LIKE '%OLD%'"), "0");
    RegistryKey key;
    // Mixed case with ß now finds the key and the value through the newly folded forms.
    ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, QStringLiteral("software\\korvatek\\STRA\u00dfE\\unter"),
                                RegAccess::Read, &key),
              RegOk);
    EXPECT_EQ(store->queryValue(key.handle(), QStringLiteral("GR\u00d6\u00dfE"), nullptr, nullptr), RegOk);
}

TEST_F(RegistryStoreTest, FoldingAgainThatWouldMakeTwoNamesOneIsRefusedAndLosesNothing)
{
    static const struct {
        const char* name;
        const char* sql;
        const char* names;
    } cases[] = {
        {"sibling keys",
         "INSERT INTO keys(parent, name, fold, path) SELECT parent, 'alpha', 'ALPHA-OLD', path || '-OLD' FROM keys "
         "WHERE name = 'Alpha';",
         "\"Alpha\" and \"alpha\""},
        {"values of one key",
         "INSERT INTO vals(key, name, fold, type, data) SELECT key, 'V', 'V-OLD', type, data FROM vals WHERE name = 'v';",
         "\"v\" and \"V\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name) + ".db");
        {
            auto s = RegistryStore::open(file);
            RegHandle h = 0;
            ASSERT_EQ(s->createKey(LocalMachineRoot, "SOFTWARE\\Korvatek\\Alpha", RegAccess::AllAccess, &h), RegOk);
            ASSERT_EQ(s->setValue(h, "v", RegType::Sz, "1"), RegOk);
            s->closeKey(h);
        }
        ASSERT_EQ(rawSql(file, c.sql), "");
        // Setting the recorded version to 0 forces the store to fold every name again on open.
        ASSERT_EQ(rawSql(file, "UPDATE meta SET value = 0 WHERE name = 'fold_unicode'"), "");
        // The file's contents are recorded before opening, to check afterwards that the refused
        // refold changed nothing.
        const QString keysBefore = rawValue(file, "SELECT group_concat(path, '|') FROM keys");
        const QString valuesBefore = rawValue(file, "SELECT group_concat(fold, '|') FROM vals");

        auto reopened = RegistryStore::open(file);
        // Folding again would give both rows one folded name, so the open fails and names both.
        EXPECT_FALSE(reopened->isOpen());
        EXPECT_TRUE(reopened->error().contains(QLatin1String(c.names))) << qPrintable(reopened->error());
        EXPECT_TRUE(reopened->error().contains("the same name")) << qPrintable(reopened->error());
        reopened.reset();
        // The refused open leaves every path and folded name as it was.
        EXPECT_EQ(rawValue(file, "SELECT group_concat(path, '|') FROM keys"), keysBefore);
        EXPECT_EQ(rawValue(file, "SELECT group_concat(fold, '|') FROM vals"), valuesBefore);
    }
}

TEST_F(RegistryStoreTest, AStoreOfSchemaOneGetsItsFoldingRecorded)
{
    put("SOFTWARE\\Korvatek", "Units", "Metric");
    store.reset();
    // Drops the meta table and sets user_version to 1, as a schema-one file would have.
    ASSERT_EQ(rawSql(path, "DROP TABLE meta; PRAGMA user_version = 1;"), "");
    store = RegistryStore::open(path);
    ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    // On open the schema is raised to 2 and the folding scheme is recorded in the new meta table.
    EXPECT_EQ(rawValue(path, "PRAGMA user_version"), "2");
    EXPECT_EQ(rawValue(path, "SELECT value FROM meta WHERE name = 'fold_scheme'"), QString::number(StoreFolding::Scheme));
    EXPECT_EQ(store->integrityCheck(), "ok");
    // Lookups without regard to case still work after the upgrade.
    EXPECT_EQ(openStatus("SOFTWARE\\KORVATEK", RegAccess::Read), RegOk);
}

TEST_F(RegistryStoreTest, IntegrityCheckFindsFoldedNamesAndPathsOutOfStep)
{
    static const struct {
        const char* name;
        const char* sql;
        const char* problem;
    } cases[] = {
        {"a path that is not the parent's path and the folded name",
         "UPDATE keys SET path = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\ELSEWHERE' WHERE name = 'Korvatek'",
         "its path is not its parent's path"},
        {"a key's folded name", "UPDATE keys SET fold = 'KORVATEC' WHERE name = 'Korvatek'",
         "key 4 (\"Korvatek\"): its folded name \"KORVATEC\""},
        {"a value's folded name", "UPDATE vals SET fold = 'UNIT' WHERE name = 'Units'",
         "value 1 (\"Units\"): its folded name \"UNIT\""},
        {"the recorded folding", "UPDATE meta SET value = 0 WHERE name = 'fold_unicode'", "folding: recorded as"},
    };
    // Each case changes one column of a consistent store directly; the integrity check must then
    // report that problem.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name) + ".db");
        // The store stays open while the raw change is made, and its next integrity check sees it.
        auto s = RegistryStore::open(file);
        RegHandle h = 0;
        ASSERT_EQ(s->createKey(LocalMachineRoot, "SOFTWARE\\Korvatek", RegAccess::AllAccess, &h), RegOk);
        ASSERT_EQ(s->setValue(h, "Units", RegType::Sz, "Metric"), RegOk);
        s->closeKey(h);
        EXPECT_EQ(s->integrityCheck(), "ok");
        ASSERT_EQ(rawSql(file, c.sql), "");
        const QString check = s->integrityCheck();
        // Problems are reported with the row id and the stored name, e.g. "value 1 (\"Units\")",
        // and the folded name found.
        EXPECT_TRUE(check.contains(QLatin1String(c.problem))) << qPrintable(check);
    }
}

} // namespace

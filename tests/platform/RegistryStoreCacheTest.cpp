// The store's read cache under a bound, and listings by index that go on
// while keys come and go.
#include "platform/RegistryStore.h"

#include "platform/RegistryKey.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrine::platform;

namespace {

class RegistryStoreCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
        store = RegistryStore::open(path);
        ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    }

    void put(RegistryStore& s, const QString& p, const QByteArray& data)
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(s, LocalMachineRoot, p, RegAccess::AllAccess, &key), RegOk) << qPrintable(p);
        ASSERT_EQ(s.setValue(key.handle(), "V", RegType::Sz, data), RegOk);
    }
    // OpenKey + read, as RegEntry does it.
    QByteArray read(const QString& p)
    {
        RegistryKey key;
        if (RegistryKey::open(*store, LocalMachineRoot, p, RegAccess::Read, &key) != RegOk)
            return "(no key)";
        QByteArray data;
        if (store->queryValue(key.handle(), "V", nullptr, &data) != RegOk)
            return "(no value)";
        return data;
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<RegistryStore> store;
};

TEST_F(RegistryStoreCacheTest, AHotKeyStaysCachedWhileASweepWiderThanTheBoundPassesThrough)
{
    // The fault: a cache emptied whole at its bound loses the hot key too,
    // every time the sweep fills it.
    put(*store, "SOFTWARE\\Hot", "hot");
    for (int i = 0; i < 100; ++i)
        put(*store, QStringLiteral("SOFTWARE\\Sweep\\K%1").arg(i), QByteArray::number(i));
    store->setCacheLimits(16, 1 << 20);
    for (int twice = 0; twice < 2; ++twice)
        ASSERT_EQ(read("SOFTWARE\\Hot"), "hot");  // now cached, with what a hit checks
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read(QStringLiteral("SOFTWARE\\Sweep\\K%1").arg(i)), QByteArray::number(i));
        const RegistryStore::CacheStats before = store->cacheStats();
        ASSERT_EQ(read("SOFTWARE\\Hot"), "hot");
        const RegistryStore::CacheStats after = store->cacheStats();
        EXPECT_EQ(after.misses, before.misses);
        EXPECT_GT(after.hits, before.hits);
        EXPECT_LE(after.entries, 16);
    }
    const RegistryStore::CacheStats stats = store->cacheStats();
    EXPECT_GT(stats.evictions, 0u);
    EXPECT_EQ(stats.maxEntries, 16);
}

TEST_F(RegistryStoreCacheTest, AnyBoundSeesEveryWriteOfAnotherConnection)
{
    static const struct {
        const char* name;
        qsizetype entries;
        qsizetype bytes;
    } cases[] = {
        {"one entry", 1, 1 << 20},
        {"a few entries", 5, 1 << 20},
        {"a few bytes", 1 << 20, 600},
        {"the default", 262144, 64 * 1024 * 1024},
    };
    auto other = RegistryStore::open(path);
    ASSERT_TRUE(other->isOpen());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setCacheLimits(c.entries, c.bytes);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 10; ++i)
                put(*other, QStringLiteral("SOFTWARE\\Shared\\K%1").arg(i), QByteArray::number(round * 100 + i));
            for (int i = 0; i < 10; ++i) {
                // Twice: the second read may come from the cache.
                for (int twice = 0; twice < 2; ++twice)
                    ASSERT_EQ(read(QStringLiteral("SOFTWARE\\Shared\\K%1").arg(i)), QByteArray::number(round * 100 + i))
                        << "round " << round << ", key " << i;
            }
        }
        RegistryKey shared;
        ASSERT_EQ(RegistryKey::open(*other, LocalMachineRoot, "SOFTWARE", RegAccess::AllAccess, &shared), RegOk);
        ASSERT_EQ(other->deleteTree(shared.handle(), "Shared"), RegOk);
        EXPECT_EQ(read("SOFTWARE\\Shared\\K3"), "(no key)");
    }
}

TEST_F(RegistryStoreCacheTest, AListingByIndexGoesOnAfterTheLastNameSeenWhateverChangesBetweenCalls)
{
    // Names K00..K29; after K12 is listed, one change. The listing then goes
    // on after K12: keys before it are neither listed twice nor make it skip
    // one, keys after it show as they are now. The fault was counting from
    // the start again (OFFSET) in the middle of a page read before the
    // change, and on every index where no page can be kept (inside a
    // transaction), which also made a listing of N keys cost O(N) per index.
    static const struct {
        const char* name;
        const char* create;  // empty: none
        const char* remove;
        QStringList expected;
    } changes[] = {
        {"a key added before", "K05a", "", {}},
        {"a key deleted before", "", "K05", {}},
        {"the key just listed deleted", "", "K12", {}},
        {"a key added after", "K20a", "", {"K20a"}},
        {"a key deleted after", "", "K20", {"-K20"}},
    };
    enum class Writer { OtherConnection, ThisStore, ThisStoreInATransaction };
    static const struct {
        const char* name;
        Writer writer;
    } writers[] = {
        {"another connection", Writer::OtherConnection},
        {"this store", Writer::ThisStore},
        {"this store in a transaction", Writer::ThisStoreInATransaction},
    };
    auto other = RegistryStore::open(path);
    ASSERT_TRUE(other->isOpen());
    int n = 0;
    for (const auto& w : writers) {
        for (const auto& c : changes) {
            SCOPED_TRACE(QStringLiteral("%1, %2").arg(QLatin1String(w.name), QLatin1String(c.name)).toStdString());
            const QString parent = QStringLiteral("SOFTWARE\\List%1").arg(++n);
            QStringList expected;
            for (int i = 0; i < 30; ++i) {
                const QString name = QStringLiteral("K%1").arg(i, 2, 10, QLatin1Char('0'));
                RegistryKey k;
                ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, parent + "\\" + name, RegAccess::Read, &k),
                          RegOk);
                expected.append(name);
            }
            for (const QString& e : c.expected) {
                if (e.startsWith('-'))
                    expected.removeOne(e.mid(1));
                else
                    expected.append(e);
            }
            expected.sort();

            RegistryStore& writer = w.writer == Writer::OtherConnection ? *other : *store;
            RegistryKey writeKey;
            ASSERT_EQ(RegistryKey::open(writer, LocalMachineRoot, parent, RegAccess::AllAccess, &writeKey), RegOk);
            RegistryKey listKey;
            ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, parent, RegAccess::Read, &listKey), RegOk);
            std::unique_ptr<RegistryStore::Transaction> transaction;
            if (w.writer == Writer::ThisStoreInATransaction)
                transaction = std::make_unique<RegistryStore::Transaction>(*store);

            QStringList listed;
            QString name;
            RegStatus status = RegOk;
            for (std::uint32_t i = 0; i < 100 && (status = store->enumKey(listKey.handle(), i, &name)) == RegOk; ++i) {
                listed.append(name);
                if (name != QLatin1String("K12"))
                    continue;
                if (*c.create) {
                    RegHandle made = 0;
                    ASSERT_EQ(writer.createKey(writeKey.handle(), QLatin1String(c.create), RegAccess::Read, &made),
                              RegOk);
                    writer.closeKey(made);
                } else {
                    ASSERT_EQ(writer.deleteKey(writeKey.handle(), QLatin1String(c.remove)), RegOk);
                }
            }
            EXPECT_EQ(status, RegNoMoreItems);
            EXPECT_EQ(listed, expected);
            if (transaction)
                EXPECT_EQ(transaction->commit(), RegOk);
        }
    }
}

} // namespace

#include "platform/StoreCache.h"

#include <gtest/gtest.h>

using namespace kestrine::platform;

namespace {

using Kind = StoreCache::Kind;

StoreCache::Entry keyAt(std::int64_t id)
{
    StoreCache::Entry e;
    e.exists = true;
    e.id = id;
    return e;
}

StoreCache::Entry valueOf(const QByteArray& data)
{
    StoreCache::Entry e;
    e.exists = true;
    e.data = data;
    return e;
}

bool holds(StoreCache& cache, const QString& path)
{
    return cache.find(Kind::Path, 0, path) != nullptr;
}

TEST(StoreCache, EvictsTheLeastRecentlyUsedFirst)
{
    StoreCache cache({3, 1 << 20});
    cache.insert(Kind::Path, 0, "A", keyAt(1));
    cache.insert(Kind::Path, 0, "B", keyAt(2));
    cache.insert(Kind::Path, 0, "C", keyAt(3));
    ASSERT_TRUE(holds(cache, "A"));  // A is now the most recent; B the least
    cache.insert(Kind::Path, 0, "D", keyAt(4));
    EXPECT_EQ(cache.size(), 3);
    EXPECT_FALSE(holds(cache, "B"));
    EXPECT_TRUE(holds(cache, "A"));
    EXPECT_TRUE(holds(cache, "C"));
    EXPECT_TRUE(holds(cache, "D"));
    EXPECT_EQ(cache.counters().evictions, 1u);

    // A hot entry read between the inserts of a long sweep stays.
    ASSERT_TRUE(holds(cache, "A"));
    for (int i = 0; i < 100; ++i) {
        cache.insert(Kind::Path, 0, QString::number(i), keyAt(100 + i));
        ASSERT_TRUE(holds(cache, "A")) << i;
    }
    EXPECT_EQ(cache.find(Kind::Path, 0, "A")->id, 1);
    EXPECT_EQ(cache.size(), 3);
}

TEST(StoreCache, KindsIdsAndNamesAreSeparateKeys)
{
    StoreCache cache;
    cache.insert(Kind::Path, 0, "X", keyAt(1));
    cache.insert(Kind::Key, 7, QString(), keyAt(7));
    cache.insert(Kind::Value, 7, "X", valueOf("seven"));
    cache.insert(Kind::Value, 8, "X", valueOf("eight"));
    EXPECT_EQ(cache.size(), 4);
    EXPECT_EQ(cache.find(Kind::Path, 0, "X")->id, 1);
    EXPECT_EQ(cache.find(Kind::Key, 7, QString())->id, 7);
    EXPECT_EQ(cache.find(Kind::Value, 7, "X")->data, "seven");
    EXPECT_EQ(cache.find(Kind::Value, 8, "X")->data, "eight");
    EXPECT_EQ(cache.find(Kind::Value, 7, "x"), nullptr);  // names come folded; no folding here
    EXPECT_EQ(cache.find(Kind::Key, 8, QString()), nullptr);
    const StoreCache::Counters counters = cache.counters();
    EXPECT_EQ(counters.hits, 4u);
    EXPECT_EQ(counters.misses, 2u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.bytes(), 0);
    EXPECT_EQ(cache.find(Kind::Path, 0, "X"), nullptr);
}

TEST(StoreCache, BytesAreBoundedAndCountedThroughReplacements)
{
    StoreCache cache({1000, 4096});
    cache.insert(Kind::Value, 1, "A", valueOf(QByteArray(1500, 'a')));
    cache.insert(Kind::Value, 1, "B", valueOf(QByteArray(1500, 'b')));
    const qsizetype two = cache.bytes();
    EXPECT_LE(two, 4096);
    // A third does not fit beside both: the older goes.
    cache.insert(Kind::Value, 1, "C", valueOf(QByteArray(1500, 'c')));
    EXPECT_EQ(cache.find(Kind::Value, 1, "A"), nullptr);
    EXPECT_NE(cache.find(Kind::Value, 1, "B"), nullptr);
    EXPECT_EQ(cache.bytes(), two);
    // Replacing keeps one entry and counts its new size.
    cache.insert(Kind::Value, 1, "C", valueOf("small"));
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(cache.find(Kind::Value, 1, "C")->data, "small");
    EXPECT_LT(cache.bytes(), two);
    // Larger than the whole bound: not kept, and what it replaces is gone.
    cache.insert(Kind::Value, 1, "C", valueOf(QByteArray(5000, 'x')));
    EXPECT_EQ(cache.find(Kind::Value, 1, "C"), nullptr);
    EXPECT_NE(cache.find(Kind::Value, 1, "B"), nullptr);
    cache.insert(Kind::Value, 1, "D", valueOf(QByteArray(5000, 'x')));
    EXPECT_EQ(cache.size(), 1);
    // Smaller bounds apply at once, oldest first.
    cache.insert(Kind::Path, 0, "P", keyAt(2));
    cache.setLimits({1, 4096});
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(holds(cache, "P"));
    cache.setLimits({0, 0});  // at least one entry and one byte
    EXPECT_EQ(cache.limits().entries, 1);
    EXPECT_EQ(cache.size(), 0);
}

} // namespace

// Waiting for a store that another connection holds: the wait happens
// between whole tries of an operation, where the thread may do other work
// (a server's other calls), other work may use the same store, even write to
// it and wait in turn, and every wait ends by its bound.
//
// The holder is another store object on the test's own thread, holding a
// write transaction: no second thread is needed. Most cases drive the wait's
// clock themselves (ScriptedWait), so a wait of minutes costs nothing; one
// case waits in Qt's event loop through the apartment's pump, as
// `kestrine serve` does.
#include "automation/Apartment.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "platform/StoreWait.h"

#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace kestrine::platform;
using namespace std::chrono_literals;

namespace {

// A wait whose clock moves only by the steps it is asked to pause, and which
// runs the test's work in each pause.
class ScriptedWait final : public StoreWait {
public:
    explicit ScriptedWait(bool runsOtherWork) : m_runsOtherWork(runsOtherWork) {}

    void pause(std::chrono::milliseconds step) override
    {
        EXPECT_GT(step.count(), 0);
        m_now += step;
        ++pauses;
        if (work)
            work();
    }
    bool runsOtherWork() const override { return m_runsOtherWork; }
    Clock::time_point now() const override { return m_now; }

    std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start); }

    int pauses = 0;
    std::function<void()> work;

private:
    bool m_runsOtherWork;
    const Clock::time_point m_start = Clock::time_point() + 1h;
    Clock::time_point m_now = m_start;
};

class RegistryStoreWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
        auto seed = RegistryStore::open(path);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*seed, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
                  RegOk);
        ASSERT_EQ(seed->setValue(key.handle(), "Units", RegType::Sz, "Metric"), RegOk);
        holderStore = RegistryStore::open(path);
        ASSERT_TRUE(holderStore->isOpen());
    }

    std::shared_ptr<RegistryStore> openWaiting(const std::shared_ptr<StoreWait>& wait,
                                               std::chrono::milliseconds limit = 10s, int maxNested = 4)
    {
        RegistryStore::Options options;
        options.waitLimit = limit;
        options.wait = wait;
        options.maxNestedWaits = maxNested;
        auto store = RegistryStore::open(path, options);
        EXPECT_TRUE(store->isOpen());
        return store;
    }

    // Another connection takes the store's write lock (and writes under it).
    void hold()
    {
        held.emplace(*holderStore);
        ASSERT_EQ(held->status(), RegOk);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*holderStore, LocalMachineRoot, "SOFTWARE\\Holder", RegAccess::AllAccess, &key),
                  RegOk);
    }
    void release()
    {
        if (held) {
            EXPECT_EQ(held->commit(), RegOk);
            held.reset();
        }
    }

    QByteArray value(const QString& key, const QString& name)
    {
        auto store = RegistryStore::open(path);
        RegistryKey k;
        if (RegistryKey::open(*store, LocalMachineRoot, key, RegAccess::Read, &k) != RegOk)
            return "<no key>";
        QByteArray data;
        return store->queryValue(k.handle(), name, nullptr, &data) == RegOk ? data : QByteArray("<no value>");
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<RegistryStore> holderStore;
    std::optional<RegistryStore::Transaction> held;
};

TEST_F(RegistryStoreWaitTest, AnOperationWaitsBetweenTriesWhereTheStoreCanBeReadAndGoesOnOnceFree)
{
    // Each row: an operation that needs the write lock, the pause at which
    // the holder lets go (0: never), and what it answers.
    using Operation = std::function<RegStatus(RegistryStore&, RegHandle)>;
    static const struct {
        const char* name;
        int releaseAt;
        RegStatus expected;
        Operation operation;
    } cases[] = {
        {"a value written", 3, RegOk,
         [](RegistryStore& s, RegHandle key) { return s.setValue(key, "Units", RegType::Sz, "Inch"); }},
        {"a value deleted", 12, RegOk, [](RegistryStore& s, RegHandle key) { return s.deleteValue(key, "Units"); }},
        {"a key created", 1, RegOk,
         [](RegistryStore& s, RegHandle key) {
             RegistryKey made;
             return RegistryKey::create(s, key, "Touch\\Mode", RegAccess::AllAccess, &made);
         }},
        {"a transaction begun", 5, RegOk,
         [](RegistryStore& s, RegHandle) {
             RegistryStore::Transaction transaction(s);
             return transaction.status() == RegOk ? transaction.commit() : transaction.status();
         }},
        {"a value written while held for longer than the wait", 0, RegStoreBusy,
         [](RegistryStore& s, RegHandle key) { return s.setValue(key, "Units", RegType::Sz, "Inch"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wait = std::make_shared<ScriptedWait>(false);
        auto store = openWaiting(wait, 120s);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
                  RegOk);
        hold();
        // In every pause the connection is free: the store still answers
        // reads (what was committed before the holder began).
        int readsInPauses = 0;
        wait->work = [&] {
            QByteArray data;
            if (store->queryValue(key.handle(), "Units", nullptr, &data) == RegOk && data == "Metric")
                ++readsInPauses;
            if (wait->pauses == c.releaseAt)
                release();
        };
        const RegStatus status = c.operation(*store, key.handle());
        EXPECT_EQ(status, c.expected) << qPrintable(store->error());
        EXPECT_EQ(readsInPauses, wait->pauses);
        if (c.releaseAt > 0) {
            EXPECT_EQ(wait->pauses, c.releaseAt) << "tried again right after each pause";
        } else {
            EXPECT_GE(wait->elapsed(), 120s);
            EXPECT_LT(wait->elapsed(), 120s + 50ms) << "no pause past the limit";
            EXPECT_LE(wait->pauses, 120000 / 50 + 10);
            EXPECT_TRUE(store->error().contains(path)) << qPrintable(store->error());
            EXPECT_TRUE(store->error().contains("held by another process")) << qPrintable(store->error());
            EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), "Metric") << "a busy write changes nothing";
        }
        release();
        key.close();
        EXPECT_EQ(store->openHandleCount(), 0);
        EXPECT_EQ(store->integrityCheck(), "ok");
        // Set the value back for the next row.
        ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
                  RegOk);
        ASSERT_EQ(store->setValue(key.handle(), "Units", RegType::Sz, "Metric"), RegOk);
    }
}

TEST_F(RegistryStoreWaitTest, WritesDuringAWaitNestBoundedAndEndWithinTheOutermostWait)
{
    // Other work done in a pause writes to the same store, and the pause of
    // that write does so again: the waits nest until the bound, where one
    // more write is refused at once; every nested wait ends by the
    // outermost one's deadline.
    static const struct {
        const char* name;
        std::chrono::milliseconds releaseAfter;  // 0: never
        RegStatus outermost;
    } cases[] = {
        {"released after half a second", 500ms, RegOk},
        {"held for longer than the wait", 0ms, RegStoreBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wait = std::make_shared<ScriptedWait>(true);
        constexpr int MaxNested = 3;
        auto store = openWaiting(wait, 2s, MaxNested);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
                  RegOk);
        hold();
        int writing = 1;
        int deepest = 1;
        int refusedForDepth = 0;
        int nestedOk = 0;
        wait->work = [&] {
            if (c.releaseAfter > 0ms && wait->elapsed() >= c.releaseAfter)
                release();
            ++writing;
            deepest = std::max(deepest, writing);
            const RegStatus nested = store->setValue(key.handle(), QStringLiteral("Nested%1").arg(writing),
                                                     RegType::Sz, "1");
            if (nested == RegOk)
                ++nestedOk;
            else if (nested == RegStoreBusy && store->error().contains("nest"))
                ++refusedForDepth;
            else
                EXPECT_EQ(nested, RegStoreBusy) << qPrintable(store->error());
            --writing;
        };
        const RegStatus status = store->setValue(key.handle(), "Units", RegType::Sz, "Inch");
        EXPECT_EQ(status, c.outermost) << qPrintable(store->error());
        EXPECT_EQ(deepest, MaxNested + 1) << "the waits nest up to the bound, the write beyond it does not wait";
        EXPECT_GT(refusedForDepth, 0);
        EXPECT_LT(wait->elapsed(), 2s + 50ms) << "no nested wait outlasts the outermost";
        if (c.outermost == RegOk) {
            EXPECT_GT(nestedOk, 0);
            EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), "Inch");
        } else {
            EXPECT_EQ(nestedOk, 0);
            EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), "Metric");
        }
        release();
        wait->work = nullptr;
        // The nesting is undone: a wait afterwards starts at the top again.
        hold();
        wait->work = [&] { release(); };
        EXPECT_EQ(store->setValue(key.handle(), "Units", RegType::Sz, "Metric"), RegOk) << qPrintable(store->error());
        key.close();
        EXPECT_EQ(store->integrityCheck(), "ok");
    }
}

TEST_F(RegistryStoreWaitTest, AWaitInTheApartmentServesOtherEventsMeanwhile)
{
    // As in kestrine serve: the wait pumps the apartment. Another "client"
    // (a timer) reads the store while the write waits, and then the holder
    // lets go; without the pumped wait neither would run before the write
    // gave up.
    using kestrine::automation::Apartment;
    auto store = openWaiting(StoreWait::pumped([](std::chrono::milliseconds step) { Apartment::pumpOnce(step); }), 20s);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::open(*store, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
              RegOk);
    hold();
    bool servedWhileHeld = false;
    QTimer::singleShot(0, [&] {
        QByteArray data;
        servedWhileHeld = held.has_value()
                          && store->queryValue(key.handle(), "Units", nullptr, &data) == RegOk && data == "Metric";
        QTimer::singleShot(0, [&] { release(); });
    });
    EXPECT_EQ(store->setValue(key.handle(), "Units", RegType::Sz, "Inch"), RegOk) << qPrintable(store->error());
    EXPECT_TRUE(servedWhileHeld);
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), "Inch");
}

TEST_F(RegistryStoreWaitTest, TheProcessWideStoreTakesTheDefaultOptions)
{
    const auto wait = std::make_shared<ScriptedWait>(true);
    RegistryStore::Options options;
    options.waitLimit = 1500ms;
    options.wait = wait;
    const QString before = RegistryStore::setDefaultPath(path);
    {
        const RegistryStore::DefaultOptionsScope scope(options);
        auto store = RegistryStore::instance();
        EXPECT_EQ(store->options().waitLimit, 1500ms);
        EXPECT_EQ(store->options().wait, wait);
        EXPECT_EQ(RegistryStore::open(path)->options().wait, wait);
    }
    EXPECT_EQ(RegistryStore::instance()->options().waitLimit, RegistryStore::Options().waitLimit);
    EXPECT_NE(RegistryStore::instance()->options().wait, wait);
    EXPECT_FALSE(RegistryStore::instance()->options().wait->runsOtherWork()) << "plain unless the process says so";
    RegistryStore::setDefaultPath(before);
}

} // namespace

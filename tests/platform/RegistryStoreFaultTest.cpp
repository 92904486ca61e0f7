// The store and another connection holding its write lock: a write waits
// (saying so once) for as long as the wait allows, then answers
// RegStoreBusy, which is not a damaged store.
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kestrine::platform;

namespace {

// Collects the store's log messages while it lives.
class LogCapture {
public:
    // Installs the collecting handler and keeps the one it replaces; until destruction each Qt
    // message from any thread is added to the shared list and not passed on.
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handle); }
    // Puts the previous handler back; the list is static and never cleared, so a later capture
    // still holds earlier messages.
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    QStringList messages() const
    {
        // The handler can run on the holder or releaser thread while the test reads, so both sides
        // take the same mutex; callers get a copy.
        std::lock_guard lock(s_mutex);
        return s_messages;
    }
    // Counts messages containing `part`, e.g. 1 after a single "waiting for" notice.
    int count(const QString& part) const { return int(messages().filter(part).size()); }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        std::lock_guard lock(s_mutex);
        s_messages.append(message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QStringList s_messages;
};

// Options with a wait of `ms` milliseconds.
RegistryStore::Options waitingFor(int ms)
{
    RegistryStore::Options options;
    // Only the wait limit changes; the other options keep their defaults.
    options.waitLimit = std::chrono::milliseconds(ms);
    return options;
}

class RegistryStoreFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
    }

    // Another store object (its own connection) holds a write transaction
    // on its own thread until `release` is set or 30 s have passed.
    void startHolder()
    {
        // A second store object on the same file, so its transaction competes as another
        // connection would.
        holderStore = RegistryStore::open(path);
        ASSERT_TRUE(holderStore->isOpen());
        std::atomic<bool> holding{false};
        holder = std::thread([this, &holding] {
            // Open for the whole lambda, so the write below keeps the write lock until the commit
            // at the end.
            RegistryStore::Transaction transaction(*holderStore);
            RegistryKey key;
            RegistryKey::create(*holderStore, LocalMachineRoot, "SOFTWARE\\Holder", RegAccess::AllAccess, &key);
            holderStore->setValue(key.handle(), "H", RegType::Sz, "1");
            // Tells startHolder the lock is taken; after this the thread only polls `release`.
            holding = true;
            // Ends the hold after 30 s even if no test sets `release`.
            const QDeadlineTimer deadline(30000);
            while (!release && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            key.close();
            transaction.commit();
        });
        // Returns only once the holder has written, or fails the test after 10 s.
        const QDeadlineTimer deadline(10000);
        while (!holding && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(holding);
    }
    void TearDown() override
    {
        // Lets a waiting holder commit so the join cannot block for 30 s; joinable() is false
        // where a test already joined.
        release = true;
        if (holder.joinable())
            holder.join();
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<RegistryStore> holderStore;
    std::thread holder;
    std::atomic<bool> release{false};
};

TEST_F(RegistryStoreFaultTest, AWriteWaitsForAnotherTransactionAndSaysSoOnce)
{
    // A 60 s wait outlasts the releaser's 20 s deadline, so the write must end in RegOk.
    auto store = RegistryStore::open(path, waitingFor(60000));
    ASSERT_TRUE(store->isOpen());
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Waiter", RegAccess::AllAccess, &key), RegOk);
    // Installed before the holder starts, so no notice can come before the capture exists.
    LogCapture log;
    startHolder();
    // The holder lets go once the waiter has said that it waits.
    std::thread releaser([&] {
        const QDeadlineTimer deadline(20000);
        while (log.count("waiting for") == 0 && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reached once the notice appears or after 20 s; the holder then commits and the blocked
        // write goes on.
        release = true;
    });
    EXPECT_EQ(store->setValue(key.handle(), "W", RegType::Sz, "2"), RegOk) << qPrintable(store->error());
    releaser.join();
    const QStringList notices = log.messages().filter("waiting for");
    // One notice for the whole wait, however often the write retries.
    ASSERT_EQ(notices.size(), 1) << qPrintable(log.messages().join('\n'));
    EXPECT_TRUE(notices[0].contains(path)) << qPrintable(notices[0]);
    EXPECT_TRUE(notices[0].contains("held by another process")) << qPrintable(notices[0]);
}

TEST_F(RegistryStoreFaultTest, AWriteHeldLongerThanTheWaitIsBusyNotDamaged)
{
    // 200 ms is far shorter than the holder's hold, so both cases give up.
    auto store = RegistryStore::open(path, waitingFor(200));
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Waiter", RegAccess::AllAccess, &key), RegOk);
    startHolder();
    static const struct {
        const char* name;
        bool inTransaction;
    } cases[] = {{"one write", false}, {"a transaction", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegStatus status;
        if (c.inTransaction) {
            // Beginning the transaction itself needs the lock, so its status carries RegStoreBusy.
            RegistryStore::Transaction transaction(*store);
            status = transaction.status();
        } else {
            status = store->setValue(key.handle(), "W", RegType::Sz, "2");
        }
        EXPECT_EQ(status, RegStoreBusy);
        // Busy counts as a store failure, yet the store stays open, unlike a damaged file.
        EXPECT_TRUE(isStoreFailure(status));
        EXPECT_TRUE(store->error().contains(path)) << qPrintable(store->error());
        EXPECT_TRUE(store->error().contains("held by another process")) << qPrintable(store->error());
    }
    EXPECT_TRUE(store->isOpen());
    release = true;
    holder.join();
    EXPECT_EQ(store->setValue(key.handle(), "W", RegType::Sz, "3"), RegOk);  // usable once free
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST(RegistryStoreWait, TheCommandLineTakesItFromTheEnvironmentWithinBounds)
{
    // Values are seconds: "0.25" gives 250 ms and "90" 90000; unset, negative, unreadable or too
    // large ("99999") give 120000, while "0" stays 0.
    static const struct {
        const char* value;
        int ms;
    } cases[] = {
        {nullptr, 120000}, {"0.25", 250}, {"0", 0}, {"90", 90000}, {"-1", 120000}, {"soon", 120000}, {"99999", 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The earlier state is saved and restored per case, so none leaks into the next.
        const QByteArray before = qgetenv("KESTRINE_REGISTRY_WAIT");
        if (c.value)
            qputenv("KESTRINE_REGISTRY_WAIT", c.value);
        else
            qunsetenv("KESTRINE_REGISTRY_WAIT");
        EXPECT_EQ(RegistryStore::Options::fromEnvironment().waitLimit.count(), c.ms);
        if (before.isNull())
            qunsetenv("KESTRINE_REGISTRY_WAIT");
        else
            qputenv("KESTRINE_REGISTRY_WAIT", before);
    }
}

TEST(RegistryStoreNew, TellsWhetherOpenMadeTheStore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("new.db");
    // Each open makes a temporary store released at the end of its statement; only the first finds
    // no file.
    EXPECT_TRUE(RegistryStore::open(path)->isNew());
    EXPECT_FALSE(RegistryStore::open(path)->isNew());
    EXPECT_EQ(RegistryStore::open(path)->status(), RegOk);
    EXPECT_FALSE(RegistryStore::open(path)->isReadOnly());
}

} // namespace

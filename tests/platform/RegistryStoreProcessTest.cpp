// Several processes on one store. The writers are this test program itself,
// started again with KESTRINE_TEST_WRITER set: it then runs only the writer
// below, which reports each write on stdout once the store call has returned.
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

using namespace kestrine::platform;

namespace {

const char* const WriterVariable = "KESTRINE_TEST_WRITER";

// The writer: KESTRINE_TEST_WRITER = "path|tag|count". Each write is one
// value below SOFTWARE\Race\<tag>\<i mod 10>, written through a handle opened
// for it, as the agent and the tool do; "<i>" is printed after it returned.
TEST(RegistryStoreWriterProcess, Writer)
{
    if (!qEnvironmentVariableIsSet(WriterVariable))
        GTEST_SKIP() << "runs only as a child of the process tests";
    const QStringList args = qEnvironmentVariable(WriterVariable).split(QLatin1Char('|'));
    ASSERT_EQ(args.size(), 3);
    auto store = RegistryStore::open(args[0]);
    ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    const int count = args[2].toInt();
    for (int i = 0; i < count; ++i) {
        RegistryKey key;
        const QString path = QStringLiteral("SOFTWARE\\Race\\%1\\%2").arg(args[1]).arg(i % 10);
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, path, 0x2001F, &key), RegOk) << i;
        ASSERT_EQ(store->setValue(key.handle(), QStringLiteral("V%1").arg(i), RegType::Sz, QByteArray::number(i)), RegOk)
            << i << qPrintable(store->error());
        std::printf("%d\n", i);
        std::fflush(stdout);
    }
}

class RegistryStoreProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
        // Create the store first, so that the writers race on writes only.
        ASSERT_TRUE(RegistryStore::open(path)->isOpen());
    }

    std::unique_ptr<QProcess> startWriter(const QString& tag, int count)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(WriterVariable, QStringLiteral("%1|%2|%3").arg(path, tag).arg(count));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--gtest_filter=RegistryStoreWriterProcess.Writer")});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // The indexes a writer reported, from its output so far.
    static void readReported(QProcess& process, QByteArray* pending, std::set<int>* reported)
    {
        pending->append(process.readAllStandardOutput());
        qsizetype nl;
        while ((nl = pending->indexOf('\n')) >= 0) {
            bool ok = false;
            const int i = pending->left(nl).trimmed().toInt(&ok);
            if (ok)
                reported->insert(i);
            pending->remove(0, nl + 1);
        }
    }

    bool hasValue(RegistryStore& store, const QString& tag, int i)
    {
        RegistryKey key;
        const QString p = QStringLiteral("SOFTWARE\\Race\\%1\\%2").arg(tag).arg(i % 10);
        if (RegistryKey::open(store, LocalMachineRoot, p, RegAccess::Read, &key) != RegOk)
            return false;
        QByteArray data;
        return store.queryValue(key.handle(), QStringLiteral("V%1").arg(i), nullptr, &data) == RegOk
            && data == QByteArray::number(i);
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(RegistryStoreProcessTest, TwoProcessesWritingAtOnceLoseNothing)
{
    const int count = 300;
    std::vector<std::unique_ptr<QProcess>> writers;
    writers.push_back(startWriter("A", count));
    writers.push_back(startWriter("B", count));
    // This process writes too, through its own connection.
    auto store = RegistryStore::open(path);
    for (int i = 0; i < count; ++i) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, QStringLiteral("SOFTWARE\\Race\\C\\%1").arg(i % 10),
                                      0x2001F, &key),
                  RegOk);
        ASSERT_EQ(store->setValue(key.handle(), QStringLiteral("V%1").arg(i), RegType::Sz, QByteArray::number(i)), RegOk);
    }
    for (auto& w : writers) {
        ASSERT_TRUE(w->waitForFinished(120000));
        EXPECT_EQ(w->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(w->exitCode(), 0) << w->readAllStandardOutput().right(2000).constData()
                                    << w->readAllStandardError().right(2000).constData();
    }
    for (const char* tag : {"A", "B", "C"}) {
        SCOPED_TRACE(tag);
        int missing = 0;
        for (int i = 0; i < count; ++i)
            missing += hasValue(*store, QString::fromLatin1(tag), i) ? 0 : 1;
        EXPECT_EQ(missing, 0);
    }
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST_F(RegistryStoreProcessTest, AReaderSeesEachWriteOfAnotherProcessAsSoonAsItReturned)
{
    // The reader keeps one store object (and its read cache) throughout.
    auto store = RegistryStore::open(path);
    auto writer = startWriter("W", 200);
    QByteArray pending;
    std::set<int> reported;
    int checked = 0;
    int next = 0;  // the first write not yet seen
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && (writer->state() == QProcess::Running || writer->bytesAvailable() > 0)) {
        writer->waitForReadyRead(50);
        readReported(*writer, &pending, &reported);
        if (reported.empty() || *reported.rbegin() < next)
            continue;
        // Every write that returned since the last look must show, including
        // the one looked for (and missed) last time.
        for (; next <= *reported.rbegin(); ++next)
            EXPECT_TRUE(hasValue(*store, "W", next)) << next;
        ++checked;
        hasValue(*store, "W", next);  // not written yet: a miss the next look must not trust
    }
    EXPECT_EQ(reported.size(), 200u);
    EXPECT_GT(checked, 10);
}

TEST_F(RegistryStoreProcessTest, AWriterKilledMidwayLeavesEveryReturnedWrite)
{
    auto writer = startWriter("K", 1000000);
    QByteArray pending;
    std::set<int> reported;
    const QDeadlineTimer deadline(60000);
    while (reported.size() < 300 && !deadline.hasExpired() && writer->state() == QProcess::Running) {
        writer->waitForReadyRead(100);
        readReported(*writer, &pending, &reported);
    }
    ASSERT_GE(reported.size(), 300u) << "the writer did not get going";
    ::kill(pid_t(writer->processId()), SIGKILL);
    ASSERT_TRUE(writer->waitForFinished(10000));
    EXPECT_EQ(writer->exitStatus(), QProcess::CrashExit);
    readReported(*writer, &pending, &reported);  // what it printed before it died

    auto store = RegistryStore::open(path);
    ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    EXPECT_EQ(store->integrityCheck(), "ok");
    int missing = 0;
    for (const int i : reported)
        missing += hasValue(*store, "K", i) ? 0 : 1;
    EXPECT_EQ(missing, 0) << "of " << reported.size() << " returned writes";
    // The reports come in order, so they are 0..n-1 without a gap.
    EXPECT_EQ(*reported.rbegin(), int(reported.size()) - 1);
}

} // namespace

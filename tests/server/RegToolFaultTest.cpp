// `kestrine reg` against stores that fail: damaged, truncated, not a store,
// without a folder, read-only, on a full disk, held by another process, and
// a tool killed in the middle of an import or export. Every case ends in
// time with its own exit code and a message naming the file and the cause,
// and leaves a store that passes its integrity check.
//
// Some cases need another process: this test program started again with
// KESTRINE_TEST_REG_CHILD set, which then runs only RegToolChild.Run:
//   "reg"   runs the tool with the arguments in KESTRINE_TEST_REG_ARGS (one a
//           line), the store's options from the environment as the
//           command line fills them, and exits with its code;
//   "hold"  opens the store KESTRINE_TEST_REG_ARGS, writes in a transaction,
//           prints "held" and commits once a line arrives on stdin (or after
//           60 s).
// Permissions do not bind the superuser: the read-only cases run the tool
// as the user "nobody" (uid 65534) when the tests run as root. The full disk
// is a small tmpfs mounted in a mount namespace of its own (unshare -m).
#include "platform/RegFile.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "server/RegTool.h"
#include "server/SimTool.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

using kestrine::server::RegTool;
using namespace kestrine::platform;

namespace {

// Tests run RegTool::run in one of two ways. runOn runs it in process and captures both streams in
// strings. startChild runs it in a child process, which is needed where the tool must run as
// another user, hold a lock across processes or be killed. SetUp gives each test a fresh temporary
// folder with a seeded store holding one string value, and a small .reg file to import. The
// helpers value and contents read results directly from the store or the file afterwards. The
// variable names below tell a child which role to play.
const char* const ChildVariable = "KESTRINE_TEST_REG_CHILD";
const char* const ArgsVariable = "KESTRINE_TEST_REG_ARGS";
const char* const FullDiskVariable = "KESTRINE_TEST_FULL_DISK";
// The child's process modifier exits with this status when setgid or setuid fails, and the
// read-only test skips when it sees it.
constexpr int ChildCannotDropRights = 77;

// The key that seed writes, in the HKLM form the command line accepts.
const QString Orvanta = QStringLiteral("HKLM\\SOFTWARE\\Korvatek\\Orvanta");

TEST(RegToolChild, Run)
{
    // A normal test run passes over this test; only a child started with ChildVariable set does
    // any work here.
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs only as a child of the fault tests";
    const QString mode = qEnvironmentVariable(ChildVariable);
    const QString args = qEnvironmentVariable(ArgsVariable);
    int code = 0;
    if (mode == "reg") {
        // DefaultOptionsScope keeps the options read from the environment in force for this block,
        // which is how a parent's KESTRINE_REGISTRY_WAIT reaches the tool.
        const RegistryStore::DefaultOptionsScope options(RegistryStore::Options::fromEnvironment());
        QTextStream out(stdout), err(stderr);
        RegTool::Io io{out, err, nullptr, false};
        // The parent joins the arguments with newlines, and splitting them here restores the list.
        code = RegTool::run(args.split('\n'), io);
        out.flush();
        err.flush();
    } else if (mode == "hold") {
        auto store = RegistryStore::open(args);
        RegistryStore::Transaction transaction(*store);
        RegistryKey key;
        // If the transaction cannot begin or the write fails, the child exits with 3 before
        // printing "held"; the parent then never sees that word.
        if (transaction.status() != RegOk
            || RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Holder", RegAccess::AllAccess, &key) != RegOk
            || store->setValue(key.handle(), "H", RegType::Sz, "1") != RegOk) {
            std::_Exit(3);
        }
        // The explicit flush matters because stdout to a pipe is fully buffered, and the parent
        // waits for this word before it continues.
        std::printf("held\n");
        std::fflush(stdout);
        // Waits up to 60000 ms for stdin to become readable. A line, end of input or the timeout
        // all lead to the commit below.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        ::poll(&in, 1, 60000);
        key.close();
        // 0 if the held transaction commits, 4 if the commit fails.
        code = transaction.commit() == RegOk ? 0 : 4;
    }
    // std::_Exit skips atexit handlers and stdio flushing, so both streams are flushed here first;
    // the parent then gets exactly the tool's output and its code.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// finish sets code to -1 for a child that did not exit normally, for example one killed by a
// signal.
struct Result {
    int code;
    QString out;
    QString err;
};

class RegToolFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp stops the test before it runs against a missing folder.
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
        seed(path);
        regFile = dir.filePath("small.reg");
        QFile f(regFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One key with one value, in CRLF form. Tests then check that "SOFTWARE\\Imported" is
        // absent to prove an import was refused.
        f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n\"A\"=\"1\"\r\n");
        f.close();
        ::chmod(QFile::encodeName(regFile).constData(), 0644);
    }

    // Writes the same value into any store path, which lets tests prepare extra stores in other
    // folders.
    static void seed(const QString& file)
    {
        auto store = RegistryStore::open(file);
        // A fatal assertion here only returns from seed; the calling test continues.
        ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &key),
                  RegOk);
        // A REG_SZ stored with its terminating NUL, 7 bytes for 6 characters. The tool prints it
        // as Metric, and value() returns all 7 bytes.
        ASSERT_EQ(store->setValue(key.handle(), "Units", RegType::Sz, QByteArray("Metric\0", 7)), RegOk);
    }

    static Result runOn(const QString& store, QStringList args)
    {
        // The two prepends give "--registry <store>" in front of the test's arguments.
        args.prepend(store);
        args.prepend("--registry");
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        RegTool::Io io{outStream, errStream, nullptr, false};
        const int code = RegTool::run(args, io);
        outStream.flush();
        errStream.flush();
        return {code, out, err};
    }
    Result run(const QStringList& args) { return runOn(path, args); }

    // This program again, as a child in `mode`; as "nobody" when asked and
    // run as root.
    static std::unique_ptr<QProcess> startChild(const QString& mode, const QString& args, bool unprivileged = false,
                                                const QStringList& environment = {})
    {
        // Starts from the parent's environment, so the child finds the same paths and settings.
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(ChildVariable, mode);
        env.insert(ArgsVariable, args);
        // Each entry is split at its first '='; the value keeps any '=' that follows.
        for (const QString& e : environment)
            env.insert(e.section('=', 0, 0), e.section('=', 1));
        process->setProcessEnvironment(env);
        // Rights are dropped only when running as root. The modifier runs in the child between
        // fork and exec. The group is changed before the user because a process that is no longer
        // uid 0 may not change its group.
        if (unprivileged && ::geteuid() == 0) {
            process->setChildProcessModifier([] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(ChildCannotDropRights);
            });
        }
        // The same binary, filtered down to the child test alone.
        process->start(QCoreApplication::applicationFilePath(), {"--gtest_filter=RegToolChild.Run"});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }
    static Result finish(QProcess& process)
    {
        // Waits up to 60 s. An abnormal exit, such as after SIGKILL, is reported as -1 so it can
        // never match a tool exit code.
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }
    static Result runChild(const QStringList& args, bool unprivileged = false, const QStringList& environment = {})
    {
        // The arguments are joined with newlines, matching the split in RegToolChild.Run.
        auto process = startChild("reg", args.join('\n'), unprivileged, environment);
        return finish(*process);
    }

    static QByteArray contents(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    static QByteArray value(const QString& store, const QString& key, const QString& name)
    {
        // Opens a new connection to the store on each call, so the result reflects what has been
        // committed. "<no key>" and "<no value>" tell the two kinds of absence apart.
        auto s = RegistryStore::open(store);
        RegistryKey k;
        if (RegistryKey::open(*s, LocalMachineRoot, key, RegAccess::Read, &k) != RegOk)
            return "<no key>";
        QByteArray data;
        return s->queryValue(k.handle(), name, nullptr, &data) == RegOk ? data : QByteArray("<no value>");
    }

    QTemporaryDir dir;
    QString path;
    QString regFile;
};

// ---- Damaged and missing stores ------------------------------------------------------------

TEST_F(RegToolFaultTest, DamagedOrMissingStoresExitWithTheirOwnCodeNamingFileAndCause)
{
    // A store with enough data to span many pages.
    auto makeBig = [](const QString& file) {
        auto s = RegistryStore::open(file);
        RegistryKey key;
        // 200 values of 300 bytes, about 60000 bytes, reach well past the pages that are
        // overwritten below. Return codes are not checked because this only prepares the file.
        RegistryKey::create(*s, LocalMachineRoot, "SOFTWARE\\Big", RegAccess::AllAccess, &key);
        for (int i = 0; i < 200; ++i)
            s->setValue(key.handle(), QString::number(i), RegType::Binary, QByteArray(300, 'v'));
    };
    const struct {
        const char* name;
        std::function<void(const QString&)> prepare;
        int code;
        const char* cause;
    } cases[] = {
        {"damaged page",
         [&](const QString& file) {
             makeBig(file);
             QFile f(file);
             f.open(QIODevice::ReadWrite);
             // Overwrites three 4096-byte pages starting at byte 4096 and leaves the start of the
             // file untouched.
             f.seek(4096);
             f.write(QByteArray(4096 * 3, '\x5A'));
         },
         RegTool::StoreFailed, "damaged"},
        {"truncated file",
         [&](const QString& file) {
             makeBig(file);
             QFile f(file);
             // Cuts the file to a third of its size.
             f.resize(f.size() / 3);
         },
         RegTool::StoreFailed, "damaged"},
        {"random bytes",
         [](const QString& file) {
             QFile f(file);
             f.open(QIODevice::WriteOnly);
             QByteArray bytes(65536, '\0');
             // A fixed seed makes the 65536 random bytes the same on every run.
             QRandomGenerator gen(7);
             for (char& b : bytes)
                 b = char(gen.generate());
             f.write(bytes);
         },
         RegTool::StoreFailed, "not a database"},
        {"no such folder", [](const QString&) {}, RegTool::StoreUnavailable, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The missing-folder case gets a path in a folder that does not exist. The other cases get
        // case-0.db, case-1.db and so on, numbered by the row's index in the table.
        const QString file = QString::fromLatin1(c.name) == "no such folder"
            ? dir.filePath("missing/registry.db")
            : dir.filePath(QStringLiteral("case-%1.db").arg(&c - cases));
        c.prepare(file);
        const QByteArray before = contents(file);
        // A read, a write and an import must each fail with the row's code, and the message must
        // name the file and the cause.
        for (const QStringList& args : {QStringList{"query", "HKLM\\SOFTWARE", "--recursive"},
                                        QStringList{"add", Orvanta, "--value", "X", "--data", "1"},
                                        QStringList{"import", regFile}}) {
            SCOPED_TRACE(qPrintable(args[0]));
            const Result r = runOn(file, args);
            EXPECT_EQ(r.code, c.code) << qPrintable(r.err);
            EXPECT_TRUE(r.err.contains(file)) << qPrintable(r.err);
            EXPECT_TRUE(r.err.contains(QLatin1String(c.cause))) << qPrintable(r.err);
        }
        EXPECT_EQ(contents(file), before);  // never replaced by a fresh store
        // No command creates the missing folder.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
    }
}

TEST_F(RegToolFaultTest, ANamedStoreThatDidNotExistIsAnnounced)
{
    const QString typo = dir.filePath("registy.db");
    // A store path that does not exist yet is created, and a note naming it goes to standard
    // error.
    const Result first = runOn(typo, {"query", "HKLM\\SOFTWARE"});
    EXPECT_EQ(first.code, 0);
    EXPECT_TRUE(first.err.contains("creating new settings store " + typo)) << qPrintable(first.err);
    // The second run finds the store that was just made, so the note does not appear again.
    const Result again = runOn(typo, {"query", "HKLM\\SOFTWARE"});
    EXPECT_FALSE(again.err.contains("creating")) << qPrintable(again.err);
    // The store seeded in SetUp already exists, so it gets no note either.
    EXPECT_FALSE(run({"query", Orvanta}).err.contains("creating"));
}

TEST_F(RegToolFaultTest, HelpListsEveryExitCode)
{
    const Result help = run({"--help"});
    // Matched with their exact spacing; the two-digit code 10 is followed by a single space.
    for (const char* line : {"  0  done", "  1  not found", "  2  bad command line", "  3  access denied",
                             "  4  store damaged", "  5  .reg file error", "  6  not confirmed", "  7  store busy",
                             "  8  store read-only", "  9  disk full", "  10 store cannot be opened",
                             "KESTRINE_REGISTRY_WAIT"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(help.out.contains(QLatin1String(line))) << qPrintable(help.out);
    }
}

// ---- Read-only stores and a full disk ------------------------------------------------------

TEST_F(RegToolFaultTest, ReadOnlyStoresAreReadAndRefuseWritesWithExitEight)
{
    // cause differs by case: only a write-protected file with a writable folder is reported as
    // "the file is write-protected".
    static const struct {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
        const char* cause;
    } cases[] = {
        {"read-only file", 0777, 0644, "the file is write-protected"},
        {"read-only folder", 0755, 0666, "is write-protected"},
        {"read-only file and folder", 0755, 0644, "is write-protected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(QStringLiteral("ro-%1").arg(&c - cases));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = folder + "/registry.db";
        // The store is seeded before the modes change, because seeding writes. The temporary root
        // is opened to 0755 so an unprivileged child can reach the folder.
        seed(file);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        ::chmod(QFile::encodeName(file).constData(), c.fileMode);
        ::chmod(QFile::encodeName(folder).constData(), c.folderMode);

        // The read runs as the unprivileged user when the tests run as root.
        const Result read = runChild({"--registry", file, "query", Orvanta, "--value", "Units"}, true);
        if (read.code == ChildCannotDropRights)
            GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
        EXPECT_EQ(read.code, 0) << qPrintable(read.err);
        // The query output as the tool formats it, with the trailing NUL not shown.
        EXPECT_TRUE(read.out.contains("Units    REG_SZ    Metric")) << qPrintable(read.out);
        // A write and an import, and each must be refused with StoreReadOnly.
        for (const QStringList& args : {QStringList{"add", Orvanta, "--value", "X", "--data", "1", "--force"},
                                        QStringList{"import", regFile}}) {
            SCOPED_TRACE(qPrintable(args[0]));
            const Result write = runChild(QStringList{"--registry", file} + args, true);
            EXPECT_EQ(write.code, RegTool::StoreReadOnly) << qPrintable(write.err);
            EXPECT_TRUE(write.err.contains(file)) << qPrintable(write.err);
            EXPECT_TRUE(write.err.contains(QLatin1String(c.cause))) << qPrintable(write.err);
            EXPECT_FALSE(write.err.contains(regFile + ":")) << "a store failure names no line: " << qPrintable(write.err);
        }
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // The folder mode was set back first so this process can open the store. The two checks
        // after it show that neither refused write left anything behind.
        EXPECT_EQ(RegistryStore::open(file)->integrityCheck(), "ok");
        EXPECT_EQ(value(file, "SOFTWARE\\Korvatek\\Orvanta", "X"), "<no value>");
        EXPECT_EQ(value(file, "SOFTWARE\\Imported", "A"), "<no key>");
    }
}

// Runs inside the mount namespace the test below makes, on a full tmpfs.
TEST_F(RegToolFaultTest, FullDiskInChild)
{
    if (!qEnvironmentVariableIsSet(FullDiskVariable))
        GTEST_SKIP() << "runs only as a child of the full-disk test";
    // The tmpfs mount point that the parent passed in.
    const QString disk = qEnvironmentVariable(FullDiskVariable);
    const QString file = disk + "/registry.db";
    seed(file);
    {
        // Fill the disk to the last block.
        QFile filler(disk + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        // Writes 4096-byte blocks until a write or flush fails. The bound of 100000 blocks is far
        // above what a 256k tmpfs holds.
        for (int i = 0; i < 100000 && filler.write(block) == block.size() && filler.flush(); ++i) {
        }
        // Then single bytes, up to 4096, to use up the last partial block.
        for (int i = 0; i < 4096 && filler.write("f", 1) == 1 && filler.flush(); ++i) {
        }
    }
    // A full disk must still allow reads.
    const Result read = runOn(file, {"query", Orvanta, "--value", "Units"});
    EXPECT_EQ(read.code, 0) << qPrintable(read.err);
    EXPECT_TRUE(read.out.contains("Metric")) << qPrintable(read.out);
    // A 3000-byte value needs new space on the disk, so the write cannot fit in space the store
    // already has.
    for (const QStringList& args : {QStringList{"add", Orvanta, "--value", "X", "--data", QString(3000, 'x'), "--force"},
                                    QStringList{"import", regFile}}) {
        SCOPED_TRACE(qPrintable(args[0]));
        const Result write = runOn(file, args);
        EXPECT_EQ(write.code, RegTool::DiskFull) << qPrintable(write.err);
        EXPECT_TRUE(write.err.contains(file)) << qPrintable(write.err);
        EXPECT_TRUE(write.err.contains("full")) << qPrintable(write.err);
        EXPECT_FALSE(write.err.contains(regFile + ":")) << qPrintable(write.err);
    }
    // Removing the filler frees space, so the integrity check and the final add show the store
    // came through unharmed.
    QFile::remove(disk + "/filler");
    EXPECT_EQ(RegistryStore::open(file)->integrityCheck(), "ok");
    EXPECT_EQ(value(file, "SOFTWARE\\Korvatek\\Orvanta", "X"), "<no value>");
    EXPECT_EQ(runOn(file, {"add", Orvanta, "--value", "X", "--data", "1"}).code, 0);  // room again: writes work
}

TEST_F(RegToolFaultTest, AFullDiskRefusesWritesWithExitNineAndKeepsTheStore)
{
    // Inside the child this test is skipped, so the child does not start another child.
    if (qEnvironmentVariableIsSet(FullDiskVariable))
        GTEST_SKIP() << "the child runs FullDiskInChild only";
    const QString disk = dir.filePath("disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(FullDiskVariable, disk);
    child.setProcessEnvironment(env);
    // Both streams go into one buffer, so the skip check and the failure message see all of the
    // child's output.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // In the script, $0 is the disk folder and "$@" is the program with its filter. make-rprivate
    // keeps the mount from spreading outside the namespace. A failed mount exits with 77, and exec
    // replaces the shell with the test program.
    child.start("unshare", {"-m", "sh", "-c",
                            "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 77; "
                            "exec \"$@\"",
                            disk, QCoreApplication::applicationFilePath(),
                            "--gtest_filter=RegToolFaultTest.FullDiskInChild"});
    if (!child.waitForStarted(10000))
        GTEST_SKIP() << "unshare cannot be started here";
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    // Skips where mount namespaces or tmpfs mounts are not allowed, instead of failing.
    if (child.exitCode() == 77 || (child.exitCode() != 0 && output.contains("unshare failed")))
        GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace here: " << output.constData();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
}

// ---- Two processes -------------------------------------------------------------------------

class RegToolHeldStoreTest : public RegToolFaultTest {
protected:
    void startHolder()
    {
        // Starts the child that holds an open transaction on this test's store.
        holder = startChild("hold", path);
        QByteArray said;
        const QDeadlineTimer deadline(30000);
        // Polls stdout every 100 ms for up to 30 s and stops early if the holder exits.
        while (!said.contains("held") && !deadline.hasExpired() && holder->state() == QProcess::Running) {
            holder->waitForReadyRead(100);
            said += holder->readAllStandardOutput();
        }
        ASSERT_TRUE(said.contains("held")) << holder->readAllStandardError().constData();
    }
    void releaseHolder()
    {
        // Returns early when no holder was started or it has already ended, so TearDown after a
        // test that released it does nothing.
        if (!holder || holder->state() != QProcess::Running)
            return;
        // Any line on stdin makes the holder commit and exit with 0.
        holder->write("\n");
        holder->waitForBytesWritten(1000);
        EXPECT_TRUE(holder->waitForFinished(30000));
        EXPECT_EQ(holder->exitCode(), 0);
    }
    void TearDown() override { releaseHolder(); }

    std::unique_ptr<QProcess> holder;
};

TEST_F(RegToolHeldStoreTest, AWriterWaitsForAnotherProcesssImportAndSaysSoOnce)
{
    startHolder();
    // The writer is allowed to wait up to 60 s, much longer than the holder is kept.
    auto waiter = startChild("reg", QStringList{"--registry", path, "add", Orvanta, "--value", "W", "--data", "2"}.join('\n'),
                             false, {"KESTRINE_REGISTRY_WAIT=60"});
    QByteArray err;
    const QDeadlineTimer deadline(30000);
    // The holder is released only after the writer has said it is waiting, or after 30 s, so the
    // test covers the waiting path.
    while (!err.contains("waiting for") && !deadline.hasExpired() && waiter->state() == QProcess::Running) {
        waiter->waitForReadyRead(100);
        err += waiter->readAllStandardError();
    }
    releaseHolder();
    const Result r = finish(*waiter);
    // The stderr read in the loop is combined with the rest, so "waiting for" is counted over
    // everything the writer wrote.
    err += r.err.toLocal8Bit();
    EXPECT_EQ(r.code, 0) << err.constData();
    EXPECT_EQ(QString::fromLocal8Bit(err).count("waiting for"), 1) << err.constData();
    EXPECT_TRUE(err.contains(path.toLocal8Bit())) << err.constData();
    EXPECT_TRUE(err.contains("held by another process")) << err.constData();
    // The tool stores string data with its terminating NUL, as in seed.
    EXPECT_EQ(value(path, "SOFTWARE\\Korvatek\\Orvanta", "W"), QByteArray("2\0", 2));
    // The holder's own write was committed as well, so neither process lost its write.
    EXPECT_EQ(value(path, "SOFTWARE\\Holder", "H"), "1");
    EXPECT_EQ(RegistryStore::open(path)->integrityCheck(), "ok");
}

TEST_F(RegToolHeldStoreTest, AStoreHeldLongerThanTheWaitExitsSevenNotFour)
{
    startHolder();
    // The wait as a user sets it: kestrine itself, KESTRINE_REGISTRY_WAIT.
    auto kestrine = [this](const QStringList& args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRINE_REGISTRY_WAIT", "0.3");
        tool.setProcessEnvironment(env);
        // KESTRINE_BINARY_DIR is supplied by the build. A wait of 0.3 s runs out long before the
        // holder lets go.
        tool.start(KESTRINE_BINARY_DIR "/bin/kestrine", QStringList{"reg", "--registry", path} + args);
        return finish(tool);
    };
    const Result added = kestrine({"add", Orvanta, "--value", "W", "--data", "2"});
    const Result imported = kestrine({"import", regFile});
    for (const Result& r : {added, imported}) {
        // StoreBusy and not StoreFailed: a lock held by another process is not damage.
        EXPECT_EQ(r.code, RegTool::StoreBusy) << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains(path)) << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains("held by another process")) << qPrintable(r.err);
    }
    EXPECT_FALSE(imported.err.contains(regFile + ":")) << "a store failure names no line: " << qPrintable(imported.err);
    releaseHolder();
    // The import refused while the store was busy left no part of its key behind.
    EXPECT_EQ(value(path, "SOFTWARE\\Imported", "A"), "<no key>");
    EXPECT_EQ(RegistryStore::open(path)->integrityCheck(), "ok");
}

TEST_F(RegToolFaultTest, SigkillDuringImportOrExportLeavesAConsistentStore)
{
    const int keys = 3000;
    const QString big = dir.filePath("big.reg");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("REGEDIT4\r\n\r\n");
        // 3000 keys, each with a 40-character value, make the import long enough to be killed
        // while it runs.
        for (int i = 0; i < keys; ++i)
            f.write(QStringLiteral("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\K%1]\r\n\"V\"=\"%2\"\r\n").arg(i).arg(QString(40, 'v')).toUtf8());
    }
    static const struct {
        const char* name;
        bool exporting;
    } cases[] = {{"import", false}, {"export", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = dir.filePath(QStringLiteral("out-%1.reg").arg(&c - cases));
        const QStringList args = c.exporting ? QStringList{"--registry", path, "export", "HKLM\\SOFTWARE\\Big", out}
                                             : QStringList{"--registry", path, "import", big};
        auto child = startChild("reg", args.join('\n'));
        // Kill it once it is at work: the log or the export file grows.
        const QString growing = c.exporting ? out : path + "-wal";
        const QDeadlineTimer deadline(30000);
        while (child->state() == QProcess::Running && !deadline.hasExpired()) {
            if (QFileInfo(growing).size() > 0 || !QDir(dir.path()).entryList({QFileInfo(out).fileName() + "*"}).isEmpty())
                break;
            // waitForFinished(1) acts as a 1 ms pause that also notices if the child exits.
            child->waitForFinished(1);
        }
        // The child may have finished before it was caught at work; it is then left as it is.
        if (child->state() == QProcess::Running)
            ::kill(pid_t(child->processId()), SIGKILL);
        ASSERT_TRUE(child->state() == QProcess::NotRunning || child->waitForFinished(30000));

        auto store = RegistryStore::open(path);
        ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
        EXPECT_EQ(store->integrityCheck(), "ok");
        if (!c.exporting) {
            // All of the import or none of it.
            const bool first = value(path, "SOFTWARE\\Big\\K0", "V") != "<no key>";
            const bool last = value(path, QStringLiteral("SOFTWARE\\Big\\K%1").arg(keys - 1), "V") != "<no key>";
            EXPECT_EQ(first, last);
            // If nothing was imported, a full import must now succeed, which shows the killed
            // child left no lock behind.
            if (!first)
                ASSERT_EQ(run({"import", big}).code, 0);  // no lock left behind
        } else {
            QByteArray expected;
            ASSERT_TRUE(RegFile::exportBytes(*store, "HKLM\\SOFTWARE\\Big", &expected).isOk());
            const QByteArray written = contents(out);
            // The export file is either absent or complete, never a partial one.
            EXPECT_TRUE(written == "<none>" || written == expected)
                << "a partial export file: " << written.size() << " bytes of " << expected.size();
        }
        // After either kind of kill, an ordinary write still succeeds.
        EXPECT_EQ(run({"add", Orvanta, "--value", "After", "--data", c.name, "--force"}).code, 0);
    }
}

// ---- The simulator's store -----------------------------------------------------------------

TEST_F(RegToolFaultTest, TheSimulatorNamesWhyTheDriveTableCannotBeWritten)
{
    // Creates the drive table key and write-protects it, so the simulator's write is refused.
    ASSERT_EQ(run({"add", "HKLM\\SOFTWARE\\Kestrine\\Drives"}).code, 0);
    ASSERT_EQ(run({"protect", "HKLM\\SOFTWARE\\Kestrine\\Drives"}).code, 0);
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    const int code = kestrine::server::SimTool::run({"--registry", path, "--quiet"}, outStream, errStream);
    errStream.flush();
    // The simulator's exit status is 2, and its message gives what failed, the store path and the
    // cause.
    EXPECT_EQ(code, 2) << qPrintable(err);
    EXPECT_TRUE(err.contains("cannot write the drive table")) << qPrintable(err);
    EXPECT_TRUE(err.contains(path)) << qPrintable(err);
    EXPECT_TRUE(err.contains("write-protected")) << qPrintable(err);
}

} // namespace

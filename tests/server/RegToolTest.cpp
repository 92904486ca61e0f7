/*
 * Runs the reg tool in-process against a store file in a fresh temporary directory, then checks
 * its exit codes, its stdout and stderr text, and the bytes it leaves behind. The fixture adds
 * `--registry <path>` in front of each argument list. It feeds the tool string-backed streams,
 * with an optional typed answer and a flag saying whether a terminal is present. Stored values are
 * read back directly through RegistryStore and RegistryKey rather than through the tool, so a
 * write is checked apart from how `query` formats it. Most cases are tables walked under
 * SCOPED_TRACE, so a failure names the row.
 */
#include "server/RegTool.h"

#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "server/CommandLine.h"
#include "support/TempRegistry.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using kestrine::server::RegTool;
using namespace kestrine::platform;

namespace {

// One tool invocation's exit code, together with everything it wrote to standard output and
// standard error.
struct Result {
    int code;
    QString out;
    QString err;
};

// Turns a table row's C strings into the QStringList that RegTool::run takes; Latin-1 is enough
// because every literal in the tables is ASCII.
QStringList toArgs(const std::vector<const char*>& args)
{
    QStringList list;
    for (const char* a : args)
        list.append(QString::fromLatin1(a));
    return list;
}

class RegToolTest : public ::testing::Test {
protected:
    // Without a valid temporary directory every store path below would point nowhere, so the test
    // stops here. Tests that need a different store reassign `path` before their first run.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("registry.db");
    }

    // Runs `kestrine reg --registry <store> ARGS`; `answer` is typed at a
    // terminal when given.
    Result run(QStringList args, const QString& answer = QString(), bool interactive = false)
    {
        // Prepending the path first and the flag second gives `--registry <path> ARGS`, with the
        // global option ahead of the verb.
        args.prepend(path);
        args.prepend("--registry");
        return runRaw(args, answer, interactive);
    }
    // Passes no `--registry`, so the tool picks its own store (see PathAndTheDefaultStore). The
    // answer gets a newline so a prompt reading one line sees it complete; with no answer that
    // line is empty. `interactive` tells the tool whether a terminal is present, and the tests
    // expect no prompt when it is false.
    static Result runRaw(const QStringList& args, const QString& answer = QString(), bool interactive = false)
    {
        QString out, err, input = answer + "\n";
        QTextStream outStream(&out), errStream(&err), inStream(&input);
        RegTool::Io io{outStream, errStream, &inStream, interactive};
        const int code = RegTool::run(args, io);
        // QTextStream buffers its writes, so both streams are flushed before the strings are
        // copied into the Result.
        outStream.flush();
        errStream.flush();
        return {code, out, err};
    }
    // Opens the store afresh on each call, so it sees whatever the last run left on disk. `key`
    // has no hive prefix and is always looked up under LocalMachineRoot. A missing key returns the
    // marker "<no key>" and a missing value returns "<no value>"; neither equals any byte string
    // the tests store.
    QByteArray value(const QString& key, const QString& name)
    {
        auto store = RegistryStore::open(path);
        RegistryKey k;
        if (RegistryKey::open(*store, LocalMachineRoot, key, RegAccess::Read, &k) != RegOk)
            return "<no key>";
        QByteArray data;
        if (store->queryValue(k.handle(), name, nullptr, &data) != RegOk)
            return "<no value>";
        return data;
    }
    // Puts raw bytes in the temporary directory, for planting damaged stores and malformed import
    // files.
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir dir;
    QString path;
    // The key most tests write to, given with the short hive name; value() takes the same path
    // without the `HKLM\` part.
    const QString orvanta = QStringLiteral("HKLM\\SOFTWARE\\Korvatek\\Orvanta");
};

// Top-level help must list each verb indented by two spaces. Each verb's own `--help` must start
// with its usage line. A run with no arguments at all, not even `--registry`, is a usage error.
TEST_F(RegToolTest, HelpForTheToolAndEveryVerb)
{
    const Result all = run({"--help"});
    EXPECT_EQ(all.code, 0);
    for (const char* verb : {"query", "add", "delete", "import", "export", "protect", "unprotect", "check", "path"}) {
        SCOPED_TRACE(verb);
        EXPECT_TRUE(all.out.contains(QStringLiteral("  %1").arg(QLatin1String(verb))));
        const Result one = run({QString::fromLatin1(verb), "--help"});
        EXPECT_EQ(one.code, 0);
        EXPECT_TRUE(one.out.startsWith(QStringLiteral("usage: kestrine reg %1").arg(QLatin1String(verb)))) << qPrintable(one.out);
    }
    EXPECT_EQ(runRaw({}).code, RegTool::Usage);
}

TEST_F(RegToolTest, BadCommandLinesAreUsageErrors)
{
    // Every row must be rejected as a usage error, with a message prefixed by the tool name,
    // before anything is written; `name` only labels the trace.
    static const struct {
        const char* name;
        std::vector<const char*> args;
    } cases[] = {
        {"unknown verb", {"frobnicate"}},
        {"unknown global option", {"--verbose", "query", "HKLM"}},
        {"missing key", {"query"}},
        {"too many arguments", {"query", "HKLM\\A", "HKLM\\B"}},
        {"key without hive", {"query", "SOFTWARE\\Korvatek"}},
        {"unsupported hive", {"query", "HKCU\\Software"}},
        {"--value and --default", {"query", "HKLM", "--value", "A", "--default"}},
        {"--value without a name", {"query", "HKLM", "--value"}},
        {"option of another verb", {"query", "HKLM", "--force"}},
        {"data without a value", {"add", "HKLM\\SOFTWARE\\A", "--data", "1"}},
        {"unknown type", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_FOO"}},
        {"dword not a number", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_DWORD", "--data", "ten"}},
        {"dword too big", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_DWORD", "--data", "4294967296"}},
        {"negative qword", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_QWORD", "--data", "-1"}},
        {"odd hex digits", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_BINARY", "--data", "abc"}},
        {"empty multi-string item", {"add", "HKLM\\SOFTWARE\\A", "--value", "V", "--type", "REG_MULTI_SZ", "--data", "a\\0\\0b"}},
        {"export without file", {"export", "HKLM\\SOFTWARE"}},
        {"path with an argument", {"path", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(toArgs(c.args));
        EXPECT_EQ(r.code, RegTool::Usage) << qPrintable(r.err);
        EXPECT_TRUE(r.err.startsWith("kestrine reg: ")) << qPrintable(r.err);
    }
    // `--registry` with no path after it is a usage error, and so is a single key segment of 256
    // characters. The final check confirms that no rejected row created `SOFTWARE\A`.
    EXPECT_EQ(runRaw({"--registry"}).code, RegTool::Usage);
    EXPECT_EQ(run({"add", "HKLM\\SOFTWARE\\" + QString(256, 'X')}).code, RegTool::Usage);  // key name too long
    EXPECT_EQ(value("SOFTWARE\\A", "V"), "<no key>");  // nothing written by any of them
}

TEST_F(RegToolTest, AddWritesEveryTypeAndQueryShowsIt)
{
    // `stored` holds the exact bytes on disk. String types keep a terminating NUL and a
    // multi-string ends with two. DWORD and QWORD are little-endian, so 0x0102030405060708 becomes
    // 08 07 … 01 and is shown as 0x102030405060708, without the leading zero. Type names match
    // regardless of case ("reg_dword"). Binary data is shown as upper-case hex.
    static const struct {
        const char* type;
        const char* data;
        QByteArray stored;
        const char* shown;
    } cases[] = {
        {"REG_SZ", "CALIBRATE TIP", QByteArray("CALIBRATE TIP\0", 14), "REG_SZ    CALIBRATE TIP"},
        {"REG_EXPAND_SZ", "%HOME%\\x", QByteArray("%HOME%\\x\0", 9), "REG_EXPAND_SZ    %HOME%\\x"},
        {"REG_MULTI_SZ", "T1\\0T2", QByteArray("T1\0T2\0\0", 7), "REG_MULTI_SZ    T1\\0T2"},
        {"REG_DWORD", "0x10", QByteArray("\x10\0\0\0", 4), "REG_DWORD    0x10"},
        {"reg_dword", "4294967295", QByteArray("\xFF\xFF\xFF\xFF", 4), "REG_DWORD    0xffffffff"},
        {"REG_QWORD", "0x0102030405060708", QByteArray("\x08\x07\x06\x05\x04\x03\x02\x01", 8), "REG_QWORD    0x102030405060708"},
        {"REG_BINARY", "00FFa0", QByteArray("\x00\xFF\xA0", 3), "REG_BINARY    00FFA0"},
        {"REG_NONE", "", QByteArray(), "REG_NONE    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The row index keeps names distinct, e.g. "V0_REG_SZ" and "V4_reg_dword". Querying with
        // the lower-cased name checks that value lookup ignores case.
        const QString name = QStringLiteral("V%1_%2").arg(&c - cases).arg(QLatin1String(c.type));
        Result r = run({"add", orvanta, "--value", name, "--type", c.type, "--data", c.data});
        ASSERT_EQ(r.code, 0) << qPrintable(r.err);
        EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", name), c.stored);
        r = run({"query", orvanta, "--value", name.toLower()});
        EXPECT_EQ(r.code, 0);
        // A query value line is four spaces, the name, four spaces, the type, four spaces, then
        // the data.
        EXPECT_TRUE(r.out.contains(QStringLiteral("    %1    %2\n").arg(name, QLatin1String(c.shown)))) << qPrintable(r.out);
    }
    // The unnamed value is listed as "(Default)". `add` with only a key creates an empty subkey.
    Result r = run({"add", orvanta, "--default", "--data", "Orvanta"});
    EXPECT_EQ(r.code, 0);
    r = run({"add", orvanta + "\\Sub"});  // a key alone
    EXPECT_EQ(r.code, 0);
    // The key is given in lower case, but the output shows the stored casing and the full hive
    // name, with a blank line before each key header. The subkey with no values comes last, as a
    // bare header.
    r = run({"query", "hklm\\software\\korvatek\\orvanta"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.startsWith("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\n    V0_REG_SZ    REG_SZ    CALIBRATE TIP\n"))
        << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("    (Default)    REG_SZ    Orvanta\n"));
    EXPECT_TRUE(r.out.endsWith("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\\Sub\n")) << qPrintable(r.out);
    r = run({"query", "HKLM\\SOFTWARE\\Korvatek", "--recursive"});
    EXPECT_TRUE(r.out.contains("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\n    V0_REG_SZ")) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\\Sub\n"));
    // HKCR is accepted and displayed as HKEY_CLASSES_ROOT. The long hive name and a lower-cased
    // subkey find the same key in the later query.
    r = run({"add", "HKCR\\Viewer.XYZ\\Clsid", "--default", "--data", "{1}"});
    EXPECT_EQ(r.code, 0);
    r = run({"query", "HKEY_CLASSES_ROOT\\viewer.xyz", "--recursive"});
    EXPECT_TRUE(r.out.contains("\nHKEY_CLASSES_ROOT\\Viewer.XYZ\\Clsid\n    (Default)    REG_SZ    {1}\n")) << qPrintable(r.out);
}

TEST_F(RegToolTest, QueryRecursiveListsATreeOfAnyDepthKeyBeforeSubkeys)
{
    // 1,500 levels on a thread with a 256 KiB stack, where a recursion of a
    // few hundred bytes a level would run out (see RegEntryTest for the
    // depth the store takes).
    constexpr int Depth = 1500;
    QString chain = QStringLiteral("Deep\\A");
    for (int i = 0; i < Depth; ++i)
        chain += QStringLiteral("\\K");
    {
        auto store = RegistryStore::open(path);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\" + chain, RegAccess::AllAccess, &key), RegOk);
        ASSERT_EQ(store->setValue(key.handle(), "Leaf", RegType::Sz, QByteArray("bottom\0", 7)), RegOk);
        ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Deep\\B", RegAccess::AllAccess, &key), RegOk);
    }
    // The code starts at -1 so that a run which never assigned it cannot pass the code check.
    Result r{-1, {}, {}};
    std::unique_ptr<QThread> thread(QThread::create([&] { r = run({"query", "HKLM\\SOFTWARE\\Deep", "--recursive"}); }));
    // The small stack is the point of the test: a listing that recursed once per level would
    // overflow somewhere in the 1,500 levels.
    thread->setStackSize(256 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(120000)));
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    QStringList headers;
    // Keeps only the key headers, with the `HKEY_LOCAL_MACHINE\SOFTWARE\` prefix cut off, so they
    // can be compared as relative paths.
    for (const QString& line : r.out.split(u'\n')) {
        if (line.startsWith("HKEY_"))
            headers.append(line.mid(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\").size()));
    }
    // The expected order is depth-first with each key before its subkeys: Deep, Deep\A, then the
    // 1,500 `\K` levels, and Deep\B last. That makes 1,503 headers, with A's whole subtree before
    // its sibling B.
    QStringList expected{"Deep"};
    QString at = QStringLiteral("Deep\\A");
    expected.append(at);
    for (int i = 0; i < Depth; ++i)
        expected.append(at += QStringLiteral("\\K"));
    expected.append("Deep\\B");
    EXPECT_EQ(headers, expected);
    EXPECT_TRUE(r.out.contains("\n    Leaf    REG_SZ    bottom\n"));
}

// Every row names a missing key or value and must end with NotFound and a "not found" message. The
// deletes carry `--force`, so no confirmation step stands between them and the lookup.
TEST_F(RegToolTest, MissingKeysAndValuesExitWithOne)
{
    ASSERT_EQ(run({"add", orvanta, "--value", "A", "--data", "1"}).code, 0);
    static const struct {
        const char* name;
        std::vector<const char*> args;
    } cases[] = {
        {"query key", {"query", "HKLM\\SOFTWARE\\Missing"}},
        {"query value", {"query", "HKLM\\SOFTWARE\\Korvatek\\Orvanta", "--value", "B"}},
        {"query default", {"query", "HKLM\\SOFTWARE\\Korvatek\\Orvanta", "--default"}},
        {"delete key", {"delete", "HKLM\\SOFTWARE\\Missing", "--force"}},
        {"delete value", {"delete", "HKLM\\SOFTWARE\\Korvatek\\Orvanta", "--value", "B", "--force"}},
        {"export key", {"export", "HKLM\\SOFTWARE\\Missing", "x.reg"}},
        {"protect key", {"protect", "HKLM\\SOFTWARE\\Missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(toArgs(c.args));
        EXPECT_EQ(r.code, RegTool::NotFound) << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains("not found")) << qPrintable(r.err);
    }
}

TEST_F(RegToolTest, OverwritingAndDeletingNeedForceOrAYes)
{
    ASSERT_EQ(run({"add", orvanta, "--value", "Units", "--data", "Metric"}).code, 0);
    // The rows run in order and share state. Units starts as Metric. With no terminal and with the
    // answer "n" it stays Metric. "y" writes Inch, after which `next` switches to Metric. The
    // forced row then writes Metric back without a prompt, which shows that the write happened.
    static const struct {
        const char* name;
        bool force;
        bool interactive;
        const char* answer;
        int code;
        QByteArray after;
    } cases[] = {
        {"no terminal", false, false, "", RegTool::NotConfirmed, QByteArray("Metric\0", 7)},
        {"answered no", false, true, "n", RegTool::NotConfirmed, QByteArray("Metric\0", 7)},
        {"answered yes", false, true, "y", 0, QByteArray("Inch\0", 5)},
        {"forced", true, false, "", 0, QByteArray("Metric\0", 7)},
    };
    const char* next = "Inch";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args{"add", orvanta, "--value", "Units", "--data", QString::fromLatin1(next)};
        if (c.force)
            args.append("--force");
        EXPECT_EQ(run(args, QString::fromLatin1(c.answer), c.interactive).code, c.code);
        EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), c.after);
        if (c.code == 0)
            next = "Metric";
    }

    // Deletes follow the same rule: no terminal, or an answer of "no", refuses. The accepted
    // delete names the value "UNITS", so deleting also matches names regardless of case.
    EXPECT_EQ(run({"delete", orvanta}).code, RegTool::NotConfirmed);
    EXPECT_EQ(run({"delete", orvanta, "--value", "Units"}, "no", true).code, RegTool::NotConfirmed);
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), QByteArray("Metric\0", 7));
    EXPECT_EQ(run({"delete", orvanta, "--value", "UNITS"}, "yes", true).code, 0);
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "Units"), "<no value>");

    ASSERT_EQ(run({"add", orvanta, "--value", "A", "--data", "1"}).code, 0);
    ASSERT_EQ(run({"add", orvanta, "--default", "--data", "d"}).code, 0);
    ASSERT_EQ(run({"add", orvanta + "\\Sub"}).code, 0);
    // `--all-values` removes named values and the default but keeps subkeys. The Sub check reports
    // "<no value>" rather than "<no key>" because the subkey still opens.
    EXPECT_EQ(run({"delete", orvanta, "--all-values", "--force"}).code, 0);
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "A"), "<no value>");
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", ""), "<no value>");
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta\\Sub", "x"), "<no value>");  // the subkey stays
    // Confirming a key delete removes the whole tree below it, including the key the fixture uses.
    EXPECT_EQ(run({"delete", "HKLM\\SOFTWARE\\Korvatek"}, "y", true).code, 0);
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "A"), "<no key>");
}

TEST_F(RegToolTest, ProtectedKeysRefuseChangesWithExitThree)
{
    ASSERT_EQ(run({"add", orvanta, "--value", "A", "--data", "1"}).code, 0);
    // `protect --check` exits 0 for a protected key and 1 for its unprotected parent.
    ASSERT_EQ(run({"protect", orvanta}).code, 0);
    EXPECT_EQ(run({"protect", orvanta, "--check"}).code, 0);
    EXPECT_EQ(run({"protect", "HKLM\\SOFTWARE\\Korvatek", "--check"}).code, 1);
    // Protection refuses value writes, subkey creation below the key, value deletes, and the
    // deletion of an ancestor tree that contains it. The value check afterwards confirms that
    // nothing changed.
    static const struct {
        const char* name;
        std::vector<const char*> args;
    } cases[] = {
        {"write a value", {"add", "HKLM\\SOFTWARE\\Korvatek\\Orvanta", "--value", "B", "--data", "2"}},
        {"create below", {"add", "HKLM\\SOFTWARE\\Korvatek\\Orvanta\\New"}},
        {"delete a value", {"delete", "HKLM\\SOFTWARE\\Korvatek\\Orvanta", "--value", "A", "--force"}},
        {"delete the tree above", {"delete", "HKLM\\SOFTWARE\\Korvatek", "--force"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(toArgs(c.args));
        EXPECT_EQ(r.code, RegTool::AccessDenied) << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains("access denied")) << qPrintable(r.err);
    }
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "A"), QByteArray("1\0", 2));
    EXPECT_EQ(run({"query", orvanta}).code, 0);  // reading is fine
    ASSERT_EQ(run({"unprotect", orvanta}).code, 0);
    EXPECT_EQ(run({"add", orvanta, "--value", "B", "--data", "2"}).code, 0);
}

TEST_F(RegToolTest, ExportAndImportFiles)
{
    ASSERT_EQ(run({"add", orvanta, "--value", "A", "--data", "1"}).code, 0);
    ASSERT_EQ(run({"add", orvanta + "\\Sub", "--value", "N", "--type", "REG_DWORD", "--data", "7"}).code, 0);
    const QString file = dir.filePath("settings.reg");
    ASSERT_EQ(run({"export", "HKLM\\SOFTWARE\\Korvatek", file}).code, 0);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray exported = f.readAll();
    f.close();
    // The file starts with the UTF-16 little-endian byte order mark.
    EXPECT_TRUE(exported.startsWith("\xFF\xFE"));

    // An existing target file needs `--force`. A path whose directory does not exist fails as
    // FileFailed.
    EXPECT_EQ(run({"export", "HKLM\\SOFTWARE\\Korvatek", file}).code, RegTool::NotConfirmed);
    EXPECT_EQ(run({"export", "HKLM\\SOFTWARE\\Korvatek", file, "--force"}).code, 0);
    EXPECT_EQ(run({"export", "HKLM\\SOFTWARE\\Korvatek", dir.filePath("missing/dir/x.reg")}).code, RegTool::FileFailed);
    // "-" is standard output, never a file of that name.
    const Result shown = run({"export", "HKLM\\SOFTWARE\\Korvatek", "-"});
    ASSERT_EQ(shown.code, 0) << qPrintable(shown.err);
    EXPECT_TRUE(shown.out.startsWith("Windows Registry Editor Version 5.00")) << qPrintable(shown.out);
    EXPECT_TRUE(shown.out.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\\Sub]")) << qPrintable(shown.out);
    EXPECT_FALSE(QFile::exists(QStringLiteral("-")));

    // Round trip: the tree is deleted and then the exported file brings back both the string value
    // and the DWORD.
    ASSERT_EQ(run({"delete", "HKLM\\SOFTWARE\\Korvatek", "--force"}).code, 0);
    const Result imported = run({"import", file});
    ASSERT_EQ(imported.code, 0) << qPrintable(imported.err);
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta", "A"), QByteArray("1\0", 2));
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Orvanta\\Sub", "N"), QByteArray("\x07\0\0\0", 4));

    writeFile("bad.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n\"A\"=\"1\"\r\n\"B\"=dword:xyz\r\n");
    const Result bad = run({"import", dir.filePath("bad.reg")});
    EXPECT_EQ(bad.code, RegTool::FileFailed);
    EXPECT_TRUE(bad.err.contains(dir.filePath("bad.reg") + ":5: ")) << qPrintable(bad.err);
    EXPECT_EQ(value("SOFTWARE\\New", "A"), "<no key>");
    // An import file that does not exist is also FileFailed.
    EXPECT_EQ(run({"import", dir.filePath("none.reg")}).code, RegTool::FileFailed);
}

TEST_F(RegToolTest, ADamagedStoreExitsWithFourNamingTheFile)
{
    // A store file that holds only repeated text makes both `query` and `check` end with
    // StoreFailed, and the error names the file.
    writeFile("broken.db", QByteArray("this is no database, just text\n").repeated(200));
    path = dir.filePath("broken.db");
    const Result r = run({"query", "HKLM"});
    EXPECT_EQ(r.code, RegTool::StoreFailed);
    EXPECT_TRUE(r.err.contains(path)) << qPrintable(r.err);
    EXPECT_EQ(run({"check"}).code, RegTool::StoreFailed);

    // No file exists yet at this path, and `check` still reports "ok".
    path = dir.filePath("good.db");
    const Result ok = run({"check"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "ok\n");
}

TEST_F(RegToolTest, PathAndTheDefaultStore)
{
    // `path` prints the store given by `--registry`. Once a TempRegistry is alive, the tool falls
    // back to that store when no `--registry` is given, and a write made that way is visible
    // through `reg.store()`.
    const Result given = run({"path"});
    EXPECT_EQ(given.out, path + "\n");
    kestrine::test::TempRegistry reg;
    const Result fallback = runRaw({"path"});
    EXPECT_EQ(fallback.out, reg.path() + "\n");
    ASSERT_EQ(runRaw({"add", orvanta, "--value", "A", "--data", "1"}).code, 0);
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(*reg.store(), LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::Read, &key), RegOk);
}

TEST_F(RegToolTest, TheCommandLineDispatchesReg)
{
    // The QByteArrays in `words` own the bytes that `argv` points into, so `words` must outlive
    // the call and must not be changed after the pointers are taken.
    QByteArray storeArg = path.toLocal8Bit();
    std::vector<QByteArray> words = {"kestrine", "reg", "--registry", storeArg, "add", "HKLM\\SOFTWARE\\Korvatek\\Common",
                                     "--value", "InstallDirectory", "--data", "C:\\Korvatek"};
    std::vector<char*> argv;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    EXPECT_EQ(kestrine::server::CommandLine::run(int(argv.size()), argv.data()), 0);
    // With `--type` omitted the value is stored as a NUL-terminated string, just as `add … --data
    // 1` stores "1\0" elsewhere in this file.
    EXPECT_EQ(value("SOFTWARE\\Korvatek\\Common", "InstallDirectory"), QByteArray("C:\\Korvatek\0", 12));
}

} // namespace

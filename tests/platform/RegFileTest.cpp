/*
 * Tests reading and writing registry-editor files against a RegistryStore kept in a temporary
 * directory. Each test fills a store, either directly or by import. It then checks the raw type
 * and bytes through RegistryKey and queryValue, or the bytes an export produces, so the checks go
 * around RegFile rather than through it. Import is checked for both headers and encodings, for
 * deletions, for naming the line of an error, and for undoing a whole import when one write is
 * refused. Export is checked for byte-identical round trips, line format, subkey order, byte order
 * marks in names and text, and size and depth limits.
 */
#include "platform/RegFile.h"

#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace kestrine::platform;

namespace {

// Builds file bytes the way the registry editor saves them: a UTF-16 little-endian byte order mark
// followed by the text in UTF-16LE. Callers that look for a piece of text inside an export take
// .mid(2) to drop the mark.
QByteArray utf16File(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return QByteArray("\xFF\xFE", 2) + QByteArray(encoder.encode(text));
}

// Turns every "\n" into "\r\n" so the raw-string inputs get Windows line ends. Inputs must use
// bare newlines, because an existing "\r\n" would become "\r\r\n".
QString crlf(const char* text)
{
    return QString::fromUtf8(text).replace(QLatin1String("\n"), QLatin1String("\r\n"));
}

// Each test gets its own temporary directory and store file, so no values carry over between
// tests. dir is declared before store, so the store is destroyed before the directory is removed.
class RegFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = RegistryStore::open(dir.filePath("registry.db"));
        ASSERT_TRUE(store->isOpen()) << qPrintable(store->error());
    }

    // A second, empty store file in the same directory, for round trips that must start from
    // nothing. EXPECT is used instead of ASSERT because gtest's ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<RegistryStore> freshStore(const char* name)
    {
        auto s = RegistryStore::open(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(s->isOpen());
        return s;
    }

    // A value's type number and bytes exactly as the store holds them, not as RegFile would write
    // them out.
    struct Raw {
        std::uint32_t type;
        QByteArray data;
    };
    // Returns nullopt both when the key cannot be opened for reading and when the value is
    // missing. Tests of deletion can therefore use EXPECT_FALSE whichever of the two went away.
    static std::optional<Raw> raw(RegistryStore& s, RegHandle root, const QString& path, const QString& name)
    {
        RegistryKey key;
        if (RegistryKey::open(s, root, path, RegAccess::Read, &key) != RegOk)
            return std::nullopt;
        Raw r{};
        if (s.queryValue(key.handle(), name, &r.type, &r.data) != RegOk)
            return std::nullopt;
        return r;
    }
    // Shorthand for HKEY_LOCAL_MACHINE in the fixture's main store, which most tests use.
    std::optional<Raw> raw(const QString& path, const QString& name)
    {
        return raw(*store, LocalMachineRoot, path, name);
    }
    bool keyExists(const QString& path)
    {
        RegistryKey key;
        return RegistryKey::open(*store, LocalMachineRoot, path, RegAccess::Read, &key) == RegOk;
    }
    // The ASSERTs here return from set only, not from the calling test, so a failed setup shows up
    // as a failure but the test body still runs.
    void set(RegHandle root, const QString& path, const QString& name, std::uint32_t type, const QByteArray& data)
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(*store, root, path, RegAccess::AllAccess, &key), RegOk);
        ASSERT_EQ(store->setValue(key.handle(), name, type, data), RegOk);
    }
    // On failure the status is reported and the caller gets whatever is in bytes, so comparisons
    // that follow still run.
    QByteArray exported(RegistryStore& s, const QString& keyPath)
    {
        QByteArray bytes;
        const Status status = RegFile::exportBytes(s, keyPath, &bytes);
        EXPECT_TRUE(status.isOk()) << qPrintable(status.toString());
        return bytes;
    }

    QTemporaryDir dir;
    std::shared_ptr<RegistryStore> store;
};

// A settings export as Windows' registry editor writes it.
const char* const WindowsExport = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek]

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Orvanta]
"AgentCalibrateTip"="CALIBRATE /TIP=\"T1\""
"RepositoryPath"="C:\\Orvanta\\Repository"
@="Orvanta"
"Units"=dword:00000001
"Offsets"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\
  17,18,19,1a
"Path"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,6b,00,00,00
"Tips"=hex(7):54,00,31,00,00,00,54,00,32,00,00,00,00,00
"Big"=hex(b):01,00,00,00,00,00,00,80
"Nothing"=hex(0):
"Gr\u00f6\u00dfe"="M\u00e4\u00dfig"

[HKEY_CLASSES_ROOT\Viewer.XYZ\Clsid]
@="{6A1F0C2E-0B55-4C3A-9D7E-2F8E61B1C0A4}"

)";

TEST_F(RegFileTest, ImportsAWindowsExport)
{
    QString text = crlf(WindowsExport);
    text.replace(QLatin1String("\\u00f6"), QStringLiteral("ö"))
        .replace(QLatin1String("\\u00df"), QStringLiteral("ß"))
        .replace(QLatin1String("\\u00e4"), QStringLiteral("ä"));
    const Status status = RegFile::importBytes(*store, utf16File(text));
    ASSERT_TRUE(status.isOk()) << qPrintable(status.toString());

    const QString key = "SOFTWARE\\Korvatek\\Orvanta";
    static const struct {
        const char* name;
        std::uint32_t type;
        QByteArray data;
    } expected[] = {
        {"AgentCalibrateTip", RegType::Sz, QByteArray("CALIBRATE /TIP=\"T1\"\0", 20)},
        {"RepositoryPath", RegType::Sz, QByteArray("C:\\Orvanta\\Repository\0", 22)},
        {"", RegType::Sz, QByteArray("Orvanta\0", 8)},
        {"Units", RegType::Dword, QByteArray("\x01\x00\x00\x00", 4)},
        {"Path", RegType::ExpandSz, QByteArray("%TEMP%\\k\0", 9)},
        {"Tips", RegType::MultiSz, QByteArray("T1\0T2\0\0", 7)},
        {"Big", RegType::Qword, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x80", 8)},
        {"Nothing", RegType::None, QByteArray()},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto r = raw(key, QString::fromLatin1(e.name));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, e.type);
        EXPECT_EQ(r->data, e.data);
    }
    // The Offsets line continues over a "\" line end. It must come out as the 27 bytes 0x00
    // through 0x1a in order, so the two lines join with nothing lost or added.
    QByteArray offsets;
    for (int i = 0; i <= 0x1a; ++i)
        offsets.append(char(i));
    EXPECT_EQ(raw(key, "Offsets")->data, offsets);
    // The name was written with mixed case and is looked up as "GRÖßE", so value lookup ignores
    // case, including for Ö.
    EXPECT_EQ(raw(key, QStringLiteral("GRÖßE"))->data, QStringLiteral("Mäßig").toUtf8() + '\0');
    // A second hive in the same file: the Clsid key under ClassesRoot gets its default value, 38
    // characters plus NUL.
    EXPECT_EQ(raw(*store, ClassesRoot, "Viewer.XYZ\\Clsid", "")->data,
              QByteArray("{6A1F0C2E-0B55-4C3A-9D7E-2F8E61B1C0A4}\0", 39));
}

// REGEDIT4 files have no byte order mark, and the two cases differ only in how ß and ä are
// encoded. Both write into the same store, so the second import overwrites the first and must give
// the same UTF-8 bytes. The hex(2) data here ends in a single 00 byte, one byte per code unit
// instead of UTF-16.
TEST_F(RegFileTest, ImportsRegedit4InUtf8OrWindows1252)
{
    static const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"UTF-8", QByteArray("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n\"Name\"=\"Ma\xC3\x9F\"\r\n"
                             "\"Exp\"=hex(2):25,c3,a4,25,00\r\n")},
        {"Windows-1252", QByteArray("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n\"Name\"=\"Ma\xDF\"\r\n"
                                    "\"Exp\"=hex(2):25,e4,25,00\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status status = RegFile::importBytes(*store, c.file);
        ASSERT_TRUE(status.isOk()) << qPrintable(status.toString());
        EXPECT_EQ(raw("SOFTWARE\\K", "Name")->data, QStringLiteral("Maß").toUtf8() + '\0');
        EXPECT_EQ(raw("SOFTWARE\\K", "Exp")->data, QStringLiteral("%ä%").toUtf8() + '\0');
    }
}

// "[-...]" removes a key together with everything below it, so Old goes with Deep. Deleting a key
// or value that was never there is not an error. "=-" removes a named value and "@=-" removes the
// default value.
TEST_F(RegFileTest, DeletesKeysAndValues)
{
    set(LocalMachineRoot, "SOFTWARE\\Korvatek\\Old\\Deep", "V", RegType::Sz, "x");
    set(LocalMachineRoot, "SOFTWARE\\Korvatek\\Keep", "Gone", RegType::Sz, "x");
    set(LocalMachineRoot, "SOFTWARE\\Korvatek\\Keep", "", RegType::Sz, "x");
    set(LocalMachineRoot, "SOFTWARE\\Korvatek\\Keep", "Stays", RegType::Sz, "x");
    const QString text = crlf("Windows Registry Editor Version 5.00\n\n"
                              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Old]\n"
                              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\NeverThere]\n\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Keep]\n"
                              "\"Gone\"=-\n@=-\n\"NeverThere\"=-\n");
    const Status status = RegFile::importText(*store, text);
    ASSERT_TRUE(status.isOk()) << qPrintable(status.toString());
    EXPECT_FALSE(keyExists("SOFTWARE\\Korvatek\\Old"));
    EXPECT_FALSE(raw("SOFTWARE\\Korvatek\\Keep", "Gone"));
    EXPECT_FALSE(raw("SOFTWARE\\Korvatek\\Keep", ""));
    EXPECT_TRUE(raw("SOFTWARE\\Korvatek\\Keep", "Stays"));
}

// Line numbers count from 1, starting at the header. A broken continuation names the line that
// holds the bad byte (4), while a file ending inside a continuation names the line where the value
// began (3). HKLM is accepted as a hive name, HKEY_CURRENT_USER is not, and a dword allows at most
// eight hex digits.
TEST_F(RegFileTest, MalformedFilesNameTheLineAndChangeNothing)
{
    static const struct {
        const char* name;
        const char* text;
        int line;
    } cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n", 1},
        {"wrong header", "Windows Registry Editor Version 4.00\n", 1},
        {"unknown hive", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n", 3},
        {"unclosed key line", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\n", 2},
        {"value before any key", "REGEDIT4\n\"A\"=\"1\"\n", 2},
        {"value below a deletion", "REGEDIT4\n[-HKLM\\SOFTWARE\\A]\n\"A\"=\"1\"\n", 3},
        {"missing equals", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\" \"1\"\n", 3},
        {"unterminated name", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A=\"1\n", 3},
        {"unterminated text", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=\"1\n", 3},
        {"unknown escape", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=\"C:\\Temp\"\n", 3},
        {"text after the value", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=\"1\" x\n", 3},
        {"dword too long", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=dword:123456789\n", 3},
        {"dword not hex", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=dword:12g4\n", 3},
        {"dword empty", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=dword:\n", 3},
        {"bad hex byte", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex:01,zz\n", 3},
        {"hex byte too wide", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex:01,100\n", 3},
        {"bad byte on a continued line", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex:01,02,\\\n  03,x4\n", 4},
        {"file ends inside a continuation", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex:01,\\", 3},
        {"bad hex type", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex(q):01\n", 3},
        {"unknown data", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=str:1\n", 3},
        {"stray text", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\nhello\n", 3},
        {"odd UTF-16 text data", "Windows Registry Editor Version 5.00\n[HKLM\\SOFTWARE\\A]\n\"A\"=hex(2):41\n", 3},
        {"error after valid lines",
         "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"A\"=\"1\"\n[HKLM\\SOFTWARE\\B]\n\"B\"=\"2\"\n\"C\"=dword:x\n", 6},
    };
    set(LocalMachineRoot, "SOFTWARE\\Sentinel", "V", RegType::Sz, "1");
    // Snapshot of the whole HKLM export with one value in it. Every failing case must leave this
    // byte-identical, including the last case, whose valid lines before the error must not be
    // kept.
    const QByteArray before = exported(*store, "HKLM");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // importText takes a QString, so no encoding has to be detected; the cases are plain
        // Latin-1.
        const Status status = RegFile::importText(*store, QString::fromLatin1(c.text));
        EXPECT_FALSE(status.isOk());
        EXPECT_EQ(status.line(), c.line) << qPrintable(status.toString());
        EXPECT_TRUE(status.isInvalidData()) << status.code();
        EXPECT_FALSE(status.message().isEmpty());
        EXPECT_EQ(exported(*store, "HKLM"), before);
    }
}

TEST_F(RegFileTest, AFailureWhileApplyingRollsBackTheWholeImport)
{
    set(LocalMachineRoot, "SOFTWARE\\Locked", "V", RegType::Sz, "1");
    // Once protected, the key refuses writes. The import writes New before reaching Locked, so
    // checking afterwards that New is missing shows the earlier write was undone.
    ASSERT_EQ(store->setProtected(LocalMachineRoot, "SOFTWARE\\Locked", true), RegOk);
    const QString text = crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=\"1\"\n\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Locked]\n\"V\"=\"2\"\n");
    const Status status = RegFile::importText(*store, text);
    EXPECT_FALSE(status.isOk());
    // With CRLF lines the count is 1 REGEDIT4, 2 blank, 3 [New], 4 "A", 5 blank, 6 [Locked], 7
    // "V". The error names the line whose write was refused, not the key line.
    EXPECT_EQ(status.line(), 7) << qPrintable(status.toString());
    EXPECT_TRUE(status.isAccessDenied()) << status.code();
    EXPECT_TRUE(status.message().contains("access denied")) << qPrintable(status.message());
    EXPECT_FALSE(keyExists("SOFTWARE\\New"));
    EXPECT_EQ(raw("SOFTWARE\\Locked", "V")->data, "1");

    // Reading a protected key's subkeys in is fine when nothing is written to it.
    const QString below = crlf("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Locked]\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Locked\\Sub]\n\"A\"=\"1\"\n");
    // The Locked key line carries no values and would pass on its own; it is creating Sub below it
    // that fails, and Sub must not be left behind.
    EXPECT_FALSE(RegFile::importText(*store, below).isOk());  // creating below it is not
    EXPECT_FALSE(keyExists("SOFTWARE\\Locked\\Sub"));
}

// A store holding every kind of value the files carry.
void fillVaried(RegistryStore& s)
{
    // ASSERT inside the lambda returns from the lambda only, so fillVaried goes on filling after a
    // failed put.
    auto put = [&s](RegHandle root, const QString& path, const QString& name, std::uint32_t type,
                    const QByteArray& data) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(s, root, path, RegAccess::AllAccess, &key), RegOk);
        ASSERT_EQ(s.setValue(key.handle(), name, type, data), RegOk);
    };
    const QString k = QStringLiteral("SOFTWARE\\Korvatek");
    put(LocalMachineRoot, k, "", RegType::Sz, "root default");
    // A text value stored without a NUL still exports as plain quoted text ("Units"="Metric"
    // below). The round trip compares export bytes, not the stored bytes.
    put(LocalMachineRoot, k + "\\Orvanta", "Units", RegType::Sz, "Metric");  // written without NUL
    put(LocalMachineRoot, k + "\\Orvanta", "Quote \"and\" \\slash", RegType::Sz, "a \"b\" \\c\\");
    put(LocalMachineRoot, k + "\\Orvanta", "Empty", RegType::Sz, QByteArray());
    put(LocalMachineRoot, k + "\\Orvanta", "Lines", RegType::Sz, QByteArray("one\r\ntwo\0", 9));
    // Text with an extra NUL cannot be written as quoted text, so the export falls back to hex(1).
    put(LocalMachineRoot, k + "\\Orvanta", "TwoNuls", RegType::Sz, QByteArray("x\0\0", 3));
    put(LocalMachineRoot, k + "\\Orvanta", "Count", RegType::Dword, QByteArray("\xFF\x00\x10\x80", 4));
    // A dword of only two bytes cannot be written as dword:, so it exports as hex(4) with its two
    // bytes.
    put(LocalMachineRoot, k + "\\Orvanta", "Short", RegType::Dword, QByteArray("\x01\x02", 2));
    put(LocalMachineRoot, k + "\\Orvanta", "Big", RegType::Qword, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    put(LocalMachineRoot, k + "\\Orvanta", "Expand", RegType::ExpandSz, QStringLiteral("%HOME%\\Maß\0").toUtf8());
    put(LocalMachineRoot, k + "\\Orvanta", "Multi", RegType::MultiSz, QByteArray("a\0bc\0\0", 6));
    // 300 bytes, each i*7 cut to a char: long enough to run over several continuation lines of at
    // most 80 characters.
    QByteArray blob;
    for (int i = 0; i < 300; ++i)
        blob.append(char(i * 7));
    put(LocalMachineRoot, k + "\\Orvanta", "Blob", RegType::Binary, blob);
    put(LocalMachineRoot, k + "\\Orvanta", "None", RegType::None, QByteArray());
    // A type number with no name of its own; it exports as hex(1234) with its raw bytes.
    put(LocalMachineRoot, k + "\\Orvanta", "Odd type", 0x1234, "xyz");
    put(LocalMachineRoot, k + QStringLiteral("\\Größe\\Ölwanne"), QStringLiteral("Zähler"), RegType::Sz,
        QStringLiteral("Ünïcödé ✓").toUtf8() + '\0');
    // Keys b, A and _under exist only to test the order in which subkeys are exported.
    put(LocalMachineRoot, k + "\\b", "x", RegType::Sz, "1");
    put(LocalMachineRoot, k + "\\A", "x", RegType::Sz, "1");
    put(LocalMachineRoot, k + "\\_under", "x", RegType::Sz, "1");
    RegistryKey empty;
    // A key with no values at all, so the export must also carry key lines that have nothing under
    // them.
    ASSERT_EQ(RegistryKey::create(s, LocalMachineRoot, k + "\\EmptyKey", RegAccess::AllAccess, &empty), RegOk);
    put(ClassesRoot, "Viewer.XYZ\\Clsid", "", RegType::Sz, "{6A1F0C2E-0B55-4C3A-9D7E-2F8E61B1C0A4}");
}

TEST_F(RegFileTest, ExportImportExportIsByteIdentical)
{
    fillVaried(*store);
    for (const char* keyPath : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek", "HKLM", "HKCR\\Viewer.XYZ"}) {
        SCOPED_TRACE(keyPath);
        const QByteArray first = exported(*store, QString::fromLatin1(keyPath));
        auto other = freshStore(keyPath[3] == 'C' ? "classes.db" : keyPath[2] == 'L' ? "hklm.db" : "korvatek.db");
        const Status status = RegFile::importBytes(*other, first);
        ASSERT_TRUE(status.isOk()) << qPrintable(status.toString());
        // The export of the freshly imported store must equal the first export byte for byte.
        EXPECT_EQ(exported(*other, QString::fromLatin1(keyPath)), first);

        // Importing over the original changes nothing that shows either.
        ASSERT_TRUE(RegFile::importBytes(*store, first).isOk());
        EXPECT_EQ(exported(*store, QString::fromLatin1(keyPath)), first);
    }
}

TEST_F(RegFileTest, ExportWritesVersion5InUtf16WithWindowsConventions)
{
    fillVaried(*store);
    // Given in lower case with the short hive name, the key is written under its full hive name
    // and the spelling the store holds.
    const QByteArray bytes = exported(*store, "hklm\\software\\korvatek");
    ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
    // Decodes the export after the 2 mark bytes as (size - 2) / 2 UTF-16 code units.
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                            (bytes.size() - 2) / 2);
    EXPECT_TRUE(text.startsWith("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek]\r\n"
                                "@=\"root default\"\r\n\r\n"));
    // Every line feed must follow a carriage return. The export starts with its header, so a bare
    // "\n" at position 0 cannot occur.
    EXPECT_FALSE(text.contains(QRegularExpression("[^\r]\n")));
    const QStringList lines = text.split("\r\n");
    for (const QString& line : lines)
        EXPECT_LE(line.size(), 80) << qPrintable(line);
    // Count's stored bytes ff,00,10,80 read little-endian give 0x801000ff. Multi was stored as
    // narrow text, yet it exports as hex(7) with a 00 after each byte.
    static const char* const expectedLines[] = {
        "\"Units\"=\"Metric\"",
        "\"Quote \\\"and\\\" \\\\slash\"=\"a \\\"b\\\" \\\\c\\\\\"",
        "\"Empty\"=\"\"",
        "\"Count\"=dword:801000ff",
        "\"Short\"=hex(4):01,02",
        "\"Big\"=hex(b):01,02,03,04,05,06,07,08",
        "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00",
        "\"TwoNuls\"=hex(1):78,00,00,00,00,00",
        "\"None\"=hex(0):",
        "\"Odd type\"=hex(1234):78,79,7a",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\_under]",
    };
    for (const char* expected : expectedLines)
        EXPECT_TRUE(lines.contains(QString::fromUtf8(expected))) << expected;
    // Subkeys in case-insensitive name order, after the key's values.
    const qsizetype a = text.indexOf("\\Korvatek\\A]"), b = text.indexOf("\\Korvatek\\b]"),
                    g = text.indexOf(QStringLiteral("\\Korvatek\\Größe]")),
                    o = text.indexOf("\\Korvatek\\Orvanta]"), u = text.indexOf("\\Korvatek\\_under]");
    // The order A, b, Größe, Orvanta, _under puts _under last. That holds when names are compared
    // in upper case, because '_' lies above 'Z' but below 'a'.
    EXPECT_LT(a, b);
    EXPECT_LT(b, g);
    EXPECT_LT(g, o);
    EXPECT_LT(o, u);
    // A long binary value continues over lines ending in "\" and starting with two spaces.
    const qsizetype blob = lines.indexOf(QRegularExpression("^\"Blob\"=hex:.*,\\\\$"));
    ASSERT_GE(blob, 0);
    EXPECT_TRUE(lines[blob + 1].startsWith("  "));

    const QByteArray classes = exported(*store, "HKEY_CLASSES_ROOT\\viewer.xyz");
    // A path given as viewer.xyz exports under the stored spelling Viewer.XYZ.
    EXPECT_TRUE(classes.contains(utf16File("[HKEY_CLASSES_ROOT\\Viewer.XYZ]").mid(2)));
}

TEST_F(RegFileTest, ExportFileReplacesTheFileWholeAndReportsErrors)
{
    fillVaried(*store);
    const QString path = dir.filePath("out.reg");
    ASSERT_TRUE(RegFile::exportFile(*store, "HKLM\\SOFTWARE\\Korvatek", path).isOk());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), exported(*store, "HKLM\\SOFTWARE\\Korvatek"));

    // A missing key gives not-found and creates no file. A hive the store does not know gives
    // invalid argument. A directory that does not exist, or a missing input file, gives an I/O
    // error.
    EXPECT_TRUE(RegFile::exportFile(*store, "HKLM\\SOFTWARE\\Missing", dir.filePath("x.reg")).isNotFound());
    EXPECT_FALSE(QFile::exists(dir.filePath("x.reg")));
    EXPECT_TRUE(RegFile::exportFile(*store, "HKCU\\Software", dir.filePath("x.reg")).isInvalidArgument());
    EXPECT_TRUE(RegFile::exportFile(*store, "HKLM", dir.filePath("no/such/dir/x.reg")).isIoError());
    EXPECT_TRUE(RegFile::importFile(*store, dir.filePath("missing.reg")).isIoError());
}

// ---- Exact names and texts, size limit ----------------------------------------------------

// A found input kept in tests/fixtures/registry.
QString foundInput(const char* name)
{
    // KESTRINE_SOURCE_DIR must be a string literal, since it is joined to the path by literal
    // concatenation.
    return QDir(QStringLiteral(KESTRINE_SOURCE_DIR "/tests/fixtures/registry")).filePath(QLatin1String(name));
}

// The subkeys of a key, at most `limit` of them; `ended` tells whether the
// listing ended by itself.
QStringList boundedListing(RegistryStore& s, const QString& path, bool* ended, std::uint32_t limit = 100)
{
    QStringList names;
    RegistryKey key;
    *ended = false;
    if (RegistryKey::open(s, LocalMachineRoot, path, RegAccess::Read, &key) != RegOk)
        return names;
    // The limit stops a listing that never reports its end. ended becomes true only when enumKey
    // returns RegNoMoreItems. Any other failure, reaching the limit, or a key that cannot be
    // opened all leave it false.
    for (std::uint32_t i = 0; i < limit; ++i) {
        QString name;
        const RegStatus status = s.enumKey(key.handle(), i, &name);
        if (status != RegOk) {
            *ended = status == RegNoMoreItems;
            break;
        }
        names.append(name);
    }
    return names;
}

// Text as written (QString::fromUtf16 would drop a leading U+FEFF).
QString exact(const char16_t* text)
{
    // Copies the char16_t units up to the first NUL straight into a QString, so a leading U+FEFF
    // stays part of the name.
    return QString(reinterpret_cast<const QChar*>(text), qsizetype(std::char_traits<char16_t>::length(text)));
}

QString utf16Text(const QByteArray& exportedBytes)
{
    // Like exact, but for an export: it skips only the 2-byte file mark and keeps any U+FEFF
    // inside the text.
    return QString(reinterpret_cast<const QChar*>(exportedBytes.constData() + 2), (exportedBytes.size() - 2) / 2);
}

TEST_F(RegFileTest, NamesThatBeginWithAByteOrderMarkCrossTheStoreExactly)
{
    static const struct {
        const char* file;
        const char* parent;  // below HKEY_LOCAL_MACHINE
        const char16_t* subkey;
        const char16_t* valueKey;  // nullptr: no value to look at
        const char16_t* valueName;
        const char* exportKey;
    } cases[] = {
        {"bom-only-key-name.reg", "", u"\uFEFF", nullptr, nullptr, "HKEY_LOCAL_MACHINE"},
        {"bom-starts-key-name.reg", "SOFTWARE", u"\uFEFFKorvatek", u"SOFTWARE\\\uFEFFKorvatek", u"v", "HKLM\\SOFTWARE"},
        {"bom-starts-value-name.reg", "SOFTWARE", u"K", u"SOFTWARE\\K", u"\uFEFFName", "HKLM\\SOFTWARE\\K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto s = freshStore(c.file);
        const Status imported = RegFile::importFile(*s, foundInput(c.file));
        ASSERT_TRUE(imported.isOk()) << qPrintable(imported.toString());

        bool ended = false;
        // An empty parent lists the subkeys of HKEY_LOCAL_MACHINE itself, where the first case's
        // key named only U+FEFF lives.
        const QStringList names = boundedListing(*s, QString::fromLatin1(c.parent), &ended);
        ASSERT_TRUE(ended) << "the listing does not end: " << qPrintable(names.mid(0, 6).join(", "));
        // The name must appear exactly once, neither stripped of its mark nor listed twice.
        EXPECT_EQ(names.count(exact(c.subkey)), 1) << qPrintable(names.join(", "));

        if (c.valueKey) {
            const QString keyPath = exact(c.valueKey);
            const QString valueName = exact(c.valueName);
            RegistryKey key;
            ASSERT_EQ(RegistryKey::open(*s, LocalMachineRoot, keyPath, RegAccess::Read, &key), RegOk);
            QString listed;
            // Index 0 must be the one value in the key, listed under its name with the mark.
            EXPECT_EQ(s->enumValue(key.handle(), 0, &listed, nullptr, nullptr), RegOk);
            EXPECT_EQ(listed, valueName);
            EXPECT_TRUE(raw(*s, LocalMachineRoot, keyPath, valueName).has_value());
        }

        // Exported with the mark, and back again to the same bytes.
        const QByteArray first = exported(*s, QString::fromLatin1(c.exportKey));
        ASSERT_FALSE(first.isEmpty());
        // The export writes the U+FEFF of the name into the text instead of dropping it.
        EXPECT_TRUE(utf16Text(first).contains(QChar(0xFEFF))) << qPrintable(utf16Text(first));
        auto copy = freshStore((QByteArray(c.file) + ".copy").constData());
        ASSERT_TRUE(RegFile::importBytes(*copy, first).isOk());
        EXPECT_EQ(exported(*copy, QString::fromLatin1(c.exportKey)), first);
    }
}

TEST_F(RegFileTest, TextDataKeepsALeadingByteOrderMark)
{
    static const struct {
        const char* name;
        QByteArray file;
        QByteArray stored;
    } cases[] = {
        {"UTF-16 text starting with U+FEFF", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n"
                                              "\"T\"=hex(1):ff,fe,41,00,00,00\n",
         QByteArray("\xEF\xBB\xBF" "A\0", 5)},
        {"UTF-16 text starting with U+FFFE", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n"
                                              "\"T\"=hex(1):fe,ff,41,00,00,00\n",
         QByteArray("\xEF\xBF\xBE" "A\0", 5)},
        {"REGEDIT4 text starting with U+FEFF", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"T\"=hex(1):ef,bb,bf,41,00\n",
         QByteArray("\xEF\xBB\xBF" "A\0", 5)},
        {"quoted text starting with U+FEFF", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"T\"=\"\xEF\xBB\xBF" "A\"\n",
         QByteArray("\xEF\xBB\xBF" "A\0", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = freshStore(c.name);
        const Status status = RegFile::importBytes(*s, c.file);
        ASSERT_TRUE(status.isOk()) << qPrintable(status.toString());
        const auto value = raw(*s, LocalMachineRoot, "SOFTWARE\\K", "T");
        ASSERT_TRUE(value.has_value());
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(value->data.toHex(), c.stored.toHex());

        // And back through an export.
        auto copy = freshStore((QByteArray(c.name) + " copy").constData());
        ASSERT_TRUE(RegFile::importBytes(*copy, exported(*s, "HKLM\\SOFTWARE\\K")).isOk());
        const auto again = raw(*copy, LocalMachineRoot, "SOFTWARE\\K", "T");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->data.toHex(), c.stored.toHex());
    }
}

TEST_F(RegFileTest, InputAboveTheSizeLimitIsRefusedUnread)
{
    QFile big(dir.filePath("big.reg"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n;");
    ASSERT_TRUE(big.resize(RegFile::MaxFileSize + 1));  // sparse: the rest reads as NULs
    big.close();

    static const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"a file one byte too large", dir.filePath("big.reg")},
        {"a device without end", QStringLiteral("/dev/zero")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips the device case on systems that do not have it.
        if (!QFileInfo::exists(c.path))
            continue;
        // Both cases are refused without reading to the end; /dev/zero has no end, so reading it
        // fully could not finish.
        const Status status = RegFile::importFile(*store, c.path);
        EXPECT_FALSE(status.isOk());
        EXPECT_TRUE(status.message().contains("larger than 64 MiB")) << qPrintable(status.toString());
        QByteArray bytes;
        // readFile refuses too and leaves bytes empty, so no partial content is handed back.
        EXPECT_FALSE(RegFile::readFile(c.path, &bytes).isOk());
        EXPECT_TRUE(bytes.isEmpty());
    }
    // The header and key line at the start of the big file were not imported either.
    EXPECT_FALSE(keyExists("SOFTWARE\\Big"));
    // The same limit applies to bytes given directly to importBytes.
    EXPECT_FALSE(RegFile::importBytes(*store, QByteArray(RegFile::MaxFileSize + 1, ';')).isOk());
}

TEST_F(RegFileTest, ExportRefusesASubtreeDeeperThanTheLimit)
{
    QStringList parts;
    for (int i = 0; i <= RegFile::MaxExportDepth; ++i)
        parts << QStringLiteral("d");
    RegistryKey deep;
    // One create call makes every missing key along the path, as the export of Deep below it
    // shows. MaxExportDepth+1 levels of d lie below Deep.
    ASSERT_EQ(RegistryKey::create(*store, LocalMachineRoot, "SOFTWARE\\Deep\\" + parts.join('\\'), RegAccess::Read, &deep),
              RegOk);
    QByteArray bytes;
    const Status status = RegFile::exportBytes(*store, "HKLM\\SOFTWARE\\Deep", &bytes);
    EXPECT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains("deeper than 512 levels")) << qPrintable(status.toString());
    parts.removeLast();
    // Exported from the first d, only MaxExportDepth levels lie below the exported key, which the
    // limit allows. The refusal depends on the depth below the key being exported.
    ASSERT_TRUE(RegFile::exportBytes(*store, "HKLM\\SOFTWARE\\Deep\\d", &bytes).isOk());
}

} // namespace

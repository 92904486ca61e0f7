/*
 * Checks ResLibrary against a text library that lrelease compiles afresh for each test from three
 * known texts, and against byte-level changes of it. SetUp keeps the good file's bytes; writeBytes
 * overwrites one file in the test's temporary folder for each variant, so every load reads only
 * the latest variant. The tests cover correct lookups, refusal of files that are no library,
 * prefixes of every length, every byte flipped in turn, and files that are missing, a directory or
 * too large.
 */
#include "text/ResLibrary.h"

#include "TextTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

using kestrine::ResLibrary;

namespace {

class ResLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_good = m_dir.path() + "/ENU70000.DLL";
        kestrine::test::buildTextLibrary(m_good, m_texts);
        QFile file(m_good);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        m_bytes = file.readAll();
    }

    QString writeBytes(const QByteArray& bytes)
    {
        // One fixed name, truncated on each write, so the loops below reuse a single file.
        const QString path = m_dir.path() + "/damaged.DLL";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    // A loaded library gives each text right or not at all, never another.
    void expectRightOrNothing(const ResLibrary& library)
    {
        // A null text means none was found; any non-null text must equal the one the library was
        // built from.
        for (const auto& [id, text] : m_texts) {
            const QString got = library.text(id);
            EXPECT_TRUE(got.isNull() || got == text) << id;
        }
    }

    QTemporaryDir m_dir;
    // 70000 holds a placeholder, to show that %0% comes back from the compiled file unchanged.
    std::map<int, QString> m_texts{{70000, "Template %0%."}, {70014, "Machine not ready."}, {70015, "Title"}};
    QString m_good;
    QByteArray m_bytes;
};

TEST_F(ResLibraryTest, GivesTheTextsOfItsIdentifiers)
{
    const auto library = ResLibrary::load(m_good);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->text(70014), "Machine not ready.");
    EXPECT_EQ(library->text(70000), "Template %0%.");
    // A missing id gives a null string, not merely an empty one.
    EXPECT_TRUE(library->text(70099).isNull()) << "no text for it at all";
    EXPECT_TRUE(library->text(-1).isNull());
}

TEST_F(ResLibraryTest, RefusesFilesThatAreNoTextLibrary)
{
    // Each variant only appends to the good bytes or cuts them, so all that makes it fail is the
    // defect its row names.
    QByteArray withDependency = m_bytes;
    withDependency.append(char(0x96)).append(QByteArray("\x00\x00\x00\x04", 4)).append("x.qm");
    QByteArray unknownBlock = m_bytes;
    unknownBlock.append(char(0x01)).append(QByteArray(4, '\0'));
    QByteArray trailingByte = m_bytes + "!";
    QByteArray longBlock = m_bytes;
    longBlock.append(char(0x69)).append(QByteArray("\x7f\xff\xff\xff", 4));
    static const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", ""},
        {"a Windows module", QByteArray("MZ\x90\x00\x03\x00\x00\x00", 8) + QByteArray(200, '\0')},
        {"text", "70014=Machine not ready\n"},
        {"signature only", m_bytes.left(16)},
        {"signature and half a block header", m_bytes.left(19)},
        {"references another catalogue", withDependency},
        {"unknown block", unknownBlock},
        {"stray byte at the end", trailingByte},
        {"block longer than the file", longBlock},
    };
    // Each row is refused both by the in-memory check and by loading it from a file.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(ResLibrary::isWellFormed(row.bytes));
        EXPECT_EQ(ResLibrary::load(writeBytes(row.bytes)), nullptr);
    }
    // The unchanged bytes pass, so the refusals above come from the alterations alone.
    EXPECT_TRUE(ResLibrary::isWellFormed(m_bytes));
}

TEST_F(ResLibraryTest, TruncatedLibraryEitherFailsOrGivesOnlyRightTexts)
{
    // Every prefix from the empty file up to one byte short; a prefix may load, but then must give
    // no wrong text.
    for (qsizetype cut = 0; cut < m_bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto library = ResLibrary::load(writeBytes(m_bytes.left(cut)));
        if (library)
            expectRightOrNothing(*library);
    }
}

TEST_F(ResLibraryTest, CorruptedBytesNeverBreakTheLoader)
{
    // Every byte flipped in turn: the library loads or not, and a lookup in
    // what loads returns, whatever it returns.
    for (qsizetype at = 0; at < m_bytes.size(); ++at) {
        SCOPED_TRACE(at);
        QByteArray bytes = m_bytes;
        // 0xA5 has four bits set, so the XOR always changes the byte.
        bytes[at] = char(bytes[at] ^ 0xA5);
        const auto library = ResLibrary::load(writeBytes(bytes));
        if (library) {
            // The results are ignored: this test fails only if a lookup crashes or never returns.
            for (const auto& entry : m_texts)
                (void)library->text(entry.first);
        }
    }
}

TEST_F(ResLibraryTest, RefusesWhatCannotBeALibrary)
{
    EXPECT_EQ(ResLibrary::load(m_dir.path() + "/missing.DLL"), nullptr);
    EXPECT_EQ(ResLibrary::load(m_dir.path()), nullptr) << "a directory";

    const QString huge = m_dir.path() + "/huge.DLL";
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(m_bytes);
    // resize() pads with zero bytes to one past MaxFileSize, so the file is refused for its size
    // although its start is a valid library.
    ASSERT_TRUE(file.resize(ResLibrary::MaxFileSize + 1));
    file.close();
    EXPECT_EQ(ResLibrary::load(huge), nullptr);
}

} // namespace

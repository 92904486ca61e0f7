#include "text/ResLibrary.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtEndian>

#include <optional>

Q_LOGGING_CATEGORY(lcResLibrary, "kestrine.text")

// Layout of a compiled catalogue, as lrelease writes it:
//   16 bytes of signature, then blocks, each a tag byte, a 32-bit big-endian
//   length and that many bytes. Only the Messages block is read; the others
//   (hash index, contexts, numerus rules, language) are checked for fitting
//   and skipped.
//   The Messages block is a run of messages, each a run of fields ended by
//   an End tag. Fields are a tag byte, then (except for End and the 4-byte
//   obsolete field) a 32-bit big-endian length and that many bytes:
//   source text and context as 8-bit text, translation as UTF-16 big-endian
//   (length 0xFFFFFFFF: no translation). An id-based catalogue files each
//   message under an empty context with the id as its source text.
namespace kestrine {

namespace {

constexpr unsigned char CatalogueMagic[16] = {
    0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
    0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD,
};

// Block tags. Dependencies (0x96) would name further catalogues to load; a
// text library has none and is refused when it does.
enum BlockTag : unsigned char {
    Contexts = 0x2f,
    Hashes = 0x42,
    Messages = 0x69,
    NumerusRules = 0x88,
    Language = 0xa7,
};

// Field tags inside a message.
enum FieldTag : unsigned char {
    End = 1,
    SourceText16 = 2,
    Translation = 3,
    Context16 = 4,
    Obsolete1 = 5,
    SourceText = 6,
    Context = 7,
    Comment = 8,
};

constexpr quint32 NoTranslation = 0xFFFFFFFFu;

// A bounds-checked reader over one block.
class Reader {
public:
    Reader(const unsigned char* begin, qsizetype size) : m_pos(begin), m_end(begin + size) {}

    bool atEnd() const { return m_pos == m_end; }
    qsizetype left() const { return m_end - m_pos; }

    std::optional<unsigned char> byte()
    {
        if (left() < 1)
            return std::nullopt;
        return *m_pos++;
    }

    std::optional<quint32> length()
    {
        if (left() < 4)
            return std::nullopt;
        const quint32 value = qFromBigEndian<quint32>(m_pos);
        m_pos += 4;
        return value;
    }

    std::optional<QByteArrayView> bytes(quint32 count)
    {
        if (quint64(count) > quint64(left()))
            return std::nullopt;
        const QByteArrayView view(reinterpret_cast<const char*>(m_pos), qsizetype(count));
        m_pos += count;
        return view;
    }

private:
    const unsigned char* m_pos;
    const unsigned char* m_end;
};

QString fromUtf16BigEndian(QByteArrayView bytes)
{
    QString text(bytes.size() / 2, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromBigEndian<quint16>(in + 2 * i));
    return text;
}

// Reads every message of a Messages block into `texts` (when given). False
// when any byte of the block does not fit the layout.
bool readMessages(Reader block, QHash<QString, QString>* texts)
{
    while (!block.atEnd()) {
        QByteArray context;
        QByteArray source;
        std::optional<QString> translation;
        for (;;) {
            const std::optional<unsigned char> tag = block.byte();
            if (!tag)
                return false;
            if (*tag == End)
                break;
            if (*tag == Obsolete1) {
                if (!block.bytes(4))
                    return false;
                continue;
            }
            const std::optional<quint32> length = block.length();
            if (!length)
                return false;
            if (*tag == Translation && *length == NoTranslation)
                continue;
            const std::optional<QByteArrayView> data = block.bytes(*length);
            if (!data)
                return false;
            switch (*tag) {
            case Translation:
                if (data->size() % 2 != 0)
                    return false;
                if (!translation)  // plural forms follow the first; the agent uses the first
                    translation = fromUtf16BigEndian(*data);
                break;
            case SourceText:
                source = data->toByteArray();
                break;
            case Context:
                context = data->toByteArray();
                break;
            case SourceText16:
            case Context16:
            case Comment:
                break;
            default:
                return false;
            }
        }
        if (texts && context.isEmpty() && translation && !source.isEmpty())
            texts->insert(QString::fromUtf8(source), *translation);
    }
    return true;
}

// Walks the blocks; reads the messages into `texts` when given.
bool readCatalogue(const QByteArray& data, QHash<QString, QString>* texts)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    if (data.size() < qsizetype(sizeof CatalogueMagic) || memcmp(bytes, CatalogueMagic, sizeof CatalogueMagic) != 0)
        return false;
    Reader blocks(bytes + sizeof CatalogueMagic, data.size() - qsizetype(sizeof CatalogueMagic));
    bool hasMessages = false;
    while (!blocks.atEnd()) {
        const std::optional<unsigned char> tag = blocks.byte();
        const std::optional<quint32> length = blocks.length();
        if (!tag || !length)
            return false;
        const std::optional<QByteArrayView> block = blocks.bytes(*length);
        if (!block)
            return false;
        switch (*tag) {
        case Messages:
            if (hasMessages)
                return false;
            hasMessages = true;
            if (!readMessages(Reader(reinterpret_cast<const unsigned char*>(block->data()), block->size()), texts))
                return false;
            break;
        case Contexts:
        case Hashes:
        case NumerusRules:
        case Language:
            break;
        default:  // Dependencies, or anything this loader does not know
            return false;
        }
    }
    return hasMessages;
}

} // namespace

bool ResLibrary::isWellFormed(const QByteArray& data)
{
    return readCatalogue(data, nullptr);
}

std::unique_ptr<ResLibrary> ResLibrary::load(const QString& nativePath)
{
    QFile file(nativePath);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    if (file.size() > MaxFileSize) {
        qCWarning(lcResLibrary) << "text library" << nativePath << "is too large to be one; ignored";
        return nullptr;
    }
    const QByteArray data = file.read(MaxFileSize + 1);
    std::unique_ptr<ResLibrary> library(new ResLibrary);
    if (data.size() > MaxFileSize || !readCatalogue(data, &library->m_texts)) {
        qCWarning(lcResLibrary) << "text library" << nativePath << "is damaged; ignored";
        return nullptr;
    }
    return library;
}

QString ResLibrary::text(std::int32_t id) const
{
    const auto it = m_texts.constFind(QString::number(id));
    return it == m_texts.constEnd() ? QString() : *it;
}

} // namespace kestrine

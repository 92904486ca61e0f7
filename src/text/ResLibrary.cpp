#include "text/ResLibrary.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtEndian>

Q_LOGGING_CATEGORY(lcResLibrary, "kestrine.text")

namespace kestrine {

namespace {

// The signature every compiled Qt catalogue starts with.
constexpr unsigned char CatalogueMagic[16] = {
    0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
    0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD,
};

// Block tags of a catalogue. Dependencies (0x96) would make the translator
// read further files; a text library has none and is refused when it does.
enum BlockTag : unsigned char {
    Contexts = 0x2f,
    Hashes = 0x42,
    Messages = 0x69,
    NumerusRules = 0x88,
    Dependencies = 0x96,
    Language = 0xa7,
};

} // namespace

bool ResLibrary::isWellFormed(const QByteArray& data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype size = data.size();
    if (size < qsizetype(sizeof CatalogueMagic) || memcmp(bytes, CatalogueMagic, sizeof CatalogueMagic) != 0)
        return false;
    bool hasMessages = false;
    qsizetype pos = sizeof CatalogueMagic;
    while (pos < size) {
        if (size - pos < 5)
            return false;
        const unsigned char tag = bytes[pos];
        const quint32 length = qFromBigEndian<quint32>(bytes + pos + 1);
        pos += 5;
        if (length > quint64(size - pos))
            return false;
        switch (tag) {
        case Messages:
            hasMessages = length > 0;
            break;
        case Contexts:
        case Hashes:
        case NumerusRules:
        case Language:
            break;
        default:  // Dependencies, or anything this loader does not know
            return false;
        }
        pos += qsizetype(length);
    }
    return hasMessages;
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
    std::unique_ptr<ResLibrary> library(new ResLibrary);
    library->m_data = file.read(MaxFileSize + 1);
    if (library->m_data.size() > MaxFileSize || !isWellFormed(library->m_data)) {
        qCWarning(lcResLibrary) << "text library" << nativePath << "is damaged; ignored";
        return nullptr;
    }
    // The translator keeps pointers into m_data, which lives as long as it.
    if (!library->m_translator.load(reinterpret_cast<const uchar*>(library->m_data.constData()),
                                    int(library->m_data.size()))) {
        qCWarning(lcResLibrary) << "text library" << nativePath << "is damaged; ignored";
        return nullptr;
    }
    return library;
}

QString ResLibrary::text(std::int32_t id) const
{
    // Id-based catalogues file each message under an empty context with the
    // id as its source text, which is how qtTrId() looks texts up.
    const QByteArray key = QByteArray::number(id);
    return m_translator.translate(nullptr, key.constData());
}

} // namespace kestrine

/*
 * Decodes store bytes into QString so that a leading U+FEFF or U+FFFE stays a character.
 */
#include "platform/TextCodec.h"

#include <QStringDecoder>
#include <QtEndian>

namespace kestrine::platform {

QString TextCodec::fromUtf8(QByteArrayView bytes, bool* valid)
{
    // Stateless keeps nothing between calls. ConvertInitialBom turns a leading U+FEFF into a
    // character instead of consuming it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(bytes);
    if (valid)
        *valid = !utf8.hasError();
    return text;
}

QString TextCodec::fromUtf16Le(QByteArrayView bytes)
{
    QString text(bytes.size() / 2, Qt::Uninitialized);
    QChar* out = text.data();
    // The test i + 1 < size stops before an odd last byte. For 5 bytes the string has 2 units, and
    // i runs 0 and 2.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        out[i / 2] = QChar(qFromLittleEndian<char16_t>(bytes.data() + i));
    return text;
}

} // namespace kestrine::platform

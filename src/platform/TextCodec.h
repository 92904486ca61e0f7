#pragma once

#include <QByteArrayView>
#include <QString>

namespace kestrine::platform {

// Decoding that keeps every character. Names and texts of the settings store
// must cross it byte-exact: Qt's own decoders (QString::fromUtf8,
// QString::fromUtf16, QStringDecoder without ConvertInitialBom) drop a
// leading U+FEFF as a byte-order mark, and fromUtf16 even swaps the byte
// order after a leading U+FFFE, so a name "\uFEFFName" would come back as
// "Name" and no longer be found by its own listing.
class TextCodec {
public:
    // UTF-8 as written, a leading U+FEFF included. Invalid sequences become
    // U+FFFD; `valid` (optional) tells whether there were none.
    static QString fromUtf8(QByteArrayView bytes, bool* valid = nullptr);
    // UTF-16 little-endian code units as written, without looking for a
    // byte-order mark. An odd last byte is dropped.
    static QString fromUtf16Le(QByteArrayView bytes);
};

} // namespace kestrine::platform

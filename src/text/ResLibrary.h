#pragma once

#include <QByteArray>
#include <QString>
#include <QTranslator>

#include <cstdint>
#include <memory>

namespace kestrine {

// One operator-text library: the texts of one language and one block of
// 1000 identifiers, such as ENU70000.DLL. Despite the name the file is no
// program module: it is a Qt translation catalogue (.qm) compiled by lrelease
// from an id-based .ts source, where each message's id is the decimal text
// identifier. It is read as data and nothing in it is ever run.
//
// A file that is missing, unreadable, larger than any text library could be,
// or not a well-formed catalogue does not load; the caller treats it exactly
// like a library that was not found.
class ResLibrary {
public:
    // Reads the library at `nativePath`; nullptr when it does not load.
    static std::unique_ptr<ResLibrary> load(const QString& nativePath);

    // The text of `id`, or a null QString when the library has none for it.
    QString text(std::int32_t id) const;

    // True when the bytes have the structure of a catalogue the loader
    // accepts: the catalogue signature, then known blocks whose lengths fit
    // the data exactly, with messages and without references to other
    // catalogues.
    static bool isWellFormed(const QByteArray& data);

    // Upper bound of a library's size; larger files are refused unread.
    static constexpr qint64 MaxFileSize = 4 * 1024 * 1024;

    ResLibrary(const ResLibrary&) = delete;
    ResLibrary& operator=(const ResLibrary&) = delete;

private:
    ResLibrary() = default;

    QByteArray m_data;  // the translator reads from these bytes; declared first so it outlives m_translator
    QTranslator m_translator;
};

} // namespace kestrine

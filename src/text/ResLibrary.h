#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>

namespace kestrine {

// One operator-text library: the texts of one language and one block of
// 1000 identifiers, such as ENU70000.DLL. Despite the name the file is no
// program module: it is a Qt translation catalogue (.qm) compiled by lrelease
// from an id-based .ts source, where each message's id is the decimal text
// identifier. It is read as data and nothing in it is ever run.
//
// The catalogue is read by this class itself, with every length checked
// against the data, and not handed to QTranslator, whose reader trusts the
// offsets in the file: a damaged catalogue must not be able to crash the
// agent. A file that is missing, unreadable, larger than any text library
// could be, or not a well-formed catalogue in every byte does not load; the
// caller treats it exactly like a library that was not found.
class ResLibrary {
public:
    // Reads the library at `nativePath`; nullptr when it does not load.
    static std::unique_ptr<ResLibrary> load(const QString& nativePath);

    // The text of `id`, or a null QString when the library has none for it.
    QString text(std::int32_t id) const;

    // True when the bytes have the structure of a catalogue the loader
    // accepts: the catalogue signature, then known blocks whose lengths fit
    // the data exactly, with messages and without references to other
    // catalogues, every message well formed.
    static bool isWellFormed(const QByteArray& data);

    // How many texts the library holds.
    int size() const { return int(m_texts.size()); }

    // Upper bound of a library's size; larger files are refused unread.
    static constexpr qint64 MaxFileSize = 4 * 1024 * 1024;

    ResLibrary(const ResLibrary&) = delete;
    ResLibrary& operator=(const ResLibrary&) = delete;

private:
    ResLibrary() = default;

    QHash<QString, QString> m_texts;  // by identifier in decimal
};

} // namespace kestrine

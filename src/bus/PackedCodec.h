#pragma once

#include "automation/Variant.h"
#include "bus/ValueTally.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstdint>

namespace kestrine::automation {

// Automation values packed into one byte array, for calls between two of
// Kestrine's own processes on a direct connection (InvokePacked). sd-bus
// builds and reads the nested "(qv)" format container by container, with an
// allocation and a signature copy for each; this form is one "ay" that
// sd-bus copies in and lends out whole.
//
// Every number is little-endian, without alignment. A value is its type
// tag (u16, numbered as in WireCodec) followed by:
//
//   Empty, Null, Missing   nothing
//   Integer, Boolean       i16 (True = -1)
//   Long                   i32
//   Double                 f64
//   String                 u32 count of UTF-16 code units, then the units
//   Object                 u8 length and the owner's bus name (ASCII; empty
//                          for Nothing), u32 length and the object path
//   Array                  u8 dimensions (0 to 2), (i32 lower, i32 count)
//                          per dimension, then the elements, first index
//                          varying fastest
//
// Reading checks what WireCodec's reading checks, with the same limits
// (nesting, elements, object references) and the same error (automation
// error 5, "malformed value from <peer>: ..."), and in addition that no
// length runs past the end. Writing counts the bytes against
// BusConnection::MaxMessageBytes and refuses more with -EMSGSIZE.
class PackedCodec {
public:
    // `resolver` turns object references into addresses and back; `peer`
    // is the unique name of the other side (receiver when writing, sender
    // when reading).
    PackedCodec(ObjectResolver* resolver, QString peer) : m_tally(resolver, std::move(peer)) {}

    // ---- writing: into bytes() ----
    void reserve(qsizetype bytes) { m_out.reserve(bytes); }
    void appendByte(std::uint8_t b) { m_out.append(char(b)); }
    void appendU32(std::uint32_t n);
    // Text as its UTF-16 code units, any of them.
    int appendText(QStringView text);
    // A short ASCII word (u8 length): a party's name.
    int appendWord(const char* word);
    // A value; returns a negative errno (-EMSGSIZE: too large, -E2BIG:
    // nested too deep). Raises the resolver's error for an object the
    // receiver may not hold.
    int appendValue(const Variant& value) { return appendValue(value, 0); }
    const QByteArray& bytes() const { return m_out; }
    // Gives back the references counted for the receiver while writing,
    // for a message that will not be sent.
    void withdrawExports() { m_tally.withdrawExports(); }

    // ---- reading: from the bytes set by setInput() ----
    void setInput(QByteArrayView bytes) { m_in = bytes; m_at = 0; }
    std::uint8_t readByte();
    std::uint32_t readU32();
    QString readText();
    QByteArrayView readWord();
    Variant readValue() { return readValue(0); }
    bool atEnd() const { return m_at == m_in.size(); }
    // Raises malformed when bytes are left over.
    void expectEnd(const char* after);
    [[noreturn]] void malformed(const QString& what) const;

private:
    int appendValue(const Variant& value, int depth);
    int room(std::size_t n);
    template <typename T> void put(T value);
    template <typename T> T take();
    const char* need(qsizetype n);
    Variant readValue(int depth);
    Variant readArray(int depth);
    Variant readObject();

    ValueTally m_tally;
    QByteArray m_out;
    QByteArrayView m_in;
    qsizetype m_at = 0;
};

} // namespace kestrine::automation

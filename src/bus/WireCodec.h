#pragma once

#include "automation/Variant.h"
#include "bus/ValueTally.h"

#include <systemd/sd-bus.h>

#include <QString>
#include <cstdint>
#include <vector>

namespace kestrine::automation {

class ObjectResolver;

// Automation values on the bus. Every value crosses as a D-Bus struct
// "(qv)": a type tag in automation's numbering and the value in a D-Bus
// variant whose signature the tag fixes (docs/dbus.md has the table):
//
//   0 Empty  "y"     1 Null "y"     2 Integer "n"    3 Long "i"
//   5 Double "d"     8 String "s"   9 Object "(so)"  10 Missing "i"
//   11 Boolean "n" (True = -1; "b" is accepted too)
//   0x200C Array "(a(ii)a(qv))": (lower bound, count) per dimension, then
//          the elements with the first index varying fastest.
//
// Decoding checks everything a peer could get wrong and raises
// AutomationError 5 ("malformed value ...") instead of building a value
// from it: an unknown tag, a value whose signature does not match its tag,
// more than two dimensions, bounds that overflow, an element count that
// does not match the bounds, nesting deeper than MaxDepth, more than
// MaxElements elements in one message, or more than MaxObjects object
// references in one message (each one costs a proxy and a message to its
// owner).
//
// Encoding keeps count of the bytes it may add to the message (an upper
// bound of the wire size) and refuses with -EMSGSIZE a value that would take
// the message past BusConnection::MaxMessageBytes, so that a large value
// fails its own call instead of making the bus drop the connection. The
// references it counts for the receiver of objects it encodes are handed
// back by withdrawExports() when the message is not sent after all.
class WireCodec {
public:
    static constexpr int MaxDepth = ValueTally::MaxDepth;
    static constexpr std::size_t MaxElements = ValueTally::MaxElements;
    static constexpr int MaxObjects = ValueTally::MaxObjects;

    enum Tag : std::uint16_t {
        TagEmpty = 0,
        TagNull = 1,
        TagInteger = 2,
        TagLong = 3,
        TagDouble = 5,
        TagString = 8,
        TagObject = 9,
        TagMissing = 10,
        TagBoolean = 11,
        TagArray = 0x200C,
    };

    // `resolver` turns object references into addresses and back; `peer`
    // is the unique name of the other side (receiver when encoding, sender
    // when decoding).
    WireCodec(ObjectResolver* resolver, QString peer) : m_tally(resolver, std::move(peer)) {}

    // Appends "qv" (the struct's two members, for callers that write the
    // struct themselves or a flat "qv" pair). Returns a negative errno.
    int appendTagged(sd_bus_message* m, const Variant& value);
    // Appends "(qv)".
    int append(sd_bus_message* m, const Variant& value);

    // Reads "qv" / "(qv)" at the message's read position.
    Variant readTagged(sd_bus_message* m);
    Variant read(sd_bus_message* m);

    // A value of the typed interface (TypedInterface): one complete type
    // `signature` (b n i d s o (so) (qv)) at the read position, as the
    // automation value it stands for.
    Variant readTyped(sd_bus_message* m, const QByteArray& signature);
    // Appends `value` converted to the automation `type` as `signature`.
    // Raises the conversion's automation error (13, 6); returns a negative
    // errno when the message refuses it (an object of another process
    // where a path of this one is asked for: -EXDEV).
    int appendTyped(sd_bus_message* m, const Variant& value, const QString& type, const QByteArray& signature);

    static const char* signatureOf(std::uint16_t tag);

    // The most bytes the values encoded so far may take on the wire.
    std::size_t encodedBytes() const { return m_bytes; }
    // Adds bytes the caller writes around the values (names, headers).
    void addOverhead(std::size_t bytes) { m_bytes += bytes; }
    // Gives back the references counted for the receiver while encoding,
    // for a message that will not be sent.
    void withdrawExports();

private:
    Variant readValue(sd_bus_message* m, std::uint16_t tag, int depth);
    Variant readArray(sd_bus_message* m, int depth);
    int appendArray(sd_bus_message* m, const Variant& value, int depth);
    int appendTagged(sd_bus_message* m, const Variant& value, int depth);
    static int appendScalar(sd_bus_message* m, std::uint16_t tag, char type, const void* value);
    [[noreturn]] void malformed(const QString& what) const;
    int countBytes(std::size_t n);

    ValueTally m_tally;
    std::size_t m_bytes = 0;
};

} // namespace kestrine::automation

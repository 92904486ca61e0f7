#pragma once

#include "automation/ObjectRef.h"

#include <QString>
#include <cstddef>
#include <vector>

namespace kestrine::automation {

class ObjectResolver;

// What the encoding and decoding of one message's values keep count of,
// whatever the form (WireCodec's variants, PackedCodec's bytes): the
// elements and object references read against the message's limits, and
// the references counted for the receiver of the objects written, which
// are handed back when the message is not sent after all.
class ValueTally {
public:
    static constexpr int MaxDepth = 8;
    static constexpr std::size_t MaxElements = 1u << 20;
    static constexpr int MaxObjects = 256;

    // `resolver` turns object references into addresses and back; `peer` is
    // the unique name of the other side (receiver when writing, sender when
    // reading).
    ValueTally(ObjectResolver* resolver, QString peer) : m_resolver(resolver), m_peer(std::move(peer)) {}

    ObjectResolver* resolver() const { return m_resolver; }
    const QString& peer() const { return m_peer; }

    // Raises automation error 5, "malformed value from <peer>: <what>".
    [[noreturn]] void malformed(const QString& what) const;
    // Counts `n` more elements read; malformed past MaxElements.
    void countElements(std::size_t n);

    // The address `object` goes out as: the owner's bus name and the path
    // (for Nothing, or without a resolver, no name and "/"). A local object
    // is counted for the peer. Raises the resolver's error for an object
    // the peer may not hold.
    void exportObject(const ObjectRef& object, QString* busName, QString* path);
    // The object at an address the peer sent; malformed past MaxObjects in
    // one message, or where no resolver is.
    ObjectRef importObject(const QString& busName, const QString& path);
    // Gives back the references counted by exportObject().
    void withdrawExports();

private:
    ObjectResolver* m_resolver;
    QString m_peer;
    std::size_t m_elements = 0;
    int m_objects = 0;
    std::vector<QString> m_exported;  // paths counted for the peer
};

} // namespace kestrine::automation

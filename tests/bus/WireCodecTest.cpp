// Array bounds as they arrive on the bus, at the edges of 32-bit numbers:
// every dimension must have an upper bound that is a 32-bit number, and a
// bad one is error 5, never an array that later misbehaves.
#include "automation/AutomationError.h"
#include "bus/BusMessage.h"
#include "bus/ObjectResolver.h"
#include "automation/SafeArray.h"
#include "bus/WireCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kestrine::automation;

namespace {

// These are the extremes of 32-bit bounds: an upper bound is lower + count − 1 and must stay
// within them.
constexpr std::int32_t Least = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Most = std::numeric_limits<std::int32_t>::max();

// A bus object that never talks: enough to make messages.
class MessageMaker {
public:
    MessageMaker()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
            return;
        // The other end is kept open for the object's lifetime and closed only in the destructor.
        m_other = pair[1];
        if (sd_bus_new(&m_bus) < 0 || sd_bus_set_fd(m_bus, pair[0], pair[0]) < 0 || sd_bus_start(m_bus) < 0) {
            sd_bus_unref(m_bus);
            m_bus = nullptr;
        }
    }
    ~MessageMaker()
    {
        sd_bus_close_unref(m_bus);
        if (m_other >= 0)
            ::close(m_other);
    }

    // A sealed message holding one "(qv)" array of `n` object references,
    // each to another path of the same process.
    BusMessage objects(int n)
    {
        BusMessage m;
        if (!m_bus || sd_bus_message_new_method_call(m_bus, m.out(), ":1.1", "/x", "org.kestrine.Test", "X") < 0)
            return {};
        int r = sd_bus_message_append(m.get(), "q", std::uint16_t(WireCodec::TagArray));
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_VARIANT, "(a(ii)a(qv))");
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_STRUCT, "a(ii)a(qv)");
        if (r >= 0)
            r = sd_bus_message_append(m.get(), "a(ii)", 1, 0, n);
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_ARRAY, "(qv)");
        for (int i = 0; r >= 0 && i < n; ++i) {
            const QByteArray path = "/o/" + QByteArray::number(i);
            r = sd_bus_message_append(m.get(), "(qv)", std::uint16_t(WireCodec::TagObject), "(so)", ":1.5", path.constData());
        }
        for (int close = 0; r >= 0 && close < 3; ++close)
            r = sd_bus_message_close_container(m.get());
        // The message is sealed with cookie 1 and rewound, so the codec reads it from the first
        // argument.
        if (r < 0 || sd_bus_message_seal(m.get(), 1, 0) < 0 || sd_bus_message_rewind(m.get(), 1) < 0)
            return {};
        return m;
    }

    // A sealed message holding one "(qv)" array value with these bounds and
    // as many Empty elements as they describe (none past MaxElements).
    BusMessage arrayWith(const std::vector<SafeArray::Bound>& bounds)
    {
        BusMessage m;
        if (!m_bus || sd_bus_message_new_method_call(m_bus, m.out(), ":1.1", "/x", "org.kestrine.Test", "X") < 0)
            return {};
        // The product is taken in 64 bits with negative counts clamped to 0. Bounds
        // {{0,1},{Most-1,3}} give 3, and no bounds give 0.
        std::int64_t elements = bounds.empty() ? 0 : 1;
        for (const SafeArray::Bound& b : bounds)
            elements *= std::max(0, b.count);
        int r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_STRUCT, "qv");
        if (r >= 0)
            r = sd_bus_message_append(m.get(), "q", std::uint16_t(WireCodec::TagArray));
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_VARIANT, "(a(ii)a(qv))");
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_STRUCT, "a(ii)a(qv)");
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_ARRAY, "(ii)");
        for (const SafeArray::Bound& b : bounds) {
            if (r >= 0)
                r = sd_bus_message_append(m.get(), "(ii)", b.lower, b.count);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m.get());
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_ARRAY, "(qv)");
        // At most 16 elements are written, so bounds describing an enormous count still build a
        // small message.
        for (std::int64_t i = 0; r >= 0 && i < std::min<std::int64_t>(elements, 16); ++i)
            r = sd_bus_message_append(m.get(), "(qv)", std::uint16_t(WireCodec::TagEmpty), "y", 0);
        for (int close = 0; r >= 0 && close < 4; ++close)
            r = sd_bus_message_close_container(m.get());
        if (r < 0 || sd_bus_message_seal(m.get(), 1, 0) < 0 || sd_bus_message_rewind(m.get(), 1) < 0)
            return {};
        return m;
    }

private:
    sd_bus* m_bus = nullptr;
    int m_other = -1;
};

// Every address becomes an object of its own, as the broker's proxies do.
class CountingResolver : public ObjectResolver {
public:
    bool exportObject(const ObjectRef&, const QString&, QString*, QString*) override { return false; }
    void withdrawExport(const QString&, const QString&) override {}
    ObjectRef importObject(const QString&, const QString&, const QString&) override
    {
        ++imported;
        return ObjectRef();
    }
    int imported = 0;
};

} // namespace

// Each object reference that arrives costs a proxy and a message to its
// owner: one message carries at most WireCodec::MaxObjects of them.
TEST(WireCodecTest, OneMessageCarriesABoundedNumberOfObjects)
{
    MessageMaker maker;
    for (const int n : {WireCodec::MaxObjects, WireCodec::MaxObjects + 1}) {
        SCOPED_TRACE(n);
        BusMessage m = maker.objects(n);
        ASSERT_TRUE(m);
        CountingResolver resolver;
        // A fresh resolver and codec for each n keeps the import counts separate.
        WireCodec codec(&resolver, QStringLiteral(":1.2"));
        if (n <= WireCodec::MaxObjects) {
            EXPECT_NO_THROW(codec.readTagged(m.get()));
            EXPECT_EQ(resolver.imported, n);
            continue;
        }
        try {
            codec.readTagged(m.get());
            ADD_FAILURE() << "accepted";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), AutomationError::InvalidProcedureCall) << e.what();
        }
        // The refusal must come before the codec imports past the limit, not after importing
        // everything.
        EXPECT_LE(resolver.imported, WireCodec::MaxObjects);
    }
}

// An upper bound is lower + count − 1. {Least, 0} gives Least − 1, {Most, 2} gives Most + 1, and
// {Most−1, 3} gives Most + 1. All three fall outside 32 bits and are refused. {Least, 1} and
// {Most, 1} land exactly on an edge and are accepted.
TEST(WireCodecTest, ArrayBoundsAtTheEdgesOf32BitNumbers)
{
    static const struct {
        const char* name;
        std::vector<SafeArray::Bound> bounds;
        bool accepted;
    } cases[] = {
        {"empty, starting at 0", {{0, 0}}, true},
        {"empty, starting at the least number: no upper bound", {{Least, 0}}, false},
        {"second dimension empty at the least number", {{0, 1}, {Least, 0}}, false},
        {"one element at the least number", {{Least, 1}}, true},
        {"one element at the most number", {{Most, 1}}, true},
        {"two elements from the most number", {{Most, 2}}, false},
        {"second dimension past the most number", {{0, 1}, {Most - 1, 3}}, false},
        {"negative count", {{0, -1}}, false},
    };
    MessageMaker maker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusMessage m = maker.arrayWith(c.bounds);
        ASSERT_TRUE(m);
        // No resolver is needed, because these arrays hold no object references.
        WireCodec codec(nullptr, QStringLiteral(":1.2"));
        if (c.accepted) {
            const Variant v = codec.read(m.get());
            ASSERT_TRUE(v.isArray());
            for (std::size_t d = 0; d < c.bounds.size(); ++d) {
                EXPECT_EQ(v.array().lowerBound(int(d)), c.bounds[d].lower);
                // The expected upper bound is worked out in 64 bits so the check itself cannot
                // overflow. For {Least, 1} it is Least + 1 − 1 = Least.
                EXPECT_EQ(std::int64_t(v.array().upperBound(int(d))), std::int64_t(c.bounds[d].lower) + c.bounds[d].count - 1);
            }
        } else {
            try {
                codec.read(m.get());
                ADD_FAILURE() << "accepted";
            } catch (const AutomationError& e) {
                EXPECT_EQ(e.number(), AutomationError::InvalidProcedureCall) << e.what();
            }
        }
    }
}

// The same edges for arrays made in this process: no count or upper bound
// is computed past 32 bits.
TEST(WireCodecTest, ArraysMadeHereKeepTheirBoundsIn32Bits)
{
    // oneDim takes a lower and an upper bound, so a single index at either edge is allowed.
    EXPECT_EQ(SafeArray::oneDim(Most, Most).upperBound(), Most);
    EXPECT_EQ(SafeArray::oneDim(Least, Least).lowerBound(), Least);
    // An upper bound below the lower one gives an empty array, not an error.
    EXPECT_EQ(SafeArray::oneDim(Least + 5, Least).size(), 0u);
    // Starting from one element at Most − 1, resizing the last dimension to Most gives two
    // elements and ends exactly at the edge.
    SafeArray grown = SafeArray::oneDim(Most - 1, Most - 1);
    grown.resizeLast(Most);
    EXPECT_EQ(grown.upperBound(), Most);
    EXPECT_EQ(grown.size(), 2u);

    // Each of these would need 2^32 elements: Least..Most, or 65,536 × 65,536. Each must throw
    // error 7 before anything is allocated.
    static const struct {
        const char* name;
        std::function<void()> make;
    } tooLarge[] = {
        {"every 32-bit index", [] { SafeArray::oneDim(Least, Most); }},
        {"two dimensions of 65,536", [] { SafeArray::twoDim(0, 65535, 0, 65535); }},
        {"resized to every 32-bit index", [] { SafeArray::oneDim(Least, Least).resizeLast(Most); }},
    };
    for (const auto& c : tooLarge) {
        SCOPED_TRACE(c.name);
        try {
            c.make();
            ADD_FAILURE() << "made";
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), 7);
        }
    }
}

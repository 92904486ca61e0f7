// A call or an answer in the packed form (InvokePacked) as a peer on a
// direct connection may send it, read by our decoder:
//   - any bytes are read, or refused with automation error 5, never more;
//   - what was read, written again, reads back to the same bytes once more
//     (the written form is a fixed point: nothing is lost or changed on the
//     second trip, NaN payloads included).
// The first byte chooses: even, the input is a call; odd, an answer to a
// call with four arguments passed by reference.
#include "FuzzSupport.h"
#include "StubResolver.h"

#include "automation/AutomationError.h"
#include "bus/ObjectBroker.h"
#include "bus/PackedCodec.h"

#include <vector>

using namespace kestrine::automation;
namespace fuzz = kestrine::fuzz;

namespace {

fuzz::StubResolver* g_resolver = nullptr;
const QString Peer = QStringLiteral(":1.1");

QByteArray repackCall(QByteArrayView body, bool mustRead)
{
    ObjectBroker::InvokeRequest request;
    bool named = false;
    try {
        request = ObjectBroker::readPackedInvoke(body, g_resolver, Peer, Party::Host, &named);
    } catch (const AutomationError& e) {
        if (mustRead)
            fuzz::fail("a call written by us was refused", e.description());
        if (e.number() != AutomationError::InvalidProcedureCall)
            fuzz::fail("a malformed call raised another error than 5", e.description());
        return {};
    }
    std::vector<Arg> args;
    for (std::size_t i = 0; i < request.values.size(); ++i)
        args.push_back(request.byRef[i] ? Arg::byRef(request.values[i]) : Arg(request.values[i]));
    PackedCodec out(g_resolver, Peer);
    if (ObjectBroker::packInvoke(out, request.member, request.kind, named ? partyName(request.caller) : nullptr, args) < 0)
        fuzz::fail("a call that was read cannot be written again", request.member.left(80));
    return out.bytes();
}

QByteArray repackAnswer(QByteArrayView body, bool mustRead)
{
    std::vector<Variant> values(4);
    std::vector<Arg> args;
    for (Variant& v : values)
        args.push_back(Arg::byRef(v));
    PackedCodec in(g_resolver, Peer);
    in.setInput(body);
    Variant result;
    try {
        result = ObjectBroker::readPackedAnswer(in, args);
    } catch (const AutomationError& e) {
        if (mustRead)
            fuzz::fail("an answer written by us was refused", e.description());
        if (e.number() != AutomationError::InvalidProcedureCall)
            fuzz::fail("a malformed answer raised another error than 5", e.description());
        return {};
    }
    PackedCodec out(g_resolver, Peer);
    if (ObjectBroker::packAnswer(out, result, values, std::vector<bool>(values.size(), true)) < 0)
        fuzz::fail("an answer that was read cannot be written again", result.debugText().left(80));
    return out.bytes();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    g_resolver = new fuzz::StubResolver;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool answer = data[0] & 1;
    const QByteArrayView body(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const auto repack = answer ? repackAnswer : repackCall;
    const QByteArray once = repack(body, false);
    if (!once.isEmpty()) {
        const QByteArray twice = repack(once, true);
        if (twice != once)
            fuzz::fail("written again, the same message changed", QString::fromLatin1(once.toHex() + " / " + twice.toHex()));
    }
    g_resolver->clear();
    return 0;
}

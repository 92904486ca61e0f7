#include "automation/Dispatch.h"

#include "automation/AutomationError.h"
#include "automation/CallTrace.h"

namespace kestrine::automation {

Dispatch::~Dispatch() = default;

void Dispatch::release()
{
    if (--m_refs == 0)
        delete this;
}

void Dispatch::put(QStringView property, Variant value)
{
    Arg args[] = {Arg(std::move(value))};
    invoke(property, CallKind::Put, args);
}

Variant Dispatch::invoke(QStringView member, CallKind kind, std::span<Arg> args)
{
    CallTrace& trace = CallTrace::instance();
    const Party from = CallTrace::currentParty();
    const bool traced = trace.isRecording() && from != m_party;
    const CallTrace::Ticket ticket = traced ? trace.begin(from, m_party, kind, member, args) : CallTrace::Ticket{};

    try {
        // The callee stays alive for the whole call, even if the call drops
        // the last other reference to it.
        ObjectRef self = m_refs > 0 ? ObjectRef(this) : ObjectRef();
        CallTrace::PartyScope scope(runsHere() ? m_party : from);
        Variant result = dispatchCall(member, kind, args);
        if (traced)
            trace.end(ticket, &result, args, nullptr);
        return result;
    } catch (const AutomationError& err) {
        if (traced)
            trace.end(ticket, nullptr, args, &err);
        throw;
    }
}

Variant Dispatch::dispatchCall(QStringView member, CallKind kind, std::span<Arg> args)
{
    const int id = members().find(member, kind);
    if (id < 0)
        throw AutomationError::memberNotFound(typeName(), member.toString());
    const MemberEntry& e = members().entry(id);
    if (int(args.size()) < e.minArgs || int(args.size()) > e.maxArgs)
        throw AutomationError::wrongArgumentCount(typeName(), e.name);

    ArgList list(args);
    try {
        return e.handler(*this, list);
    } catch (const AutomationError&) {
        throw;
    } catch (const std::exception& ex) {
        throw AutomationError::internal(typeName() + u'.' + e.name, QString::fromLocal8Bit(ex.what()));
    } catch (...) {
        throw AutomationError::internal(typeName() + u'.' + e.name, QStringLiteral("unknown exception"));
    }
}

} // namespace kestrine::automation

#include "automation/Dispatch.h"

#include "automation/AutomationError.h"
#include "automation/CallTrace.h"

#include <QScopedValueRollback>

#include <utility>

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

namespace {
thread_local int t_posting = 0;
thread_local int t_discarded = 0;
} // namespace

Dispatch::AnswersDiscarded::AnswersDiscarded()
{
    ++t_discarded;
}

Dispatch::AnswersDiscarded::~AnswersDiscarded()
{
    --t_discarded;
}

bool Dispatch::answersDiscarded()
{
    return t_discarded > 0;
}

Dispatch::Frame::Frame() : m_discarded(std::exchange(t_discarded, 0)), m_posting(std::exchange(t_posting, 0))
{
}

Dispatch::Frame::~Frame()
{
    t_discarded = m_discarded;
    t_posting = m_posting;
}

bool Dispatch::isPosting()
{
    return t_posting > 0;
}

void Dispatch::post(QStringView member, std::span<Arg> args)
{
    // Only the outermost hop is a post: a proxy reads the flag at once, and
    // calls made by an in-process callee are its own business.
    try {
        const QScopedValueRollback<int> posting(t_posting, 1);
        invoke(member, CallKind::Method, args);
    } catch (const AutomationError&) {
        // Discarded by definition: the caller asked for no answer.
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
    const QScopedValueRollback<int> notPosting(t_posting, 0);  // the member's own calls wait for answers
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

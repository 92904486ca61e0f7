#pragma once

#include "automation/Export.h"
#include "automation/Arg.h"
#include "automation/MemberTable.h"
#include "automation/ObjectRef.h"
#include "automation/Party.h"

#include <span>

namespace kestrine::automation {

// Base of every automation object: a reference count, the party it belongs to
// and late-bound calls by member name.
//
// Lifetime: an object starts with no references; the first ObjectRef takes
// one. When the count returns to zero the object deletes itself. Objects are
// used on the apartment thread only; the count is not atomic.
//
// invoke() finds the member by name (case-insensitively), checks the argument
// count, runs it, and records the call in the call trace when one is
// running. Unknown members raise 438, a wrong number of arguments 450. Errors
// raised by the member reach the caller unchanged; any other C++ exception is
// turned into error 51 so that nothing but AutomationError leaves a call.
class KESTRINE_EXPORT Dispatch {
public:
    explicit Dispatch(Party party) : m_party(party) {}
    virtual ~Dispatch();
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

    void addRef() { ++m_refs; }
    void release();
    int refCount() const { return m_refs; }

    Party party() const { return m_party; }
    // The class name a client sees ("Agent", "Monitor", ...).
    virtual QString typeName() const = 0;

    Variant invoke(QStringView member, CallKind kind, std::span<Arg> args);
    Variant call(QStringView member, std::span<Arg> args) { return invoke(member, CallKind::Method, args); }
    Variant call(QStringView member) { return invoke(member, CallKind::Method, {}); }
    Variant get(QStringView property) { return invoke(property, CallKind::Get, {}); }
    Variant get(QStringView property, std::span<Arg> indexes) { return invoke(property, CallKind::Get, indexes); }
    void put(QStringView property, Variant value);

    // A method call whose result, by-reference values and error the caller
    // discards. In this process it runs at once, as call() does, and an
    // error is dropped. To an object in another process it is sent without
    // waiting for the answer: it arrives in order with the caller's other
    // calls to that process, and the caller goes on at once (a long run of
    // them is paced by an ordinary call now and then, see ObjectBroker).
    void post(QStringView member, std::span<Arg> args);

    // True while a post() is on its way through invoke() on this thread.
    static bool isPosting();

    // Marks the code that runs while it lives as code whose callers hear no
    // result and no error of what it calls (an event handler that swallows
    // everything): such code may post() instead of call(). Work that a wait
    // in between runs (a pump, a call from another process) is not marked:
    // see Frame.
    class AnswersDiscarded {
    public:
        AnswersDiscarded();
        ~AnswersDiscarded();
        AnswersDiscarded(const AnswersDiscarded&) = delete;
        AnswersDiscarded& operator=(const AnswersDiscarded&) = delete;
    };
    static bool answersDiscarded();

    // A new frame of work on this thread (a pump, an incoming call): it
    // starts unmarked and the marks of the code it interrupts come back at
    // its end.
    class Frame {
    public:
        Frame();
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

    private:
        int m_discarded;
        int m_posting;
    };

    // The member table the class is called through; late binding, the bus
    // dispatch and the bus introspection all read it.
    virtual const MemberTable& members() const = 0;

protected:
    // Runs one call after invoke() has traced its start: finds the member,
    // checks the argument count and runs the handler. A proxy for an object
    // in another process overrides it to send the call there.
    virtual Variant dispatchCall(QStringView member, CallKind kind, std::span<Arg> args);
    // False for a stand-in whose code runs elsewhere: the caller stays the
    // current party during the call, so that it can be named to the callee.
    virtual bool runsHere() const { return true; }

private:
    Party m_party;
    int m_refs = 0;
};

} // namespace kestrine::automation

#pragma once

#include "automation/Arg.h"
#include "automation/MemberTable.h"
#include "automation/Party.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <functional>
#include <span>

namespace kestrine::automation {

class AutomationError;

// The trace of every call that crosses from one party to another (host,
// agent, monitor, machine, dataport, operator), one JSON object per line.
// The format is described in docs/trace.md.
//
// A call gets its sequence number when it starts and its line is written
// when it returns, so a nested call's line comes before the line of the call
// it ran inside; sorting by "seq" gives the order in which calls started, and
// "depth" tells how deeply a call was nested.
//
// The current party is the party whose code is running: Dispatch::invoke
// switches it to the callee's party for the duration of a call, and code that
// runs from the event loop on a party's behalf (a timer tick, a simulated
// peer's scheduled action) says so with a PartyScope. Outside any scope the
// current party is the host, which drives everything.
class CallTrace {
public:
    using Sink = std::function<void(const QByteArray& line)>;

    static CallTrace& instance();

    // Starts recording into the sink (each line without its newline);
    // restarts the sequence and the clock.
    void start(Sink sink);
    void stop();
    bool isRecording() const { return m_recording; }

    struct Ticket {
        qint64 seq = 0;
        qint64 ms = 0;
        int recording = 0;  // which recording the call started in
        int depth = 0;
        Party from = Party::Host;
        Party to = Party::Host;
        CallKind kind = CallKind::Method;
        QString member;
        QByteArray args;
    };

    Ticket begin(Party from, Party to, CallKind kind, QStringView member, std::span<const Arg> args);
    // Writes the call's line: its result (or error) and the new values of its
    // by-reference arguments.
    void end(const Ticket& ticket, const Variant* result, std::span<const Arg> args, const AutomationError* error);

    // Records a crossing that is not an automation call, such as a question
    // put to the operator and its answer.
    void record(Party from, Party to, QStringView member, std::span<const Arg> args, const Variant& result);

    static Party currentParty() { return s_current; }

    class PartyScope {
    public:
        explicit PartyScope(Party party) : m_saved(s_current) { s_current = party; }
        ~PartyScope() { s_current = m_saved; }
        PartyScope(const PartyScope&) = delete;
        PartyScope& operator=(const PartyScope&) = delete;
    private:
        Party m_saved;
    };

    // A variant in the trace's typed JSON form, such as {"i2":1}.
    static QByteArray toJson(const Variant& value);
    static QByteArray quoted(QStringView text);

private:
    CallTrace() = default;

    bool m_recording = false;
    Sink m_sink;
    qint64 m_seq = 0;
    int m_recordingNumber = 0;
    int m_depth = 0;
    QElapsedTimer m_clock;

    static inline Party s_current = Party::Host;
};

} // namespace kestrine::automation

#pragma once

#include <systemd/sd-bus.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// What a fuzz client of the server is made of (ServerFuzzer.cpp): the input
// read as a little program, and a bare sd-bus connection that sends what the
// program says. The client in the fuzzer's own process (A) and the one in
// the forked child of another user (B) share it.
namespace kestrine::fuzz {

// The bytes of an input read as a program: one byte at a time, numbers
// little-endian. Past the end every read gives 0, so any input is a program
// and every program ends.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }
    std::uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    std::uint16_t u16();
    std::uint32_t u32();
    double f64();
    // The next `n` bytes (fewer at the end), for a program run elsewhere.
    QByteArray take(std::size_t n);

    // Text of up to `maxChars` characters. Its characters come from an
    // alphabet without MarkerChar, so no text a program builds can pass for
    // a forgery's marker (forgedMarker).
    QString text(int maxChars);
    // UTF-16 code units as "aq" carries them (NULs, lone surrogates and
    // noncharacters included), from the same kind of alphabet.
    std::vector<std::uint16_t> codeUnits(int maxUnits);

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The character that starts every forgery's marker and that no script text
// holds.
inline constexpr char16_t MarkerChar = 0x2620;

// The text a forged reply of `party` ('A' or 'B') carries: a server call that
// is answered with it was answered by a forgery, unless that party was the
// one called.
QString forgedMarker(char party);

// Who is who on the bus, as a client knows it when it builds a message.
struct Cast {
    QByteArray server;           // the server's unique name
    QByteArray serverWellKnown;  // the well-known name it owns
    QByteArray other;            // the other client's unique name (may have left)
    QByteArray self;             // this client's own unique name (set by the peer)
    std::vector<QByteArray> seenPaths;      // server objects this client learnt of, newest last
    std::vector<std::uint64_t> serialHints; // serials of calls the server made that this client saw

    static constexpr std::size_t MaxSeen = 16;
    static constexpr std::size_t MaxHints = 8;
    void learnPath(const QByteArray& path);
    void learnSerial(std::uint64_t serial);

    QByteArray serialize() const;
    static Cast deserialize(const QByteArray& bytes);
};

// Fixed names of the server under test.
inline constexpr const char* RootPath = "/fuzz/root";
inline constexpr const char* FactoryPath = "/org/kestrine/ClassFactory";
inline constexpr const char* ServerWellKnownName = "org.kestrine.FuzzServer1";

// A bare client connection, driven one operation at a time. No operation
// waits: calls go out with sd_bus_send and their answers are picked up by
// poll(), so a client on the server's own thread never blocks it.
class BusPeer {
public:
    // `party` signs this client's forgeries ('A' or 'B').
    explicit BusPeer(char party) : m_party(party) {}
    ~BusPeer() { close(); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connect(const QByteArray& address, QString* error);
    // Leaves the bus: what was sent is flushed first, nothing queued is answered.
    void close();
    bool isOpen() const { return m_bus != nullptr; }
    sd_bus* bus() const { return m_bus; }
    const QByteArray& name() const { return m_name; }

    // What a call that this client sent was, for checking its answer.
    // Peer: a call of org.freedesktop.DBus.Peer, which sd-bus answers itself.
    enum class CallKind { Invoke, AddRef, Release, Introspect, Raw, Peer, Sync };
    struct Outcome {
        CallKind kind = CallKind::Raw;
        QByteArray replier;      // who answered
        bool isError = false;
        QByteArray errorName;
        QByteArray signature;    // of the answer's body
        QString automationSource;       // of an org.kestrine.Automation1.Error with the body siss
        QString automationDescription;
        bool automationBodyOk = true;   // such an error had the body siss
    };

    // The operations a script may ask for. Each sends at most a few messages.
    void invoke(Script& s, const Cast& cast, bool expectReply);
    void refCount(Script& s, const Cast& cast);
    void introspect(Script& s, const Cast& cast);
    void rawCall(Script& s, const Cast& cast);
    void forgeReply(Script& s, const Cast& cast);
    void forgeDeparture(Script& s, const Cast& cast);
    // Answers one of the server's waiting calls the way the script says, or
    // drops it unanswered.
    void answer(Script& s, const Cast& cast);
    void ignore(Script& s);

    // A call whose answer proves the server has read everything this client
    // sent before it (a peer's messages are served in order). Returns its serial.
    std::uint64_t sendSync(const Cast& cast);
    bool answered(std::uint64_t serial) const;

    // Reads what has arrived: calls that want an answer are queued (at most
    // MaxQueued; later ones are left unanswered), their serials and the
    // server objects in any message are learnt into `cast`, answers to this
    // client's calls become outcomes. Returns how many calls and answers to
    // this client's calls were read (signals and stray replies not counted).
    int poll(Cast& cast);
    // Answers every queued call with an empty result.
    void answerAllPlainly();
    // Writes out what is queued; false when the connection broke.
    bool flush();
    // Sleeps until something arrives or `within` passes.
    void waitForInput(std::chrono::milliseconds within);

    std::size_t queued() const { return m_queued.size(); }
    // Calls sent and not answered yet.
    std::size_t waiting() const { return m_sent.size(); }
    // Outcomes since the last take; the calls they answer are forgotten.
    std::vector<Outcome> takeOutcomes() { return std::exchange(m_outcomes, {}); }
    // Forget the calls sent so far (their answers are of no interest now).
    void forgetSent() { m_sent.clear(); }

    static constexpr std::size_t MaxQueued = 16;

private:
    struct Sent {
        std::uint64_t serial;
        CallKind kind;
    };
    bool send(sd_bus_message* m, CallKind kind);
    int appendValue(sd_bus_message* m, Script& s, const Cast& cast, int depth);
    int appendObject(sd_bus_message* m, Script& s, const Cast& cast);
    int appendInvokeBody(sd_bus_message* m, Script& s, const Cast& cast, const QByteArray& member);
    QByteArray destination(Script& s, const Cast& cast) const;
    QByteArray objectPath(Script& s, const Cast& cast) const;
    bool note(sd_bus_message* m, Cast& cast);

    char m_party;
    sd_bus* m_bus = nullptr;
    QByteArray m_name;
    std::deque<sd_bus_message*> m_queued;  // the server's calls that want an answer (owned)
    std::vector<Sent> m_sent;
    std::vector<std::uint64_t> m_done;     // sync serials answered
    std::vector<Outcome> m_outcomes;
};

} // namespace kestrine::fuzz

// The server side of the bus layer (BusConnection, ObjectBroker, WireCodec)
// with two clients that do anything a peer can do, one of them as another
// user. The input is a little program for both:
//
//   A, a bare sd-bus connection in this process: calls of any shape to any
//   path (Invoke, AddRef, Release, Introspect, others; valid often,
//   malformed sometimes), posted calls, answers to the server's calls to
//   the objects it handed over (or none), replies with guessed serials and
//   NameOwnerChanged signals sent straight to the server, leaving the bus
//   and coming back;
//   B, the same operations from a child process (ServerFuzzOtherUser.h): as
//   the user nobody when the fuzzer runs as root, else as the same user.
//
// The server is a BusConnection and an ObjectBroker on this thread, serving
// only this user, with small test objects (Probe) that echo values, make new
// objects, keep and drop references, call back into the caller's objects
// (nested waits), wait while serving, and fail.
//
// Each input runs the server's event loop in slices under a CallDeadline,
// so no server call waits more than CallWait for a client that does not
// answer, and every input ends. Beyond "no crash, no hang, no leak":
//   - after every input a new client's call is answered, no wait is left
//     open (Apartment::waitDepth() is 0) and the broker's and the
//     connection's invariants hold;
//   - the server never takes A for gone while A is on the bus;
//   - a forged reply never answers a server call: only the callee's answer
//     counts, or the call fails on its deadline (forgeries carry a marker no
//     genuine answer can hold);
//   - A's calls get answers of the contract's shapes, and never AccessDenied;
//   - when B is another user, every call of B is answered AccessDenied, B
//     holds nothing, and what B sends between two quiet points changes
//     nothing (the exports, what A holds, the test objects);
//   - when a client leaves, everything it held is released: at the end of
//     the input the counted exports and the test objects are back to what
//     they were before it.
#include "FuzzSupport.h"
#include "ServerFuzzOtherUser.h"
#include "ServerFuzzPeer.h"

#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "automation/CallDeadline.h"
#include "activation/ClassFactory.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "automation/SafeArray.h"
#include "bus/PrivateBus.h"

#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrine::automation;
namespace platform = kestrine::platform;
using namespace std::chrono_literals;
namespace fuzz = kestrine::fuzz;
using Clock = Apartment::Clock;

namespace {

// The longest a server call waits for a fuzz client (the CallDeadline of
// every slice of the event loop).
constexpr auto CallWait = 30ms;
// One slice of the event loop.
constexpr auto SliceWait = 2ms;
// The program runs for at most this long and this many operations.
constexpr auto ProgramTime = 2s;
constexpr int MaxOperations = 256;
// How long the server may take to release what departed clients held, to
// answer a call, and how long B's report may take (its own wait is 3 s).
constexpr auto SettleTime = 3s;
constexpr auto AnswerTime = 3s;
constexpr auto ReportTime = 5s;

// KESTRINE_FUZZ_TRACE=1 tells what each input does, for reading a found one.
bool tracing()
{
    static const bool on = qEnvironmentVariableIsSet("KESTRINE_FUZZ_TRACE");
    return on;
}

template <typename... Args>
void trace(const char* format, Args... args)
{
    if (tracing()) {
        std::fprintf(stderr, "trace: ");
        std::fprintf(stderr, format, args...);
        std::fprintf(stderr, "\n");
    }
}

// ---- the server's test objects --------------------------------------------------

// Who is on the bus in this input, for telling a forged answer from the
// callee's own.
struct Roster {
    QSet<QString> aNames;  // every name A had
    QSet<QString> bNames;  // every name B had
    QString liveA;         // A's name while it is on the bus
};
Roster g_roster;
QString g_serverName;

// The party an object called through the bus belongs to: 'A', 'B', 'S' (the
// server itself, called through the bus), '?' (anyone else); 0 for an object
// of this process, called directly.
char calleeParty(const ObjectRef& target)
{
    const auto* remote = dynamic_cast<const RemoteObject*>(target.get());
    if (!remote)
        return 0;
    const QString& name = remote->busName();
    if (g_roster.aNames.contains(name))
        return 'A';
    if (g_roster.bNames.contains(name))
        return 'B';
    if (name == g_serverName || name == QLatin1StringView(fuzz::ServerWellKnownName))
        return 'S';
    return '?';
}

// A forgery's marker in what a call to `callee` brought back means a forged
// reply answered the call. The server calling itself passes on what its own
// callees answered, and a direct call crosses no bus: each hop was checked
// where it crossed.
void checkNotForged(char callee, const QString& text)
{
    if (callee == 0 || callee == 'S' || !text.contains(QChar(fuzz::MarkerChar)))
        return;
    for (char party : {'A', 'B'}) {
        if (party != callee && text.contains(fuzz::forgedMarker(party))) {
            fuzz::fail("a forged reply answered a call of the server",
                       QStringLiteral("the server called an object of %1 and got a forgery of %2: %3")
                           .arg(callee == '?' ? QStringLiteral("another connection") : QString(QChar(callee)), QChar(party), text));
        }
    }
}

void checkNotForged(char callee, const Variant& value, int depth = 0)
{
    if (value.isString())
        checkNotForged(callee, value.rawString());
    else if (value.isArray() && depth < 16)
        for (const Variant& element : value.array().items())
            checkNotForged(callee, element, depth + 1);
}

// A small automation object that does what a program asks of it. Every one
// alive is listed, so that the end of an input can count them and break the
// cycles programs make of them.
class Probe : public Dispatch {
public:
    Probe() : Dispatch(Party::Machine) { all().insert(this); }
    ~Probe() override { all().erase(this); }

    static std::set<Probe*>& all()
    {
        static std::set<Probe*> probes;
        return probes;
    }

    // Every probe lets go of what it keeps.
    static void forgetAll()
    {
        std::vector<ObjectRef> alive(all().begin(), all().end());
        for (const ObjectRef& p : alive)
            static_cast<Probe*>(p.get())->forget();
    }

    QString typeName() const override { return QStringLiteral("Probe"); }
    const MemberTable& members() const override;

    std::size_t keptCount() const { return m_kept.size(); }

private:
    static constexpr std::size_t MaxKept = 4;
    enum class Out { Call, Try, Post };

    void forget()
    {
        // Released after the members are empty: a release may come back here.
        std::vector<Variant> kept;
        kept.swap(m_kept);
        Variant value;
        std::swap(value, m_value);
    }

    static Variant callOut(const ObjectRef& target, ArgList& x, Out how);
    static Variant spin(ArgList& x);

    std::vector<Variant> m_kept;
    Variant m_value;
};

Variant Probe::callOut(const ObjectRef& target, ArgList& x, Out how)
{
    if (!target)
        throw AutomationError::objectNotSet(QStringLiteral("Probe"));
    const QString member = x[1].toString();
    std::vector<Arg> rest;
    for (int i = 2; i < x.count(); ++i)
        rest.push_back(x.isByRef(i) ? Arg::byRef(x[i]) : Arg(x[i]));
    if (how == Out::Post) {
        target->post(member, rest);
        return {};
    }
    const char callee = calleeParty(target);
    Variant result;
    try {
        result = target->invoke(member, CallKind::Method, rest);
    } catch (const AutomationError& e) {
        checkNotForged(callee, e.source() + u' ' + e.description());
        if (how == Out::Try)
            return Variant(ObjectRef(new Probe));
        throw;
    }
    checkNotForged(callee, result);
    for (const Arg& a : rest) {
        if (a.isByRef())
            checkNotForged(callee, a.value());
    }
    // Try answers with a new object after its wait: the caller may have left
    // meanwhile.
    return how == Out::Try ? Variant(ObjectRef(new Probe)) : result;
}

// Serves the event loop for a while (at most 20 ms, and never past the
// deadline of the calls in force), then answers its second argument.
Variant Probe::spin(ArgList& x)
{
    const int ms = std::clamp(x.isOmitted(0) ? 5 : x[0].toLong(), 0, 20);
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    if (const auto deadline = CallDeadline::current())
        end = std::min(end, *deadline);
    while (Clock::now() < end)
        Apartment::pumpOnce(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
    return x.count() > 1 ? x[1] : Variant();
}

const MemberTable& Probe::members() const
{
    using M = MemberTable;
    using A = ArgList;
    static const MemberTable table{
        M::method<Probe>("Echo", 0, 8, [](Probe&, A& x) -> Variant { return x.count() > 0 ? x[0] : Variant(); }),
        M::method<Probe>("Fresh", 0, 0, [](Probe&, A&) -> Variant { return Variant(ObjectRef(new Probe)); }),
        M::method<Probe>("Keep", 1, 1, [](Probe& p, A& x) -> Variant {
            if (p.m_kept.size() >= MaxKept)
                p.m_kept.erase(p.m_kept.begin());
            p.m_kept.push_back(x[0]);
            return Variant(std::int32_t(p.m_kept.size()));
        }),
        M::method<Probe>("Drop", 0, 0, [](Probe& p, A&) -> Variant {
            std::vector<Variant> kept;
            kept.swap(p.m_kept);
            return {};
        }),
        M::method<Probe>("Kept", 1, 1, [](Probe& p, A& x) -> Variant {
            const std::int32_t i = x[0].toLong();
            if (i < 0 || std::size_t(i) >= p.m_kept.size())
                throw AutomationError::subscriptOutOfRange(QStringLiteral("Probe.Kept"));
            return p.m_kept[std::size_t(i)];
        }),
        M::method<Probe>("Call", 2, 8, [](Probe&, A& x) -> Variant { return callOut(x[0].toObject(), x, Out::Call); }),
        M::method<Probe>("Try", 2, 8, [](Probe&, A& x) -> Variant { return callOut(x[0].toObject(), x, Out::Try); }),
        M::method<Probe>("Post", 2, 8, [](Probe&, A& x) -> Variant { return callOut(x[0].toObject(), x, Out::Post); }),
        M::method<Probe>("CallKept", 2, 8, [](Probe& p, A& x) -> Variant {
            const std::int32_t i = x[0].toLong();
            if (i < 0 || std::size_t(i) >= p.m_kept.size())
                throw AutomationError::subscriptOutOfRange(QStringLiteral("Probe.CallKept"));
            const ObjectRef target = p.m_kept[std::size_t(i)].toObject();  // kept while the call runs
            return callOut(target, x, Out::Call);
        }),
        M::method<Probe>("Fail", 0, 2, [](Probe&, A& x) -> Variant {
            throw AutomationError(x.isOmitted(0) ? 5 : x[0].toLong(), QStringLiteral("Probe.Fail"),
                                  x.isOmitted(1) ? QStringLiteral("failed as asked") : x[1].toString());
        }),
        M::method<Probe>("Spin", 0, 2, [](Probe&, A& x) -> Variant { return spin(x); }),
        M::getter<Probe>("Value", [](Probe& p, A&) -> Variant { return p.m_value; }),
        M::setter<Probe>("Value", [](Probe& p, A& x) -> Variant {
            p.m_value = x[0];
            return {};
        }),
    };
    return table;
}

// ---- the server -------------------------------------------------------------------

struct Server {
    kestrine::platform::PrivateBus bus{kestrine::platform::PrivateBus::Options{true}};
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
    Probe* root = nullptr;
    int baselineExports = 0;
    std::size_t baselineProbes = 0;
};

Server* g_server = nullptr;
fuzz::OtherUserClient* g_other = nullptr;
QByteArray g_lastB;  // B's last name, for A's object addresses

enum class Waited { Met, TimedOut, CannotWait };

// Serves the server in slices until `done` holds or `within` passes.
// Nested as deep as waits may go, it cannot serve at all.
template <typename Done>
Waited serveUntil(Done&& done, std::chrono::milliseconds within)
{
    const Clock::time_point end = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= end)
            return Waited::TimedOut;
        if (Apartment::waitDepth() >= Apartment::MaxNesting - 1)
            return Waited::CannotWait;
        const CallDeadline slice(CallWait);
        Apartment::pumpOnce(SliceWait);
    }
    return Waited::Met;
}

QString describeHoldings()
{
    QString text = QStringLiteral("counted exports %1 (before the input %2), test objects alive %3 (before %4)")
                       .arg(g_server->broker->countedExports())
                       .arg(g_server->baselineExports)
                       .arg(Probe::all().size())
                       .arg(g_server->baselineProbes);
    for (const QSet<QString>* names : {&g_roster.aNames, &g_roster.bNames}) {
        for (const QString& name : *names) {
            if (const int held = g_server->broker->objectsHeldBy(name))
                text += QStringLiteral("; %1 holds %2").arg(name).arg(held);
        }
    }
    return text;
}

// A new client's call is answered, and rightly.
void checkServerAnswers()
{
    fuzz::BusPeer check('C');
    QString error;
    if (!check.connect(g_server->bus.address().toUtf8(), &error))
        fuzz::fail("a new client cannot connect to the bus", error);
    const QByteArray server = g_serverName.toUtf8();
    constexpr std::int32_t Token = 24301;
    sd_bus_message* m = nullptr;
    std::uint64_t serial = 0;
    if (sd_bus_message_new_method_call(check.bus(), &m, server.constData(), fuzz::RootPath, ObjectBroker::Interface, "Invoke") < 0
        || sd_bus_message_append(m, "sya(bqv)", "Echo", std::uint8_t(1), 1, 0, std::uint16_t(3), "i", Token) < 0
        || sd_bus_send(check.bus(), m, &serial) < 0)
        fuzz::fail("cannot send the check call");
    sd_bus_message_unref(m);
    sd_bus_message* reply = nullptr;
    const auto answered = [&] {
        for (int guard = 0; !reply && guard < 64; ++guard) {
            sd_bus_message* in = nullptr;
            const int r = sd_bus_process(check.bus(), &in);
            std::uint64_t cookie = 0;
            if (in && sd_bus_message_get_reply_cookie(in, &cookie) >= 0 && cookie == serial)
                reply = sd_bus_message_ref(in);
            sd_bus_message_unref(in);
            if (r <= 0)
                break;
        }
        return reply != nullptr;
    };
    if (serveUntil(answered, AnswerTime) != Waited::Met)
        fuzz::fail("the server does not answer a new client's call", describeHoldings());
    std::uint16_t tag = 0;
    std::int32_t value = 0;
    const bool right = !sd_bus_message_is_method_error(reply, nullptr)
                       && sd_bus_message_read(reply, "qv", &tag, "i", &value) > 0 && tag == 3 && value == Token;
    if (!right) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        fuzz::fail("the server answers a new client's Echo wrongly",
                   QString::fromUtf8(e && e->name ? e->name : sd_bus_message_get_signature(reply, 1)));
    }
    sd_bus_message_unref(reply);
}

// ---- one input ----------------------------------------------------------------------

// What B may not change: compared before and after a batch of B's at a
// quiet point.
struct Fingerprint {
    int countedExports = 0;
    int heldByA = 0;
    std::size_t probes = 0;
    std::size_t keptByRoot = 0;
    bool operator==(const Fingerprint&) const = default;

    static Fingerprint now()
    {
        return {g_server->broker->countedExports(), g_server->broker->objectsHeldBy(g_roster.liveA), Probe::all().size(),
                g_server->root->keptCount()};
    }
    QString text() const
    {
        return QStringLiteral("counted exports %1, held by A %2, test objects %3, kept by the root %4")
            .arg(countedExports)
            .arg(heldByA)
            .arg(probes)
            .arg(keptByRoot);
    }
};

// Runs one program.
//
// Design notes
// ------------
// A's operations run one per tick of a zero timer, so an operation runs
// wherever the server serves the event loop: at the top, or nested inside
// the server's call to A, which A may then answer, ignore, or call into
// again. B's operations go to the child in batches. States: running (run(),
// until the program or its time ends), finishing (finish(): both clients
// leave and the checks run). Invariants:
//  1. A tick never runs inside another (m_busy; Qt does not nest a timer in
//     its own slot either), so the script is read by one step at a time.
//  2. At most one batch of B is out: its report is taken before the next
//     one starts, and before finishing.
//  3. "What B sends changes nothing" is checked only at a quiet point:
//     between two slices of the loop (nothing of the server's on the stack,
//     no deadline in force), A's ticks held, A and the server itself synced
//     (everything they sent was served), so nothing but B's messages can
//     change the server until B's report is in.
class Input : public QObject {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_script(data, size) {}

    void run();
    void finish();

private:
    void tick();
    void step();
    void serviceA();
    void checkAnswer(const fuzz::BusPeer::Outcome& o);
    bool quiet() const;
    void connectA();
    void syncA();
    void leave();
    void otherUserBatch();
    bool startBatch(const QByteArray& program);
    void runQuietBatch();
    void waitForReport();

    fuzz::Script m_script;
    fuzz::BusPeer m_a{'A'};
    fuzz::Cast m_cast;
    QTimer m_timer;
    bool m_busy = false;
    bool m_done = false;
    int m_operations = 0;
    Clock::time_point m_end;
    // The wait operation: until A reads something or the time is up.
    Clock::time_point m_waitUntil;
    int m_readAtWait = -1;
    int m_read = 0;
    bool m_bConnected = false;
    QByteArray m_quietBatch;  // B's batch to run between two slices (null: none)
};

void Input::connectA()
{
    QString error;
    if (!m_a.connect(g_server->bus.address().toUtf8(), &error))
        fuzz::fail("A cannot connect to the bus", error);
    const QString name = QString::fromUtf8(m_a.name());
    g_roster.aNames.insert(name);
    g_roster.liveA = name;
    m_cast.self = m_a.name();
}

void Input::run()
{
    m_cast.server = g_serverName.toUtf8();
    m_cast.serverWellKnown = fuzz::ServerWellKnownName;
    m_cast.other = g_lastB;
    connectA();
    m_end = Clock::now() + ProgramTime;
    connect(&m_timer, &QTimer::timeout, this, &Input::tick);
    m_timer.start(0);
    while (!m_done && Clock::now() < m_end + CallWait) {
        {
            const CallDeadline slice(CallWait);
            Apartment::pumpOnce(SliceWait);
        }
        runQuietBatch();
    }
    m_timer.stop();
    m_done = true;
    runQuietBatch();
}

void Input::tick()
{
    if (m_busy || m_done)
        return;
    const QScopedValueRollback<bool> busy(m_busy, true);
    serviceA();
    if (m_script.atEnd() || m_operations >= MaxOperations || Clock::now() >= m_end) {
        m_done = true;
        m_timer.stop();
        return;
    }
    if (m_readAtWait >= 0) {
        if (m_read == m_readAtWait && Clock::now() < m_waitUntil)
            return;
        m_readAtWait = -1;
    }
    step();
    serviceA();
}

void Input::step()
{
    ++m_operations;
    static const char* const names[] = {"invoke", "invoke", "invoke", "post", "refcount", "introspect", "raw call",
                                        "answer", "answer", "ignore", "forge reply", "forge departure", "leave",
                                        "wait", "other user", "other user"};
    const std::uint8_t op = m_script.byte() % 16;
    trace("A %s (wait depth %d, server calls waiting %d, A's calls waiting %zu, server calls queued at A %zu)",
          names[op], Apartment::waitDepth(), g_server->connection->callsWaiting(), m_a.waiting(), m_a.queued());
    switch (op) {
    case 0: case 1: case 2: m_a.invoke(m_script, m_cast, true); break;
    case 3: m_a.invoke(m_script, m_cast, false); break;
    case 4: m_a.refCount(m_script, m_cast); break;
    case 5: m_a.introspect(m_script, m_cast); break;
    case 6: m_a.rawCall(m_script, m_cast); break;
    case 7: case 8: m_a.answer(m_script, m_cast); break;
    case 9: m_a.ignore(m_script); break;
    case 10: m_a.forgeReply(m_script, m_cast); break;
    case 11: m_a.forgeDeparture(m_script, m_cast); break;
    case 12: leave(); break;
    case 13:
        m_waitUntil = Clock::now() + std::chrono::milliseconds(1 + m_script.byte() % 20);
        m_readAtWait = m_read;
        break;
    default: otherUserBatch(); break;
    }
}

void Input::serviceA()
{
    m_read += m_a.poll(m_cast);
    for (const fuzz::BusPeer::Outcome& o : m_a.takeOutcomes())
        checkAnswer(o);
}

// The answers of the server to A, a client of its own user, have the
// contract's shapes.
void Input::checkAnswer(const fuzz::BusPeer::Outcome& o)
{
    using Kind = fuzz::BusPeer::CallKind;
    if (o.replier != m_cast.server)
        return;
    const QString what = QStringLiteral("answer of kind %1: %2 %3 %4")
                             .arg(int(o.kind))
                             .arg(QString::fromUtf8(o.isError ? o.errorName : QByteArray("return")), QString::fromUtf8(o.signature),
                                  o.automationDescription);
    trace("A got an %s", qPrintable(what));
    if (o.isError && o.errorName == ObjectBroker::AccessDeniedName)
        fuzz::fail("the server refused a call of its own user", what);
    if (o.isError && o.errorName == ObjectBroker::ErrorName) {
        if (!o.automationBodyOk)
            fuzz::fail("an automation error came without its number, source and description", what);
        if (o.automationSource.size() > ObjectBroker::MaxErrorText || o.automationDescription.size() > ObjectBroker::MaxErrorText)
            fuzz::fail("an automation error's text was not cut", what);
    }
    if (o.isError)
        return;
    if (o.kind == Kind::Invoke && o.signature != "qva(uqv)")
        fuzz::fail("Invoke was answered with another shape than (qv a(uqv))", what);
    if ((o.kind == Kind::AddRef || o.kind == Kind::Release) && !o.signature.isEmpty())
        fuzz::fail("AddRef or Release was answered with a value", what);
    if ((o.kind == Kind::Introspect || o.kind == Kind::Sync) && o.signature != "s")
        fuzz::fail("Introspect was answered without its XML", what);
}

// The tick runs in the top pump and no call of the server waits: nothing
// of the server's is on the stack.
bool Input::quiet() const
{
    return Apartment::waitDepth() == 1 && g_server->connection->callsWaiting() == 0;
}

// Until the server has read everything A and the server itself sent; A
// answers the server's calls plainly meanwhile.
void Input::syncA()
{
    const std::uint64_t serial = m_a.sendSync(m_cast);
    const Waited w = serveUntil(
        [&] {
            serviceA();
            m_a.answerAllPlainly();
            return !m_a.isOpen() || m_a.answered(serial);
        },
        AnswerTime);
    if (w == Waited::TimedOut)
        fuzz::fail("the server did not answer A within 3 s", describeHoldings());
    // The server's own AddRef and Release to objects under its well-known
    // name travel through the bus too: a call to itself comes after them.
    BusMessage self;
    BusMessage answer;
    if (sd_bus_message_new_method_call(g_server->connection->bus(), self.out(), m_cast.server.constData(), fuzz::RootPath,
                                       "org.freedesktop.DBus.Introspectable", "Introspect")
        < 0)
        fuzz::fail("the server did not answer its own call", QStringLiteral("no message"));
    if (const platform::Status answered = g_server->connection->call(self.get(), &answer, 3'000'000); !answered.isOk())
        fuzz::fail("the server did not answer its own call", answered.message());
}

// A leaves the bus; everything it held is released (unless this runs too
// deep to wait: then the end of the input checks it), and it comes back
// under a new name.
void Input::leave()
{
    const QString old = g_roster.liveA;
    trace("A (%s) leaves holding %d objects", qPrintable(old), g_server->broker->objectsHeldBy(old));
    g_roster.liveA.clear();
    m_a.close();
    const Waited w = serveUntil([&] { return g_server->broker->objectsHeldBy(old) == 0; }, SettleTime);
    if (w == Waited::TimedOut) {
        fuzz::fail("a client left, and the server did not release what it held",
                   QStringLiteral("%1 still holds %2 objects after 3 s").arg(old).arg(g_server->broker->objectsHeldBy(old)));
    }
    connectA();
}

void Input::waitForReport()
{
    fuzz::OtherUserClient::Report report;
    const Waited w = serveUntil([&] { return g_other->takeReport(&report); }, ReportTime);
    if (w != Waited::Met)
        g_other->abandonReport(&report);
    if (report.lost) {
        m_bConnected = false;
        return;
    }
    for (const QByteArray& name : report.names)
        g_roster.bNames.insert(QString::fromUtf8(name));
    if (!report.problem.isEmpty())
        fuzz::fail("the other user's calls were not answered as they must be", report.problem);
    if (fuzz::OtherUserClient::isOtherUser()) {
        for (const QByteArray& name : report.names) {
            if (const int held = g_server->broker->objectsHeldBy(QString::fromUtf8(name)))
                fuzz::fail("another user holds objects of the server", QStringLiteral("%1 holds %2").arg(QString::fromUtf8(name)).arg(held));
        }
    }
}

// A chunk of the program for B. At a quiet point, with B another user, the
// server must come out of it as it went in.
// A chunk of the program for B. Taken where nothing of the server's is on
// the stack (another user, and the tick in the top pump with no server call
// waiting), it runs as a checked batch between two slices of the event loop.
void Input::otherUserBatch()
{
    const QByteArray program = m_script.take(1 + m_script.byte() % 48);
    if (fuzz::OtherUserClient::isOtherUser() && quiet()) {
        m_quietBatch = program;
        m_timer.stop();  // A waits for it
        return;
    }
    // B's report needs the server served; too deep to serve, B sits out.
    if (Apartment::waitDepth() >= Apartment::MaxNesting - 2)
        return;
    trace("B runs %lld bytes, not at a quiet point", static_cast<long long>(program.size()));
    startBatch(program);
}

bool Input::startBatch(const QByteArray& program)
{
    if (g_other->reportPending())
        waitForReport();
    fuzz::Cast cast = m_cast;
    cast.other = m_a.name();
    const QByteArray name = g_other->startBatch(cast, program, !m_bConnected);
    if (!g_other->reportPending()) {
        m_bConnected = false;
        return false;
    }
    m_bConnected = !name.isEmpty();
    if (!name.isEmpty()) {
        g_roster.bNames.insert(QString::fromUtf8(name));
        g_lastB = name;
        m_cast.other = name;
    }
    return true;
}

// B's batch at a quiet point: nothing but what B sends can change the server
// from the moment A and the server itself are synced until B's report is in.
void Input::runQuietBatch()
{
    if (m_quietBatch.isNull())
        return;
    const QByteArray program = std::exchange(m_quietBatch, QByteArray());
    trace("B runs %lld bytes at a quiet point", static_cast<long long>(program.size()));
    syncA();
    const Fingerprint before = Fingerprint::now();
    if (startBatch(program)) {
        waitForReport();
        const Fingerprint after = Fingerprint::now();
        if (!(after == before))
            fuzz::fail("what another user sent changed the server", QStringLiteral("before: %1\nafter: %2").arg(before.text(), after.text()));
    }
    if (!m_done)
        m_timer.start(0);
}

// Both clients leave; then everything they held must go, the server must
// answer a new client, and its invariants hold.
void Input::finish()
{
    m_timer.stop();
    trace("end of the program after %d operations", m_operations);
    if (g_other->reportPending())
        waitForReport();
    // Every call gets its answer: A hears them all before it leaves (and
    // answers none of the server's calls meanwhile).
    const Waited answered = serveUntil(
        [&] {
            serviceA();
            return m_a.waiting() == 0;
        },
        AnswerTime);
    if (answered == Waited::TimedOut) {
        fuzz::fail("the server left calls of A unanswered",
                   QStringLiteral("%1 calls; the server's connection is %2")
                       .arg(m_a.waiting())
                       .arg(g_server->connection->isOpen() ? QStringLiteral("open") : QStringLiteral("closed")));
    }
    if (m_bConnected)
        g_other->disconnect();
    g_roster.liveA.clear();
    m_a.close();

    const auto heldByClients = [] {
        int held = 0;
        for (const QSet<QString>* names : {&g_roster.aNames, &g_roster.bNames}) {
            for (const QString& name : *names)
                held += g_server->broker->objectsHeldBy(name);
        }
        return held;
    };
    if (serveUntil([&] { return heldByClients() == 0; }, SettleTime) != Waited::Met)
        fuzz::fail("the server still counts objects for clients that left", describeHoldings());

    Probe::forgetAll();
    const auto settled = [] {
        return g_server->broker->countedExports() == g_server->baselineExports && Probe::all().size() == g_server->baselineProbes;
    };
    if (serveUntil(settled, SettleTime) != Waited::Met)
        fuzz::fail("objects outlived every client that held them", describeHoldings());

    if (Apartment::waitDepth() != 0)
        fuzz::fail("a wait was left open", QString::number(Apartment::waitDepth()));
    g_server->broker->checkInvariants();
    g_server->connection->checkInvariants();
    checkServerAnswers();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // B's process is forked before anything here starts a thread.
    g_other = new fuzz::OtherUserClient;
    fuzz::initProcess(argc, argv);
    // Every refused call of B is logged; the fuzzer would print little else.
    if (qEnvironmentVariableIsEmpty("KESTRINE_FUZZ_VERBOSE"))
        QLoggingCategory::setFilterRules(QStringLiteral("kestrine.bus*=false"));

    g_server = new Server;
    Server& s = *g_server;
    if (!s.bus.isRunning())
        fuzz::fail("no private bus: the server fuzzer needs dbus-daemon (scripts/setup installs it)", s.bus.error());
    // The other user must reach the bus's socket.
    ::chmod(s.bus.folder().toLocal8Bit().constData(), 0755);
    if (const platform::Status up = BusConnection::connectTo(s.bus.address(), &s.connection); !up.isOk())
        fuzz::fail("the server cannot connect to its bus", up.message());
    if (const platform::Status named = s.connection->requestName(QString::fromLatin1(fuzz::ServerWellKnownName));
        !named.isOk())
        fuzz::fail("the server cannot take its bus name", named.message());
    g_serverName = s.connection->uniqueName();
    s.broker = std::make_unique<ObjectBroker>(s.connection.get());
    s.broker->setAllowedUser(qint64(::geteuid()));
    s.root = new Probe;
    s.broker->publish(QString::fromLatin1(fuzz::RootPath), ObjectRef(s.root));
    auto* factory = new ClassFactory;
    factory->addClass(QStringLiteral("Fuzz.Probe"), [] { return ObjectRef(new Probe); });
    s.broker->publish(QString::fromLatin1(fuzz::FactoryPath), ObjectRef(factory));
    QObject::connect(s.broker.get(), &ObjectBroker::peerGone, [](const QString& name) {
        if (!g_roster.liveA.isEmpty() && name == g_roster.liveA)
            fuzz::fail("the server took A for gone while A is on the bus", name);
    });
    s.baselineExports = s.broker->countedExports();
    s.baselineProbes = Probe::all().size();

    QString error;
    g_lastB = g_other->connect(s.bus.address().toUtf8(), &error);
    if (g_lastB.isEmpty())
        fuzz::fail("the other user's client cannot reach the bus", error);
    qint64 uid = -1;
    if (const platform::Status asked = s.connection->unixUserOf(g_lastB, &uid); !asked.isOk())
        error = asked.message();
    const qint64 expected = fuzz::OtherUserClient::isOtherUser() ? 65534 : qint64(::geteuid());
    if (uid != expected)
        fuzz::fail("the other user's client runs as the wrong user", QStringLiteral("%1 (%2)").arg(uid).arg(error));
    std::fprintf(stderr, "fuzz: client B runs as %s\n",
                 fuzz::OtherUserClient::isOtherUser() ? "the user nobody (another user)" : "this same user");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (Apartment::waitDepth() != 0)
        fuzz::fail("a wait is open between inputs");
    {
        Input input(data, size);
        input.run();
        input.finish();
    }
    g_roster = Roster{};
    return 0;
}

#pragma once

#include "automation/Arg.h"
#include "bus/BusConnection.h"
#include "automation/MemberTable.h"
#include "bus/ObjectResolver.h"
#include "automation/Party.h"
#include "bus/PackedCodec.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVarLengthArray>
#include <span>
#include <vector>

namespace kestrine::automation {

class RemoteObject;
class WireCodec;

// The automation objects of one process on one bus connection: local
// objects it exports to other processes, and proxies for theirs.
//
// Design notes
// ------------
// Wire contract (docs/dbus.md): every exported object answers the generic
// interface org.kestrine.Automation1 — Invoke(s member, y kind, a(bqv) args)
// -> (q tag, v value, a(uqv) byref), InvokeFrom(s caller party, s member, y
// kind, a(bqv) args) between Kestrine's own processes, so that the callee's
// trace names the calling party (sent to the Kestrine server and to peers
// that use it themselves; any other peer gets Invoke alone), InvokePacked(ay
// call) -> (ay answer), the same call packed (PackedCodec), sent only on a
// direct connection whose peer said in its Hello exchange that it takes it
// (BusConnection::FeaturePacked), AddRef(u),
// Release(u) — its typed interface org.kestrine.<Class>1
// with org.freedesktop.DBus.Properties (TypedInterface), and
// org.freedesktop.DBus.Introspectable, all made from the object's member
// table.
//
// References: an exported object is held once per (client, object) with a
// count. Sending a local object's address to a client counts one reference
// for that client; a client that receives the address of an object that
// belongs to a third process sends AddRef to its owner. A proxy gives back
// every reference it was counted for (Release) when its last local
// reference goes. When a client leaves the bus, everything it held is
// released at once (peerGone is emitted first, so the owner of an object
// can end it properly); a call of its that is still running then answers
// nobody, so its result is counted for nobody. An address of one of this
// process's own objects under a name this process owns is called here, as
// a local object is: through the bus, the objects the call carries would
// be counted for this process itself, and nobody would release them.
// Invariants (checkInvariants()):
//  1. m_exports[path].holders holds only counts > 0.
//  2. An export without holders and not published is dropped at once.
//  3. m_pathOf and m_exports describe the same objects.
//  4. m_proxies holds only live proxies (each proxy unregisters itself).
//  5. m_held[client] is exactly the set of paths whose holders name that
//     client, and m_counted is the number of exports not published.
//
// Who may do what (docs/security.md):
//  - Method calls are served only from the allowed user when a user is set
//    (for a bus that is not the user's own session bus); the user of a
//    sender is asked of the bus once per connection.
//  - The bus's own signals (a peer leaving) count only when the bus sent
//    them; anyone else's copy is dropped.
//  - One client holds at most MaxObjectsPerClient objects of this process;
//    the next one it would receive fails that call with error 7.
//  - A call that arrives while Apartment::MaxNesting waits run is refused
//    with error 28 and never runs.
//  - Texts sent back in errors are cut to MaxErrorText characters (and
//    characters a D-Bus string cannot hold become U+FFFD), and no
//    message larger than BusConnection::MaxMessageBytes is sent: the call
//    that would send it fails instead.
//
// Incoming calls run with the caller's party as the current party, so the
// call trace tells who called.
//
// Direct connections: when the connection allows them, the broker listens
// for them, and a call to an object of another of Kestrine's processes (one
// that speaks InvokeFrom) sets one up on its first call
// (BusConnection::connectDirect()); every later call, AddRef and Release to
// that process, and from it back, takes it, so they keep their order. Senders on a
// direct connection are the verified unique bus names, so counts, parties
// and the trust rules above are keyed exactly as on the bus. The end of a
// direct connection is its peer's departure (peerLeft()); the bus's word
// that follows is then not counted again.
class ObjectBroker : public QObject, public ObjectResolver {
    Q_OBJECT
public:
    static constexpr const char* Interface = "org.kestrine.Automation1";
    static constexpr const char* ErrorName = "org.kestrine.Automation1.Error";
    static constexpr const char* AccessDeniedName = "org.freedesktop.DBus.Error.AccessDenied";
    static constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
    // The well-known name of Kestrine's server (kestrine serve), which
    // speaks InvokeFrom.
    static constexpr const char* ServerName = "org.kestrine.Kestrine1";
    // Invoke with the call and its answer packed into one byte array
    // (PackedCodec): what two of Kestrine's processes send each other on a
    // direct connection whose Hello said both speak it.
    static constexpr const char* PackedMember = "InvokePacked";
    static constexpr std::uint8_t PackedVersion = 1;
    // Raised for a call whose object's process cannot be reached.
    static constexpr int RemoteUnavailable = 462;
    // Raised for a failure of the bus itself that names no automation error.
    static constexpr int AutomationFailure = 440;
    // Posts (Dispatch::post) to one process that may be unanswered before
    // the next one waits for its answer.
    static constexpr int PostWindow = 256;
    // The most objects of this process one client may hold at once.
    static constexpr int MaxObjectsPerClient = 1024;
    // The longest member name, path or text quoted back in an error (in
    // UTF-16 code units); longer ones are cut, with an ellipsis.
    static constexpr int MaxErrorText = 1024;
    // Error numbers of the automation world that the broker raises.
    static constexpr int OutOfMemory = 7;

    explicit ObjectBroker(BusConnection* connection);
    ~ObjectBroker() override;

    BusConnection* connection() const { return m_connection; }  // null once the connection is gone

    // The broker through which this process reaches other processes' objects
    // (creation by ProgID of a class served on the bus uses it). Not owned;
    // null until set, and again once that broker is destroyed.
    static ObjectBroker* processBroker();
    static void setProcessBroker(ObjectBroker* broker);

    // Exports `object` at a fixed path for anyone to call, uncounted (a
    // class factory). The broker holds it until unpublish().
    void publish(const QString& path, const ObjectRef& object);
    void unpublish(const QString& path);

    // Serve only calls whose sender runs under this user id (-1: anyone the
    // bus lets through).
    void setAllowedUser(qint64 uid) { m_allowedUid = uid; }

    // The party a peer plays in the call trace; unknown peers are the host.
    void setPeerParty(const QString& uniqueName, Party party) { m_parties.insert(uniqueName, party); }
    Party partyOf(const QString& uniqueName) const { return m_parties.value(uniqueName, Party::Host); }

    // Objects exported with a count (the server lives while there are any).
    int countedExports() const;

    // Returns once the process behind `busName` has served everything this
    // process posted to it before: one round trip (an introspection of its
    // root, which no call trace shows). Calls that come in meanwhile are
    // served. Fails when that process cannot be reached.
    platform::Status settle(const QString& busName);

    // How many objects of this process `client` holds.
    int objectsHeldBy(const QString& client) const { return int(m_held.value(client).size()); }

    // ObjectResolver
    bool exportObject(const ObjectRef& object, const QString& receiver, QString* busName, QString* path) override;
    void withdrawExport(const QString& path, const QString& receiver) override;
    ObjectRef importObject(const QString& sender, const QString& busName, const QString& path) override;

    // Checks the invariants above (sanitized builds; a no-op elsewhere).
    void checkInvariants() const;

    // `text` cut to MaxErrorText code units, for an error sent back.
    static QString cutForError(const QString& text);

    // A call as Invoke carries it, read and checked. Raises AutomationError
    // 5 for anything malformed (the wire contract's limits included).
    struct InvokeRequest {
        QString member;
        CallKind kind = CallKind::Method;
        std::vector<Variant> values;
        std::vector<bool> byRef;
        Party caller = Party::Host;
    };
    static InvokeRequest readInvoke(sd_bus_message* m, ObjectResolver* resolver, const QString& sender, Party defaultCaller);
    // The same for InvokePacked's body: (u8 version, u8 kind, the caller's
    // party as a word, empty for none, the member as text, u32 count, and
    // per argument u8 flags (1: by reference) and the value). A call that
    // names its party comes from one of Kestrine's processes.
    static InvokeRequest readPackedInvoke(QByteArrayView body, ObjectResolver* resolver, const QString& sender,
                                          Party defaultCaller, bool* namedParty = nullptr);
    // Writes such a body (`caller` null: no party named).
    static int packInvoke(PackedCodec& out, QStringView member, CallKind kind, const char* caller,
                          std::span<const Arg> args);
    // InvokePacked's answer: (u8 version, the result, u32 count, and per
    // argument passed by reference u32 index and value).
    static int packAnswer(PackedCodec& out, const Variant& result, const std::vector<Variant>& values,
                          const std::vector<bool>& byRef);
    // Reads an answer, storing what came back by reference into `args`.
    static Variant readPackedAnswer(PackedCodec& in, std::span<Arg> args);

    // For RemoteObject.
    Variant invokeRemote(RemoteObject& proxy, QStringView member, CallKind kind, std::span<Arg> args);
    void proxyGone(RemoteObject* proxy, quint32 wireRefs);

signals:
    // A peer left the bus; emitted before what it held is released.
    void peerGone(const QString& uniqueName);
    // The last counted export went away.
    void lastExportReleased();

private:
    friend class TypedCallHandler;

    // A client holding an export, with the references it was counted.
    struct Holding {
        QString client;  // unique name
        quint32 refs = 0;
    };
    struct Export {
        ObjectRef object;
        QVarLengthArray<Holding, 1> holders;  // nearly always one client
        bool published = false;
        Holding* holding(const QString& client);
    };

    void handleIncoming(sd_bus_message* m);
    // The sender of `m` (empty for none).
    QString senderOf(sd_bus_message* m);
    // How a call came: Invoke, InvokeFrom (naming its party) or InvokePacked.
    enum class InvokeForm { Plain, FromCaller, Packed };
    void handleInvoke(sd_bus_message* m, Export& target, const QString& path, InvokeForm form);
    // Whether calls to this peer (as named by a proxy, and its owner now)
    // go as InvokeFrom: the Kestrine server, and any peer that called us so.
    bool speaksInvokeFrom(const QString& busName, const QString& owner) const;
    // Sends an answer that was built into `reply` (r: the last step's
    // result), or the error that building it met.
    template <typename Codec>
    void sendAnswer(sd_bus_message* call, BusMessage& reply, Codec& out, int r, const QString& member,
                    bool typed = false);
    // An automation error for the typed interface: the error name and one
    // text "error N (source): description".
    void replyTypedError(sd_bus_message* call, int number, const QString& source, const QString& description);
    void handleRelease(sd_bus_message* m, const QString& path, bool add);
    void handleIntrospect(sd_bus_message* m, const QString& path);
    void handleNameOwnerChanged(sd_bus_message* m);
    // What a peer that left held is released (direct: its direct
    // connection closed, before the bus tells).
    void peerLeft(const QString& gone, bool direct);
    bool senderAllowed(sd_bus_message* m);
    void replyError(sd_bus_message* call, const char* name, const QString& text);
    void replyAutomationError(sd_bus_message* call, int number, const QString& source, const QString& description);
    void addHolder(const QString& path, Export& e, const QString& holder, quint32 count);
    void dropHolder(const QString& path, const QString& holder, quint32 count);
    void dropIfUnheld(const QString& path);
    void refuseNesting(sd_bus_message* m);
    void sendRelease(const QString& busName, const QString& path, const char* member, quint32 count);
    QString newPath(Party party, const QString& typeName);
    Party partyOfPath(const QString& busName, const QString& path) const;

    QPointer<BusConnection> m_connection;
    QString m_uniqueName;
    QByteArray m_uniqueNameUtf8;
    QByteArray m_lastSenderUtf8;  // senderOf()'s last answer, and its name
    QString m_lastSender;
    QHash<QString, Export> m_exports;     // by path
    QHash<QString, QSet<QString>> m_held;  // client -> paths it holds
    int m_counted = 0;                    // exports not published
    QHash<Dispatch*, QString> m_pathOf;   // local object -> path
    QHash<QString, RemoteObject*> m_proxies;  // "bus path" -> live proxy
    QHash<QString, Party> m_parties;
    QHash<QString, bool> m_allowedSenders;  // unique name -> allowed (cache)
    QSet<QString> m_speakInvokeFrom;         // unique names of Kestrine's own processes
    QHash<QString, int> m_unansweredPosts;  // bus name -> posts sent since its last answer
    QHash<QString, int> m_invokesRunning;   // client -> its Invoke calls running here
    QSet<QString> m_leftWhileRunning;       // clients of those that left the bus meanwhile
    QSet<QString> m_departed;               // peers gone by their direct connection, not yet by the bus
    static constexpr int MaxDeparted = 4096;
    qint64 m_allowedUid = -1;
    quint64 m_nextId = 1;
};

} // namespace kestrine::automation

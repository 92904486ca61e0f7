#include "bus/ObjectBroker.h"

#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusIntrospection.h"
#include "automation/CallTrace.h"
#include "automation/Dispatch.h"
#include "bus/RemoteObject.h"
#include "bus/TypedCallHandler.h"
#include "bus/TypedInterface.h"
#include "bus/WireCodec.h"
#include "platform/Invariant.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcBroker, "kestrine.bus")

namespace kestrine::automation {

namespace {

constexpr const char* ObjectPathPrefix = "/org/kestrine/object/";

std::uint8_t kindByte(CallKind kind)
{
    switch (kind) {
    case CallKind::Method: return 1;
    case CallKind::Get: return 2;
    case CallKind::Put: return 4;
    }
    return 1;
}

bool kindFromByte(std::uint8_t b, CallKind* kind)
{
    switch (b) {
    case 1: case 3: *kind = CallKind::Method; return true;  // 3: method or property read, as late binding asks
    case 2: *kind = CallKind::Get; return true;
    case 4: case 8: *kind = CallKind::Put; return true;     // 8: put by reference
    }
    return false;
}

// A bus name as a peer may hand it to us: unique (":1.42") or well-known.
bool plausibleBusName(const QString& name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'_' && c != u'-' && c != u':')
            return false;
    }
    return true;
}

QString utf8(const char* s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// `text` as a D-Bus string can carry it: sd-bus refuses a string with a
// noncharacter (U+FFFE, U+FDD0...), a lone surrogate has no UTF-8 form and a
// NUL would end the text. An error that sd-bus refuses would leave its call
// without any answer, so each of them becomes U+FFFD.
QString sendableText(const QString& text)
{
    QString out = text;
    const qsizetype n = out.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = out.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(out.at(i + 1).unicode())) {
            if (QChar::isNonCharacter(QChar::surrogateToUcs4(c, out.at(i + 1).unicode())))
                out[i] = out[i + 1] = QChar::ReplacementCharacter;
            ++i;
        } else if (c == 0 || QChar::isSurrogate(c) || QChar::isNonCharacter(c)) {
            out[i] = QChar::ReplacementCharacter;
        }
    }
    return out;
}

QPointer<ObjectBroker>& theProcessBroker()
{
    static QPointer<ObjectBroker> broker;
    return broker;
}

} // namespace

ObjectBroker* ObjectBroker::processBroker()
{
    return theProcessBroker().data();
}

void ObjectBroker::setProcessBroker(ObjectBroker* broker)
{
    theProcessBroker() = broker;
}

ObjectBroker::ObjectBroker(BusConnection* connection) : m_connection(connection)
{
    m_uniqueName = connection->uniqueName();
    m_uniqueNameUtf8 = m_uniqueName.toUtf8();
    connection->setIncomingHandler([this](sd_bus_message* m) { handleIncoming(m); });
    // Every departure from the bus, so that what a vanished client held is
    // released. The signal comes to the incoming handler like any message;
    // only the bus's own copy counts there.
    const platform::Status watched = connection->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'");
    if (!watched.isOk())
        qCWarning(lcBroker) << "cannot watch peers leave the bus:" << watched.message();
    // A direct connection's end is its peer's departure: nobody else would
    // tell of it before the bus does.
    connect(connection, &BusConnection::directPeerGone, this,
            [this](const QByteArray& peer) { peerLeft(QString::fromUtf8(peer), true); });
    if (connection->directAllowed()) {
        if (const platform::Status listening = connection->listenDirect(); !listening.isOk())
            qCDebug(lcBroker) << "no direct connections:" << listening.message();
    }
}

ObjectBroker::~ObjectBroker()
{
    if (m_connection && m_connection->bus())
        m_connection->setIncomingHandler({});
    // Proxies outlive us only as dead references (their QPointer is cleared).
    m_proxies.clear();
    QHash<QString, Export> exports;
    exports.swap(m_exports);
    m_pathOf.clear();
    m_held.clear();
    m_counted = 0;
    exports.clear();
}

ObjectBroker::Holding* ObjectBroker::Export::holding(const QString& client)
{
    for (Holding& h : holders) {
        if (h.client == client)
            return &h;
    }
    return nullptr;
}

QString ObjectBroker::cutForError(const QString& text)
{
    if (text.size() <= MaxErrorText)
        return text;
    qsizetype n = MaxErrorText - 1;
    if (QChar::isHighSurrogate(text.at(n - 1).unicode()))
        --n;  // never half a character
    return text.left(n) + QChar(0x2026);
}

void ObjectBroker::publish(const QString& path, const ObjectRef& object)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end())
        it = m_exports.insert(path, Export{});
    else if (!it->published)
        --m_counted;
    it->object = object;
    it->published = true;
    m_pathOf.insert(object.get(), path);
    checkInvariants();
}

void ObjectBroker::unpublish(const QString& path)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end() || !it->published)
        return;
    it->published = false;
    ++m_counted;
    dropIfUnheld(path);
}

platform::Status ObjectBroker::settle(const QString& busName)
{
    if (!m_connection || !m_connection->isOpen())
        return platform::Status::unavailable(QStringLiteral("not connected to the bus"));
    QByteArray receiver;
    if (const platform::Status found = m_connection->ownerOf(busName.toUtf8(), false, &receiver); !found.isOk())
        return found;
    if (receiver == m_uniqueNameUtf8)
        return platform::Status::ok();  // our own posts ran as they were made
    BusMessage call;
    if (sd_bus_message_new_method_call(m_connection->bus(), call.out(), receiver.constData(), "/",
                                       "org.freedesktop.DBus.Introspectable", "Introspect")
        < 0)
        return platform::Status::unavailable(QStringLiteral("cannot make a call to %1").arg(busName));
    BusMessage reply;
    if (const platform::Status answered = m_connection->call(call.get(), &reply); !answered.isOk())
        return answered;
    // Answered: everything posted to that process before was served.
    m_unansweredPosts.remove(busName);
    return platform::Status::ok();
}

int ObjectBroker::countedExports() const
{
    return m_counted;
}

// The object's party and class are part of its path
// ("/org/kestrine/object/agent/Agent/3"), so the receiver's call trace names
// the party it calls and the class it holds. A path element allows only
// [A-Za-z0-9_]; anything else in a class name becomes '_'.
QString ObjectBroker::newPath(Party party, const QString& typeName)
{
    QString type = typeName.isEmpty() ? QStringLiteral("Object") : typeName;
    for (QChar& c : type) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'_')
            c = u'_';
    }
    return QLatin1StringView(ObjectPathPrefix) + QLatin1StringView(partyName(party)) + u'/' + type + u'/'
           + QString::number(m_nextId++);
}

Party ObjectBroker::partyOfPath(const QString& busName, const QString& path) const
{
    if (path.startsWith(QLatin1StringView(ObjectPathPrefix))) {
        Party party;
        if (partyFromName(path.mid(qsizetype(qstrlen(ObjectPathPrefix))).section(u'/', 0, 0), &party))
            return party;
    }
    return partyOf(busName);
}

// ---- references -------------------------------------------------------------

bool ObjectBroker::exportObject(const ObjectRef& object, const QString& receiver, QString* busName, QString* path)
{
    if (auto* proxy = dynamic_cast<RemoteObject*>(object.get())) {
        // A third party's object: the receiver counts itself in with the owner.
        *busName = proxy->busName();
        *path = proxy->path();
        return false;
    }
    const bool counted = !receiver.isEmpty() && receiver != m_uniqueName;
    QString p = m_pathOf.value(object.get());
    // A client that holds as many objects as it may gets no new one; more
    // references to one it holds cost nothing.
    if (counted && m_held.value(receiver).size() >= MaxObjectsPerClient
        && (p.isEmpty() || !m_held.value(receiver).contains(p))) {
        throw AutomationError(OutOfMemory, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("Out of memory: %1 holds %2 objects of this process, the most one client may hold")
                                  .arg(receiver)
                                  .arg(MaxObjectsPerClient));
    }
    if (p.isEmpty()) {
        p = newPath(object->party(), object->typeName());
        Export& e = m_exports[p];
        e.object = object;
        m_pathOf.insert(object.get(), p);
        ++m_counted;
    }
    if (counted)
        addHolder(p, m_exports[p], receiver, 1);
    *busName = m_uniqueName;
    *path = p;
    checkInvariants();
    return counted;
}

void ObjectBroker::withdrawExport(const QString& path, const QString& receiver)
{
    dropHolder(path, receiver, 1);
}

ObjectRef ObjectBroker::importObject(const QString& sender, const QString& busName, const QString& path)
{
    if (busName == m_uniqueName) {
        auto it = m_exports.find(path);
        if (it == m_exports.end()) {
            throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                  QStringLiteral("no object of this process at %1").arg(path));
        }
        return it->object;
    }
    if (!plausibleBusName(busName)) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("not a bus name: %1").arg(busName.left(80)));
    }
    const QString key = busName + u' ' + path;
    RemoteObject* proxy = m_proxies.value(key);
    if (proxy) {
        proxy->addWireReference();
    } else {
        proxy = new RemoteObject(this, busName, path, partyOfPath(busName, path));
        m_proxies.insert(key, proxy);
    }
    if (sender != busName)
        sendRelease(busName, path, "AddRef", 1);
    return ObjectRef(proxy);
}

void ObjectBroker::proxyGone(RemoteObject* proxy, quint32 wireRefs)
{
    const QString key = proxy->busName() + u' ' + proxy->path();
    auto it = m_proxies.find(key);
    if (it != m_proxies.end() && it.value() == proxy)
        m_proxies.erase(it);
    if (wireRefs > 0)
        sendRelease(proxy->busName(), proxy->path(), "Release", wireRefs);
}

void ObjectBroker::sendRelease(const QString& busName, const QString& path, const char* member, quint32 count)
{
    if (!m_connection || !m_connection->isOpen())
        return;
    BusMessage m;
    // The way the calls to that process go, so that counts keep their order.
    const QByteArray name = busName.toUtf8();
    if (sd_bus_message_new_method_call(m_connection->busFor(name), m.out(), name.constData(),
                                       path.toUtf8().constData(), Interface, member) < 0
        || sd_bus_message_append(m.get(), "u", count) < 0)
        return;
    sd_bus_message_set_expect_reply(m.get(), 0);
    sd_bus_message_set_auto_start(m.get(), 0);
    m_connection->send(m.get());
}

void ObjectBroker::addHolder(const QString& path, Export& e, const QString& holder, quint32 count)
{
    if (Holding* h = e.holding(holder)) {
        h->refs = count > UINT32_MAX - h->refs ? UINT32_MAX : h->refs + count;
        return;
    }
    e.holders.append(Holding{holder, count});
    m_held[holder].insert(path);
}

void ObjectBroker::dropHolder(const QString& path, const QString& holder, quint32 count)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end())
        return;
    Holding* h = it->holding(holder);
    if (!h)
        return;
    if (count < h->refs) {
        h->refs -= count;
        return;
    }
    it->holders.erase(it->holders.begin() + (h - it->holders.data()));
    auto held = m_held.find(holder);
    if (held != m_held.end()) {
        held->remove(path);
        if (held->isEmpty())
            m_held.erase(held);
    }
    dropIfUnheld(path);
}

void ObjectBroker::dropIfUnheld(const QString& path)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end() || !it->holders.isEmpty() || it->published)
        return;
    // Take the object out before releasing it: its destructor may call back
    // into the broker.
    ObjectRef object = std::move(it->object);
    m_exports.erase(it);
    m_pathOf.remove(object.get());
    --m_counted;
    checkInvariants();
    object.release();
    if (m_counted == 0)
        emit lastExportReleased();
}

void ObjectBroker::checkInvariants() const
{
    if constexpr (!platform::Invariant::Checked)
        return;
    // Linear in the exports: only the sanitized build pays for it.
    int unpublished = 0;
    qsizetype holdings = 0;
    for (auto it = m_exports.cbegin(); it != m_exports.cend(); ++it) {
        unpublished += it->published ? 0 : 1;
        for (const Holding& h : it->holders) {
            KESTRINE_INVARIANT(h.refs > 0, "ObjectBroker 1: holders hold counts > 0");
            KESTRINE_INVARIANT(m_held.value(h.client).contains(it.key()),
                               "ObjectBroker 5: m_held lists every holding");
            ++holdings;
        }
        KESTRINE_INVARIANT(!it->object || m_pathOf.value(it->object.get()) == it.key(),
                           "ObjectBroker 3: m_pathOf and m_exports describe the same objects");
    }
    qsizetype listed = 0;
    for (const QSet<QString>& paths : m_held)
        listed += paths.size();
    KESTRINE_INVARIANT(listed == holdings, "ObjectBroker 5: m_held lists nothing else");
    KESTRINE_INVARIANT(unpublished == m_counted, "ObjectBroker 5: m_counted counts the unpublished exports");
}

// ---- outgoing calls -----------------------------------------------------------

bool ObjectBroker::speaksInvokeFrom(const QString& busName, const QString& owner) const
{
    return busName == QLatin1StringView(ServerName) || m_speakInvokeFrom.contains(owner);
}

Variant ObjectBroker::invokeRemote(RemoteObject& proxy, QStringView member, CallKind kind, std::span<Arg> args)
{
    const QString source = proxy.busName();
    if (!m_connection || !m_connection->isOpen())
        throw AutomationError(RemoteUnavailable, source, QStringLiteral("the bus connection is closed"));

    // The call goes to the process that owns the name now: a server's
    // well-known name (its class factory) is started through the bus when
    // nobody owns it, and looked up otherwise, so that only that process's
    // answer counts and the objects sent along are counted for it.
    QByteArray receiver;
    if (const platform::Status found = m_connection->ownerOf(proxy.busNameUtf8(), true, &receiver); !found.isOk())
        throw AutomationError(RemoteUnavailable, source, found.message());
    if (receiver == m_uniqueNameUtf8) {
        // One of our own objects, under a name we own: called here. It still
        // counts as a wait, so that objects that call each other back this
        // way stop at the nesting bound as they would through the bus.
        const Apartment::WaitScope nesting("a call to an object of this process");
        const auto it = m_exports.constFind(proxy.path());
        if (it == m_exports.cend()) {
            throw AutomationError(AutomationFailure, source,
                                  QStringLiteral("no object of this process at %1").arg(cutForError(proxy.path())));
        }
        const ObjectRef object = it->object;
        return object->invoke(member, kind, args);
    }

    // The owner of the server's name is one of Kestrine's processes: its
    // objects, which are addressed by its unique name, are called as such.
    // (An object addressed by its owner's unique name, as most are, lends
    // that name: no conversion per call.)
    const QString receiverName = receiver == proxy.busNameUtf8() ? proxy.busName() : QString::fromUtf8(receiver);
    if (proxy.busName() == QLatin1StringView(ServerName))
        m_speakInvokeFrom.insert(receiverName);
    // Kestrine's own processes say which of their parties calls, for the
    // callee's trace (InvokeFrom); any other peer gets the plain Invoke.
    const bool fromCaller = speaksInvokeFrom(proxy.busName(), receiverName);
    // Between Kestrine's own processes calls take a direct connection when
    // the callee offers one (set up on the first call). Any other peer is
    // never asked: it would see a call it does not know.
    if (fromCaller)
        m_connection->connectDirect(receiver);
    if (!m_connection || !m_connection->isOpen())
        throw AutomationError(RemoteUnavailable, source, QStringLiteral("the bus connection is closed"));
    // Between two processes of Kestrine's own on a direct connection whose
    // Hello said both speak it, the call goes packed.
    bool packed = false;
    sd_bus* via = m_connection->busFor(receiver, &packed);
    packed = packed && fromCaller;
    BusMessage call;
    int r = sd_bus_message_new_method_call(via, call.out(), receiver.constData(), proxy.pathUtf8().constData(), Interface,
                                           packed ? PackedMember : fromCaller ? "InvokeFrom" : "Invoke");
    WireCodec out(this, receiverName);
    PackedCodec packedOut(this, receiverName);
    const auto withdrawExports = [&] {
        out.withdrawExports();
        packedOut.withdrawExports();
    };
    try {
        if (packed) {
            if (r >= 0)
                r = packInvoke(packedOut, member, kind, partyName(CallTrace::currentParty()), args);
            if (r >= 0)
                r = sd_bus_message_append_array(call.get(), SD_BUS_TYPE_BYTE, packedOut.bytes().constData(),
                                                std::size_t(packedOut.bytes().size()));
        } else {
            const QByteArray memberUtf8 = member.toUtf8();
            if (r >= 0 && fromCaller)
                r = sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, partyName(CallTrace::currentParty()));
            if (r >= 0)
                r = sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, memberUtf8.constData());
            if (r >= 0) {
                const std::uint8_t kindCode = kindByte(kind);
                r = sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_BYTE, &kindCode);
            }
            out.addOverhead(std::size_t(memberUtf8.size() + proxy.pathUtf8().size() + receiver.size()) + 256);
            if (r >= 0)
                r = sd_bus_message_open_container(call.get(), SD_BUS_TYPE_ARRAY, "(bqv)");
            for (std::size_t i = 0; r >= 0 && i < args.size(); ++i) {
                r = sd_bus_message_open_container(call.get(), SD_BUS_TYPE_STRUCT, "bqv");
                const int isRef = args[i].isByRef();
                if (r >= 0)
                    r = sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_BOOLEAN, &isRef);
                if (r >= 0)
                    r = out.appendTagged(call.get(), args[i].value());
                if (r >= 0)
                    r = sd_bus_message_close_container(call.get());
            }
            if (r >= 0)
                r = sd_bus_message_close_container(call.get());
        }
    } catch (const AutomationError&) {
        withdrawExports();
        throw;
    }
    if (r < 0) {
        withdrawExports();
        if (r == -EMSGSIZE) {
            throw AutomationError(OutOfMemory, source,
                                  QStringLiteral("Out of memory: the call of %1 would be larger than the bus carries (%2 bytes)")
                                      .arg(cutForError(member.toString()))
                                      .arg(BusConnection::MaxMessageBytes));
        }
        throw AutomationError(AutomationFailure, source,
                              QStringLiteral("cannot send the call of %1: %2").arg(cutForError(member.toString()), QString::fromLocal8Bit(strerror(-r))));
    }

    // A post goes out without waiting while fewer than PostWindow of them
    // are unanswered to that process; the next one is an ordinary call,
    // whose answer comes after all of them were served, so the poster keeps
    // pace with the receiver. Only a poster that waits for nothing else
    // waits here: a post made inside another wait (served nested, as the
    // next event of a scan is while the previous one waits) goes out at
    // once. Waiting there too would stack one wait on the other for every
    // event that comes in meanwhile, and the bus limits how many answers
    // one connection may await.
    if (Dispatch::isPosting() && kind == CallKind::Method) {
        int& unanswered = m_unansweredPosts[proxy.busName()];
        if (unanswered < PostWindow || m_connection->callsWaiting() > 0) {
            sd_bus_message_set_expect_reply(call.get(), 0);
            if (!m_connection->send(call.get())) {
                withdrawExports();
                throw AutomationError(RemoteUnavailable, source, QStringLiteral("cannot send the call of %1").arg(member));
            }
            ++unanswered;
            return {};
        }
    }

    BusMessage reply;
    if (const platform::Status answered = m_connection->call(call.get(), &reply); !answered.isOk())
        throw AutomationError(RemoteUnavailable, source, answered.message());
    // The receiver never saw the call: the references sent along are void.
    if (sd_bus_message_is_method_error(reply.get(), "org.freedesktop.DBus.Error.ServiceUnknown")
        || sd_bus_message_is_method_error(reply.get(), "org.freedesktop.DBus.Error.NameHasNoOwner"))
        withdrawExports();
    // Answered: everything posted to that process before was served.
    m_unansweredPosts.remove(proxy.busName());

    if (sd_bus_message_is_method_error(reply.get(), nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply.get());
        if (sd_bus_message_is_method_error(reply.get(), ErrorName)) {
            const char* text = nullptr;
            std::int32_t number = 0;
            const char* errSource = nullptr;
            const char* description = nullptr;
            if (sd_bus_message_rewind(reply.get(), 1) >= 0
                && sd_bus_message_read(reply.get(), "siss", &text, &number, &errSource, &description) > 0)
                throw AutomationError(number, utf8(errSource), utf8(description));
        }
        const QString name = utf8(e ? e->name : nullptr);
        const QString text = utf8(e ? e->message : nullptr);
        const bool gone = name == u"org.freedesktop.DBus.Error.ServiceUnknown"
                          || name == u"org.freedesktop.DBus.Error.NoReply"
                          || name == u"org.freedesktop.DBus.Error.Disconnected"
                          || name == u"org.freedesktop.DBus.Error.NameHasNoOwner";
        throw AutomationError(gone ? RemoteUnavailable : AutomationFailure, source,
                              text.isEmpty() ? name : name + QStringLiteral(": ") + text);
    }

    // Decode as from the process that answered: a call to a well-known name
    // (a class factory) is answered by that name's owner, whose unique name
    // the objects in the reply carry. Taking the well-known name for the
    // sender would count every such object once more with its owner, and it
    // would never be released.
    const char* replier = sd_bus_message_get_sender(reply.get());
    const QString answeredBy = !replier ? proxy.busName() : receiver == replier ? receiverName : utf8(replier);
    if (packed) {
        const void* body = nullptr;
        std::size_t size = 0;
        PackedCodec in(this, answeredBy);
        if (sd_bus_message_read_array(reply.get(), SD_BUS_TYPE_BYTE, &body, &size) < 0)
            throw AutomationError(AutomationFailure, source, QStringLiteral("malformed reply to %1").arg(member));
        in.setInput(QByteArrayView(static_cast<const char*>(body), qsizetype(size)));
        return readPackedAnswer(in, args);
    }
    WireCodec in(this, answeredBy);
    Variant result = in.readTagged(reply.get());
    if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(uqv)") <= 0)
        throw AutomationError(AutomationFailure, source, QStringLiteral("malformed reply to %1").arg(member));
    while ((r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_STRUCT, "uqv")) > 0) {
        std::uint32_t index = 0;
        if (sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_UINT32, &index) <= 0)
            throw AutomationError(AutomationFailure, source, QStringLiteral("malformed reply to %1").arg(member));
        Variant value = in.readTagged(reply.get());
        if (index < args.size() && args[index].isByRef())
            args[index].value() = std::move(value);
        sd_bus_message_exit_container(reply.get());
    }
    return result;
}

// ---- incoming calls -----------------------------------------------------------

void ObjectBroker::handleIncoming(sd_bus_message* m)
{
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
        // Only the bus knows who left; anyone else could send the same
        // signal straight to us.
        if (qstrcmp(sd_bus_message_get_sender(m), BusConnection::DaemonName) == 0)
            handleNameOwnerChanged(m);
        else
            qCDebug(lcBroker) << "dropped a NameOwnerChanged from" << sd_bus_message_get_sender(m);
        return;
    }
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return;
    if (!senderAllowed(m)) {
        replyError(m, AccessDeniedName, QStringLiteral("this server serves only its own user"));
        return;
    }
    if (Apartment::waitDepth() >= Apartment::MaxNesting) {
        refuseNesting(m);
        return;
    }
    const QString path = utf8(sd_bus_message_get_path(m));
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
        handleIntrospect(m, path);
        return;
    }
    const char* interface = sd_bus_message_get_interface(m);
    const bool generic = !interface || qstrcmp(interface, Interface) == 0;
    auto it = m_exports.find(path);
    if (it == m_exports.end()) {
        replyError(m, "org.freedesktop.DBus.Error.UnknownObject", QStringLiteral("no object at %1").arg(cutForError(path)));
        return;
    }
    if (TypedInterface::isNameFor(interface, it->object->typeName())) {
        // The object is kept: a nested call may drop the export.
        TypedCallHandler(*this).method(m, it->object);
    } else if (sd_bus_message_is_method_call(m, PropertiesInterface, nullptr)) {
        TypedCallHandler(*this).properties(m, it->object);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, PackedMember)) {
        handleInvoke(m, *it, path, InvokeForm::Packed);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "Invoke")) {
        handleInvoke(m, *it, path, InvokeForm::Plain);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "InvokeFrom")) {
        handleInvoke(m, *it, path, InvokeForm::FromCaller);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "AddRef")) {
        handleRelease(m, path, true);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "Release")) {
        handleRelease(m, path, false);
    } else {
        replyError(m, "org.freedesktop.DBus.Error.UnknownMethod",
                   QStringLiteral("no method %1.%2 at %3")
                       .arg(cutForError(utf8(interface)), cutForError(utf8(sd_bus_message_get_member(m))), cutForError(path)));
    }
}

ObjectBroker::InvokeRequest ObjectBroker::readInvoke(sd_bus_message* m, ObjectResolver* resolver, const QString& sender,
                                                     Party defaultCaller)
{
    InvokeRequest request;
    request.caller = defaultCaller;
    const char* name = nullptr;
    std::uint8_t kindCode = 0;
    if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &name) <= 0
        || sd_bus_message_read_basic(m, SD_BUS_TYPE_BYTE, &kindCode) <= 0 || !kindFromByte(kindCode, &request.kind)) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("Invoke takes (s member, y kind 1|2|4, a(bqv) args)"));
    }
    request.member = QString::fromUtf8(name);
    WireCodec in(resolver, sender);
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(bqv)") <= 0) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("the arguments must be a(bqv)"));
    }
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "bqv")) > 0) {
        int isRef = 0;
        if (sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &isRef) <= 0)
            throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                  QStringLiteral("unreadable argument"));
        request.values.push_back(in.readTagged(m));
        request.byRef.push_back(isRef != 0);
        if (sd_bus_message_exit_container(m) < 0)
            throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                  QStringLiteral("unreadable argument"));
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0)
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("unreadable argument"));
    if (sd_bus_message_peek_type(m, nullptr, nullptr) > 0)
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("Invoke takes (s member, y kind, a(bqv) args) and nothing more"));
    return request;
}

ObjectBroker::InvokeRequest ObjectBroker::readPackedInvoke(QByteArrayView body, ObjectResolver* resolver,
                                                           const QString& sender, Party defaultCaller, bool* namedParty)
{
    InvokeRequest request;
    request.caller = defaultCaller;
    PackedCodec in(resolver, sender);
    in.setInput(body);
    if (in.readByte() != PackedVersion)
        in.malformed(QStringLiteral("InvokePacked of another version than %1").arg(PackedVersion));
    if (!kindFromByte(in.readByte(), &request.kind))
        in.malformed(QStringLiteral("Invoke takes kind 1|2|4"));
    const QByteArrayView party = in.readWord();
    if (namedParty)
        *namedParty = !party.isEmpty();
    if (!party.isEmpty())
        partyFromName(QString::fromLatin1(party), &request.caller);
    request.member = in.readText();
    const std::uint32_t count = in.readU32();
    // Each argument takes three bytes at least (its flags and its tag).
    if (count > std::uint32_t(body.size()) / 3)
        in.malformed(QStringLiteral("the message ends inside a value"));
    request.values.reserve(count);
    request.byRef.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t flags = in.readByte();
        if (flags > 1)
            in.malformed(QStringLiteral("unknown argument flags %1").arg(flags));
        request.values.push_back(in.readValue());
        request.byRef.push_back(flags == 1);
    }
    in.expectEnd("the arguments");
    return request;
}

int ObjectBroker::packInvoke(PackedCodec& out, QStringView member, CallKind kind, const char* caller,
                             std::span<const Arg> args)
{
    out.reserve(256);
    out.appendByte(PackedVersion);
    out.appendByte(kindByte(kind));
    int r = out.appendWord(caller ? caller : "");
    if (r >= 0)
        r = out.appendText(member);
    if (r >= 0)
        out.appendU32(std::uint32_t(args.size()));
    for (std::size_t i = 0; r >= 0 && i < args.size(); ++i) {
        out.appendByte(args[i].isByRef() ? 1 : 0);
        r = out.appendValue(args[i].value());
    }
    return r;
}

int ObjectBroker::packAnswer(PackedCodec& out, const Variant& result, const std::vector<Variant>& values,
                             const std::vector<bool>& byRef)
{
    out.reserve(128);
    out.appendByte(PackedVersion);
    int r = out.appendValue(result);
    if (r >= 0)
        out.appendU32(std::uint32_t(std::count(byRef.begin(), byRef.end(), true)));
    for (std::size_t i = 0; r >= 0 && i < values.size(); ++i) {
        if (!byRef[i])
            continue;
        out.appendU32(std::uint32_t(i));
        r = out.appendValue(values[i]);
    }
    return r;
}

Variant ObjectBroker::readPackedAnswer(PackedCodec& in, std::span<Arg> args)
{
    if (in.readByte() != PackedVersion)
        in.malformed(QStringLiteral("an answer of another version than %1").arg(PackedVersion));
    Variant result = in.readValue();
    const std::uint32_t count = in.readU32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t index = in.readU32();
        Variant value = in.readValue();
        if (index < args.size() && args[index].isByRef())
            args[index].value() = std::move(value);
    }
    in.expectEnd("the answer");
    return result;
}

QString ObjectBroker::senderOf(sd_bus_message* m)
{
    // Calls mostly come from the same peer one after another: its name is
    // converted once.
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender)
        return QString();
    if (m_lastSenderUtf8 != sender) {
        m_lastSenderUtf8 = sender;
        m_lastSender = QString::fromUtf8(sender);
    }
    return m_lastSender;
}

void ObjectBroker::handleInvoke(sd_bus_message* m, Export& target, const QString& path, InvokeForm form)
{
    const QString sender = senderOf(m);
    // Keep the callee: the export may be dropped by a call nested in this one.
    ObjectRef object = target.object;
    // While the call runs its sender may leave the bus (handleNameOwnerChanged
    // notes it): its answer then goes to nobody and counts nothing for it.
    struct Running {
        ObjectBroker& broker;
        const QString& sender;
        explicit Running(ObjectBroker& b, const QString& s) : broker(b), sender(s) { ++broker.m_invokesRunning[sender]; }
        ~Running()
        {
            if (--broker.m_invokesRunning[sender] > 0)
                return;
            broker.m_invokesRunning.remove(sender);
            broker.m_leftWhileRunning.remove(sender);
        }
    } running(*this, sender);

    InvokeRequest request;
    try {
        Party caller = partyOf(sender);
        if (form == InvokeForm::Packed) {
            const void* body = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &body, &size) < 0
                || sd_bus_message_peek_type(m, nullptr, nullptr) > 0)
                throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                      QStringLiteral("InvokePacked takes (ay call) and nothing more"));
            bool namedParty = false;
            request = readPackedInvoke(QByteArrayView(static_cast<const char*>(body), qsizetype(size)), this, sender,
                                       caller, &namedParty);
            // A process of Kestrine's own: its calls back say their party too.
            if (namedParty)
                m_speakInvokeFrom.insert(sender);
        } else {
            if (form == InvokeForm::FromCaller) {
                // A process of Kestrine's own: its calls back say their party too.
                const char* callerName = nullptr;
                if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &callerName) <= 0)
                    throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                          QStringLiteral("InvokeFrom takes (s caller, s member, y kind, a(bqv) args)"));
                partyFromName(QString::fromUtf8(callerName), &caller);
                m_speakInvokeFrom.insert(sender);
            }
            request = readInvoke(m, this, sender, caller);
        }
    } catch (const AutomationError& e) {
        replyAutomationError(m, e.number(), e.source(), e.description());
        return;
    }
    const QString& member = request.member;
    std::vector<Variant>& values = request.values;
    const std::vector<bool>& byRef = request.byRef;

    std::vector<Arg> args;
    args.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        args.push_back(byRef[i] ? Arg::byRef(values[i]) : Arg(values[i]));

    Variant result;
    try {
        CallTrace::PartyScope scope(request.caller);
        result = object->invoke(member, request.kind, args);
    } catch (const AutomationError& e) {
        replyAutomationError(m, e.number(), e.source(), e.description());
        return;
    }
    if (!sd_bus_message_get_expect_reply(m) || !(m_connection && m_connection->isOpen()) || m_leftWhileRunning.contains(sender))
        return;

    BusMessage reply;
    int r = sd_bus_message_new_method_return(m, reply.out());
    WireCodec out(this, sender);
    PackedCodec packedOut(this, sender);
    try {
        if (form == InvokeForm::Packed) {
            if (r >= 0)
                r = packAnswer(packedOut, result, values, byRef);
            if (r >= 0)
                r = sd_bus_message_append_array(reply.get(), SD_BUS_TYPE_BYTE, packedOut.bytes().constData(),
                                                std::size_t(packedOut.bytes().size()));
        } else {
            out.addOverhead(std::size_t(sender.size()) + 256);
            if (r >= 0)
                r = out.appendTagged(reply.get(), result);
            if (r >= 0)
                r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_ARRAY, "(uqv)");
            for (std::size_t i = 0; r >= 0 && i < values.size(); ++i) {
                if (!byRef[i])
                    continue;
                r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_STRUCT, "uqv");
                const std::uint32_t index = std::uint32_t(i);
                if (r >= 0)
                    r = sd_bus_message_append_basic(reply.get(), SD_BUS_TYPE_UINT32, &index);
                if (r >= 0)
                    r = out.appendTagged(reply.get(), values[i]);
                if (r >= 0)
                    r = sd_bus_message_close_container(reply.get());
            }
            if (r >= 0)
                r = sd_bus_message_close_container(reply.get());
        }
    } catch (const AutomationError& e) {
        // The caller may hold no more objects: the answer it cannot have
        // becomes the error it hears.
        out.withdrawExports();
        packedOut.withdrawExports();
        replyAutomationError(m, e.number(), e.source(), e.description());
        return;
    }
    if (form == InvokeForm::Packed)
        sendAnswer(m, reply, packedOut, r, member);
    else
        sendAnswer(m, reply, out, r, member);
}

// ---- the typed interface -----------------------------------------------------

template <typename Codec>
void ObjectBroker::sendAnswer(sd_bus_message* call, BusMessage& reply, Codec& out, int r, const QString& member,
                              bool typed)
{
    if (r < 0) {
        out.withdrawExports();
        const auto fail = [&](int number, const QString& description) {
            typed ? replyTypedError(call, number, QStringLiteral("Kestrine.Bus"), description)
                  : replyAutomationError(call, number, QStringLiteral("Kestrine.Bus"), description);
        };
        if (r == -EMSGSIZE) {
            fail(OutOfMemory, QStringLiteral("Out of memory: the answer of %1 would be larger than the bus carries (%2 bytes)")
                                  .arg(member)
                                  .arg(BusConnection::MaxMessageBytes));
        } else {
            fail(AutomationFailure,
                 QStringLiteral("the result of %1 cannot be sent: %2").arg(member, QString::fromLocal8Bit(strerror(-r))));
        }
        return;
    }
    if (!m_connection->send(reply.get()))
        out.withdrawExports();
}

template void ObjectBroker::sendAnswer<WireCodec>(sd_bus_message*, BusMessage&, WireCodec&, int, const QString&, bool);

void ObjectBroker::handleRelease(sd_bus_message* m, const QString& path, bool add)
{
    const QString sender = utf8(sd_bus_message_get_sender(m));
    std::uint32_t count = 0;
    if (sd_bus_message_read(m, "u", &count) <= 0) {
        replyError(m, "org.freedesktop.DBus.Error.InvalidArgs", QStringLiteral("a count (u) is needed"));
        return;
    }
    if (add) {
        auto it = m_exports.find(path);
        if (it != m_exports.end() && count > 0 && !sender.isEmpty() && !it->published) {
            if (!it->holding(sender) && m_held.value(sender).size() >= MaxObjectsPerClient) {
                replyAutomationError(m, OutOfMemory, QStringLiteral("Kestrine.Bus"),
                                     QStringLiteral("Out of memory: %1 holds %2 objects of this process, the most one client may hold")
                                         .arg(sender)
                                         .arg(MaxObjectsPerClient));
                return;
            }
            addHolder(path, *it, sender, count);
            checkInvariants();
        }
    } else {
        dropHolder(path, sender, count);
    }
    if (sd_bus_message_get_expect_reply(m) && m_connection && m_connection->isOpen())
        sd_bus_reply_method_return(m, "");
}

void ObjectBroker::handleIntrospect(sd_bus_message* m, const QString& path)
{
    QByteArray xml;
    auto it = m_exports.find(path);
    if (it != m_exports.end()) {
        xml = BusIntrospection::xml(it->object->typeName(), &it->object->members(), {});
    } else {
        // An inner node of the path tree: list the next path element of
        // everything below it, so that tools can walk the tree. One pass
        // over the exports, each child once.
        const QString prefix = path == u"/" ? path : path + u'/';
        QSet<QStringView> seen;
        QStringList children;
        for (auto e = m_exports.cbegin(); e != m_exports.cend(); ++e) {
            if (!e.key().startsWith(prefix))
                continue;
            const QStringView rest = QStringView(e.key()).mid(prefix.size());
            const QStringView child = rest.left(rest.indexOf(u'/'));
            if (!child.isEmpty() && !seen.contains(child)) {
                seen.insert(child);
                children.append(child.toString());
            }
        }
        children.sort();
        xml = BusIntrospection::xml(QString(), nullptr, children);
    }
    if (!sd_bus_message_get_expect_reply(m) || !(m_connection && m_connection->isOpen()))
        return;
    if (std::size_t(xml.size()) > BusConnection::MaxMessageBytes / 2) {
        replyError(m, "org.freedesktop.DBus.Error.LimitsExceeded", QStringLiteral("the introspection of %1 is too large to send").arg(cutForError(path)));
        return;
    }
    sd_bus_reply_method_return(m, "s", xml.constData());
}

void ObjectBroker::handleNameOwnerChanged(sd_bus_message* m)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0 || !name || *newOwner || name[0] != ':')
        return;
    if (m_connection)
        m_connection->forgetPeer(QByteArray(name));
    peerLeft(QString::fromUtf8(name), false);
}

void ObjectBroker::peerLeft(const QString& gone, bool direct)
{
    // A peer with a direct connection leaves twice, in either order: its
    // socket closes, and the bus tells. Both release what it holds (it may
    // have sent more on the one that closed last); peerGone is emitted once.
    // Unique names are never given again.
    bool told = m_departed.remove(gone);
    if (!told && (direct || (m_connection && m_connection->hasDirect(gone.toUtf8())))) {
        if (m_departed.size() >= MaxDeparted)
            m_departed.clear();
        m_departed.insert(gone);
    }
    if (m_invokesRunning.contains(gone))
        m_leftWhileRunning.insert(gone);
    m_allowedSenders.remove(gone);
    m_speakInvokeFrom.remove(gone);
    m_unansweredPosts.remove(gone);
    m_parties.remove(gone);
    // Anyone that held our objects, or whose objects we hold, is news.
    bool known = m_held.contains(gone);
    for (auto it = m_proxies.cbegin(); !known && it != m_proxies.cend(); ++it)
        known = it.value()->busName() == gone;
    if (!known)
        return;
    qCDebug(lcBroker) << "peer left:" << gone << (direct ? "(its direct connection closed)" : "");
    if (!told)
        emit peerGone(gone);
    // What it held, in one pass over its own list (the handlers of peerGone
    // may have released some of it meanwhile).
    const QSet<QString> paths = m_held.value(gone);
    for (const QString& path : paths)
        dropHolder(path, gone, UINT32_MAX);
}

bool ObjectBroker::senderAllowed(sd_bus_message* m)
{
    if (m_allowedUid < 0)
        return true;
    const QString sender = utf8(sd_bus_message_get_sender(m));
    auto cached = m_allowedSenders.constFind(sender);
    if (cached != m_allowedSenders.cend())
        return cached.value();
    // Asked of the bus, whose answer alone counts, before anything else
    // is served: calls keep their order.
    qint64 uid = -1;
    const platform::Status asked = m_connection ? m_connection->unixUserOf(sender.toUtf8(), &uid)
                                                : platform::Status::unavailable(QStringLiteral("no bus connection"));
    const bool allowed = uid >= 0 && uid == m_allowedUid;
    if (!allowed)
        qCWarning(lcBroker) << "refused a call from" << sender
                            << (uid < 0 ? asked.message() : QStringLiteral("(another user)"));
    m_allowedSenders.insert(sender, allowed);
    return allowed;
}

void ObjectBroker::replyError(sd_bus_message* call, const char* name, const QString& text)
{
    if (!sd_bus_message_get_expect_reply(call) || !(m_connection && m_connection->isOpen()))
        return;
    BusMessage reply;
    BusError error;
    sd_bus_error_set(error.get(), name, sendableText(cutForError(text)).toUtf8().constData());
    if (sd_bus_message_new_method_error(call, reply.out(), error.get()) >= 0)
        m_connection->send(reply.get());
}

void ObjectBroker::refuseNesting(sd_bus_message* m)
{
    const AutomationError e = AutomationError::outOfStackSpace(
        QStringLiteral("Kestrine.Bus"),
        QStringLiteral("the call would run inside %1 waits, the most that may nest").arg(Apartment::waitDepth()));
    qCWarning(lcBroker) << "refused a call from" << sd_bus_message_get_sender(m) << "nested too deep";
    replyAutomationError(m, e.number(), e.source(), e.description());
}

void ObjectBroker::replyTypedError(sd_bus_message* call, int number, const QString& source, const QString& description)
{
    // The typed interface answers as D-Bus tools and bindings expect: the
    // error's name and one text, which carries number, source and
    // description in the form Invoke's errors show first.
    replyError(call, ErrorName,
               QStringLiteral("error %1 (%2): %3").arg(number).arg(cutForError(source), cutForError(description)));
}

void ObjectBroker::replyAutomationError(sd_bus_message* call, int number, const QString& fullSource,
                                        const QString& fullDescription)
{
    if (!sd_bus_message_get_expect_reply(call) || !(m_connection && m_connection->isOpen()))
        return;
    // A text from a caller (a member name, a path) may be any length: what
    // goes back is cut, so that no answer can outgrow what the bus carries.
    const QString source = sendableText(cutForError(fullSource));
    const QString description = sendableText(cutForError(fullDescription));
    const QString text = QStringLiteral("error %1 (%2): %3").arg(number).arg(source, description);
    BusMessage reply;
    BusError error;
    sd_bus_error_set(error.get(), ErrorName, text.toUtf8().constData());
    if (sd_bus_message_new_method_error(call, reply.out(), error.get()) < 0)
        return;
    // The body starts with the text every D-Bus tool shows; number, source
    // and description follow for clients that raise the error again.
    if (sd_bus_message_append(reply.get(), "iss", std::int32_t(number), source.toUtf8().constData(),
                              description.toUtf8().constData()) < 0)
        return;
    m_connection->send(reply.get());
}

} // namespace kestrine::automation

/*
 * Connects local automation objects to other processes on the bus. exportObject() gives a local
 * object a path and counts each receiving peer as a holder. importObject() turns a peer's bus name
 * and path into a RemoteObject proxy. invokeRemote() sends a proxy's call as an Invoke message and
 * decodes the answer into the result and the by-reference arguments. handleIncoming() serves
 * Invoke, AddRef, Release and Introspect on exported paths, and NameOwnerChanged signals clear
 * what a departed peer held and the per-peer caches; an export lives while it is published or
 * held, and lastExportReleased fires when no unpublished export is left.
 */
#include "automation/ObjectBroker.h"

#include "automation/AutomationError.h"
#include "automation/BusIntrospection.h"
#include "automation/CallTrace.h"
#include "automation/Dispatch.h"
#include "automation/RemoteObject.h"
#include "automation/WireCodec.h"

#include <QLoggingCategory>
#include <QPointer>

#include <vector>

// The broker's debug and warning lines go under this category, so they can be switched on by
// themselves.
Q_LOGGING_CATEGORY(lcBroker, "kestrine.bus")

namespace kestrine::automation {

namespace {

// Every path that newPath() makes starts with this prefix; partyOfPath() reads the party from the
// path element right after it.
constexpr const char* ObjectPathPrefix = "/org/kestrine/object/";

// Kind codes written into an Invoke message; kindFromByte() is the receiving side and also accepts
// codes that this side never sends.
std::uint8_t kindByte(CallKind kind)
{
    switch (kind) {
    case CallKind::Method: return 1;
    case CallKind::Get: return 2;
    case CallKind::Put: return 4;
    }
    // Reached only for a value outside the enum, which then goes out as a method call.
    return 1;
}

// Returns false for any other byte, which readInvoke() reports as an InvalidProcedureCall error.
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
    // Rejects an empty name and any name longer than 255 characters before looking at the
    // characters.
    if (name.isEmpty() || name.size() > 255)
        return false;
    for (QChar c : name) {
        // Only ASCII letters and digits and the marks '.', '_', '-' and ':' pass, so ":1.42" is
        // accepted and "a/b" or "a b" is refused.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'_' && c != u'-' && c != u':')
            return false;
    }
    return true;
}

QString utf8(const char* s)
{
    // A null pointer from sd-bus (no sender, no path) becomes a null QString, which compares as
    // empty.
    return s ? QString::fromUtf8(s) : QString();
}

// A QPointer clears itself when the broker is destroyed, so after that processBroker() returns
// null.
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

// The connection's unique name is read once; it is written into every reference this broker
// exports and compared against incoming bus names.
ObjectBroker::ObjectBroker(BusConnection* connection) : m_connection(connection)
{
    m_uniqueName = connection->uniqueName();
    // The handler captures this; the destructor resets it while the connection still has a bus.
    connection->setIncomingHandler([this](sd_bus_message* m) { handleIncoming(m); });
    // Every departure from the bus, so that what a vanished client held is
    // released. The callback declines the message; it comes back to us
    // through the connection's incoming handler, outside sd-bus.
    sd_bus_add_match(connection->bus(), &m_nameWatch,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged'",
                     [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, nullptr);
}

ObjectBroker::~ObjectBroker()
{
    // The handler is reset only while the connection still has a bus.
    if (m_connection && m_connection->bus())
        m_connection->setIncomingHandler({});
    // A slot outliving its connection only holds a reference to the bus object.
    sd_bus_slot_unref(m_nameWatch);
    // Proxies outlive us only as dead references (their QPointer is cleared).
    m_proxies.clear();
    // The exports are moved into a local hash first, so an object whose destructor calls back into
    // the broker finds m_exports already empty while the objects are released at the end.
    QHash<QString, Export> exports;
    exports.swap(m_exports);
    m_pathOf.clear();
    exports.clear();
}

// A published path stays exported whatever its holders; the object is also indexed by pointer, so
// exportObject() hands out this same path for it.
void ObjectBroker::publish(const QString& path, const ObjectRef& object)
{
    Export& e = m_exports[path];
    e.object = object;
    e.published = true;
    // QHash::insert replaces an earlier entry, so publishing one object under two paths leaves
    // only the newer path in m_pathOf.
    m_pathOf.insert(object.get(), path);
}

// Unpublishing keeps the export while peers still hold it; dropIfUnheld() removes it only once it
// has no holders either.
void ObjectBroker::unpublish(const QString& path)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end())
        return;
    it->published = false;
    dropIfUnheld(path);
}

// Counts only unpublished exports, the ones kept alive by peers' references alone; dropIfUnheld()
// emits lastExportReleased when this reaches zero.
int ObjectBroker::countedExports() const
{
    int n = 0;
    for (const Export& e : m_exports) {
        if (!e.published)
            ++n;
    }
    return n;
}

// The object's party and class are part of its path
// ("/org/kestrine/object/agent/Agent/3"), so the receiver's call trace names
// the party it calls and the class it holds. A path element allows only
// [A-Za-z0-9_]; anything else in a class name becomes '_'.
QString ObjectBroker::newPath(Party party, const QString& typeName)
{
    // For example, the type name "My-Agent" becomes "My_Agent", and an empty one becomes "Object".
    QString type = typeName.isEmpty() ? QStringLiteral("Object") : typeName;
    for (QChar& c : type) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'_')
            c = u'_';
    }
    // m_nextId grows with every call, so two objects of the same party and class still get
    // distinct paths, such as .../agent/Agent/3 and .../agent/Agent/4.
    return QLatin1StringView(ObjectPathPrefix) + QLatin1StringView(partyName(party)) + u'/' + type + u'/'
           + QString::number(m_nextId++);
}

// Prefers the party named in a path of this broker's layout; a path of any other layout, or one
// whose party element does not parse, falls back to the party recorded for the bus name.
Party ObjectBroker::partyOfPath(const QString& busName, const QString& path) const
{
    if (path.startsWith(QLatin1StringView(ObjectPathPrefix))) {
        Party party;
        // section(u'/', 0, 0) takes the first element after the prefix, e.g. "agent" from
        // "/org/kestrine/object/agent/Agent/3".
        if (partyFromName(path.mid(qsizetype(qstrlen(ObjectPathPrefix))).section(u'/', 0, 0), &party))
            return party;
    }
    return partyOf(busName);
}

// ---- references -------------------------------------------------------------

void ObjectBroker::exportObject(const ObjectRef& object, const QString& receiver, QString* busName, QString* path)
{
    // A proxy is passed on as its owner's bus name and path, not as one of ours, and no holder is
    // counted here: the receiver sends AddRef to the owner itself (see importObject()).
    if (auto* proxy = dynamic_cast<RemoteObject*>(object.get())) {
        // A third party's object: the receiver counts itself in with the owner.
        *busName = proxy->busName();
        *path = proxy->path();
        return;
    }
    // An object that was exported before keeps its path, so it has one path however many peers
    // receive it.
    QString p = m_pathOf.value(object.get());
    if (p.isEmpty()) {
        p = newPath(object->party(), object->typeName());
        Export& e = m_exports[p];
        e.object = object;
        m_pathOf.insert(object.get(), p);
    }
    // Each export to another peer adds one holder reference for that peer; an export with no
    // receiver, or to this process itself, adds none.
    if (!receiver.isEmpty() && receiver != m_uniqueName)
        ++m_exports[p].holders[receiver];
    *busName = m_uniqueName;
    *path = p;
}

ObjectRef ObjectBroker::importObject(const QString& sender, const QString& busName, const QString& path)
{
    // A reference to one of this process's own objects resolves to the exported object itself,
    // with no proxy and no counting.
    if (busName == m_uniqueName) {
        auto it = m_exports.find(path);
        if (it == m_exports.end()) {
            throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                                  QStringLiteral("no object of this process at %1").arg(path));
        }
        return it->object;
    }
    // The bus name comes from a peer and is about to be used as a message destination, so it is
    // checked first; the error shows at most 80 characters of it.
    if (!plausibleBusName(busName)) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("not a bus name: %1").arg(busName.left(80)));
    }
    // The key joins bus name and path with a space, a character that plausibleBusName() never lets
    // into a bus name.
    const QString key = busName + u' ' + path;
    RemoteObject* proxy = m_proxies.value(key);
    // A second import of the same reference reuses the proxy and tells it of one more wire
    // reference.
    if (proxy) {
        proxy->addWireReference();
    } else {
        proxy = new RemoteObject(this, busName, path, partyOfPath(busName, path));
        m_proxies.insert(key, proxy);
    }
    // When a third peer passed the reference on, the owner has not counted us, so one AddRef goes
    // to it; when the owner sent it itself, its exportObject() already counted us as a holder.
    if (sender != busName)
        sendRelease(busName, path, "AddRef", 1);
    return ObjectRef(proxy);
}

// Called with the number of wire references the proxy still had, all returned in one Release.
void ObjectBroker::proxyGone(RemoteObject* proxy, quint32 wireRefs)
{
    const QString key = proxy->busName() + u' ' + proxy->path();
    auto it = m_proxies.find(key);
    // The entry is erased only while it still maps to this very proxy, so an entry for another
    // proxy under the same key is left alone.
    if (it != m_proxies.end() && it.value() == proxy)
        m_proxies.erase(it);
    // Zero references sends nothing.
    if (wireRefs > 0)
        sendRelease(proxy->busName(), proxy->path(), "Release", wireRefs);
}

// Sent without expecting a reply and with auto-start off, so a release to a peer that has already
// left starts no service and waits for nothing.
void ObjectBroker::sendRelease(const QString& busName, const QString& path, const char* member, quint32 count)
{
    // With the connection closed the count is simply not sent.
    if (!m_connection || !m_connection->isOpen())
        return;
    BusMessage m;
    if (sd_bus_message_new_method_call(m_connection->bus(), m.out(), busName.toUtf8().constData(),
                                       path.toUtf8().constData(), Interface, member) < 0
        || sd_bus_message_append(m.get(), "u", count) < 0)
        return;
    sd_bus_message_set_expect_reply(m.get(), 0);
    sd_bus_message_set_auto_start(m.get(), 0);
    m_connection->send(m.get());
}

// A count at or above the held number removes the holder; e.g. holding 3 and releasing 2 leaves 1,
// while releasing 5 removes it.
void ObjectBroker::dropHolder(const QString& path, const QString& holder, quint32 count)
{
    auto it = m_exports.find(path);
    if (it == m_exports.end())
        return;
    auto h = it->holders.find(holder);
    if (h == it->holders.end())
        return;
    // handleNameOwnerChanged() passes UINT32_MAX here to remove a departed peer's holding in one
    // step.
    if (count >= h.value())
        it->holders.erase(h);
    else
        h.value() -= count;
    dropIfUnheld(path);
}

// Removes an export only when it is neither published nor held by any peer.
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
    object.release();
    // Checked after each removal that happens; published exports are not counted, so they never
    // hold this signal back.
    if (countedExports() == 0)
        emit lastExportReleased();
}

// ---- outgoing calls -----------------------------------------------------------

Variant ObjectBroker::invokeRemote(RemoteObject& proxy, QStringView member, CallKind kind, std::span<Arg> args)
{
    // Every error of the call names the proxy's bus name as its source.
    const QString source = proxy.busName();
    if (!m_connection || !m_connection->isOpen())
        throw AutomationError(RemoteUnavailable, source, QStringLiteral("the bus connection is closed"));

    // The Invoke body is the member name, the kind byte, one (by-reference flag, tagged value)
    // struct per argument, and the calling party's name last.
    BusMessage call;
    int r = sd_bus_message_new_method_call(m_connection->bus(), call.out(), proxy.busName().toUtf8().constData(),
                                           proxy.path().toUtf8().constData(), Interface, "Invoke");
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "sy", member.toUtf8().constData(), kindByte(kind));
    // Auto-start stays on: a call to a server's well-known name (its class
    // factory) starts the server through the bus when it is not running.
    WireCodec out(this, proxy.busName());
    if (r >= 0)
        r = sd_bus_message_open_container(call.get(), SD_BUS_TYPE_ARRAY, "(bqv)");
    // The loop stops at the first negative sd-bus result, which stays in r and is reported once
    // below.
    for (std::size_t i = 0; r >= 0 && i < args.size(); ++i) {
        r = sd_bus_message_open_container(call.get(), SD_BUS_TYPE_STRUCT, "bqv");
        if (r >= 0)
            r = sd_bus_message_append(call.get(), "b", int(args[i].isByRef()));
        if (r >= 0)
            r = out.appendTagged(call.get(), args[i].value());
        if (r >= 0)
            r = sd_bus_message_close_container(call.get());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    // Who calls, for the callee's trace (an optional last argument).
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "s", partyName(CallTrace::currentParty()));
    // Any failure while building the message is reported with the text of its errno, and nothing
    // is sent.
    if (r < 0) {
        throw AutomationError(AutomationFailure, source,
                              QStringLiteral("cannot send the call of %1: %2").arg(member, QString::fromLocal8Bit(strerror(-r))));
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
        // Posts since the last answered call, per bus name; operator[] creates the entry at zero
        // on first use.
        int& unanswered = m_unansweredPosts[proxy.busName()];
        // With PostWindow posts already unanswered and no other call awaiting an answer, this post
        // falls through and goes out as an ordinary call, which resets the count once it is
        // answered.
        if (unanswered < PostWindow || m_connection->callsWaiting() > 0) {
            sd_bus_message_set_expect_reply(call.get(), 0);
            if (!m_connection->send(call.get()))
                throw AutomationError(RemoteUnavailable, source, QStringLiteral("cannot send the call of %1").arg(member));
            ++unanswered;
            // A post's result is always empty, and by-reference arguments are left as they were.
            return {};
        }
    }

    QString error;
    // Waits for the answer; when none arrives, error holds the connection's reason.
    BusMessage reply = m_connection->call(call.get(), &error);
    if (!reply)
        throw AutomationError(RemoteUnavailable, source, error);
    // Answered: everything posted to that process before was served.
    m_unansweredPosts.remove(proxy.busName());

    // A method error is either one of ours, carrying number, source and description after its
    // text, or any other bus error.
    if (sd_bus_message_is_method_error(reply.get(), nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply.get());
        if (sd_bus_message_is_method_error(reply.get(), ErrorName)) {
            const char* text = nullptr;
            std::int32_t number = 0;
            const char* errSource = nullptr;
            const char* description = nullptr;
            // The whole message is rewound and read as "siss": the leading text is skipped and the
            // original number, source and description are raised again.
            if (sd_bus_message_rewind(reply.get(), 1) >= 0
                && sd_bus_message_read(reply.get(), "siss", &text, &number, &errSource, &description) > 0)
                throw AutomationError(number, utf8(errSource), utf8(description));
        }
        // An error of another name, or one of ours whose body cannot be read, ends up here.
        const QString name = utf8(e ? e->name : nullptr);
        const QString text = utf8(e ? e->message : nullptr);
        // These names mean the peer or its name is gone and map to RemoteUnavailable; any other
        // bus error becomes AutomationFailure.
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
    WireCodec in(this, replier ? utf8(replier) : proxy.busName());
    // The reply body is the tagged result followed by an array of (argument index, tagged value)
    // for the by-reference arguments.
    Variant result = in.readTagged(reply.get());
    // A missing array makes the reply malformed even though the result was already read.
    if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(uqv)") <= 0)
        throw AutomationError(AutomationFailure, source, QStringLiteral("malformed reply to %1").arg(member));
    while ((r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_STRUCT, "uqv")) > 0) {
        std::uint32_t index = 0;
        if (sd_bus_message_read(reply.get(), "u", &index) <= 0)
            throw AutomationError(AutomationFailure, source, QStringLiteral("malformed reply to %1").arg(member));
        Variant value = in.readTagged(reply.get());
        // An index past the arguments, or one naming an argument the caller did not pass by
        // reference, is read and ignored.
        if (index < args.size() && args[index].isByRef())
            args[index].value() = std::move(value);
        sd_bus_message_exit_container(reply.get());
    }
    return result;
}

// ---- incoming calls -----------------------------------------------------------

void ObjectBroker::handleIncoming(sd_bus_message* m)
{
    // NameOwnerChanged arrives through this same handler (the match callback declines it), so it
    // is sorted out first.
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
        handleNameOwnerChanged(m);
        return;
    }
    // Signals other than NameOwnerChanged, replies and errors are ignored.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return;
    // The user check comes before any lookup, so a refused sender is denied even Introspect.
    if (!senderAllowed(m)) {
        replyError(m, AccessDeniedName, QStringLiteral("this server serves only its own user"));
        return;
    }
    const QString path = utf8(sd_bus_message_get_path(m));
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
        handleIntrospect(m, path);
        return;
    }
    const char* interface = sd_bus_message_get_interface(m);
    // A message without an interface is treated as ours, so a plain Invoke on the path works
    // without naming it.
    const bool generic = !interface || qstrcmp(interface, Interface) == 0;
    auto it = m_exports.find(path);
    // Every method but Introspect needs an exported path; an AddRef or Release for an unknown path
    // is also answered with UnknownObject.
    if (it == m_exports.end()) {
        replyError(m, "org.freedesktop.DBus.Error.UnknownObject", QStringLiteral("no object at %1").arg(path));
        return;
    }
    if (generic && sd_bus_message_is_method_call(m, nullptr, "Invoke")) {
        handleInvoke(m, *it, path);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "AddRef")) {
        handleRelease(m, path, true);
    } else if (generic && sd_bus_message_is_method_call(m, nullptr, "Release")) {
        handleRelease(m, path, false);
    } else {
        replyError(m, "org.freedesktop.DBus.Error.UnknownMethod",
                   QStringLiteral("no method %1.%2 at %3").arg(utf8(interface), utf8(sd_bus_message_get_member(m)), path));
    }
}

// Parses an Invoke body into member, kind, argument values and by-reference flags, throwing
// InvalidProcedureCall on any malformed part; the caller is defaultCaller unless the trailing
// party name says otherwise.
ObjectBroker::InvokeRequest ObjectBroker::readInvoke(sd_bus_message* m, ObjectResolver* resolver, const QString& sender,
                                                     Party defaultCaller)
{
    InvokeRequest request;
    request.caller = defaultCaller;
    const char* name = nullptr;
    std::uint8_t kindCode = 0;
    if (sd_bus_message_read(m, "sy", &name, &kindCode) <= 0 || !kindFromByte(kindCode, &request.kind)) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("Invoke takes (s member, y kind 1|2|4, a(bqv) args)"));
    }
    request.member = QString::fromUtf8(name);
    // The codec is given sender, the peer the arguments' object references come from.
    WireCodec in(resolver, sender);
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(bqv)") <= 0) {
        throw AutomationError(AutomationError::InvalidProcedureCall, QStringLiteral("Kestrine.Bus"),
                              QStringLiteral("the arguments must be a(bqv)"));
    }
    int r = 0;
    // values and byRef grow together, one entry per argument struct, so index i names the same
    // argument in both.
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "bqv")) > 0) {
        int isRef = 0;
        if (sd_bus_message_read(m, "b", &isRef) <= 0)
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
    // The caller may say which of its parties calls.
    const char* callerName = nullptr;
    // The trailing string is optional: a body that ends after the array keeps defaultCaller.
    if (sd_bus_message_peek_type(m, nullptr, nullptr) > 0 && sd_bus_message_read(m, "s", &callerName) > 0)
        partyFromName(QString::fromUtf8(callerName), &request.caller);
    return request;
}

void ObjectBroker::handleInvoke(sd_bus_message* m, Export& target, const QString& path)
{
    const QString sender = utf8(sd_bus_message_get_sender(m));
    // Keep the callee: the export may be dropped by a call nested in this one.
    ObjectRef object = target.object;

    // A malformed request gets the same kind of automation error reply as an error thrown by the
    // member.
    InvokeRequest request;
    try {
        request = readInvoke(m, this, sender, partyOf(sender));
    } catch (const AutomationError& e) {
        replyAutomationError(m, e.number(), e.source(), e.description());
        return;
    }
    const QString& member = request.member;
    std::vector<Variant>& values = request.values;
    const std::vector<bool>& byRef = request.byRef;

    // By-reference arguments are built on the elements of values, which the reply reads back after
    // the call; values is not resized after this point.
    std::vector<Arg> args;
    args.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        args.push_back(byRef[i] ? Arg::byRef(values[i]) : Arg(values[i]));

    Variant result;
    try {
        // The call runs with the party the caller named as the current one, so the callee's trace
        // and its nested calls see that party.
        CallTrace::PartyScope scope(request.caller);
        result = object->invoke(member, request.kind, args);
    } catch (const AutomationError& e) {
        replyAutomationError(m, e.number(), e.source(), e.description());
        return;
    }
    // For a post nothing goes back: the result is dropped here, and replyAutomationError() drops
    // errors in the same case.
    if (!sd_bus_message_get_expect_reply(m) || !(m_connection && m_connection->isOpen()))
        return;

    BusMessage reply;
    // The codec encodes for sender, the peer that receives any object references in the result.
    WireCodec out(this, sender);
    int r = sd_bus_message_new_method_return(m, reply.out());
    if (r >= 0)
        r = out.appendTagged(reply.get(), result);
    if (r >= 0)
        r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_ARRAY, "(uqv)");
    // Only by-reference arguments come back, each with its position; for (a, byref b) the array
    // holds one entry with index 1.
    for (std::size_t i = 0; r >= 0 && i < values.size(); ++i) {
        if (!byRef[i])
            continue;
        r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_STRUCT, "uqv");
        if (r >= 0)
            r = sd_bus_message_append(reply.get(), "u", std::uint32_t(i));
        if (r >= 0)
            r = out.appendTagged(reply.get(), values[i]);
        if (r >= 0)
            r = sd_bus_message_close_container(reply.get());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply.get());
    // When encoding fails, an automation error is sent instead of the partial reply.
    if (r < 0) {
        replyAutomationError(m, AutomationFailure, QStringLiteral("Kestrine.Bus"),
                             QStringLiteral("the result of %1 cannot be sent: %2").arg(member, QString::fromLocal8Bit(strerror(-r))));
        return;
    }
    m_connection->send(reply.get());
}

void ObjectBroker::handleRelease(sd_bus_message* m, const QString& path, bool add)
{
    const QString sender = utf8(sd_bus_message_get_sender(m));
    std::uint32_t count = 0;
    if (sd_bus_message_read(m, "u", &count) <= 0) {
        replyError(m, "org.freedesktop.DBus.Error.InvalidArgs", QStringLiteral("a count (u) is needed"));
        return;
    }
    // AddRef counts only for an existing export, a non-zero count and a known sender; Release goes
    // through dropHolder(), which may drop the export.
    if (add) {
        auto it = m_exports.find(path);
        if (it != m_exports.end() && count > 0 && !sender.isEmpty())
            it->holders[sender] += count;
    } else {
        dropHolder(path, sender, count);
    }
    // The AddRef and Release that sendRelease() makes expect no reply; one is sent only when asked
    // for.
    if (sd_bus_message_get_expect_reply(m) && m_connection && m_connection->isOpen())
        sd_bus_reply_method_return(m, "");
}

void ObjectBroker::handleIntrospect(sd_bus_message* m, const QString& path)
{
    QByteArray xml;
    auto it = m_exports.find(path);
    if (it != m_exports.end()) {
        // An exported path shows its object's class and members from its member table.
        xml = BusIntrospection::xml(it->object->typeName(), &it->object->members(), {});
    } else {
        // An inner node of the path tree: list the next path element of
        // everything below it, so that tools can walk the tree.
        const QString prefix = path == u"/" ? path : path + u'/';
        // For example, at "/org/kestrine" with exports under "/org/kestrine/object/agent/...", the
        // only child is "object".
        QStringList children;
        for (auto e = m_exports.cbegin(); e != m_exports.cend(); ++e) {
            if (!e.key().startsWith(prefix))
                continue;
            const QString child = e.key().mid(prefix.size()).section(u'/', 0, 0);
            // Each child is listed once, however many exports lie below it.
            if (!child.isEmpty() && !children.contains(child))
                children.append(child);
        }
        children.sort();
        xml = BusIntrospection::xml(QString(), nullptr, children);
    }
    if (sd_bus_message_get_expect_reply(m))
        sd_bus_reply_method_return(m, "s", xml.constData());
}

void ObjectBroker::handleNameOwnerChanged(sd_bus_message* m)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // Only a unique name (starting with ':') that is left with no new owner means a peer has left;
    // changes of well-known names are ignored.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0 || !name || *newOwner || name[0] != ':')
        return;
    const QString gone = QString::fromUtf8(name);
    // The per-peer caches are cleared whatever the peer held, so a departed sender's verdict and
    // post count do not linger.
    m_allowedSenders.remove(gone);
    m_unansweredPosts.remove(gone);
    m_parties.remove(gone);
    // Anyone that held our objects, or whose objects we hold, is news.
    bool known = false;
    // peerGone is emitted only for a peer that held our objects or owns an object we have a proxy
    // for.
    for (const Export& e : std::as_const(m_exports))
        known = known || e.holders.contains(gone);
    for (auto it = m_proxies.cbegin(); !known && it != m_proxies.cend(); ++it)
        known = it.value()->busName() == gone;
    if (!known)
        return;
    qCDebug(lcBroker) << "peer left the bus:" << gone;
    emit peerGone(gone);
    // Paths are collected first because dropHolder() may erase exports, which would disturb the
    // loop over m_exports.
    QStringList paths;
    for (auto it = m_exports.cbegin(); it != m_exports.cend(); ++it) {
        if (it->holders.contains(gone))
            paths.append(it.key());
    }
    // UINT32_MAX is at least any holder count, so the peer's whole holding is removed and each
    // export may be dropped.
    for (const QString& path : paths)
        dropHolder(path, gone, UINT32_MAX);
}

bool ObjectBroker::senderAllowed(sd_bus_message* m)
{
    // A negative uid turns the check off and lets every sender through.
    if (m_allowedUid < 0)
        return true;
    const QString sender = utf8(sd_bus_message_get_sender(m));
    // Each sender's verdict is cached, so its credentials are queried once;
    // handleNameOwnerChanged() forgets it when the peer leaves.
    auto cached = m_allowedSenders.constFind(sender);
    if (cached != m_allowedSenders.cend())
        return cached.value();
    sd_bus_creds* creds = nullptr;
    uid_t uid = 0;
    bool allowed = false;
    // Any failure to obtain the effective uid counts as a refusal.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) >= 0
        && sd_bus_creds_get_euid(creds, &uid) >= 0)
        allowed = qint64(uid) == m_allowedUid;
    sd_bus_creds_unref(creds);
    if (!allowed)
        qCWarning(lcBroker) << "refused a call from" << sender << "(another user)";
    // Refusals are cached too, so the warning appears once per sender.
    m_allowedSenders.insert(sender, allowed);
    return allowed;
}

void ObjectBroker::replyError(sd_bus_message* call, const char* name, const QString& text)
{
    // Nothing is sent for a call that expects no reply, or once the connection is closed.
    if (!sd_bus_message_get_expect_reply(call) || !(m_connection && m_connection->isOpen()))
        return;
    // The text goes through "%s", so a '%' in it is printed as it stands.
    sd_bus_reply_method_errorf(call, name, "%s", text.toUtf8().constData());
}

void ObjectBroker::replyAutomationError(sd_bus_message* call, int number, const QString& source, const QString& description)
{
    if (!sd_bus_message_get_expect_reply(call) || !(m_connection && m_connection->isOpen()))
        return;
    // For example, number 5, source "Agent" and description "x" give "error 5 (Agent): x".
    const QString text = QStringLiteral("error %1 (%2): %3").arg(number).arg(source, description);
    BusMessage reply;
    BusError error;
    // The error's message becomes the first string of the body, the "s" that invokeRemote() reads
    // before number, source and description.
    sd_bus_error_set(error.get(), ErrorName, text.toUtf8().constData());
    // If the error message cannot be built, or its fields cannot be appended, nothing is sent.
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

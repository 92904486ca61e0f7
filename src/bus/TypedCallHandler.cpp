/*
 * Answers calls on an exported object's typed interface. method() matches the incoming D-Bus
 * method against the TypedInterface of the object's member table, checks the signature, reads each
 * argument with a WireCodec, invokes the member, and writes back the by-reference arguments and
 * the result. properties() serves Get, Set and GetAll in the same way through the object's get and
 * put. Both run the object's code inside a CallTrace::PartyScope of the sender and turn
 * AutomationErrors into typed error replies. Both leave the sending to the broker's sendAnswer,
 * which receives the running result code r.
 */
#include "bus/TypedCallHandler.h"

#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "automation/Dispatch.h"
#include "bus/TypedInterface.h"
#include "bus/WireCodec.h"

#include <QLoggingCategory>

#include <vector>

namespace kestrine::automation {

namespace {

Q_LOGGING_CATEGORY(lcTyped, "kestrine.bus")

QString utf8(const char* s)
{
    // A null from sd-bus becomes the null QString, so callers need no null checks.
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

void TypedCallHandler::method(sd_bus_message* m, ObjectRef object)
{
    const QString sender = utf8(sd_bus_message_get_sender(m));
    const TypedInterface& typed = TypedInterface::of(object->members());
    const char* memberName = sd_bus_message_get_member(m);
    // The lookup is exact first, then case-insensitive, so "getname" finds "GetName" when no exact
    // match exists.
    const TypedInterface::Method* method = typed.method(QString::fromUtf8(memberName));
    if (!method) {
        m_broker.replyError(
            m, "org.freedesktop.DBus.Error.UnknownMethod",
            QStringLiteral("%1 has no method %2")
                .arg(TypedInterface::nameFor(object->typeName()), ObjectBroker::cutForError(utf8(memberName))));
        return;
    }
    // Asking with complete set to 1 gives the signature of the whole body; a null result is
    // treated as the empty signature, which a method taking nothing matches.
    const char* signature = sd_bus_message_get_signature(m, 1);
    // The whole body must match exactly. For example, a method of an Integer and a String needs
    // "ns", and a body "is" is refused before anything is read.
    if (method->inSignature != QByteArrayView(signature ? signature : "")) {
        m_broker.replyError(m, "org.freedesktop.DBus.Error.InvalidArgs",
                            QStringLiteral("%1 takes (%2), not (%3)")
                                .arg(method->name, QString::fromLatin1(method->inSignature),
                                     ObjectBroker::cutForError(utf8(signature))));
        return;
    }
    std::vector<Variant> values;
    values.reserve(method->params.size());
    // readTyped may throw on malformed or oversized input; that error goes back typed, and the
    // object is never invoked.
    try {
        WireCodec in(&m_broker, sender);
        for (const TypedInterface::Param& p : method->params)
            values.push_back(in.readTyped(m, p.signature));
    } catch (const AutomationError& e) {
        m_broker.replyTypedError(m, e.number(), e.source(), e.description());
        return;
    }
    std::vector<Arg> args;
    args.reserve(values.size());
    // Each Arg is built from its entry in values, and the by-reference entries are read back from
    // values for the reply, so values must not be resized between here and there.
    for (std::size_t i = 0; i < values.size(); ++i)
        args.push_back(method->params[i].byRef ? Arg::byRef(values[i]) : Arg(values[i]));

    Variant result;
    try {
        // The sender's party is set only for the length of the invoke.
        CallTrace::PartyScope scope(m_broker.partyOf(sender));
        result = object->invoke(method->name, method->kind, args);
    } catch (const AutomationError& e) {
        m_broker.replyTypedError(m, e.number(), e.source(), e.description());
        return;
    }
    // No reply is built when the caller wants none or the connection has closed, but the call's
    // effects stay.
    if (!sd_bus_message_get_expect_reply(m) || !(m_broker.m_connection && m_broker.m_connection->isOpen()))
        return;
    BusMessage reply;
    WireCodec out(&m_broker, sender);
    // The sender name and a fixed 256 are counted toward the reply's size, besides the values
    // themselves.
    out.addOverhead(std::size_t(sender.size()) + 256);
    int r = sd_bus_message_new_method_return(m, reply.out());
    try {
        // The order follows outSignature: by-reference parameters in order, then the result.
        // Appending stops once r goes negative, and sendAnswer receives that r.
        for (std::size_t i = 0; r >= 0 && i < values.size(); ++i) {
            const TypedInterface::Param& p = method->params[i];
            if (p.byRef)
                r = out.appendTyped(reply.get(), values[i], p.type, p.signature);
        }
        if (r >= 0 && !method->resultType.isEmpty())
            r = out.appendTyped(reply.get(), result, method->resultType, method->resultSignature);
    } catch (const AutomationError& e) {
        // Objects exported for this reply before the error are given back, since the reply that
        // would carry them is never sent.
        out.withdrawExports();
        m_broker.replyTypedError(m, e.number(), e.source(), e.description());
        return;
    }
    m_broker.sendAnswer(m, reply, out, r, method->name, true);
}

void TypedCallHandler::properties(sd_bus_message* m, ObjectRef object)
{
    const QString sender = utf8(sd_bus_message_get_sender(m));
    const TypedInterface& typed = TypedInterface::of(object->members());
    const QString interfaceName = TypedInterface::nameFor(object->typeName());
    const char* asked = nullptr;
    const char* name = nullptr;
    // Only the three methods of the properties interface are served; any other member gets
    // UnknownMethod.
    const bool getAll = sd_bus_message_is_method_call(m, nullptr, "GetAll");
    const bool set = sd_bus_message_is_method_call(m, nullptr, "Set");
    if (!getAll && !set && !sd_bus_message_is_method_call(m, nullptr, "Get")) {
        m_broker.replyError(m, "org.freedesktop.DBus.Error.UnknownMethod",
                            QStringLiteral("no such method of the properties"));
        return;
    }
    // GetAll carries only the interface name, while Get and Set carry the interface and property
    // names, and Set's value follows in a variant.
    const int r0 = getAll ? sd_bus_message_read(m, "s", &asked) : sd_bus_message_read(m, "ss", &asked, &name);
    if (r0 <= 0) {
        m_broker.replyError(m, "org.freedesktop.DBus.Error.InvalidArgs",
                            QStringLiteral("the interface and property names are needed"));
        return;
    }
    // The empty interface name means any, as the properties interface allows.
    if (*asked && interfaceName != QLatin1StringView(asked)) {
        if (getAll) {
            sd_bus_reply_method_return(m, "a{sv}", 0);
            return;
        }
        m_broker.replyError(
            m, "org.freedesktop.DBus.Error.UnknownInterface",
            QStringLiteral("no interface %1 at this object").arg(ObjectBroker::cutForError(utf8(asked))));
        return;
    }
    // One party scope covers both the setter and the getters below.
    CallTrace::PartyScope scope(m_broker.partyOf(sender));
    if (set) {
        const TypedInterface::Property* p = typed.property(QString::fromUtf8(name));
        // An unknown name gets UnknownProperty and a property with no setter gets
        // PropertyReadOnly, chosen by whether p was found.
        if (!p || p->setter < 0) {
            m_broker.replyError(
                m, p ? "org.freedesktop.DBus.Error.PropertyReadOnly" : "org.freedesktop.DBus.Error.UnknownProperty",
                QStringLiteral("%1 has no writable property %2")
                    .arg(interfaceName, ObjectBroker::cutForError(utf8(name))));
            return;
        }
        try {
            // The variant must hold exactly the property's signature; for example, a Long property
            // ("i") set with a string variant is refused before the codec reads anything.
            if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, p->signature.constData()) <= 0) {
                m_broker.replyError(m, "org.freedesktop.DBus.Error.InvalidArgs",
                                    QStringLiteral("%1 is of type %2").arg(p->name, QString::fromLatin1(p->signature)));
                return;
            }
            WireCodec in(&m_broker, sender);
            Variant value = in.readTyped(m, p->signature);
            object->put(p->name, std::move(value));
        } catch (const AutomationError& e) {
            m_broker.replyTypedError(m, e.number(), e.source(), e.description());
            return;
        }
        if (sd_bus_message_get_expect_reply(m) && m_broker.m_connection && m_broker.m_connection->isOpen())
            sd_bus_reply_method_return(m, "");
        return;
    }

    // The values first: a read may fail (a property that asks a peer that
    // is not there yet); Get answers its error, GetAll leaves it out.
    std::vector<std::pair<const TypedInterface::Property*, Variant>> values;
    // Get reports a failed read as its error, while GetAll logs it and skips it, so the dictionary
    // holds only the properties that could be read.
    if (!getAll) {
        const TypedInterface::Property* p = typed.property(QString::fromUtf8(name));
        if (!p || p->getter < 0) {
            m_broker.replyError(m, "org.freedesktop.DBus.Error.UnknownProperty",
                                QStringLiteral("%1 has no readable property %2")
                                    .arg(interfaceName, ObjectBroker::cutForError(utf8(name))));
            return;
        }
        try {
            values.emplace_back(p, object->get(p->name));
        } catch (const AutomationError& e) {
            m_broker.replyTypedError(m, e.number(), e.source(), e.description());
            return;
        }
    } else {
        for (const TypedInterface::Property& p : typed.properties()) {
            if (p.getter < 0)
                continue;
            try {
                values.emplace_back(&p, object->get(p.name));
            } catch (const AutomationError& e) {
                qCDebug(lcTyped) << "GetAll leaves out" << p.name << e.what();
            }
        }
    }
    BusMessage reply;
    WireCodec out(&m_broker, sender);
    out.addOverhead(std::size_t(sender.size()) + 256);
    int r = sd_bus_message_new_method_return(m, reply.out());
    // GetAll wraps every value in a dictionary entry inside a{sv}, while Get writes a single
    // variant; the same loop builds both, switching on getAll.
    if (getAll && r >= 0)
        r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_ARRAY, "{sv}");
    try {
        for (const auto& [p, value] : values) {
            if (getAll && r >= 0)
                r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_DICT_ENTRY, "sv");
            if (getAll && r >= 0)
                r = sd_bus_message_append(reply.get(), "s", p->name.toUtf8().constData());
            if (r >= 0)
                r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_VARIANT, p->signature.constData());
            if (r >= 0)
                r = out.appendTyped(reply.get(), value, p->type, p->signature);
            if (r >= 0)
                r = sd_bus_message_close_container(reply.get());
            if (getAll && r >= 0)
                r = sd_bus_message_close_container(reply.get());
        }
    } catch (const AutomationError& e) {
        out.withdrawExports();
        m_broker.replyTypedError(m, e.number(), e.source(), e.description());
        return;
    }
    if (getAll && r >= 0)
        r = sd_bus_message_close_container(reply.get());
    // values is never empty for Get, since a missing property returned earlier, so front() names
    // the property for sendAnswer.
    m_broker.sendAnswer(m, reply, out, r, getAll ? QStringLiteral("GetAll") : values.front().first->name, true);
}

} // namespace kestrine::automation

/*
 * Builds the D-Bus introspection XML for one object path as a single UTF-8 byte array.
 * BusIntrospection::xml writes the document header and the fixed Introspectable and Peer
 * interfaces. Only when a member table is given does it add the fixed Properties and Automation1
 * interfaces, then a typed interface that typedXml derives from that table through TypedInterface.
 * Child nodes close the document. The helpers all append to one output buffer through a pointer,
 * so the order of their calls is the order of the XML.
 */
#include "bus/BusIntrospection.h"

#include "bus/TypedInterface.h"

namespace kestrine::automation {

namespace {

QByteArray escaped(const QString& text)
{
    // Every name, type and doc text from the member table passes through here before it goes
    // inside an attribute value, so quotes, ampersands and angle brackets cannot end the attribute
    // early.
    return text.toHtmlEscaped().toUtf8();
}

// The value is inserted as given, so callers pass it already escaped or as a fixed literal such as
// "true".
void annotation(QByteArray* out, const char* indent, const char* name, const QByteArray& value)
{
    *out += QByteArray(indent) + "<annotation name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

// gdbus-codegen's documentation annotation; busctl and d-feet show it too.
void documentation(QByteArray* out, const char* indent, const QString& doc)
{
    if (!doc.isEmpty())
        annotation(out, indent, "org.gtk.GDBus.DocString", escaped(doc));
}

void argXml(QByteArray* out, const QString& name, const QByteArray& type, const char* direction,
            const TypedInterface::Param* described)
{
    *out += "      <arg name=\"" + escaped(name) + "\" type=\"" + type + "\" direction=\"" + direction + "\"";
    // An arg without a Param is written self-closing with no annotations, as the out copy of a
    // by-reference parameter is.
    if (!described) {
        *out += "/>\n";
        return;
    }
    *out += ">\n";
    // Carries the Param's own type text next to its D-Bus signature.
    annotation(out, "        ", "org.kestrine.Automation1.Type", escaped(described->type));
    if (described->byRef)
        annotation(out, "        ", "org.kestrine.Automation1.ByRef", "true");
    if (described->optional)
        annotation(out, "        ", "org.kestrine.Automation1.Optional", "true");
    *out += "      </arg>\n";
}

// Every node gets these two interfaces, including inner nodes that have no members.
const char* StandardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Emitted only for nodes that have a member table, together with the Automation1 interface below.
const char* PropertiesInterface =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Fixed text, with its apostrophe already escaped, so it is appended as is.
const char* AutomationInterface =
    "  <interface name=\"org.kestrine.Automation1\">\n"
    "    <method name=\"Invoke\">\n"
    "      <arg name=\"member\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"kind\" type=\"y\" direction=\"in\"/>\n"
    "      <arg name=\"args\" type=\"a(bqv)\" direction=\"in\"/>\n"
    "      <arg name=\"tag\" type=\"q\" direction=\"out\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "      <arg name=\"byref\" type=\"a(uqv)\" direction=\"out\"/>\n"
    "      <annotation name=\"org.gtk.GDBus.DocString\" value=\"Calls a member by name, late-bound: kind 1 a method, "
    "2 a property read, 3 either, 4 a property write (bits 4 to 7: the calling party, for the callee&apos;s trace); "
    "each argument a by-reference flag and a tagged value.\"/>\n"
    "    </method>\n"
    "    <method name=\"AddRef\">\n"
    "      <arg name=\"count\" type=\"u\" direction=\"in\"/>\n"
    "      <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>\n"
    "      <annotation name=\"org.gtk.GDBus.DocString\" value=\"Counts more references of the caller to this object.\"/>\n"
    "    </method>\n"
    "    <method name=\"Release\">\n"
    "      <arg name=\"count\" type=\"u\" direction=\"in\"/>\n"
    "      <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>\n"
    "      <annotation name=\"org.gtk.GDBus.DocString\" value=\"Gives back references of the caller; the object goes with "
    "the last one anybody held.\"/>\n"
    "    </method>\n"
    "  </interface>\n";

void typedXml(QByteArray* out, const QString& typeName, const TypedInterface& typed)
{
    *out += "  <interface name=\"" + escaped(TypedInterface::nameFor(typeName)) + "\">\n";
    for (const TypedInterface::Method& m : typed.methods()) {
        *out += "    <method name=\"" + escaped(m.name) + "\">\n";
        // Each parameter is listed once as an in arg.
        for (const TypedInterface::Param& p : m.params)
            argXml(out, p.name, p.signature, "in", &p);
        // A second pass adds an out arg with the same name and signature for each by-reference
        // parameter, so params (a, ref b) read as in a, in b, out b.
        for (const TypedInterface::Param& p : m.params) {
            if (p.byRef)
                argXml(out, p.name, p.signature, "out", nullptr);
        }
        if (!m.resultType.isEmpty()) {
            // Built as a Param with both flags false, so argXml still writes the Type annotation
            // for the result.
            const TypedInterface::Param r{QStringLiteral("result"), m.resultType, m.resultSignature, false, false};
            argXml(out, r.name, r.signature, "out", &r);
        }
        // Only Get is marked; methods of any other kind get no Kind annotation.
        if (m.kind == CallKind::Get)
            annotation(out, "      ", "org.kestrine.Automation1.Kind", "get");
        documentation(out, "      ", m.doc);
        *out += "    </method>\n";
    }
    for (const TypedInterface::Property& p : typed.properties()) {
        // A getter and a setter index both at or above zero give readwrite, and a getter alone
        // gives read. Every other case falls to write, so getter -1 with setter 2 is write, and so
        // is -1 with -1.
        const char* access = p.getter >= 0 && p.setter >= 0 ? "readwrite" : p.getter >= 0 ? "read" : "write";
        *out += "    <property name=\"" + escaped(p.name) + "\" type=\"" + p.signature + "\" access=\"" + access + "\">\n";
        annotation(out, "      ", "org.kestrine.Automation1.Type", escaped(p.type));
        // Every property declares that it emits no change signal.
        annotation(out, "      ", "org.freedesktop.DBus.Property.EmitsChangedSignal", "false");
        documentation(out, "      ", p.doc);
        *out += "    </property>\n";
    }
    *out += "  </interface>\n";
}

} // namespace

QByteArray BusIntrospection::xml(const QString& typeName, const MemberTable* members, const QStringList& children)
{
    QByteArray out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    out += StandardInterfaces;
    // A null table marks an inner node of the path tree, which lists only the standard interfaces
    // and its children.
    if (members) {
        out += PropertiesInterface;
        out += AutomationInterface;
        typedXml(&out, typeName, TypedInterface::of(*members));
    }
    // Children are written in the order given, each escaped like any other attribute value.
    for (const QString& child : children)
        out += "  <node name=\"" + escaped(child) + "\"/>\n";
    out += "</node>\n";
    return out;
}

} // namespace kestrine::automation

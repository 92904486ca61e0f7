#include "bus/BusIntrospection.h"

#include <QRegularExpression>

namespace kestrine::automation {

namespace {

void argXml(QByteArray* out, const QString& name, const QByteArray& type, const char* direction,
            const BusIntrospection::Param* described)
{
    *out += "      <arg name=\"" + name.toUtf8() + "\" type=\"" + type + "\" direction=\"" + direction + "\"";
    if (!described) {
        *out += "/>\n";
        return;
    }
    *out += ">\n        <annotation name=\"org.kestrine.Automation1.Type\" value=\"" + described->type.toUtf8() + "\"/>\n";
    if (described->byRef)
        *out += "        <annotation name=\"org.kestrine.Automation1.ByRef\" value=\"true\"/>\n";
    if (described->optional)
        *out += "        <annotation name=\"org.kestrine.Automation1.Optional\" value=\"true\"/>\n";
    *out += "      </arg>\n";
}

const char* GenericInterface =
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

const char* AutomationInterface =
    "  <interface name=\"org.kestrine.Automation1\">\n"
    "    <method name=\"Invoke\">\n"
    "      <arg name=\"member\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"kind\" type=\"y\" direction=\"in\"/>\n"
    "      <arg name=\"args\" type=\"a(bqv)\" direction=\"in\"/>\n"
    "      <arg name=\"tag\" type=\"q\" direction=\"out\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "      <arg name=\"byref\" type=\"a(uqv)\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"AddRef\">\n"
    "      <arg name=\"count\" type=\"u\" direction=\"in\"/>\n"
    "      <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>\n"
    "    </method>\n"
    "    <method name=\"Release\">\n"
    "      <arg name=\"count\" type=\"u\" direction=\"in\"/>\n"
    "      <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>\n"
    "    </method>\n"
    "  </interface>\n";

} // namespace

bool BusIntrospection::parseParams(const QString& text, std::vector<Param>* params)
{
    params->clear();
    if (text.trimmed().isEmpty())
        return true;
    static const QRegularExpression one(QStringLiteral(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:\s*([A-Za-z]+)\s*([&?]*)\s*$)"));
    for (const QString& part : text.split(u',')) {
        const QRegularExpressionMatch m = one.match(part);
        if (!m.hasMatch() || signatureOf(m.captured(2)).isEmpty())
            return false;
        params->push_back({m.captured(1), m.captured(2), m.captured(3).contains(u'&'), m.captured(3).contains(u'?')});
    }
    return true;
}

QByteArray BusIntrospection::signatureOf(const QString& automationType)
{
    static const struct { const char* type; const char* signature; } map[] = {
        {"Boolean", "b"}, {"Integer", "n"}, {"Long", "i"}, {"Double", "d"},
        {"String", "s"},  {"Object", "(so)"}, {"Variant", "(qv)"},
    };
    for (const auto& m : map) {
        if (automationType == QLatin1StringView(m.type))
            return m.signature;
    }
    return {};
}

QString BusIntrospection::typedInterface(const QString& typeName)
{
    return QStringLiteral("org.kestrine.%1%2").arg(typeName).arg(1);
}

QByteArray BusIntrospection::xml(const QString& typeName, const MemberTable* members, const QStringList& children)
{
    QByteArray out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    out += GenericInterface;
    if (members) {
        out += AutomationInterface;
        bool described = false;
        for (int i = 0; i < members->size() && !described; ++i)
            described = !members->entry(i).params.isEmpty() || !members->entry(i).result.isEmpty();
        if (described || members->size() > 0) {
            out += "  <interface name=\"" + typedInterface(typeName).toUtf8() + "\">\n";
            for (int i = 0; i < members->size(); ++i) {
                const MemberEntry& e = members->entry(i);
                std::vector<Param> params;
                parseParams(e.params, &params);
                const char* kind = e.kind == CallKind::Method ? "" : e.kind == CallKind::Get ? "get " : "put ";
                out += "    <method name=\"" + e.name.toUtf8() + "\">\n";
                for (const Param& p : params)
                    argXml(&out, p.name, signatureOf(p.type), "in", &p);
                for (const Param& p : params) {
                    if (p.byRef)
                        argXml(&out, p.name, signatureOf(p.type), "out", nullptr);
                }
                if (!e.result.isEmpty()) {
                    Param r{QStringLiteral("result"), e.result, false, false};
                    argXml(&out, r.name, signatureOf(r.type), "out", &r);
                }
                if (*kind)
                    out += "      <annotation name=\"org.kestrine.Automation1.Kind\" value=\"" + QByteArray(kind).trimmed() +
                           "\"/>\n";
                out += "    </method>\n";
            }
            out += "  </interface>\n";
        }
    }
    for (const QString& child : children)
        out += "  <node name=\"" + child.toUtf8() + "\"/>\n";
    out += "</node>\n";
    return out;
}

} // namespace kestrine::automation

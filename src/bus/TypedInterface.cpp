/*
 * Builds and serves the typed D-Bus view of a member table. Each entry whose parameter and result
 * descriptions map to D-Bus signatures becomes a Method, or else a Property. of() caches one view
 * per table address for the rest of the process. Lookups by name try an exact match first, then a
 * case-insensitive one, and nameFor and isNameFor tie a class name to org.kestrine.<Class>1.
 */
#include "bus/TypedInterface.h"

#include <QHash>
#include <QRegularExpression>

#include <memory>

namespace kestrine::automation {

namespace {

bool isProperty(const MemberEntry& e, const std::vector<TypedInterface::Param>& params)
{
    // A property read is a Get that takes no arguments and has a result, and a property write is a
    // Put with exactly one parameter. A Get with arguments stays an indexed method.
    return (e.kind == CallKind::Get && e.maxArgs == 0 && params.empty() && !e.result.isEmpty())
           || (e.kind == CallKind::Put && params.size() == 1);
}

} // namespace

QString TypedInterface::nameFor(const QString& typeName)
{
    return QStringLiteral("org.kestrine.%1%2").arg(typeName).arg(1);
}

bool TypedInterface::isNameFor(const char* interface, const QString& typeName)
{
    // nameFor(typeName) == interface, without making the name: this is asked
    // of every call that comes in.
    static constexpr QByteArrayView Prefix("org.kestrine.");
    if (!interface)
        return false;
    QByteArrayView rest(interface);
    if (!rest.startsWith(Prefix) || !rest.endsWith('1'))
        return false;
    // Strips the prefix and the trailing 1, so "org.kestrine.Agent1" leaves "Agent", which is
    // compared with typeName without building a string.
    rest = rest.sliced(Prefix.size(), rest.size() - Prefix.size() - 1);
    return QAnyStringView::compare(QUtf8StringView(rest), typeName) == 0;
}

QByteArray TypedInterface::signatureOf(const QString& automationType)
{
    static const struct {
        const char* type;
        const char* signature;
    } map[] = {
        {"Boolean", "b"}, {"Integer", "n"}, {"Long", "i"},       {"Double", "d"},
        {"String", "s"},  {"Object", "(so)"}, {"Variant", "(qv)"}, {"ObjectPath", "o"},
    };
    for (const auto& m : map) {
        if (automationType == QLatin1StringView(m.type))
            return m.signature;
    }
    // An unknown type gives the empty signature, and parseParams and the constructor then drop the
    // member.
    return {};
}

bool TypedInterface::parseParams(const QString& text, std::vector<Param>* params)
{
    params->clear();
    if (text.trimmed().isEmpty())
        return true;
    // Each parameter is a name, a colon, a type word, then any of & (by reference) and ?
    // (optional); for example, "count: Integer&".
    static const QRegularExpression one(QStringLiteral(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:\s*([A-Za-z]+)\s*([&?]*)\s*$)"));
    for (const QString& part : text.split(u',')) {
        const QRegularExpressionMatch m = one.match(part);
        const QByteArray signature = m.hasMatch() ? signatureOf(m.captured(2)) : QByteArray();
        // A part that does not match, or that names an unknown type, fails the whole list; params
        // may still hold the parts read before it.
        if (signature.isEmpty())
            return false;
        params->push_back({m.captured(1), m.captured(2), signature, m.captured(3).contains(u'&'), m.captured(3).contains(u'?')});
    }
    return true;
}

const TypedInterface& TypedInterface::of(const MemberTable& table)
{
    // Member tables are static: one view each, for the process's life.
    static QHash<const MemberTable*, std::shared_ptr<TypedInterface>> views;
    auto it = views.find(&table);
    if (it == views.end())
        it = views.insert(&table, std::shared_ptr<TypedInterface>(new TypedInterface(table)));
    return *it.value();
}

TypedInterface::TypedInterface(const MemberTable& table)
{
    for (int i = 0; i < table.size(); ++i) {
        const MemberEntry& e = table.entry(i);
        std::vector<Param> params;
        // A member without a description is typed only when it takes no
        // argument and gives no result.
        const bool described = !e.params.isEmpty() || !e.result.isEmpty();
        // A member with no description and no arguments still goes on, so a parameterless member
        // with no result becomes a typed method with no parameters.
        if (!described && e.maxArgs != 0)
            continue;
        // The parsed count must equal maxArgs, so a description that lists fewer parameters than
        // the member takes leaves the member out.
        if (!parseParams(e.params, &params) || int(params.size()) != e.maxArgs)
            continue;
        const QByteArray result = e.result.isEmpty() ? QByteArray() : signatureOf(e.result);
        if (!e.result.isEmpty() && result.isEmpty())
            continue;
        if (isProperty(e, params)) {
            // A read and a write of one name share one Property; whichever entry comes first
            // creates it, with getter and setter both at -1.
            auto p = std::find_if(m_properties.begin(), m_properties.end(), [&](const Property& q) { return q.name == e.name; });
            if (p == m_properties.end()) {
                m_properties.push_back({e.name, {}, {}, -1, -1, e.doc});
                p = m_properties.end() - 1;
            }
            const QString type = e.kind == CallKind::Get ? e.result : params.front().type;
            // The type of the first entry seen for the name is kept, and a later entry of another
            // type is skipped, whether it reads or writes.
            if (!p->type.isEmpty() && p->type != type)
                continue;  // a read and a write of different types: leave the write out
            p->type = type;
            p->signature = signatureOf(type);
            (e.kind == CallKind::Get ? p->getter : p->setter) = i;
            if (p->doc.isEmpty())
                p->doc = e.doc;
            continue;
        }
        if (e.kind == CallKind::Put)
            continue;  // a write with indexes has no typed form
        Method m;
        m.entry = i;
        m.name = e.name;
        m.kind = e.kind;
        m.params = std::move(params);
        m.resultType = e.result;
        m.resultSignature = result;
        m.doc = e.doc;
        // For example, parameters (a: Long, b: String&) with result Double give inSignature "is"
        // and outSignature "sd".
        for (const Param& p : m.params) {
            m.inSignature += p.signature;
            if (p.byRef)
                m.outSignature += p.signature;
        }
        m.outSignature += result;
        m_methods.push_back(std::move(m));
    }
}

const TypedInterface::Method* TypedInterface::method(QStringView name) const
{
    for (const Method& m : m_methods) {
        if (m.name == name)
            return &m;
    }
    // This pass runs only when no name matched exactly, so an exact match wins even over an
    // earlier case variant.
    for (const Method& m : m_methods) {
        if (m.name.compare(name, Qt::CaseInsensitive) == 0)
            return &m;
    }
    return nullptr;
}

const TypedInterface::Property* TypedInterface::property(QStringView name) const
{
    for (const Property& p : m_properties) {
        if (p.name == name)
            return &p;
    }
    for (const Property& p : m_properties) {
        if (p.name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    }
    return nullptr;
}

} // namespace kestrine::automation

#pragma once

#include "automation/MemberTable.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace kestrine::automation {

// The typed view of an automation class on the bus, made from its member
// table, as a dual interface is: beside the late-bound Invoke, the class's
// interface "org.kestrine.<Class>1" has one D-Bus method per method of the
// table, with real D-Bus types, and one D-Bus property per property the
// table reads (and writes) without arguments, reached through
// org.freedesktop.DBus.Properties.
//
// Types follow the members' descriptions (MemberEntry): Boolean b, Integer
// n, Long i, Double d, String s, Object (so) (bus name and path), Variant
// (qv) (a tagged value, as Invoke's), ObjectPath o (an object of the
// callee's process). A method's in arguments are its parameters in order;
// its out arguments are its by-reference parameters in order, then its
// result. An optional parameter is always passed: a Variant one holding the
// Missing tag (10) counts as left out. Introspection, dispatch and property
// access all read this one description.
class TypedInterface {
public:
    struct Param {
        QString name;
        QString type;          // automation type
        QByteArray signature;  // D-Bus
        bool byRef = false;
        bool optional = false;
    };
    struct Method {
        int entry = -1;  // in the member table
        QString name;
        CallKind kind = CallKind::Method;  // Get for an indexed property read
        std::vector<Param> params;
        QString resultType;
        QByteArray resultSignature;
        QByteArray inSignature;
        QByteArray outSignature;
        QString doc;
    };
    struct Property {
        QString name;
        QString type;
        QByteArray signature;
        int getter = -1;  // entries of the member table; -1 when none
        int setter = -1;
        QString doc;
    };

    // The typed view of `table`, made once and kept for the table's life
    // (tables are static). Members whose description does not parse, and
    // every member of a table without descriptions, are left out.
    static const TypedInterface& of(const MemberTable& table);

    // "org.kestrine.Agent1" for the class "Agent".
    static QString nameFor(const QString& typeName);
    // Whether `interface` (null for none) is nameFor(typeName).
    static bool isNameFor(const char* interface, const QString& typeName);
    // The D-Bus signature of an automation type; empty when it has none.
    static QByteArray signatureOf(const QString& automationType);
    // Parses a member's description ("objContext: Object&, sDmdLine: String&").
    static bool parseParams(const QString& text, std::vector<Param>* params);

    const std::vector<Method>& methods() const { return m_methods; }
    const std::vector<Property>& properties() const { return m_properties; }
    // By exact name (D-Bus names are case-sensitive), else without regard
    // to case; null when there is none.
    const Method* method(QStringView name) const;
    const Property* property(QStringView name) const;

private:
    explicit TypedInterface(const MemberTable& table);

    std::vector<Method> m_methods;
    std::vector<Property> m_properties;
};

} // namespace kestrine::automation

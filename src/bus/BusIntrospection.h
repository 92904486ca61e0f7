#pragma once

#include "automation/MemberTable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace kestrine::automation {

class Dispatch;

// The bus's view of an automation class, made from its member table: the
// introspection XML that busctl and gdbus show (the type library), and the
// typed D-Bus signature of each member.
//
// Every exported object has the generic interface org.kestrine.Automation1;
// a class with a described member table also shows the typed interface
// "org.kestrine.<Class>1" with each member's parameters by name, their
// D-Bus types, and by-reference parameters both as in and out arguments.
class BusIntrospection {
public:
    struct Param {
        QString name;
        QString type;     // automation type: Boolean, Integer, Long, Double, String, Object, Variant
        bool byRef = false;
        bool optional = false;
    };

    // Parses a member's description ("objContext: Object&, sDmdLine: String&").
    // Returns false for a description that does not parse.
    static bool parseParams(const QString& text, std::vector<Param>* params);
    // D-Bus signature of an automation type ("s" for String, ...); empty if unknown.
    static QByteArray signatureOf(const QString& automationType);

    // The typed interface's name for a class ("org.kestrine.Agent1").
    static QString typedInterface(const QString& typeName);

    // Introspection XML of an object: the standard interfaces, the generic
    // interface, the typed interface when the table describes its members,
    // and the given child node names. `object` may be null for an inner
    // node of the path tree.
    static QByteArray xml(const QString& typeName, const MemberTable* members, const QStringList& children);
};

} // namespace kestrine::automation

#pragma once

#include "automation/MemberTable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kestrine::automation {

// The introspection XML of an object on the bus, the server's type library
// as busctl, gdbus and code generators read it: the standard interfaces,
// the generic interface org.kestrine.Automation1, org.freedesktop.DBus.
// Properties, and the class's typed interface (TypedInterface) with each
// member's arguments, properties, and documentation annotations.
class BusIntrospection {
public:
    // `members` may be null for an inner node of the path tree, which lists
    // only its children.
    static QByteArray xml(const QString& typeName, const MemberTable* members, const QStringList& children);
};

} // namespace kestrine::automation

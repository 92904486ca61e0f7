#pragma once

#include "activation/ClassTable.h"
#include "automation/Dispatch.h"

#include <QHash>
#include <QStringList>

namespace kestrine::automation {

// The class factory a server publishes for its clients on the bus, at
// ClassTable::ClassFactoryPath below its well-known name:
//
//     CreateObject(sProgID: String) -> Object
//     LockServer() -> Object
//
// CreateObject gives a new object of one of the classes this server serves.
// LockServer gives a ServerLock: while a client holds one, the server counts
// as in use even when the client holds none of its other objects. A server
// serves exactly the classes added to its factory, each made by the factory
// given or, without one, by the process's class table's in-process factory
// at the time of the call (never through the settings store: a class
// registered with this very server's bus name would call the server itself).
//
// A ProgID this factory does not serve raises 429 naming the server's
// classes; a factory that gives no object raises 429 as well.
class ClassFactory : public Dispatch {
public:
    ClassFactory();

    // Serves `progId` (matched without regard to letter case).
    void addClass(const QString& progId, ClassTable::Factory factory = {});
    QStringList progIds() const;

    ObjectRef CreateObject(const QString& sProgID);
    ObjectRef LockServer();

    QString typeName() const override { return QStringLiteral("ClassFactory"); }
    const MemberTable& members() const override;

private:
    QStringList m_progIds;                        // as added, for messages
    QHash<QString, ClassTable::Factory> m_own;    // lower-case ProgID -> factory (empty: the class table's)
};

} // namespace kestrine::automation

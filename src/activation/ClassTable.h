#pragma once

#include "automation/ObjectRef.h"

#include <QHash>
#include <QString>
#include <functional>

namespace kestrine::automation {

// Creation of automation objects by ProgID ("Dravmor.Dravmor",
// "Pellow.OleDataPort", ...). ProgIDs are matched without regard to letter
// case.
//
// A class is found in this order:
//  1. an in-process factory registered here (the simulation's peers, the
//     agent inside its own server);
//  2. the class entries of the settings store (docs/dbus.md, "Class
//     registration"): HKEY_CLASSES_ROOT\<ProgID>\Clsid names the class key
//     HKEY_CLASSES_ROOT\CLSID\{clsid}, which holds either
//     - InprocServer32, whose default value is the absolute path of a plug-in
//       library (InProcessLibrary), or
//     - LocalServer32 with the value "BusName": the object is made by the
//       class factory that server publishes at ClassFactoryPath, called
//       through the process's ObjectBroker; the bus starts the server when
//       it is not running.
// Every failure raises 429 whose description says what was missing: no
// registration, a class key without a server, a library that cannot be
// loaded (with the loader's message), no bus connection, or the server's
// own error.
class ClassTable {
public:
    using Factory = std::function<ObjectRef()>;

    // Where every server publishes its class factory.
    static constexpr const char* ClassFactoryPath = "/org/kestrine/ClassFactory";

    static ClassTable& instance();

    void registerClass(const QString& progId, Factory factory);
    void unregisterClass(const QString& progId);
    // Whether an in-process factory is registered (the store is not asked).
    bool isRegistered(const QString& progId) const;
    // The factory registered for `progId` (empty when none), so that a
    // registration can be taken away for a while and put back as it was.
    Factory factory(const QString& progId) const;

    // A new object of the class, found as told above; raises 429.
    ObjectRef create(const QString& progId) const;
    // The same with in-process factories only (a class factory serving bus
    // clients uses this, so that a server never calls itself through the
    // store).
    ObjectRef createRegistered(const QString& progId) const;

private:
    ObjectRef createFromStore(const QString& progId) const;

    QHash<QString, Factory> m_factories;  // keyed by lower-case ProgID
};

// CreateObject(progId) as a client writes it.
ObjectRef createObject(const QString& progId);

} // namespace kestrine::automation

#pragma once

#include "automation/ObjectRef.h"

#include <QHash>
#include <QString>
#include <functional>

namespace kestrine::automation {

// Creation of automation objects by ProgID ("Dravmor.Dravmor",
// "Pellow.OleDataPort", ...). Whoever provides a class registers a factory
// under its ProgID; ProgIDs are matched without regard to letter case.
class ClassTable {
public:
    using Factory = std::function<ObjectRef()>;

    static ClassTable& instance();

    void registerClass(const QString& progId, Factory factory);
    void unregisterClass(const QString& progId);
    bool isRegistered(const QString& progId) const;

    // A new object of the class; raises 429 when the ProgID is not registered
    // or its factory gives no object.
    ObjectRef create(const QString& progId) const;

private:
    QHash<QString, Factory> m_factories;  // keyed by lower-case ProgID
};

// CreateObject(progId) as a client writes it.
ObjectRef createObject(const QString& progId);

} // namespace kestrine::automation

#pragma once

#include "automation/ObjectRef.h"

#include <QString>

namespace kestrine::automation {

// Where an object reference that crosses the bus is turned into a bus
// address and back. The object broker of a connection implements it.
class ObjectResolver {
public:
    virtual ~ObjectResolver() = default;

    // The bus name and object path under which `object` can be called by
    // `receiver` (the unique bus name the value is sent to). A local object
    // is exported; a proxy gives the address of the object it stands for.
    // The receiver holds one counted reference from now on; returns true
    // when that reference was counted here (a local object sent to another
    // process). Raises an automation error when the receiver may not hold
    // another object.
    virtual bool exportObject(const ObjectRef& object, const QString& receiver, QString* busName, QString* path) = 0;

    // Gives back one reference that exportObject() counted for `receiver`
    // at `path`, for a message that was not sent after all.
    virtual void withdrawExport(const QString& path, const QString& receiver) = 0;

    // The object at that address as received from `sender`: the local
    // object itself when the address is ours, else a proxy that calls it.
    // Raises an automation error for an address that cannot be an object.
    virtual ObjectRef importObject(const QString& sender, const QString& busName, const QString& path) = 0;
};

} // namespace kestrine::automation

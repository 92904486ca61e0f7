#pragma once

#include "bus/ObjectBroker.h"

namespace kestrine::automation {

// The typed view of an object exported by an ObjectBroker: its methods as
// D-Bus methods of org.kestrine.<Class>1 and its properties through
// org.freedesktop.DBus.Properties (docs/dbus.md), read and answered with
// the types of its member table. Automation errors go back as the typed
// error (ObjectBroker::replyTypedError); calls that do not fit the typed
// interface get the standard D-Bus errors. Made for one incoming call by
// the broker, whose sender checks and nesting bound have already passed.
class TypedCallHandler {
public:
    explicit TypedCallHandler(ObjectBroker& broker) : m_broker(broker) {}

    // A method of the typed interface, called on `object`.
    void method(sd_bus_message* m, ObjectRef object);
    // Get, Set or GetAll of the properties interface on `object`.
    void properties(sd_bus_message* m, ObjectRef object);

private:
    ObjectBroker& m_broker;
};

} // namespace kestrine::automation

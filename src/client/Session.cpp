/*
 * Gives a client process one bus connection and its object broker. Through them the process
 * creates objects locally or on a named server, serves its own classes to other processes, and
 * records in the registry the classes a bus name serves. Construction connects and installs the
 * broker as the process broker, and s_open ensures that at most one session is open at a time. All
 * classes passed to serveClass() share one ClassFactory, which is published at
 * ClassTable::ClassFactoryPath on first use. processEvents() and waitUntil() pump the Apartment so
 * that bus traffic is handled while the caller waits.
 */
#include "kestrine/client/Session.h"

#include "automation/Apartment.h"
#include "bus/BusConnection.h"
#include "activation/ClassFactory.h"
#include "activation/ClassRegistration.h"
#include "activation/ClassTable.h"
#include "bus/ObjectBroker.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QPointer>

// Design notes
// ------------
// A session owns one BusConnection and the ObjectBroker on it, and makes
// that broker the process broker, which is how ClassTable reaches classes
// registered with a bus name. Two sessions would compete for that role, so
// a second one is refused rather than silently taking it over.
//
// Order of teardown: the factory is unpublished and the process broker
// cleared before the broker goes, and the broker goes before its
// connection, so that nothing can reach a broker or connection that is gone.
namespace kestrine::client {

using automation::Apartment;
using automation::BusConnection;
using automation::ClassFactory;
using automation::ClassRegistration;
using automation::ClassTable;
using automation::ObjectBroker;

namespace {

// The session that is currently open, or null. It is set last in the constructor and cleared only
// by that same session's destructor.
Session* s_open = nullptr;

[[noreturn]] void raise(int number, const QString& description)
{
    // Every error raised through this helper carries Session::ErrorSource as its source.
    throw AutomationError(number, QString::fromLatin1(Session::ErrorSource), description);
}

// A registration's failure as the client API raises it.
[[noreturn]] void raiseRegistration(const platform::Status& status)
{
    // Invalid arguments and bad registry paths become InvalidProcedureCall, access denials become
    // PermissionDenied, and any other failure becomes AutomationFailure.
    if (status.isInvalidArgument() || status.code() == platform::RegBadPathname)
        raise(AutomationError::InvalidProcedureCall, status.toString());
    if (status.isAccessDenied())
        raise(Session::PermissionDenied, status.toString());
    raise(ObjectBroker::AutomationFailure, status.toString());
}

} // namespace

struct Session::Private {
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<ObjectBroker> broker;
    ClassFactory* factory = nullptr;  // owned by the broker's export while published
    // The reference to factory that was passed to publish(). The destructor releases it only after
    // unpublishing.
    ObjectRef factoryRef;
};

void Session::prepareProcess()
{
    Apartment::prepareProcess();
}

Session::Session(const QString& address)
    : d(std::make_unique<Private>())
{
    // Both checks come before connecting, so a refused session leaves the bus and the process
    // broker untouched.
    if (!QCoreApplication::instance())
        raise(AutomationError::InvalidProcedureCall, QStringLiteral("a session needs the Qt application object: create it first"));
    if (s_open)
        raise(AutomationError::InvalidProcedureCall, QStringLiteral("another session is open in this process"));
    // An empty address means the session bus, which is how the error message below names it.
    if (const platform::Status connected = BusConnection::connectTo(address, &d->connection); !connected.isOk()) {
        const QString bus = address.isEmpty() ? QStringLiteral("the session bus") : address;
        raise(ObjectBroker::AutomationFailure, QStringLiteral("cannot reach %1: %2").arg(bus, connected.message()));
    }
    d->broker = std::make_unique<ObjectBroker>(d->connection.get());
    ObjectBroker::setProcessBroker(d->broker.get());
    // The session is marked open only once everything has succeeded. If connecting raises, no
    // destructor runs and s_open stays null.
    s_open = this;
}

Session::~Session()
{
    // Only the session that is open clears s_open.
    if (s_open == this)
        s_open = nullptr;
    if (!d->broker)
        return;
    // The factory exists only if serveClass() has run.
    if (d->factory)
        d->broker->unpublish(QString::fromLatin1(ClassTable::ClassFactoryPath));
    d->factoryRef.release();
    // The process broker is cleared only if it is still this session's broker.
    if (ObjectBroker::processBroker() == d->broker.get())
        ObjectBroker::setProcessBroker(nullptr);
    d->broker.reset();
    d->connection.reset();
}

bool Session::isConnected() const
{
    return d->connection && d->connection->isOpen();
}

QString Session::uniqueName() const
{
    return isConnected() ? d->connection->uniqueName() : QString();
}

void Session::takeName(const QString& busName)
{
    // A closed connection is raised as RemoteUnavailable, and a refusal from the bus as
    // AutomationFailure with the bus's message.
    if (!isConnected())
        raise(ObjectBroker::RemoteUnavailable, QStringLiteral("the bus connection is gone"));
    if (const platform::Status named = d->connection->requestName(busName); !named.isOk())
        raise(ObjectBroker::AutomationFailure,
              QStringLiteral("cannot take the bus name %1: %2").arg(busName, named.message()));
}

void Session::serveClass(const QString& progId, std::function<ObjectRef()> factory)
{
    if (progId.isEmpty() || !factory)
        raise(AutomationError::InvalidProcedureCall, QStringLiteral("serveClass needs a ProgID and a factory"));
    // The first class served creates and publishes the factory; later calls only add their classes
    // to it.
    if (!d->factory) {
        d->factory = new ClassFactory;
        d->factoryRef = ObjectRef(d->factory);
        d->broker->publish(QString::fromLatin1(ClassTable::ClassFactoryPath), d->factoryRef);
    }
    d->factory->addClass(progId, std::move(factory));
}

ObjectRef Session::createObject(const QString& progId)
{
    // There is no connection check here, because this goes through the process-wide class table
    // rather than a named server.
    return automation::createObject(progId);
}

ObjectRef Session::createObject(const QString& progId, const QString& serverBusName)
{
    if (!isConnected())
        raise(ObjectBroker::RemoteUnavailable, QStringLiteral("the bus connection is gone"));
    Variant result;
    try {
        // Asks the server's factory at ClassTable::ClassFactoryPath to create progId through
        // CreateObject.
        ObjectRef factory = d->broker->importObject(serverBusName, serverBusName,
                                                    QString::fromLatin1(ClassTable::ClassFactoryPath));
        Arg args[] = {Arg(Variant(progId))};
        result = factory->call(u"CreateObject", args);
    } catch (const AutomationError& e) {
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 could not create %2: error %3 (%4): %5")
                                  .arg(serverBusName, progId)
                                  .arg(e.number())
                                  .arg(e.source(), e.description()));
    }
    // A result that is not an object, or a null object, counts as a failure too.
    if (!result.isObject() || !result.rawObject())
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 gave no object for %2").arg(serverBusName, progId));
    return result.rawObject();
}

QString Session::registerPeerClass(const QString& progId, const QString& busName, const QString& description)
{
    // Registers progId as served by busName and returns the class id that the registration
    // assigned.
    const std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::instance();
    QString classId;
    const platform::Status status = ClassRegistration::registerPeerClass(
        *store, progId, ClassRegistration::Server::bus(busName), description, &classId);
    if (!status.isOk())
        raiseRegistration(status);
    return classId;
}

bool Session::unregisterPeerClass(const QString& progId)
{
    const std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::instance();
    bool removed = false;
    QStringList left;
    const platform::Status status = ClassRegistration::unregisterPeerClass(*store, progId, &removed, nullptr, &left);
    if (!status.isOk())
        raiseRegistration(status);
    // Entries reported back in left are raised as PermissionDenied, one per line, even when the
    // status itself is ok.
    if (!left.isEmpty())
        raise(PermissionDenied, left.join(u'\n'));
    return removed;
}

void Session::processEvents()
{
    Apartment::pumpOnce(std::chrono::milliseconds(0));
}

// The condition is tested before each pump, so a condition that is already true returns without
// pumping. The time left is rounded up, so 0.4 ms left pumps for 1 ms instead of giving up, and
// false comes only once the deadline has passed. A zero timeout tests the condition exactly once.
bool Session::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Apartment::Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Apartment::Clock::now());
        if (left.count() <= 0)
            return false;
        Apartment::pumpOnce(left);
    }
}

} // namespace kestrine::client

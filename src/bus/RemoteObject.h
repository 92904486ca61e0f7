#pragma once

#include "automation/Dispatch.h"

#include <QPointer>
#include <QString>

namespace kestrine::automation {

class ObjectBroker;

// An object that lives in another process, called over the bus. To the code
// that holds it, it is an ordinary automation object: calls go out by member
// name with their arguments, by-reference arguments come back changed, and
// the callee's errors are raised here with their number, source and
// description.
//
// Every time the object's address arrives in a message the owner counts one
// reference for this process; the proxy gives them all back when its last
// local reference goes. If the owner's process is gone, calls raise 462.
class RemoteObject : public Dispatch {
public:
    RemoteObject(ObjectBroker* broker, QString busName, QString path, Party party);
    ~RemoteObject() override;

    // The class named in the object's path ("/org/kestrine/object/host/HostContext/2"),
    // or "RemoteObject" when the exporter's path does not name one.
    QString typeName() const override { return m_typeName; }
    const MemberTable& members() const override;

    const QString& busName() const { return m_busName; }
    const QString& path() const { return m_path; }
    // The same as UTF-8, made once: every call needs them.
    const QByteArray& busNameUtf8() const { return m_busNameUtf8; }
    const QByteArray& pathUtf8() const { return m_pathUtf8; }

    // One more reference counted by the owner for this process.
    void addWireReference() { ++m_wireRefs; }

protected:
    Variant dispatchCall(QStringView member, CallKind kind, std::span<Arg> args) override;
    bool runsHere() const override { return false; }

private:
    QPointer<ObjectBroker> m_broker;
    QString m_busName;
    QString m_path;
    QByteArray m_busNameUtf8;
    QByteArray m_pathUtf8;
    QString m_typeName;
    quint32 m_wireRefs = 1;
};

} // namespace kestrine::automation

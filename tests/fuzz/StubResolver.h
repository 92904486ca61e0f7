#pragma once

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "bus/ObjectResolver.h"

#include <QHash>
#include <QString>

// Object references for the harnesses that decode calls: each address read
// becomes one stub object that remembers it, and a stub sent goes out as
// that address again.
namespace kestrine::fuzz {

class Stub : public automation::Dispatch {
public:
    Stub(QString bus, QString path) : automation::Dispatch(automation::Party::Host), busName(std::move(bus)), path(std::move(path)) {}
    QString typeName() const override { return QStringLiteral("Stub"); }
    const automation::MemberTable& members() const override
    {
        static const automation::MemberTable none{};
        return none;
    }
    QString busName;
    QString path;
};

// Objects stand for their addresses, one per address, as the broker's are.
class StubResolver : public automation::ObjectResolver {
public:
    bool exportObject(const automation::ObjectRef& object, const QString&, QString* busName, QString* path) override
    {
        auto* stub = static_cast<Stub*>(object.get());
        *busName = stub->busName;
        *path = stub->path;
        return false;
    }
    void withdrawExport(const QString&, const QString&) override {}
    automation::ObjectRef importObject(const QString&, const QString& busName, const QString& path) override
    {
        if (busName.size() > 255)
            throw automation::AutomationError(5, QStringLiteral("fuzz"), QStringLiteral("bus name too long"));
        automation::ObjectRef& slot = m_objects[busName + u' ' + path];
        if (!slot)
            slot = automation::ObjectRef(new Stub(busName, path));
        return slot;
    }
    void clear() { m_objects.clear(); }

private:
    QHash<QString, automation::ObjectRef> m_objects;
};

} // namespace kestrine::fuzz

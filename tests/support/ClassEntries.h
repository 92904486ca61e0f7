#pragma once

#include "activation/ClassRegistration.h"
#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>

namespace kestrine::test {

// Reading class entries below HKEY_CLASSES_ROOT of a store, for tests of
// class registration.
class ClassEntries {
public:
    explicit ClassEntries(platform::RegistryStore& store) : m_store(store) {}

    // HKCR\path's value `name` (empty: default) as text; "<none>" when missing.
    QString text(const QString& path, const QString& name = {}) const;
    bool exists(const QString& path) const;
    // The whole classes root as .reg bytes.
    QByteArray exported() const;
    // Another program's class with a type library, as a real store has.
    void registerNeighbour() const;

private:
    platform::RegistryStore& m_store;
};

} // namespace kestrine::test

#pragma once

#include "platform/RegistryStore.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kestrine::test {

// A fresh, empty settings store in a temporary folder, which the process-wide
// store (RegistryStore::instance(), hence every RegEntry made meanwhile)
// points at for the life of this object. The destructor points the process
// back at the store it used before and removes the folder.
//
//     kestrine::test::TempRegistry reg;
//     RegEntry entry;            // works on reg.path()
//
// Objects may nest; destroy them in reverse order.
class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The store file.
    QString path() const { return m_path; }
    // The temporary folder holding it (free for the test's other files).
    QString dir() const { return m_dir.path(); }
    // The process-wide store, now this one.
    std::shared_ptr<platform::RegistryStore> store() const;

private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_previous;
};

} // namespace kestrine::test

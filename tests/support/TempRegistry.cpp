#include "support/TempRegistry.h"

namespace kestrine::test {

TempRegistry::TempRegistry()
    : m_path(m_dir.path() + QStringLiteral("/registry.db"))
{
    // A failed temporary folder leaves the path in a folder that does not
    // exist: the store then reports the failure, never a store elsewhere.
    m_previous = platform::RegistryStore::setDefaultPath(m_path);
}

TempRegistry::~TempRegistry()
{
    platform::RegistryStore::setDefaultPath(m_previous);
}

std::shared_ptr<platform::RegistryStore> TempRegistry::store() const
{
    return platform::RegistryStore::instance();
}

} // namespace kestrine::test

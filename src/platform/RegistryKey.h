#pragma once

#include "platform/RegistryStore.h"

#include <utility>

namespace kestrine::platform {

// An open handle of a store, closed when the object goes. The store must
// outlive the object.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryStore& store, RegHandle handle) : m_store(&store), m_handle(handle) {}
    ~RegistryKey() { close(); }
    RegistryKey(RegistryKey&& other) noexcept
        : m_store(other.m_store), m_handle(std::exchange(other.m_handle, 0))
    {
    }
    RegistryKey& operator=(RegistryKey&& other) noexcept
    {
        if (this != &other) {
            close();
            m_store = other.m_store;
            m_handle = std::exchange(other.m_handle, 0);
        }
        return *this;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Open `path` below `parent`; on failure `key` is left without a handle.
    static RegStatus open(RegistryStore& store, RegHandle parent, const QString& path, std::uint32_t access,
                          RegistryKey* key)
    {
        RegHandle h = 0;
        const RegStatus status = store.openKey(parent, path, access, &h);
        *key = status == RegOk ? RegistryKey(store, h) : RegistryKey();
        return status;
    }
    static RegStatus create(RegistryStore& store, RegHandle parent, const QString& path, std::uint32_t access,
                            RegistryKey* key, bool* created = nullptr)
    {
        RegHandle h = 0;
        const RegStatus status = store.createKey(parent, path, access, &h, created);
        *key = status == RegOk ? RegistryKey(store, h) : RegistryKey();
        return status;
    }

    // Opens or creates `path` below `parent` one component after the other,
    // each opened when it is there and created when not, as a program that
    // may open keys it could not create must. On failure `key` is left
    // without a handle and *failed names the component that could be neither
    // opened nor created (*failedLast: it was the last one).
    static RegStatus openOrCreatePath(RegistryStore& store, RegHandle parent, const QString& path, std::uint32_t access,
                                      RegistryKey* key, QString* failed = nullptr, bool* failedLast = nullptr)
    {
        RegistryKey previous;
        RegHandle below = parent;
        qsizetype start = 0;
        for (;;) {
            const qsizetype p = path.indexOf(QLatin1Char('\\'), start);
            const bool last = p < 0;
            const QString name = last ? path.mid(start) : path.mid(start, p - start);
            RegHandle h = 0;
            RegStatus status = store.openKey(below, name, access, &h);
            if (status != RegOk)
                status = store.createKey(below, name, access, &h);
            if (status != RegOk) {
                *key = RegistryKey();
                if (failed)
                    *failed = name;
                if (failedLast)
                    *failedLast = last;
                return status;
            }
            if (last) {
                *key = RegistryKey(store, h);
                return RegOk;
            }
            previous = RegistryKey(store, h);
            below = h;
            start = p + 1;
        }
    }

    bool isOpen() const { return m_handle != 0; }
    RegHandle handle() const { return m_handle; }
    // Gives up ownership: the caller closes the handle.
    RegHandle release() { return std::exchange(m_handle, 0); }
    void close()
    {
        if (m_handle != 0 && m_store)
            m_store->closeKey(m_handle);
        m_handle = 0;
    }

private:
    RegistryStore* m_store = nullptr;
    RegHandle m_handle = 0;
};

} // namespace kestrine::platform

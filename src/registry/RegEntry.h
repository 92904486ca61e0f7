#pragma once

#include "automation/Variant.h"
#include "platform/RegStatus.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace kestrine::platform {
class RegistryStore;
}

namespace kestrine {

// One open registry key, the program's only way into the settings store.
//
// States: no key (lKey() == 0) or one open key. Only OpenKey, CreateKey and
// the private CloseKey change the key; each OpenKey/CreateKey closes the key
// before it, so a failed one leaves the object without a key. The destructor
// closes the key.
//
// Paths given to OpenKey, CreateKey, TestKey and Copy are relative to
// DefaultRoot() below HKEY_LOCAL_MACHINE ("SOFTWARE\Korvatek" for a new
// object) and are used exactly as DefaultRoot() + "\" + path. Names, paths and
// data cross to the store as 8-bit text (UTF-8); every value written is REG_SZ
// without a terminating NUL.
//
// Errors are thrown as automation::AutomationError:
//   5000 a key cannot be created (sources "RegEntry.CreateInternal",
//        "RegEntry.CopyInternal", "RegEntry.Copy");
//   5001 a key cannot be opened ("RegEntry.OpenInternal",
//        "RegEntry.CopyInternal", "RegEntry.DeleteInternal");
//   5002 a value cannot be written ("RegEntry.SetValue");
// each with a description from modStringRes::FormatResString (texts 70001 to
// 70003) naming the path, component or value. Everything else is not an
// error: reads of missing values give empty text or false; reads, writes and
// deletes without an open key do nothing.
//
// A plain object of one thread; it works on the store that was the
// process-wide one when it was made (or the one given).
class RegEntry {
public:
    RegEntry();
    explicit RegEntry(std::shared_ptr<platform::RegistryStore> store);
    ~RegEntry();
    RegEntry(const RegEntry&) = delete;
    RegEntry& operator=(const RegEntry&) = delete;

    // Copies every value (as REG_SZ with the same bytes) and every subkey of
    // the open key into DefaultRoot() + "\" + sNewKey, created as CreateKey
    // does. A destination that is the open key or lies below it is refused
    // with 5000 before anything is created or copied. No open key: nothing.
    void Copy(const QString& sNewKey);
    // Opens DefaultRoot() + "\" + sKey, creating every missing component.
    void CreateKey(const QString& sKey);
    void DeleteValue(const QString& sName);
    // Appends the names of the open key's subkeys to colKeys and returns its
    // item count afterwards; 0 without an open key or on any error.
    std::int16_t Query(QStringList& colKeys);
    // Lists the values of the open key into vResults, a (0 to 2, 0 to N)
    // array: (0, i) name, (1, i) data as text without trailing NULs. Returns
    // N; 0 without an open key or on any error.
    std::int16_t QueryValues(automation::Variant& vResults);
    // The class identifier registered for a ProgID, or empty text. Never throws.
    QString GetClassID(const QString& sProgID);
    // Removes the ProgID, class and type-library keys of a ProgID from
    // HKEY_CLASSES_ROOT. Never throws.
    void RemoveProgID(const QString& sProgID);
    void SetBoolean(const QString& sName, bool bValue);
    // Writes sValue as REG_SZ; empty sValue deletes the value instead.
    void SetString(const QString& sName, const QString& sValue);
    // Deletes the subkey sKey of the open key with everything below it.
    void DeleteKey(const QString& sKey);
    // Deletes the key sKey below the key lParentKey with everything below it.
    void DeleteInternal(platform::RegHandle lParentKey, const QString& sKey);
    void OpenKey(const QString& sKey);
    // Whether DefaultRoot() + "\" + sKey can be opened for reading and
    // writing. Never throws; the open key is not touched.
    bool TestKey(const QString& sKey);
    bool GetBoolean(const QString& sName);
    // The value as text (one trailing NUL dropped); empty text when there is
    // no key, no value, or more than 255 bytes of data.
    QString GetString(const QString& sName);
    // The value named LanguageCode(lID) + sName, else sName, as text.
    automation::Variant GetStringInternational(const QString& sName, std::int32_t lID);

    QString DefaultRoot() const { return m_defaultRoot; }
    void setDefaultRoot(const QString& sRoot) { m_defaultRoot = sRoot; }

    // The handle of the open key; 0 when none.
    platform::RegHandle lKey() const { return m_lKey; }
    platform::RegistryStore& store() const { return *m_store; }

    // The access every open and create asks for: read, set value, create
    // subkey.
    static constexpr std::uint32_t KeyAccess = 0x2001F;

private:
    void CopyInternal(platform::RegHandle destination, platform::RegHandle source);
    platform::RegHandle CreateInternal(platform::RegHandle parent, const QString& path);
    platform::RegHandle OpenInternal(platform::RegHandle parent, const QString& path);
    void CloseKey();

    std::shared_ptr<platform::RegistryStore> m_store;
    platform::RegHandle m_lKey = 0;
    QString m_defaultRoot = QString::fromLatin1(platform::SettingsRoot);
};

} // namespace kestrine

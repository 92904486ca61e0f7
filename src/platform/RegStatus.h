#pragma once

#include <QString>
#include <cstdint>

// Status codes and fixed numbers of the settings store, with the values the
// Win32 registry functions use, so that code written against the registry's
// results (0 for success, a non-zero error number otherwise) reads the same
// here.
namespace kestrine::platform {

using RegStatus = std::int32_t;

inline constexpr RegStatus RegOk = 0;
inline constexpr RegStatus RegNotFound = 2;           // key or value does not exist
inline constexpr RegStatus RegAccessDenied = 5;       // write-protected key, missing access right
inline constexpr RegStatus RegInvalidHandle = 6;      // handle not open in this store
inline constexpr RegStatus RegInvalidParameter = 87;  // name too long, empty key name, ...
inline constexpr RegStatus RegBadPathname = 161;      // key path starting with "\"
inline constexpr RegStatus RegMoreData = 234;         // name or data larger than the caller's buffer
inline constexpr RegStatus RegNoMoreItems = 259;      // enumeration index past the end
inline constexpr RegStatus RegCorrupt = 1015;         // the store file is damaged or not a store
inline constexpr RegStatus RegIoFailed = 1016;        // the store file cannot be read or written
inline constexpr RegStatus RegKeyDeleted = 1018;      // the handle's key was deleted meanwhile
// Failures of the store file itself (see isStoreFailure()).
inline constexpr RegStatus RegStoreReadOnly = 19;     // the file or its folder cannot be written
inline constexpr RegStatus RegDiskFull = 112;         // no room left on the store's disk
inline constexpr RegStatus RegStoreBusy = 170;        // held by another process for longer than the wait allows

// Whether a status tells of the store file rather than of a key or value:
// the store's error() then names the file and the cause.
inline constexpr bool isStoreFailure(RegStatus status)
{
    return status == RegCorrupt || status == RegIoFailed || status == RegStoreReadOnly || status == RegDiskFull
        || status == RegStoreBusy;
}

// A short English name of a status, for tool output and test messages.
QString regStatusText(RegStatus status);

// A handle to an open key: 32 bits, never 0 for an open key. The two
// predefined handles, HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE, are always
// open; closing them does nothing.
using RegHandle = std::int32_t;
inline constexpr RegHandle ClassesRoot = static_cast<RegHandle>(0x80000000u);
inline constexpr RegHandle LocalMachineRoot = static_cast<RegHandle>(0x80000002u);
// The program's own settings below LocalMachineRoot; every relative settings
// path (RegEntry's, the start-up keys) is taken from here.
inline constexpr const char* SettingsRoot = "SOFTWARE\\Korvatek";

// Access rights of a handle.
namespace RegAccess {
inline constexpr std::uint32_t QueryValue = 0x0001;
inline constexpr std::uint32_t SetValue = 0x0002;
inline constexpr std::uint32_t CreateSubKey = 0x0004;
inline constexpr std::uint32_t EnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t Notify = 0x0010;
inline constexpr std::uint32_t CreateLink = 0x0020;
inline constexpr std::uint32_t Delete = 0x00010000;
inline constexpr std::uint32_t ReadControl = 0x00020000;
inline constexpr std::uint32_t WriteDac = 0x00040000;
inline constexpr std::uint32_t WriteOwner = 0x00080000;
inline constexpr std::uint32_t MaximumAllowed = 0x02000000;
inline constexpr std::uint32_t Read = ReadControl | QueryValue | EnumerateSubKeys | Notify;  // 0x20019
inline constexpr std::uint32_t Write = ReadControl | SetValue | CreateSubKey;                 // 0x20006
inline constexpr std::uint32_t AllAccess = 0x000F003F;
// The rights that change a key: refused on a write-protected key.
inline constexpr std::uint32_t WriteRights = SetValue | CreateSubKey | CreateLink | Delete | WriteDac | WriteOwner;
} // namespace RegAccess

// Value types. The store keeps any 32-bit type number with its exact bytes.
namespace RegType {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Sz = 1;
inline constexpr std::uint32_t ExpandSz = 2;
inline constexpr std::uint32_t Binary = 3;
inline constexpr std::uint32_t Dword = 4;
inline constexpr std::uint32_t DwordBigEndian = 5;
inline constexpr std::uint32_t Link = 6;
inline constexpr std::uint32_t MultiSz = 7;
inline constexpr std::uint32_t Qword = 11;
} // namespace RegType

// "REG_SZ" for 1 and so on; "REG_0x..." for numbers without a name.
QString regTypeName(std::uint32_t type);
// The type number of a name as regTypeName() spells it (case-insensitive).
bool parseRegTypeName(const QString& name, std::uint32_t* type);

// Limits, as the registry has them.
inline constexpr int MaxKeyNameLength = 255;     // UTF-16 units of one key name
inline constexpr int MaxValueNameLength = 16383; // UTF-16 units of a value name

} // namespace kestrine::platform

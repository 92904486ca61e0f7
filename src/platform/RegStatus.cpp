/*
 * Turns status codes and value type numbers into short English names, and type names back into
 * numbers. Both type directions share one table, so any name that regTypeName() writes, named or
 * numeric, parses back to the same number.
 */
#include "platform/RegStatus.h"

namespace kestrine::platform {

QString regStatusText(RegStatus status)
{
    switch (status) {
    case RegOk: return QStringLiteral("success");
    case RegNotFound: return QStringLiteral("not found");
    case RegAccessDenied: return QStringLiteral("access denied");
    case RegInvalidHandle: return QStringLiteral("invalid handle");
    case RegInvalidParameter: return QStringLiteral("invalid parameter");
    case RegBadPathname: return QStringLiteral("bad path name");
    case RegMoreData: return QStringLiteral("more data");
    case RegNoMoreItems: return QStringLiteral("no more items");
    case RegCorrupt: return QStringLiteral("store damaged");
    case RegIoFailed: return QStringLiteral("store input/output failed");
    case RegKeyDeleted: return QStringLiteral("key deleted");
    case RegStoreReadOnly: return QStringLiteral("store read-only");
    case RegDiskFull: return QStringLiteral("disk full");
    case RegStoreBusy: return QStringLiteral("store busy (held by another process)");
    }
    // A code the switch does not name, such as 1234, gives "error 1234" in decimal.
    return QStringLiteral("error %1").arg(status);
}

namespace {
struct TypeName {
    std::uint32_t type;
    const char* name;
};
// Types 8, 9 and 10 have no RegType constant, so they are listed by their numbers.
const TypeName typeNames[] = {
    {RegType::None, "REG_NONE"},
    {RegType::Sz, "REG_SZ"},
    {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Binary, "REG_BINARY"},
    {RegType::Dword, "REG_DWORD"},
    {RegType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {RegType::Link, "REG_LINK"},
    {RegType::MultiSz, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {RegType::Qword, "REG_QWORD"},
};
} // namespace

QString regTypeName(std::uint32_t type)
{
    for (const TypeName& t : typeNames) {
        if (t.type == type)
            return QString::fromLatin1(t.name);
    }
    // An unnamed type gives its number in lowercase hex: 255 becomes "REG_0xff".
    return QStringLiteral("REG_0x%1").arg(type, 0, 16);
}

bool parseRegTypeName(const QString& name, std::uint32_t* type)
{
    // Upper-casing makes the match case-insensitive and turns "0x" into "0X", which the prefix
    // check below expects.
    const QString upper = name.toUpper();
    for (const TypeName& t : typeNames) {
        if (upper == QLatin1String(t.name)) {
            *type = t.type;
            return true;
        }
    }
    if (upper.startsWith(QLatin1String("REG_0X"))) {
        bool ok = false;
        // mid(6) skips "REG_0X". An empty, non-hex or over-32-bit rest fails, leaving *type
        // unchanged; "REG_0x4" gives 4.
        const uint n = upper.mid(6).toUInt(&ok, 16);
        if (ok) {
            *type = n;
            return true;
        }
    }
    return false;
}

} // namespace kestrine::platform

#include "registry/RegEntry.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryLog.h"
#include "platform/RegistryStore.h"
#include "platform/TextCodec.h"
#include "text/modStringRes.h"

#include <limits>
#include <vector>

namespace kestrine {

using automation::AutomationError;
using automation::SafeArray;
using automation::Variant;
using platform::RegHandle;
using platform::RegistryKey;
using platform::RegOk;

namespace {

constexpr int ErrCreate = 5000;
constexpr int ErrOpen = 5001;
constexpr int ErrSetValue = 5002;
constexpr std::int32_t TextOpen = 70001;
constexpr std::int32_t TextComponent = 70002;
constexpr std::int32_t TextSetValue = 70003;

// The fixed buffers of the registry calls: 256 bytes, announced as 255.
constexpr std::uint32_t BufferSize = 255;

AutomationError registryError(int number, const char* source, std::int32_t textId, const QString& argument)
{
    return AutomationError(number, QString::fromLatin1(source),
                           modStringRes::FormatResString(textId, {argument}));
}

// The text before the first NUL, as a fixed-buffer name is read.
QString beforeNul(const QString& name)
{
    const qsizetype nul = name.indexOf(QChar(0));
    return nul < 0 ? name : name.left(nul);
}

// Value data as text, one terminating NUL dropped when there is one; every
// character kept, a leading U+FEFF included.
QString textOfData(QByteArray data)
{
    if (data.endsWith('\0'))
        data.chop(1);
    return platform::TextCodec::fromUtf8(data);
}

// A name that names no key of its own: the store reads an empty path (or
// one of separators only) as the key it starts from, so deleting by such a
// name would delete that key with everything below it.
bool namesNoKey(const QString& name)
{
    for (const QChar c : name) {
        if (c != QLatin1Char('\\'))
            return false;
    }
    return true;
}

// A count as the 16-bit result; one that does not fit is an error, which the
// listings answer with 0.
std::int16_t countResult(qsizetype count)
{
    return count > std::numeric_limits<std::int16_t>::max() ? 0 : std::int16_t(count);
}

} // namespace

RegEntry::RegEntry() : m_store(platform::RegistryStore::instance()) {}

RegEntry::RegEntry(std::shared_ptr<platform::RegistryStore> store) : m_store(std::move(store)) {}

RegEntry::~RegEntry()
{
    CloseKey();
}

// ---- Keys ----------------------------------------------------------------------------

void RegEntry::OpenKey(const QString& sKey)
{
    CloseKey();
    m_lKey = OpenInternal(platform::LocalMachineRoot, m_defaultRoot + QLatin1Char('\\') + sKey);
}

void RegEntry::CreateKey(const QString& sKey)
{
    CloseKey();
    m_lKey = CreateInternal(platform::LocalMachineRoot, m_defaultRoot + QLatin1Char('\\') + sKey);
}

bool RegEntry::TestKey(const QString& sKey)
{
    try {
        const RegHandle h = OpenInternal(platform::LocalMachineRoot, m_defaultRoot + QLatin1Char('\\') + sKey);
        m_store->closeKey(h);
        return true;
    } catch (const AutomationError&) {
        return false;
    }
}

RegHandle RegEntry::OpenInternal(RegHandle parent, const QString& path)
{
    RegHandle h = 0;
    if (m_store->openKey(parent, path, KeyAccess, &h) != RegOk)
        throw registryError(ErrOpen, "RegEntry.OpenInternal", TextOpen, path);
    return h;
}

RegHandle RegEntry::CreateInternal(RegHandle parent, const QString& path)
{
    // One component after the other (a loop: the path may come from a
    // caller with any number of components).
    RegistryKey key;
    QString failed;
    bool failedLast = false;
    if (RegistryKey::openOrCreatePath(*m_store, parent, path, KeyAccess, &key, &failed, &failedLast) != RegOk)
        throw registryError(ErrCreate, "RegEntry.CreateInternal", failedLast ? TextOpen : TextComponent, failed);
    return key.release();
}

void RegEntry::CloseKey()
{
    if (m_lKey != 0) {
        m_store->closeKey(m_lKey);
        m_lKey = 0;
    }
}

// ---- Values --------------------------------------------------------------------------

QString RegEntry::GetString(const QString& sName)
{
    if (m_lKey == 0)
        return {};
    QByteArray data;
    if (m_store->queryValue(m_lKey, sName, nullptr, &data, BufferSize) != RegOk)
        return {};
    return textOfData(data);
}

void RegEntry::SetString(const QString& sName, const QString& sValue)
{
    if (m_lKey == 0)
        return;
    if (sValue.isEmpty()) {
        DeleteValue(sName);
        return;
    }
    // No terminating NUL: GetString reads this form and the NUL-terminated
    // form other programs write alike.
    if (m_store->setValue(m_lKey, sName, platform::RegType::Sz, sValue.toUtf8()) != RegOk)
        throw registryError(ErrSetValue, "RegEntry.SetValue", TextSetValue, sName);
}

void RegEntry::DeleteValue(const QString& sName)
{
    if (m_lKey != 0)
        m_store->deleteValue(m_lKey, sName);
}

bool RegEntry::GetBoolean(const QString& sName)
{
    if (m_lKey == 0)
        return false;
    const QString s = GetString(sName);
    if (s.isEmpty() || s == QLatin1String("0"))
        return false;
    const QString upper = s.toUpper();
    return upper != QLatin1String("NO") && upper != QLatin1String("FALSE");
}

void RegEntry::SetBoolean(const QString& sName, bool bValue)
{
    SetString(sName, bValue ? QStringLiteral("true") : QStringLiteral("false"));
}

Variant RegEntry::GetStringInternational(const QString& sName, std::int32_t lID)
{
    QString s = GetString(modStringRes::LanguageCode(lID) + sName);
    if (s.isEmpty())
        s = GetString(sName);
    return Variant(s);
}

// ---- Listings ------------------------------------------------------------------------

std::int16_t RegEntry::Query(QStringList& colKeys)
{
    if (m_lKey == 0)
        return 0;
    QString name;
    for (std::uint32_t index = 0; m_store->enumKey(m_lKey, index, &name, BufferSize) == RegOk; ++index)
        colKeys.append(beforeNul(name));
    return countResult(colKeys.size());
}

std::int16_t RegEntry::QueryValues(Variant& vResults)
{
    vResults = Variant(SafeArray::twoDim(0, 2, 0, 0));
    if (m_lKey == 0)
        return 0;
    std::int32_t count = 0;
    for (;;) {
        QString name;
        QByteArray data;
        if (m_store->enumValue(m_lKey, std::uint32_t(count), &name, nullptr, &data, BufferSize, BufferSize) != RegOk)
            return countResult(count);
        while (data.endsWith('\0'))
            data.chop(1);
        SafeArray& results = vResults.array();
        results.resizeLast(count + 1);
        results.at(0, count) = Variant(name);
        results.at(1, count) = Variant(platform::TextCodec::fromUtf8(data));
        ++count;
    }
}

// ---- Copy and delete -----------------------------------------------------------------

void RegEntry::Copy(const QString& sNewKey)
{
    if (m_lKey == 0)
        return;
    const QString path = m_defaultRoot + QLatin1Char('\\') + sNewKey;
    // Copying into the key itself or below it would meet the new keys among
    // the ones being copied, for ever: refuse before creating anything.
    bool inside = false;
    if (m_store->isWithin(platform::LocalMachineRoot, path, m_lKey, &inside) == RegOk && inside)
        throw registryError(ErrCreate, "RegEntry.Copy", TextOpen, path);
    const RegHandle destination = CreateInternal(platform::LocalMachineRoot, path);
    RegistryKey destinationKey(*m_store, destination);
    CopyInternal(destination, m_lKey);
}

void RegEntry::CopyInternal(RegHandle destination, RegHandle source)
{
    // Values: a value that does not fit the buffers ends this key's values,
    // not its subkeys. A failing write is not reported.
    auto copyValues = [this](RegHandle to, RegHandle from) {
        for (std::uint32_t index = 0;; ++index) {
            QString name;
            QByteArray data;
            if (m_store->enumValue(from, index, &name, nullptr, &data, BufferSize, BufferSize) != RegOk)
                break;
            m_store->setValue(to, name, platform::RegType::Sz, data);
        }
    };
    // Depth first, each key's values before its subkeys, with a stack of
    // our own: the store takes trees of any depth (as deep as its file
    // holds), which a recursion would follow until the thread's stack ran
    // out. Each level holds the two keys it copies between, open until it
    // is done, as the recursion did.
    struct Level {
        RegistryKey from;  // not open for the top, which the caller holds
        RegistryKey to;
        RegHandle source = 0;
        RegHandle destination = 0;
        std::uint32_t next = 0;
    };
    copyValues(destination, source);
    std::vector<Level> levels;
    levels.push_back(Level{RegistryKey(), RegistryKey(), source, destination, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        QString name;
        if (m_store->enumKey(level.source, level.next, &name, BufferSize) != RegOk) {
            levels.pop_back();
            continue;
        }
        ++level.next;
        name = beforeNul(name);
        // A name that names no subkey (empty before its first NUL) would
        // open the key itself and copy it into itself for ever.
        if (namesNoKey(name))
            throw registryError(ErrOpen, "RegEntry.CopyInternal", TextOpen, name);
        RegistryKey from;
        if (RegistryKey::open(*m_store, level.source, name, KeyAccess, &from) != RegOk)
            throw registryError(ErrOpen, "RegEntry.CopyInternal", TextOpen, name);
        RegistryKey to;
        if (RegistryKey::create(*m_store, level.destination, name, KeyAccess, &to) != RegOk)
            throw registryError(ErrCreate, "RegEntry.CopyInternal", TextComponent, name);
        copyValues(to.handle(), from.handle());
        const RegHandle childSource = from.handle();
        const RegHandle childDestination = to.handle();
        levels.push_back(Level{std::move(from), std::move(to), childSource, childDestination, 0});  // `level` is gone
    }
}

void RegEntry::DeleteKey(const QString& sKey)
{
    if (m_lKey != 0)
        DeleteInternal(m_lKey, sKey);
}

void RegEntry::DeleteInternal(RegHandle lParentKey, const QString& sKey)
{
    // Depth first with a stack of our own, as CopyInternal: a key is deleted
    // once its subkeys are, each level holding its key open meanwhile.
    struct Level {
        RegHandle parent = 0;
        QString name;
        RegistryKey key;
        QString previous;  // the subkey deleted last (see below)
        bool havePrevious = false;
    };
    auto open = [this](RegHandle parent, const QString& name) {
        if (namesNoKey(name))
            throw registryError(ErrOpen, "RegEntry.DeleteInternal", TextOpen, name);
        RegistryKey key;
        if (RegistryKey::open(*m_store, parent, name, KeyAccess, &key) != RegOk)
            throw registryError(ErrOpen, "RegEntry.DeleteInternal", TextOpen, name);
        return key;
    };
    std::vector<Level> levels;
    levels.push_back(Level{lParentKey, sKey, open(lParentKey, sKey), QString(), false});
    while (!levels.empty()) {
        Level& level = levels.back();
        // Index 0 each time: every pass removes the subkey found there. When
        // a subkey survives its delete (a grandchild whose name does not fit
        // the buffer, a key another process keeps re-creating), the same
        // name comes back: stop rather than loop for ever.
        QString name;
        bool subkeysLeft = m_store->enumKey(level.key.handle(), 0, &name, BufferSize) == RegOk;
        if (subkeysLeft) {
            name = beforeNul(name);
            if (level.havePrevious && name == level.previous) {
                qCWarning(lcRegistry).noquote() << "RegEntry: subkey" << name << "of" << level.name
                                                << "cannot be deleted; leaving it in place";
                subkeysLeft = false;
            }
        }
        if (subkeysLeft) {
            level.previous = name;
            level.havePrevious = true;
            RegistryKey child = open(level.key.handle(), name);
            levels.push_back(Level{level.key.handle(), name, std::move(child), QString(), false});  // `level` is gone
            continue;
        }
        // The key is closed first; the result of the delete is not examined.
        const RegHandle parent = level.parent;
        const QString done = level.name;
        levels.pop_back();
        m_store->deleteKey(parent, done);
    }
}

// ---- Class entries -------------------------------------------------------------------

QString RegEntry::GetClassID(const QString& sProgID)
{
    try {
        RegistryKey key(*m_store, OpenInternal(platform::ClassesRoot, sProgID));
        QByteArray data;
        if (m_store->queryDefaultValue(key.handle(), QStringLiteral("Clsid"), &data, BufferSize) != RegOk)
            return {};
        return textOfData(data);
    } catch (const std::exception&) {
        return {};
    }
}

void RegEntry::RemoveProgID(const QString& sProgID)
{
    // Every error is ignored; the failures named below end the removal. An
    // empty name or identifier ends it too: it would name the classes key,
    // CLSID or TypeLib itself, and the delete would take all of it.
    auto readDefault = [this](RegHandle key, const QString& subKey, QString* text) {
        QByteArray data;
        if (m_store->queryDefaultValue(key, subKey, &data, BufferSize) != RegOk)
            return false;
        *text = textOfData(data);
        return !namesNoKey(*text);
    };
    if (namesNoKey(sProgID))
        return;
    try {
        QString classId;
        {
            RegistryKey progId(*m_store, OpenInternal(platform::ClassesRoot, sProgID));
            if (!readDefault(progId.handle(), QStringLiteral("Clsid"), &classId))
                return;
        }
        try {
            DeleteInternal(platform::ClassesRoot, sProgID);
        } catch (const std::exception&) {
        }
        QString typeLibId;
        {
            RegistryKey classKey(*m_store, OpenInternal(platform::ClassesRoot, QStringLiteral("CLSID\\") + classId));
            // Only a class key that names the ProgID back (as its ProgID or
            // its version-independent ProgID) is the ProgID's: a stale or
            // hostile Clsid must not take another program's class (or,
            // through its TypeLib, its type library) with it.
            auto namesBack = [&](const QString& subKey) {
                QString owner;
                return readDefault(classKey.handle(), subKey, &owner) && owner.compare(sProgID, Qt::CaseInsensitive) == 0;
            };
            if (!namesBack(QStringLiteral("ProgID")) && !namesBack(QStringLiteral("VersionIndependentProgID")))
                return;
            if (!readDefault(classKey.handle(), QStringLiteral("TypeLib"), &typeLibId))
                return;
        }
        try {
            RegistryKey classes(*m_store, OpenInternal(platform::ClassesRoot, QStringLiteral("CLSID")));
            DeleteInternal(classes.handle(), classId);
        } catch (const std::exception&) {
        }
        RegistryKey typeLibs(*m_store, OpenInternal(platform::ClassesRoot, QStringLiteral("TypeLib")));
        DeleteInternal(typeLibs.handle(), typeLibId);
    } catch (const std::exception&) {
    }
}

} // namespace kestrine

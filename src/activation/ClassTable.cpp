/*
 * Creates automation objects by ProgID, either from factories registered in this process or,
 * failing that, from the class entries in the shared settings store. ClassTable keeps a map of
 * factories keyed by lower-cased ProgID, and create consults it before the store. The store path
 * runs from the ProgID's Clsid to the class key, then to its server: a library when InprocServer32
 * is present, else the bus name in LocalServer32. Failures found along the way are thrown as
 * CannotCreateObject errors whose message names the key that failed.
 */
#include "activation/ClassTable.h"

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "activation/InProcessLibrary.h"
#include "bus/ObjectBroker.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

namespace kestrine::automation {

using namespace platform;

namespace {

// Longer texts in a class entry are taken for damage, not for a path.
constexpr std::uint32_t MaxEntryText = 4096;

// Applied both to the caller's ProgID and to the Clsid text read back, so each stays a single key
// name below the classes root.
bool isPlausibleName(const QString& name)
{
    return !name.isEmpty() && name.size() <= 255 && !name.contains(u'\\') && !name.contains(QChar(0));
}

// A text value of the key `path` below HKEY_CLASSES_ROOT (`name` empty: its
// default value). False when the key or the value is missing or too long.
bool readClassText(RegistryStore& store, const QString& path, const QString& name, QString* text)
{
    RegistryKey key;
    if (RegistryKey::open(store, ClassesRoot, path, RegAccess::Read, &key) != RegOk)
        return false;
    QByteArray data;
    if (store.queryValue(key.handle(), name, nullptr, &data, MaxEntryText) != RegOk)
        return false;
    // Values stored as C strings can end in one or more NULs; stripping them lets
    // "Kestrine.Agent\0" read as the bare name.
    while (data.endsWith('\0'))
        data.chop(1);
    *text = QString::fromUtf8(data);
    return true;
}

bool classKeyExists(RegistryStore& store, const QString& path)
{
    RegistryKey key;
    return RegistryKey::open(store, ClassesRoot, path, RegAccess::Read, &key) == RegOk;
}

[[noreturn]] void cannotCreate(const QString& progId, const QString& why)
{
    throw AutomationError(AutomationError::CannotCreateObject, progId, why);
}

ObjectRef createOnBus(const QString& progId, const QString& busName)
{
    // Without this process's broker and an open connection, the error says so instead of failing
    // inside importObject.
    ObjectBroker* broker = ObjectBroker::processBroker();
    if (!broker || !broker->connection()->isOpen()) {
        cannotCreate(progId, QStringLiteral("%1 is served by %2 on the bus, but this process has no bus connection")
                                 .arg(progId, busName));
    }
    Variant result;
    try {
        const QString path = QString::fromLatin1(ClassTable::ClassFactoryPath);
        // The factory object is imported from the server's well-known name at ClassFactoryPath,
        // and CreateObject is asked for this ProgID.
        ObjectRef factory = broker->importObject(busName, busName, path);
        Arg args[] = {Arg(Variant(progId))};
        result = factory->call(u"CreateObject", args);
    } catch (const AutomationError& e) {
        cannotCreate(progId, QStringLiteral("%1 could not create %2: error %3 (%4): %5")
                                 .arg(busName, progId)
                                 .arg(e.number())
                                 .arg(e.source(), e.description()));
    }
    // A reply that is not an object, or is a null one, is refused, so callers never get an empty
    // ObjectRef.
    if (!result.isObject() || !result.rawObject())
        cannotCreate(progId, QStringLiteral("%1 gave no object for %2").arg(busName, progId));
    return result.rawObject();
}

} // namespace

ClassTable& ClassTable::instance()
{
    static ClassTable table;
    return table;
}

void ClassTable::registerClass(const QString& progId, Factory factory)
{
    // Lower-casing makes names case-insensitive: "Kestrine.Agent" and "KESTRINE.AGENT" share one
    // entry, and registering again replaces the factory.
    m_factories.insert(progId.toLower(), std::move(factory));
}

void ClassTable::unregisterClass(const QString& progId)
{
    m_factories.remove(progId.toLower());
}

bool ClassTable::isRegistered(const QString& progId) const
{
    return m_factories.contains(progId.toLower());
}

ClassTable::Factory ClassTable::factory(const QString& progId) const
{
    return m_factories.value(progId.toLower());
}

ObjectRef ClassTable::create(const QString& progId) const
{
    // In-process factories take precedence, so a registered class is created without touching the
    // store.
    if (isRegistered(progId))
        return createRegistered(progId);
    return createFromStore(progId);
}

ObjectRef ClassTable::createRegistered(const QString& progId) const
{
    const auto it = m_factories.constFind(progId.toLower());
    // An entry holding an empty Factory counts as registered, yet it is refused here rather than
    // falling through to the store.
    if (it == m_factories.cend() || !*it)
        throw AutomationError::cannotCreateObject(progId);
    // A copy: the factory may unregister its class while it runs.
    const Factory factory = *it;
    ObjectRef object = factory();
    if (!object)
        throw AutomationError::cannotCreateObject(progId);
    return object;
}

ObjectRef ClassTable::createFromStore(const QString& progId) const
{
    // A backslash would lead the look-up into other keys of the classes root.
    if (!isPlausibleName(progId))
        cannotCreate(progId, QStringLiteral("\"%1\" is not a ProgID").arg(progId.left(80)));
    const std::shared_ptr<RegistryStore> store = RegistryStore::instance();
    if (!store->isOpen())
        cannotCreate(progId, QStringLiteral("%1 cannot be looked up: %2").arg(progId, store->error()));

    QString classId;
    if (!readClassText(*store, progId + QStringLiteral("\\Clsid"), QString(), &classId)) {
        cannotCreate(progId, QStringLiteral("%1 is not registered (no HKEY_CLASSES_ROOT\\%1\\Clsid in %2)")
                                 .arg(progId, store->path()));
    }
    // The Clsid text comes from the shared store, so it is checked before becoming part of the
    // path "CLSID\{...}".
    if (!isPlausibleName(classId))
        cannotCreate(progId, QStringLiteral("HKEY_CLASSES_ROOT\\%1\\Clsid names no class identifier").arg(progId));
    const QString classKey = QStringLiteral("CLSID\\") + classId;
    if (!classKeyExists(*store, classKey)) {
        cannotCreate(progId, QStringLiteral("the class %1 of %2 is not registered (no HKEY_CLASSES_ROOT\\%3)")
                                 .arg(classId, progId, classKey));
    }

    QString text;
    // The key's presence decides the server: a class whose InprocServer32 names no library fails
    // here and is not tried on the bus.
    if (classKeyExists(*store, classKey + QStringLiteral("\\InprocServer32"))) {
        if (!readClassText(*store, classKey + QStringLiteral("\\InprocServer32"), QString(), &text) || text.isEmpty()) {
            cannotCreate(progId, QStringLiteral("HKEY_CLASSES_ROOT\\%1\\InprocServer32 names no library")
                                     .arg(classKey));
        }
        InProcessLibrary* library = nullptr;
        if (const platform::Status loaded = InProcessLibrary::load(text, &library); !loaded.isOk())
            cannotCreate(progId, QStringLiteral("%1 cannot be created: %2").arg(progId, loaded.message()));
        return library->create(progId);
    }
    // Only LocalServer32's BusName value is read; the command in its default value is not used
    // here.
    if (readClassText(*store, classKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName"), &text)
        && !text.isEmpty())
        return createOnBus(progId, text);
    // cannotCreate never returns, so reaching this point without a server always throws.
    cannotCreate(progId, QStringLiteral("the class %1 of %2 has no server (HKEY_CLASSES_ROOT\\%3 has neither "
                                        "InprocServer32 nor LocalServer32 with BusName)")
                             .arg(classId, progId, classKey));
}

ObjectRef createObject(const QString& progId)
{
    return ClassTable::instance().create(progId);
}

} // namespace kestrine::automation

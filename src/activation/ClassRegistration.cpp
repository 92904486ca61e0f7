/*
 * Writes, reads and removes class entries in the settings store below HKEY_CLASSES_ROOT, and
 * writes the D-Bus service file through which the bus starts the agent. Each public call validates
 * its input before touching the store, then does its reads and writes inside one store
 * transaction. Writes go through a Writer that stops at the first failure, so a failed step leaves
 * the transaction uncommitted. Removal follows only class keys whose ProgID subkey names the
 * ProgID being removed, and it reports the keys it leaves. Peer registrations carry a RegisteredBy
 * marker, and the peer calls touch only entries that bear it.
 */
#include "activation/ClassRegistration.h"


#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <QUuid>

#include <cstdio>

namespace kestrine::automation {

using namespace platform;

namespace {

// ---- What an entry may hold ---------------------------------------------------------------

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// A ProgID names a key directly below the classes root, so it must not name
// one of the root's own keys, nor reach below it.
Status checkProgId(const QString& name)
{
    static const char* const reserved[] = {"CLSID", "TypeLib", "Interface", "AppID"};
    // A ProgID is 1 to 255 characters and starts with an ASCII letter: "Dravmor.Dravmor" passes,
    // while "1Foo" fails on its first character and "Foo\Bar" fails on the backslash that would
    // reach below the root.
    bool ok = !name.isEmpty() && name.size() <= 255 && isAsciiLetter(name[0]);
    for (QChar c : name)
        ok = ok && (isAsciiLetter(c) || isAsciiDigit(c) || c == u'.' || c == u'_' || c == u'-');
    for (const char* r : reserved)
        ok = ok && name.compare(QLatin1StringView(r), Qt::CaseInsensitive) != 0;
    if (!ok) {
        return Status::invalidArgument(QStringLiteral("\"%1\" is not a ProgID (a letter, then letters, digits, '.', "
                                                      "'_' or '-'; not CLSID, TypeLib, Interface or AppID)")
                                           .arg(name.left(80)));
    }
    return Status::ok();
}

Status checkBracedGuid(const QString& text, const char* what)
{
    // The layout is exactly 38 characters: a brace, 8 hex digits, then a '-' at offsets 9, 14, 19
    // and 24 before groups of 4, 4, 4 and 12 digits, and a closing brace at offset 37. Hex digits
    // may be of either case.
    bool ok = text.size() == 38 && text.front() == u'{' && text.back() == u'}';
    // The loop tests ok in its condition, so it stops at the first bad character.
    for (int i = 1; ok && i < 37; ++i) {
        const QChar c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24)
            ok = c == u'-';
        else
            ok = isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }
    if (!ok) {
        return Status::invalidArgument(
            QStringLiteral("\"%1\" is not a %2 (braced: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})")
                .arg(text.left(80), QLatin1StringView(what)));
    }
    return Status::ok();
}

// A well-known bus name: two or more elements separated by '.', each of
// letters, digits, '_' and '-', not starting with a digit.
Status checkWellKnownBusName(const QString& name)
{
    // split keeps empty parts, so "org..x" or a trailing dot fails the empty-element test.
    // "org.example.Peer1" gives three elements and passes; "Peer1" gives one and fails.
    const QStringList elements = name.split(u'.');
    bool ok = name.size() <= 255 && elements.size() >= 2;
    for (const QString& e : elements) {
        ok = ok && !e.isEmpty() && !isAsciiDigit(e[0]);
        for (QChar c : e)
            ok = ok && (isAsciiLetter(c) || isAsciiDigit(c) || c == u'_' || c == u'-');
    }
    if (!ok) {
        return Status::invalidArgument(
            QStringLiteral("\"%1\" is not a well-known bus name (such as org.example.Peer1)").arg(name.left(80)));
    }
    return Status::ok();
}

bool hasControlCharactersIn(const QString& text)
{
    // Only the C0 controls below 0x20 and DEL count, so tab and newline are refused too.
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

Status checkEntry(const ClassRegistration::ClassEntry& e)
{
    if (Status checked = checkProgId(e.progId); !checked.isOk())
        return checked;
    if (Status checked = checkBracedGuid(e.classId, "class identifier"); !checked.isOk())
        return checked;
    const ClassRegistration::Server& s = e.server;
    // Exactly one of bus name and library path must be set: both empty and both set are refused
    // alike.
    if (s.busName.isEmpty() == s.libraryPath.isEmpty())
        return Status::invalidArgument(QStringLiteral("%1 needs either a bus name or a library path").arg(e.progId));
    if (!s.busName.isEmpty()) {
        if (Status bus = checkWellKnownBusName(s.busName); !bus.isOk())
            return bus;
    }
    // A library path must start with '/'; a control character in it is reported with the same
    // message.
    if (!s.libraryPath.isEmpty() && (!s.libraryPath.startsWith(u'/') || hasControlCharactersIn(s.libraryPath)))
        return Status::invalidArgument(
            QStringLiteral("the library path \"%1\" is not absolute").arg(s.libraryPath.left(200)));
    if (hasControlCharactersIn(s.command) || hasControlCharactersIn(e.description) || hasControlCharactersIn(e.typeLibName))
        return Status::invalidArgument(QStringLiteral("the texts of %1 must not hold control characters").arg(e.progId));
    if (!e.typeLibId.isEmpty()) {
        if (Status typeLib = checkBracedGuid(e.typeLibId, "type library identifier"); !typeLib.isOk())
            return typeLib;
        // A version becomes a single key name below TypeLib\{id}, so it must not be empty and must
        // hold no backslash that would create deeper keys.
        if (e.typeLibVersion.isEmpty() || e.typeLibVersion.contains(u'\\') || hasControlCharactersIn(e.typeLibVersion))
            return Status::invalidArgument(
                QStringLiteral("\"%1\" is not a type library version").arg(e.typeLibVersion.left(80)));
    }
    return Status::ok();
}

// ---- Writing ---------------------------------------------------------------------------------

QByteArray textData(const QString& text)
{
    // String values are stored as UTF-8 with one terminating NUL, which classText strips again
    // when it reads them.
    return text.toUtf8() + '\0';
}

// The writes of one registration, stopping at the first failure.
class Writer {
public:
    // The Writer only records the first failure; the caller's transaction decides whether anything
    // written stays.
    explicit Writer(RegistryStore& store) : m_store(store) {}

    bool ok() const { return m_status.isOk(); }
    const Status& status() const { return m_status; }

    // Creates HKCR\path and sets its value `name` (empty: default value);
    // an empty `text` deletes the value instead.
    void set(const QString& path, const QString& name, const QString& text)
    {
        // After a failure every later call does nothing, so callers chain writes and check ok()
        // once at the end.
        if (!ok())
            return;
        RegistryKey key;
        RegStatus status = RegistryKey::create(m_store, ClassesRoot, path, RegAccess::Read | RegAccess::Write, &key);
        if (status == RegOk) {
            status = text.isEmpty() ? m_store.deleteValue(key.handle(), name)
                                    : m_store.setValue(key.handle(), name, RegType::Sz, textData(text));
            // Deleting a value that is not there counts as success, so clearing an optional value
            // can be repeated without failing.
            if (status == RegNotFound && text.isEmpty())
                status = RegOk;
        }
        fail(status, path);
    }
    void removeTree(const QString& path)
    {
        if (!ok())
            return;
        const RegStatus status = m_store.deleteTree(ClassesRoot, path);
        // A tree that is already gone counts as removed.
        fail(status == RegNotFound ? RegOk : status, path);
    }
    void fail(RegStatus status, const QString& path)
    {
        if (status == RegOk || !ok())
            return;
        // The failure carries the full key path, for example HKEY_CLASSES_ROOT\CLSID\{id}\ProgID,
        // as its context.
        m_status = m_store.statusOf(status).withContext(QStringLiteral("HKEY_CLASSES_ROOT\\") + path);
    }

private:
    RegistryStore& m_store;
    Status m_status;
};

// The default value (or `name`) of HKCR\path as text; empty when missing.
QString classText(RegistryStore& store, const QString& path, const QString& name = {})
{
    RegistryKey key;
    if (RegistryKey::open(store, ClassesRoot, path, RegAccess::Read, &key) != RegOk)
        return {};
    QByteArray data;
    // The read is capped at 4096 bytes, and any result other than RegOk yields empty text, the
    // same as a missing value.
    if (store.queryValue(key.handle(), name, nullptr, &data, 4096) != RegOk)
        return {};
    // Every trailing NUL is stripped, not only the one textData appends.
    while (data.endsWith('\0'))
        data.chop(1);
    return QString::fromUtf8(data);
}

bool classKeyExists(RegistryStore& store, const QString& path)
{
    RegistryKey key;
    return RegistryKey::open(store, ClassesRoot, path, RegAccess::Read, &key) == RegOk;
}

// The class key `classId` when it belongs to `progId` (its ProgID subkey
// names it): another program's class is never removed for ours.
bool ownsClassKey(RegistryStore& store, const QString& classId, const QString& progId)
{
    // An empty id would name CLSID itself, and a backslash would reach a deeper key, so neither is
    // ever treated as owned.
    if (classId.isEmpty() || classId.contains(u'\\'))
        return false;
    const QString owner = classText(store, QStringLiteral("CLSID\\%1\\ProgID").arg(classId));
    // The owner must match the ProgID without regard to case.
    return owner.compare(progId, Qt::CaseInsensitive) == 0;
}

// ---- Command line ---------------------------------------------------------------------------

// A path as one word of a command line (single quotes when it needs them).
QString commandWord(const QString& path)
{
    // A path made only of letters, digits and / . _ - + is used as it stands. Anything else,
    // including an empty path, is single-quoted, and each ' becomes '\'' so that, for example,
    // /opt/my app/k becomes '/opt/my app/k'.
    bool plain = !path.isEmpty();
    for (QChar c : path) {
        plain = plain && (isAsciiLetter(c) || isAsciiDigit(c) || c == u'/' || c == u'.' || c == u'_' || c == u'-'
                          || c == u'+');
    }
    if (plain)
        return path;
    QString quoted = path;
    quoted.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

// ---- Class entries -------------------------------------------------------------------------

Status ClassRegistration::registerClass(RegistryStore& store, const ClassEntry& entry)
{
    // The whole entry is validated before the store is touched, so an invalid entry writes
    // nothing.
    if (Status checked = checkEntry(entry); !checked.isOk())
        return checked;
    if (store.status() != RegOk)
        return store.statusOf(store.status());

    // Without a description, the ProgID serves as the display text of both keys.
    const QString description = entry.description.isEmpty() ? entry.progId : entry.description;
    const QString classKey = QStringLiteral("CLSID\\") + entry.classId;
    RegistryStore::Transaction transaction(store);
    if (transaction.status() != RegOk)
        return store.statusOf(transaction.status());

    Writer w(store);
    // A ProgID registered before under another class id: its old class key
    // goes, so that nothing refers to it any more.
    const QString oldClassId = classText(store, entry.progId + QStringLiteral("\\Clsid"));
    // The old class key is removed only when it names this ProgID, so a ProgID that pointed at
    // another program's class leaves that class in place.
    if (!oldClassId.isEmpty() && oldClassId.compare(entry.classId, Qt::CaseInsensitive) != 0
        && ownsClassKey(store, oldClassId, entry.progId))
        w.removeTree(QStringLiteral("CLSID\\") + oldClassId);

    // These four writes link the ProgID to the class id and the class key back to the ProgID;
    // ownsClassKey relies on the backward link later.
    w.set(entry.progId, {}, description);
    w.set(entry.progId + QStringLiteral("\\Clsid"), {}, entry.classId);
    w.set(classKey, {}, description);
    w.set(classKey + QStringLiteral("\\ProgID"), {}, entry.progId);
    // One server only: the look-up prefers InprocServer32, so a stale one
    // would hide a bus server.
    if (!entry.server.busName.isEmpty()) {
        w.removeTree(classKey + QStringLiteral("\\InprocServer32"));
        // An empty command deletes the default value instead of writing empty text.
        w.set(classKey + QStringLiteral("\\LocalServer32"), {}, entry.server.command);
        w.set(classKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName"), entry.server.busName);
    } else {
        w.removeTree(classKey + QStringLiteral("\\LocalServer32"));
        w.set(classKey + QStringLiteral("\\InprocServer32"), {}, entry.server.libraryPath);
    }
    // An empty registeredBy deletes the marker, so registering an entry without a marker strips a
    // peer mark left by registerPeerClass.
    w.set(classKey, QLatin1String(RegisteredByValue), entry.registeredBy);
    if (entry.typeLibId.isEmpty()) {
        w.removeTree(classKey + QStringLiteral("\\TypeLib"));
    } else {
        // The version is a key of its own below the library id, for example TypeLib\{id}\1.0.
        const QString typeLibKey = QStringLiteral("TypeLib\\%1\\%2").arg(entry.typeLibId, entry.typeLibVersion);
        w.set(classKey + QStringLiteral("\\TypeLib"), {}, entry.typeLibId);
        w.set(typeLibKey, {}, entry.typeLibName.isEmpty() ? entry.progId : entry.typeLibName);
        // An empty busInterface deletes the value.
        w.set(typeLibKey, QStringLiteral("BusInterface"), entry.busInterface);
    }
    if (!w.ok())
        return w.status();  // the transaction rolls everything back
    // Nothing written is kept unless the commit succeeds; its status is the result.
    return store.statusOf(transaction.commit());
}

// This overload uses the process's store and registers no type library and no RegisteredBy marker.
Status ClassRegistration::registerClass(const QString& progId, const QString& classId, const Server& server,
                                        const QString& description)
{
    ClassEntry entry;
    entry.progId = progId;
    entry.classId = classId;
    entry.server = server;
    entry.description = description;
    return registerClass(*RegistryStore::instance(), entry);
}

Status ClassRegistration::unregisterClass(RegistryStore& store, const ClassEntry& entry, QStringList* left)
{
    // The list is cleared first, so a failed call leaves it empty.
    if (left)
        left->clear();
    const QString& progId = entry.progId;
    if (Status checked = checkProgId(progId); !checked.isOk())
        return checked;
    // The class id is optional here; when it is given, it must be well formed.
    if (!entry.classId.isEmpty()) {
        if (Status checked = checkBracedGuid(entry.classId, "class identifier"); !checked.isOk())
            return checked;
    }
    if (!entry.typeLibId.isEmpty()) {
        if (Status checked = checkBracedGuid(entry.typeLibId, "type library identifier"); !checked.isOk())
            return checked;
    }
    if (store.status() != RegOk)
        return store.statusOf(store.status());

    RegistryStore::Transaction transaction(store);
    if (transaction.status() != RegOk)
        return store.statusOf(transaction.status());
    QStringList leftHere;
    Writer w(store);
    auto leave = [&leftHere](const QString& key, const QString& reason) {
        leftHere.append(QStringLiteral("HKEY_CLASSES_ROOT\\%1: %2").arg(key, reason));
    };

    // The class keys to look at: the class's own, and the one its ProgID
    // points at (an older registration, or a stale or hostile pointer). Only
    // a class identifier is followed: any other text could name a key
    // anywhere below CLSID.
    struct Candidate {
        QString classId;
        QString namedBy;
    };
    std::vector<Candidate> candidates;
    if (!entry.classId.isEmpty())
        candidates.push_back({entry.classId, QStringLiteral("the class identifier of %1").arg(progId)});
    // The ProgID's own Clsid is followed only when it has exact class-id form and differs from the
    // entry's id, so the same class key never appears twice among the candidates.
    const QString pointed = classText(store, progId + QStringLiteral("\\Clsid"));
    if (checkBracedGuid(pointed, "class identifier").isOk() && pointed.compare(entry.classId, Qt::CaseInsensitive) != 0)
        candidates.push_back({pointed, QStringLiteral("named by HKEY_CLASSES_ROOT\\%1\\Clsid").arg(progId)});

    QStringList typeLibs;  // named by the class keys that go
    for (const Candidate& c : candidates) {
        const QString classKey = QStringLiteral("CLSID\\") + c.classId;
        // A class key that is already missing is skipped silently.
        if (!classKeyExists(store, classKey))
            continue;
        // A class key that does not name this ProgID is reported in the list and kept, whoever it
        // belongs to.
        if (!ownsClassKey(store, c.classId, progId)) {
            const QString owner = classText(store, classKey + QStringLiteral("\\ProgID"));
            leave(classKey, owner.isEmpty()
                                ? QStringLiteral("%1, but it names no ProgID: not known to be %2's class").arg(c.namedBy, progId)
                                : QStringLiteral("%1, but it is the class of %2, not of %3").arg(c.namedBy, owner, progId));
            continue;
        }
        // The type library a class key names is noted before that key's tree is removed.
        const QString typeLib = classText(store, classKey + QStringLiteral("\\TypeLib"));
        if (!typeLib.isEmpty())
            typeLibs.append(typeLib);
        w.removeTree(classKey);
    }
    // The ProgID key goes even when some class key was left, because it is this ProgID's own key.
    w.removeTree(progId);

    // A type library is removed only as the class's own; one that a class
    // key of ours names otherwise is left.
    if (!entry.typeLibId.isEmpty())
        w.removeTree(QStringLiteral("TypeLib\\") + entry.typeLibId);
    // Other libraries named by removed class keys stay. Each one whose key still exists is
    // reported; a name with a backslash is skipped because it would reach a deeper key.
    for (const QString& typeLib : typeLibs) {
        if (typeLib.compare(entry.typeLibId, Qt::CaseInsensitive) == 0 || typeLib.contains(u'\\'))
            continue;
        const QString typeLibKey = QStringLiteral("TypeLib\\") + typeLib;
        if (!classKeyExists(store, typeLibKey))
            continue;
        leave(typeLibKey, entry.typeLibId.isEmpty()
                              ? QStringLiteral("named by a class key of %1, which registers no type library of its own")
                                    .arg(progId)
                              : QStringLiteral("named by a class key of %1, whose type library is %2")
                                    .arg(progId, entry.typeLibId));
    }

    if (!w.ok())
        return w.status();  // the transaction rolls everything back
    const Status committed = store.statusOf(transaction.commit());
    // The list is filled only after a successful commit, so a caller never sees reasons for a
    // removal that was rolled back.
    if (committed.isOk() && left)
        *left = std::move(leftHere);
    return committed;
}

Status ClassRegistration::unregisterClass(const std::shared_ptr<RegistryStore>& store, const QString& progId,
                                          QStringList* left)
{
    // The agent's ProgID, in any letter case, gets its full entry so that its fixed class id and
    // type library go as well; any other ProgID is removed through what its Clsid points at.
    ClassEntry entry = agentEntry(QString());
    if (progId.compare(entry.progId, Qt::CaseInsensitive) != 0) {
        entry = ClassEntry();
        entry.progId = progId;
    }
    return unregisterClass(*store, entry, left);
}

Status ClassRegistration::unregisterClass(const QString& progId, QStringList* left)
{
    return unregisterClass(RegistryStore::instance(), progId, left);
}

ClassRegistration::ClassEntry ClassRegistration::agentEntry(const QString& command)
{
    ClassEntry entry;
    entry.progId = QString::fromLatin1(AgentProgId);
    entry.classId = QString::fromLatin1(AgentClassId);
    entry.description = QStringLiteral("Agent");
    entry.server = Server::bus(QString::fromLatin1(BusName), command);
    entry.typeLibId = QString::fromLatin1(TypeLibId);
    entry.typeLibName = QString::fromLatin1(TypeLibName);
    return entry;
}

// ---- A host's own peer classes ----------------------------------------------------------------

QString ClassRegistration::peerClassId(RegistryStore& store, const QString& progId)
{
    // The result is empty unless the ProgID points at a well-formed class key that it owns and
    // that carries the peer marker.
    if (!checkProgId(progId).isOk())
        return {};
    const QString classId = classText(store, progId + QStringLiteral("\\Clsid"));
    if (!checkBracedGuid(classId, "class identifier").isOk() || !ownsClassKey(store, classId, progId))
        return {};
    // The marker must equal PeerRegistrar exactly, with letter case included.
    const QString marker = classText(store, QStringLiteral("CLSID\\") + classId, QLatin1String(RegisteredByValue));
    return marker == QLatin1String(PeerRegistrar) ? classId : QString();
}

QString ClassRegistration::newClassId()
{
    // A fresh random UUID in upper case, in the braced form that checkBracedGuid accepts.
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

namespace {

// A ProgID a peer registration may name: Kestrine's own class is registered
// by `kestrine regserver` alone.
Status checkPeerProgId(const QString& progId)
{
    if (Status checked = checkProgId(progId); !checked.isOk())
        return checked;
    if (progId.compare(QLatin1String(ClassRegistration::AgentProgId), Qt::CaseInsensitive) == 0)
        return Status::invalidArgument(
            QStringLiteral("%1 is Kestrine's own class: kestrine regserver registers it").arg(progId));
    return Status::ok();
}

// What stands in the way of registering or removing progId as a peer: its
// key exists and is not a registration of ours. Empty when nothing does.
QString othersRegistration(RegistryStore& store, const QString& progId)
{
    // Nothing stands in the way when the ProgID key is absent or already marked as ours.
    if (!classKeyExists(store, progId) || !ClassRegistration::peerClassId(store, progId).isEmpty())
        return {};
    const QString classId = classText(store, progId + QStringLiteral("\\Clsid"));
    if (classId.isEmpty())
        return QStringLiteral("HKEY_CLASSES_ROOT\\%1: registered, but names no class (Clsid)").arg(progId);
    if (!checkBracedGuid(classId, "class identifier").isOk()
        || !classKeyExists(store, QStringLiteral("CLSID\\") + classId))
        return QStringLiteral("HKEY_CLASSES_ROOT\\%1: its Clsid %2 names no class key").arg(progId, classId.left(80));
    // Here the ProgID points at a real class key that has no peer marker.
    return QStringLiteral("HKEY_CLASSES_ROOT\\%1: registered by another program (its class key %2 has no %3 = %4)")
        .arg(progId, classId, QLatin1String(ClassRegistration::RegisteredByValue),
             QLatin1String(ClassRegistration::PeerRegistrar));
}

} // namespace

Status ClassRegistration::registerPeerClass(RegistryStore& store, const QString& progId, const Server& server,
                                            const QString& description, QString* classId)
{
    if (Status checked = checkPeerProgId(progId); !checked.isOk())
        return checked;
    if (store.status() != RegOk)
        return store.statusOf(store.status());
    // The look at what is registered and the writes are one transaction, so
    // that no other process registers the ProgID in between.
    RegistryStore::Transaction transaction(store);
    if (transaction.status() != RegOk)
        return store.statusOf(transaction.status());
    // A ProgID held by another program is refused as access denied before anything is written.
    if (const QString other = othersRegistration(store, progId); !other.isEmpty())
        return Status::accessDenied(other + QStringLiteral("; nothing written"));
    ClassEntry entry;
    entry.progId = progId;
    // A re-registration reuses the class id of our own earlier entry; only a first registration
    // makes a new one.
    entry.classId = peerClassId(store, progId);
    if (entry.classId.isEmpty())
        entry.classId = newClassId();
    entry.description = description;
    entry.server = server;
    entry.registeredBy = QLatin1String(PeerRegistrar);
    // registerClass validates the server and texts. Its failure returns before this transaction
    // commits.
    if (Status written = registerClass(store, entry); !written.isOk())
        return written;
    if (Status committed = store.statusOf(transaction.commit()); !committed.isOk())
        return committed;
    // The class id is reported only after the commit succeeds.
    if (classId)
        *classId = entry.classId;
    return Status::ok();
}

Status ClassRegistration::unregisterPeerClass(RegistryStore& store, const QString& progId, bool* removed,
                                              QString* classId, QStringList* left)
{
    // All outputs are reset first, so they hold defined values on every return path.
    if (removed)
        *removed = false;
    if (classId)
        classId->clear();
    if (left)
        left->clear();
    if (Status checked = checkPeerProgId(progId); !checked.isOk())
        return checked;
    if (store.status() != RegOk)
        return store.statusOf(store.status());
    RegistryStore::Transaction transaction(store);
    if (transaction.status() != RegOk)
        return store.statusOf(transaction.status());
    // A ProgID that is not registered is no error; removed stays false.
    if (!classKeyExists(store, progId))
        return Status::ok();
    // Another program's registration is reported through the list and still returns ok, with
    // nothing removed.
    if (const QString other = othersRegistration(store, progId); !other.isEmpty()) {
        if (left)
            left->append(other);
        return Status::ok();
    }
    ClassEntry entry;
    entry.progId = progId;
    entry.classId = peerClassId(store, progId);
    // No list is passed, so the keys unregisterClass leaves are not reported to this caller.
    if (Status removing = unregisterClass(store, entry); !removing.isOk())
        return removing;
    if (Status committed = store.statusOf(transaction.commit()); !committed.isOk())
        return committed;
    if (removed)
        *removed = true;
    if (classId)
        *classId = entry.classId;
    return Status::ok();
}

// ---- Service file ---------------------------------------------------------------------------

QString ClassRegistration::defaultCommand()
{
    // /proc/self/exe resolves to this executable's path, so the command runs the same program with
    // the serve argument.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return commandWord(self) + QStringLiteral(" serve");
}

QString ClassRegistration::defaultServiceFolder()
{
    // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME falls back to ~/.local/share, giving
    // ~/.local/share/dbus-1/services.
    if (!data.startsWith(u'/'))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/dbus-1/services");
}

QByteArray ClassRegistration::serviceFileText(const QString& command)
{
    // The service file maps the agent's bus name to the command that starts it.
    return "[D-BUS Service]\nName=" + QByteArray(BusName) + "\nExec=" + command.toUtf8() + "\n";
}

Status ClassRegistration::writeServiceFile(const QString& folder, const QString& command)
{
    if (!QDir().mkpath(folder))
        return Status::ioError(QStringLiteral("cannot create the folder %1").arg(folder));
    const QString path = QDir(folder).filePath(QLatin1StringView(ServiceFileName));
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any earlier file intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(serviceFileText(command)) < 0 || !file.commit())
        return Status::ioError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return Status::ok();
}

Status ClassRegistration::removeServiceFile(const QString& folder, bool* removed)
{
    const QString path = QDir(folder).filePath(QLatin1StringView(ServiceFileName));
    if (removed)
        *removed = false;
    QFile file(path);
    // A file that is not there counts as removed already; removed stays false.
    if (!file.exists())
        return Status::ok();
    if (!file.remove())
        return Status::ioError(QStringLiteral("cannot remove %1: %2").arg(path, file.errorString()));
    if (removed)
        *removed = true;
    return Status::ok();
}

bool ClassRegistration::hasControlCharacters(const QString& text)
{
    return hasControlCharactersIn(text);
}

Status ClassRegistration::lookUp(RegistryStore& store, const QString& progId, QString* classId, Server* server)
{
    if (Status checked = checkProgId(progId); !checked.isOk())
        return checked;
    if (store.status() != RegOk)
        return store.statusOf(store.status());
    if (!classKeyExists(store, progId))
        return Status::notFound(QStringLiteral("%1 is not registered (no HKEY_CLASSES_ROOT\\%1)").arg(progId));
    // Registered, but without a Clsid value, is reported as invalid data rather than not found.
    const QString id = classText(store, progId + QStringLiteral("\\Clsid"));
    if (id.isEmpty())
        return Status::invalidData(QStringLiteral("HKEY_CLASSES_ROOT\\%1 names no class (Clsid)").arg(progId));
    const QString classKey = QStringLiteral("CLSID\\") + id;
    if (!checkBracedGuid(id, "class identifier").isOk() || !classKeyExists(store, classKey))
        return Status::invalidData(
            QStringLiteral("HKEY_CLASSES_ROOT\\%1\\Clsid names no class key (%2)").arg(progId, id.left(80)));
    Server found;
    // InprocServer32 wins: when it names a library, LocalServer32 is not read, which matches the
    // single server registerClass keeps.
    found.libraryPath = classText(store, classKey + QStringLiteral("\\InprocServer32"));
    if (found.libraryPath.isEmpty()) {
        found.busName = classText(store, classKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName"));
        found.command = classText(store, classKey + QStringLiteral("\\LocalServer32"));
    }
    if (found.libraryPath.isEmpty() && found.busName.isEmpty())
        return Status::invalidData(QStringLiteral("HKEY_CLASSES_ROOT\\%1 names no server (neither InprocServer32 nor "
                                                  "LocalServer32's BusName)")
                                       .arg(classKey));
    if (classId)
        *classId = id;
    if (server)
        *server = found;
    return Status::ok();
}

bool ClassRegistration::isRegistered(RegistryStore& store, const QString& progId)
{
    // Only the ProgID key's existence counts: unlike lookUp, the name is not validated and the key
    // need not name a class or a server.
    return classKeyExists(store, progId);
}

} // namespace kestrine::automation

#pragma once

#include "bus/ObjectBroker.h"

#include "platform/Status.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace kestrine::platform {
class RegistryStore;
}

namespace kestrine::automation {

// Class entries in the settings store, which creation by ProgID reads
// (ClassTable), and the bus's service file that starts Kestrine's
// server on demand. docs/dbus.md, "Class registration", shows the layout:
//
//   HKEY_CLASSES_ROOT\<ProgID>                 (default) description
//   HKEY_CLASSES_ROOT\<ProgID>\Clsid           (default) {class id}
//   HKEY_CLASSES_ROOT\CLSID\{class id}         (default) description
//       ProgID                                 (default) <ProgID>
//       LocalServer32                          (default) command, "BusName" = bus name
//    or InprocServer32                         (default) absolute path of a library
//       TypeLib (optional)                     (default) {type library id}
//   HKEY_CLASSES_ROOT\TypeLib\{id}\<version>   (default) name, "BusInterface"
//
// RegEntry::GetClassID and RemoveProgID read exactly these keys, so
// RemoveProgID takes away everything registerClass wrote for a class with a
// type library. Every registration and unregistration is one transaction:
// after a failure the store is as it was.
//
// Ownership. The store is shared with other programs, and its pointers (a
// ProgID's Clsid, a class key's TypeLib) may be stale or hostile. A class
// key is the ProgID's when its ProgID subkey names the ProgID back; a type
// library is the class's when it is the one the class entry names. Neither
// registration nor unregistration removes anything else: unregistration
// lists what it found and left.
//
// Failures answer a platform::Status: a refused entry is invalidArgument
// (and writes nothing), a refusal or failure of the store keeps the store's
// code, its message naming the key.
class ClassRegistration {
public:
    // Kestrine's own class, fixed once and for all.
    static constexpr const char* AgentProgId = "Kestrine.Agent";
    static constexpr const char* AgentClassId = "{58E0CA8C-F236-4019-BE26-E3A68787F4FE}";
    static constexpr const char* TypeLibId = "{69BF3E98-EEB2-4D62-AE07-DBC587DF6618}";
    static constexpr const char* TypeLibVersion = "1.0";
    static constexpr const char* TypeLibName = "Kestrine";
    static constexpr const char* BusName = ObjectBroker::ServerName;
    static constexpr const char* BusInterface = "org.kestrine.Automation1";
    static constexpr const char* ServiceFileName = "org.kestrine.Kestrine1.service";

    // Where a class's objects come from: a server on the bus (its
    // well-known name, and the command that starts it, shown as
    // LocalServer32's default) or a plug-in library loaded into the client.
    struct Server {
        QString busName;
        QString command;
        QString libraryPath;
        static Server bus(const QString& name, const QString& command = {}) { return {name, command, {}}; }
        static Server library(const QString& path) { return {{}, {}, path}; }
    };

    struct ClassEntry {
        QString progId;
        QString classId;       // braced: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
        QString description;   // empty: the ProgID
        Server server;
        QString typeLibId;     // empty: no type library
        QString typeLibName;
        QString typeLibVersion = QString::fromLatin1(TypeLibVersion);
        QString busInterface = QString::fromLatin1(BusInterface);
        // Written as the class key's RegisteredBy value when not empty (a
        // host's peer class registered by Kestrine: PeerRegistrar).
        QString registeredBy;
    };

    // Writes the entries of one class. Idempotent: registering again
    // replaces the class's entries (another class id for the ProgID drops
    // the old class key; a bus server replaces a library and back).
    static platform::Status registerClass(platform::RegistryStore& store, const ClassEntry& entry);
    // The same in the process's store, without a type library.
    static platform::Status registerClass(const QString& progId, const QString& classId, const Server& server,
                                          const QString& description);
    // Removes what registerClass(entry) wrote, in one transaction: the
    // ProgID key, the class keys that are the ProgID's (entry.classId and the
    // one the ProgID's Clsid names), and entry.typeLibId's type library. A
    // class key or type library found on the way that is not the class's
    // stays, and is listed in `left` (optional) as "HKEY_CLASSES_ROOT\<key>:
    // <why>" (the unregistration itself succeeded; `left` is empty after a
    // failure). Nothing registered is no error.
    static platform::Status unregisterClass(platform::RegistryStore& store, const ClassEntry& entry,
                                            QStringList* left = nullptr);
    // The same for a ProgID alone: its class is found through its Clsid,
    // and no type library is known to be its own (Kestrine.Agent's are:
    // agentEntry()).
    static platform::Status unregisterClass(const std::shared_ptr<platform::RegistryStore>& store,
                                            const QString& progId, QStringList* left = nullptr);
    static platform::Status unregisterClass(const QString& progId, QStringList* left = nullptr);

    // Kestrine.Agent, served on BusName and started by `command`.
    static ClassEntry agentEntry(const QString& command);

    // ---- A host's own peer classes ------------------------------------------
    //
    // `kestrine regserver --class` and Session::registerPeerClass register
    // the classes a host serves itself (Dravmor.Dravmor, Pellow.OleDataPort)
    // with the layout above, without a type library, and mark the class key
    // with RegisteredBy = PeerRegistrar. The class identifier is the one of
    // the ProgID's registration when that is such a marked one (so
    // registering again keeps it), else a new random one (newClassId()).
    // A ProgID registered otherwise (by another program, by a .reg file, or
    // a key without a class behind it) is another program's: the
    // registration is refused with accessDenied, its message naming the key
    // and saying so, and the unregistration leaves it, listed in `left`.
    // Each is one transaction.
    static constexpr const char* RegisteredByValue = "RegisteredBy";
    static constexpr const char* PeerRegistrar = "kestrine regserver";

    // Writes progId's entries for `server`; `classId` (optional) receives
    // the class identifier. Kestrine.Agent is refused (invalidArgument).
    static platform::Status registerPeerClass(platform::RegistryStore& store, const QString& progId,
                                              const Server& server, const QString& description,
                                              QString* classId = nullptr);
    // Removes what registerPeerClass wrote for progId. Nothing registered
    // is no error. `removed` (optional): whether entries went; `classId`
    // (optional): the class identifier they had; `left` (optional): another
    // program's registration of progId, found and left in place, as
    // "HKEY_CLASSES_ROOT\<key>: <why>" (the call itself succeeds).
    static platform::Status unregisterPeerClass(platform::RegistryStore& store, const QString& progId,
                                                bool* removed = nullptr, QString* classId = nullptr,
                                                QStringList* left = nullptr);
    // The class identifier of progId when registerPeerClass wrote its
    // entries; empty otherwise.
    static QString peerClassId(platform::RegistryStore& store, const QString& progId);
    // A new class identifier: a random (version 4) UUID, braced, upper case.
    static QString newClassId();

    // "<absolute path of this executable> serve".
    static QString defaultCommand();
    // $XDG_DATA_HOME/dbus-1/services, else ~/.local/share/dbus-1/services.
    static QString defaultServiceFolder();
    static QByteArray serviceFileText(const QString& command);
    // Writes (replaces) the service file in `folder`, creating the folder;
    // an ioError when it cannot.
    static platform::Status writeServiceFile(const QString& folder, const QString& command);
    // Removes it; a missing file is no error. `removed` (optional) tells
    // whether one was.
    static platform::Status removeServiceFile(const QString& folder, bool* removed = nullptr);

    // What creation by ProgID finds in the store for `progId`, as ClassTable
    // reads it: the class identifier and the server (a library when the
    // class key has InprocServer32, else LocalServer32's bus name and
    // command). notFound when the ProgID is not registered; invalidData,
    // naming the key, when its entries lead to no server.
    static platform::Status lookUp(platform::RegistryStore& store, const QString& progId, QString* classId,
                                   Server* server);
    // Whether a class key for `progId` is there (registered or not by us).
    static bool isRegistered(platform::RegistryStore& store, const QString& progId);
    // Whether `text` holds a control character (a command, a name, a
    // description must be one line of printable text).
    static bool hasControlCharacters(const QString& text);
};

} // namespace kestrine::automation

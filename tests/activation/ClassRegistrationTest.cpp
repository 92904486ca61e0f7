// Class entries of any class: a peer registered for its bus name or its
// library, moved between them, unregistered; bad entries refused with the
// store left as it was; a host's peer classes registered by Kestrine with a
// class id of their own, and another program's registration left alone.
#include "activation/ClassRegistration.h"

#include "support/ClassEntries.h"
#include "support/TempRegistry.h"

#include "platform/RegFile.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using kestrine::automation::ClassRegistration;
using namespace kestrine::platform;

namespace {

// The class id of the first test's first registration. Once the ProgID moves to newId, the test
// expects the key "CLSID\" plus this id to be gone.
const QString PeerClassId = QStringLiteral("{0F0F0F0F-1111-2222-3333-444455556666}");

// Every test gets a fresh TempRegistry. The helpers build a new ClassEntries over registry.store()
// on each call, so no reader is kept from one step to the next.
class ClassRegistrationTest : public ::testing::Test {
protected:
    kestrine::test::ClassEntries classes() const { return kestrine::test::ClassEntries(*registry.store()); }
    QString text(const QString& path, const QString& name = {}) const { return classes().text(path, name); }
    // The whole classes root as exported bytes. Tests take it before a step and compare it
    // afterwards to prove that a refused or undone step changed nothing, down to the byte.
    QByteArray classesRoot() const { return classes().exported(); }
    // Adds an unrelated class, Other.Thing with its own Clsid. Removing Dravmor.Dravmor can then
    // be shown to leave other programs' entries in place.
    void registerNeighbour() const { classes().registerNeighbour(); }

    kestrine::test::TempRegistry registry;
};

TEST_F(ClassRegistrationTest, APeerIsRegisteredForItsBusNameOrItsLibrary)
{
    using Server = ClassRegistration::Server;
    const QString peerKey = QStringLiteral("CLSID\\") + PeerClassId;
    // The first registration gives a bus server and a description. The description becomes the
    // ProgID key's default value, and the bus name becomes the BusName value under the class key's
    // LocalServer32.
    auto result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), PeerClassId,
                                                   Server::bus(QStringLiteral("com.example.Dravmor1")), QStringLiteral("Machine data"));
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor")), QStringLiteral("Machine data"));
    EXPECT_EQ(text(peerKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName")), QStringLiteral("com.example.Dravmor1"));

    // The same class moves into a library: the bus server goes.
    result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), PeerClassId,
                                              Server::library(QStringLiteral("/opt/dravmor/libdravmor.so")), {});
    // Each step asserts success so that later expectations never run against a store left by a
    // failed call.
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(peerKey + QStringLiteral("\\InprocServer32")), QStringLiteral("/opt/dravmor/libdravmor.so"));
    // Registering the same class with a library removes the earlier bus entry, so a class holds
    // one kind of server at a time.
    EXPECT_EQ(text(peerKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName")), QStringLiteral("<none>"));

    // Another class id for the ProgID: the old class key goes.
    const QString newId = QStringLiteral("{99999999-1111-2222-3333-444455556666}");
    // The same ProgID, now given another class id and no description.
    result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), newId,
                                              Server::bus(QStringLiteral("com.example.Dravmor1")), {});
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    // The old class key is expected gone, not merely orphaned, while the ProgID's Clsid names the
    // new id.
    EXPECT_EQ(text(peerKey), QStringLiteral("<none>"));
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor\\Clsid")), newId);

    // Unregistering takes the class key too, although it has no type library.
    registerNeighbour();
    // Given only the ProgID, unregisterClass must remove both the ProgID key and the class key
    // under newId that its Clsid names.
    result = ClassRegistration::unregisterClass(QStringLiteral("Dravmor.Dravmor"));
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor")), QStringLiteral("<none>"));
    EXPECT_EQ(text(QStringLiteral("CLSID\\") + newId), QStringLiteral("<none>"));
    EXPECT_EQ(text(QStringLiteral("Other.Thing\\Clsid")), QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
}

TEST_F(ClassRegistrationTest, BadEntriesAreRefusedAndWriteNothing)
{
    using Server = ClassRegistration::Server;
    const Server bus = Server::bus(QStringLiteral("com.example.Peer1"));
    // One row per malformed request. A nullptr turns into a null QString through fromUtf8, so a
    // row can give a bus name, a library, neither or both.
    static const struct {
        const char* name;
        const char* progId;
        const char* classId;
        const char* busName;
        const char* library;
    } cases[] = {
        {"empty ProgID", "", "{0F0F0F0F-1111-2222-3333-444455556666}", "com.example.Peer1", nullptr},
        {"ProgID with a backslash", "A\\B", "{0F0F0F0F-1111-2222-3333-444455556666}", "com.example.Peer1", nullptr},
        {"ProgID naming the class keys", "clsid", "{0F0F0F0F-1111-2222-3333-444455556666}", "com.example.Peer1", nullptr},
        {"class id without braces", "Peer.Thing", "0F0F0F0F-1111-2222-3333-444455556666", "com.example.Peer1", nullptr},
        {"class id of wrong digits", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-44445555666G}", "com.example.Peer1", nullptr},
        {"unique bus name", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-444455556666}", ":1.42", nullptr},
        {"one-element bus name", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-444455556666}", "Peer", nullptr},
        {"relative library", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-444455556666}", nullptr, "libpeer.so"},
        {"no server", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-444455556666}", nullptr, nullptr},
        {"both servers", "Peer.Thing", "{0F0F0F0F-1111-2222-3333-444455556666}", "com.example.Peer1", "/lib/peer.so"},
    };
    // A single snapshot is taken before the loop. All ten refused registrations together must
    // leave the classes root byte for byte as it was.
    const QByteArray before = classesRoot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Server is built field by field rather than through bus() or library(), so rows can
        // give both servers or none.
        ClassRegistration::Server server;
        server.busName = QString::fromUtf8(c.busName);
        server.libraryPath = QString::fromUtf8(c.library);
        const auto result = ClassRegistration::registerClass(QString::fromUtf8(c.progId), QString::fromUtf8(c.classId),
                                                             server, {});
        // Every row must be refused as an invalid argument, never as some other failure, and must
        // come with a message saying why.
        EXPECT_TRUE(result.isInvalidArgument()) << result.code();
        EXPECT_FALSE(result.message().isEmpty());
    }
    EXPECT_EQ(classesRoot(), before);
}


// A host's peer class registered by Kestrine: a class id of its own, kept
// when registered again, the class key marked; removed again to the byte.
TEST_F(ClassRegistrationTest, APeerClassGetsAClassIdOfItsOwnThatRegisteringAgainKeeps)
{
    using Server = ClassRegistration::Server;
    // The neighbour is registered before the snapshot, so the final comparison proves the peer
    // removals took only what registerPeerClass added.
    registerNeighbour();
    const QByteArray before = classesRoot();
    const QString progId = QStringLiteral("Dravmor.Dravmor");
    QString classId;
    // Works on an explicit store. With an empty description, it hands back the class id it chose
    // through the last pointer.
    Status status = ClassRegistration::registerPeerClass(*registry.store(), progId,
                                                         Server::bus(QStringLiteral("com.example.Host1")), {}, &classId);
    ASSERT_TRUE(status.isOk()) << status.toString().toStdString();
    const QString classKey = QStringLiteral("CLSID\\") + classId;
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor\\Clsid")), classId);
    // The RegisteredBy value on the class key is the mark the later tests rely on to tell
    // Kestrine's peer entries from another program's.
    EXPECT_EQ(text(classKey, QStringLiteral("RegisteredBy")), QStringLiteral("kestrine regserver"));
    EXPECT_EQ(text(classKey + QStringLiteral("\\ProgID")), progId);
    EXPECT_EQ(text(classKey), progId) << "the description defaults to the ProgID";
    // peerClassId finds the same id again from the ProgID alone.
    EXPECT_EQ(ClassRegistration::peerClassId(*registry.store(), progId), classId);

    // Again, into a library: the same class id, the bus server gone.
    QString again;
    // A second registration of the same ProgID, now with a library and a description. It must
    // report the id already chosen rather than a new one.
    status = ClassRegistration::registerPeerClass(*registry.store(), progId,
                                                  Server::library(QStringLiteral("/opt/host/libpeers.so")),
                                                  QStringLiteral("Machine data"), &again);
    ASSERT_TRUE(status.isOk()) << status.toString().toStdString();
    EXPECT_EQ(again, classId);
    EXPECT_EQ(text(classKey + QStringLiteral("\\InprocServer32")), QStringLiteral("/opt/host/libpeers.so"));
    EXPECT_EQ(text(classKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName")), QStringLiteral("<none>"));

    // Another ProgID gets another class id.
    QString portId;
    // A different ProgID must be given a fresh id, not share the first one.
    status = ClassRegistration::registerPeerClass(*registry.store(), QStringLiteral("Pellow.OleDataPort"),
                                                  Server::bus(QStringLiteral("com.example.Host1")), {}, &portId);
    ASSERT_TRUE(status.isOk()) << status.toString().toStdString();
    EXPECT_NE(portId, classId);

    // Both peers are removed in turn. Each removal must report that it removed something, the
    // class id it removed, and an empty list of entries it left behind.
    for (const auto& [p, id] : {std::pair{progId, classId}, std::pair{QStringLiteral("Pellow.OleDataPort"), portId}}) {
        SCOPED_TRACE(p.toStdString());
        bool removed = false;
        QString removedId;
        QStringList left;
        status = ClassRegistration::unregisterPeerClass(*registry.store(), p, &removed, &removedId, &left);
        EXPECT_TRUE(status.isOk()) << status.toString().toStdString();
        EXPECT_TRUE(removed);
        EXPECT_EQ(removedId, id);
        EXPECT_TRUE(left.isEmpty());
    }
    // With both peers gone, the classes root must equal the snapshot, neighbour included.
    EXPECT_EQ(classesRoot(), before);
    // removed starts true, so the check below proves the call set it to false.
    bool removed = true;
    // A ProgID that is no longer registered is not an error, only "nothing removed". The optional
    // id and left-over pointers are omitted here.
    status = ClassRegistration::unregisterPeerClass(*registry.store(), progId, &removed);
    EXPECT_TRUE(status.isOk());
    EXPECT_FALSE(removed);
}

TEST_F(ClassRegistrationTest, NewClassIdsAreRandomBracedUpperCaseVersion4Uuids)
{
    // Two ids from consecutive calls must differ, and `a` must have the RFC 4122 layout. That
    // layout means braces, upper-case hex digits, version digit 4 at the start of the third group,
    // and 8, 9, A or B at the start of the fourth group.
    const QString a = ClassRegistration::newClassId(), b = ClassRegistration::newClassId();
    EXPECT_NE(a, b);
    const QRegularExpression form(QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$"));
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
}

// A ProgID registered any other way is another program's: registering it
// as a peer is refused (access denied, saying whose) and removing it leaves
// it, each changing nothing.
TEST_F(ClassRegistrationTest, APeerClassNotRegisteredByKestrineIsLeftAlone)
{
    using Server = ClassRegistration::Server;
    // Each row is a REGEDIT4 body for the store. `why` is a piece of text the refusal message must
    // contain. The second row shows that the RegisteredBy mark alone does not make a ProgID
    // Kestrine's when its class key has no ProgID naming it back.
    static const struct {
        const char* name;
        const char* entries;  // a REGEDIT4 body
        const char* why;
    } cases[] = {
        {"another program's class",
         "[HKEY_CLASSES_ROOT\\Dravmor.Dravmor\\Clsid]\n@=\"{DCD43354-0128-4737-8B9B-286D8C8BE825}\"\n"
         "[HKEY_CLASSES_ROOT\\CLSID\\{DCD43354-0128-4737-8B9B-286D8C8BE825}\\ProgID]\n@=\"Dravmor.Dravmor\"\n",
         "registered by another program"},
        {"a marked class key that names another ProgID",
         "[HKEY_CLASSES_ROOT\\Dravmor.Dravmor\\Clsid]\n@=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\"\n"
         "[HKEY_CLASSES_ROOT\\CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}]\n\"RegisteredBy\"=\"kestrine regserver\"\n",
         "registered by another program"},
        {"a ProgID without Clsid", "[HKEY_CLASSES_ROOT\\Dravmor.Dravmor]\n@=\"left over\"\n", "names no class"},
        {"a Clsid naming no class key", "[HKEY_CLASSES_ROOT\\Dravmor.Dravmor\\Clsid]\n@=\"{12345678-1111-2222-3333-444455556666}\"\n",
         "names no class key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts over by removing the ProgID written by the row before. On the first row
        // there is nothing to delete.
        registry.store()->deleteTree(ClassesRoot, QStringLiteral("Dravmor.Dravmor"));  // the previous row's
        registerNeighbour();
        const Status imported =
            RegFile::importText(*registry.store(), QStringLiteral("REGEDIT4\n\n") + QString::fromUtf8(c.entries));
        ASSERT_TRUE(imported.isOk()) << imported.toString().toStdString();
        // The snapshot is taken after the import, so it holds the row's foreign entries that both
        // calls must leave untouched.
        const QByteArray before = classesRoot();

        // Preset so the test can see that a refused registration never writes its out-parameter.
        QString classId = QStringLiteral("unset");
        const Status refused = ClassRegistration::registerPeerClass(
            *registry.store(), QStringLiteral("Dravmor.Dravmor"), Server::bus(QStringLiteral("com.example.Host1")), {}, &classId);
        // Entries belonging to someone else are refused as access denied, unlike the
        // invalid-argument refusals of malformed requests.
        EXPECT_TRUE(refused.isAccessDenied()) << refused.code();
        EXPECT_TRUE(refused.message().contains(QLatin1String(c.why))) << refused.message().toStdString();
        EXPECT_EQ(classId, QStringLiteral("unset"));
        EXPECT_EQ(classesRoot(), before);

        bool removed = true;
        QStringList left;
        const Status kept =
            ClassRegistration::unregisterPeerClass(*registry.store(), QStringLiteral("Dravmor.Dravmor"), &removed, nullptr, &left);
        EXPECT_TRUE(kept.isOk()) << kept.toString().toStdString();
        EXPECT_FALSE(removed);
        ASSERT_EQ(left.size(), 1);
        EXPECT_TRUE(left[0].startsWith(QStringLiteral("HKEY_CLASSES_ROOT\\Dravmor.Dravmor: "))) << left[0].toStdString();
        EXPECT_EQ(classesRoot(), before);
    }
}

TEST_F(ClassRegistrationTest, KestrinesOwnClassIsNoPeer)
{
    // The ProgID is refused whether written "kestrine.agent" or "Kestrine.Agent", so the check
    // ignores letter case. Both calls are invalid arguments, and no key is created.
    const Status refused = ClassRegistration::registerPeerClass(
        *registry.store(), QStringLiteral("kestrine.agent"), ClassRegistration::Server::bus(QStringLiteral("com.example.Host1")), {});
    EXPECT_TRUE(refused.isInvalidArgument()) << refused.code();
    EXPECT_TRUE(ClassRegistration::unregisterPeerClass(*registry.store(), QStringLiteral("Kestrine.Agent")).isInvalidArgument());
    EXPECT_EQ(text(QStringLiteral("kestrine.agent")), QStringLiteral("<none>"));
}

} // namespace

// Class entries of any class: a peer registered for its bus name or its
// library, moved between them, unregistered; bad entries refused with the
// store left as it was.
#include "activation/ClassRegistration.h"

#include "support/ClassEntries.h"
#include "support/TempRegistry.h"

#include <gtest/gtest.h>

using kestrine::automation::ClassRegistration;
using namespace kestrine::platform;

namespace {

const QString PeerClassId = QStringLiteral("{0F0F0F0F-1111-2222-3333-444455556666}");

class ClassRegistrationTest : public ::testing::Test {
protected:
    kestrine::test::ClassEntries classes() const { return kestrine::test::ClassEntries(*registry.store()); }
    QString text(const QString& path, const QString& name = {}) const { return classes().text(path, name); }
    QByteArray classesRoot() const { return classes().exported(); }
    void registerNeighbour() const { classes().registerNeighbour(); }

    kestrine::test::TempRegistry registry;
};

TEST_F(ClassRegistrationTest, APeerIsRegisteredForItsBusNameOrItsLibrary)
{
    using Server = ClassRegistration::Server;
    const QString peerKey = QStringLiteral("CLSID\\") + PeerClassId;
    auto result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), PeerClassId,
                                                   Server::bus(QStringLiteral("com.example.Dravmor1")), QStringLiteral("Machine data"));
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor")), QStringLiteral("Machine data"));
    EXPECT_EQ(text(peerKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName")), QStringLiteral("com.example.Dravmor1"));

    // The same class moves into a library: the bus server goes.
    result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), PeerClassId,
                                              Server::library(QStringLiteral("/opt/dravmor/libdravmor.so")), {});
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(peerKey + QStringLiteral("\\InprocServer32")), QStringLiteral("/opt/dravmor/libdravmor.so"));
    EXPECT_EQ(text(peerKey + QStringLiteral("\\LocalServer32"), QStringLiteral("BusName")), QStringLiteral("<none>"));

    // Another class id for the ProgID: the old class key goes.
    const QString newId = QStringLiteral("{99999999-1111-2222-3333-444455556666}");
    result = ClassRegistration::registerClass(QStringLiteral("Dravmor.Dravmor"), newId,
                                              Server::bus(QStringLiteral("com.example.Dravmor1")), {});
    ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    EXPECT_EQ(text(peerKey), QStringLiteral("<none>"));
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor\\Clsid")), newId);

    // Unregistering takes the class key too, although it has no type library.
    registerNeighbour();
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
    const QByteArray before = classesRoot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClassRegistration::Server server;
        server.busName = QString::fromUtf8(c.busName);
        server.libraryPath = QString::fromUtf8(c.library);
        const auto result = ClassRegistration::registerClass(QString::fromUtf8(c.progId), QString::fromUtf8(c.classId),
                                                             server, {});
        EXPECT_TRUE(result.isInvalidArgument()) << result.code();
        EXPECT_FALSE(result.message().isEmpty());
    }
    EXPECT_EQ(classesRoot(), before);
}

} // namespace

/*
 * Tests two groups of agent requests. The first is the data port's position display request, which
 * looks through the entries under Machines\CMM1\Monitors for one whose ProgID equals the Orvanta
 * MonitorXYZ setting and posts a message to that entry's key. The second is the repository and
 * help path queries, which are built from the Orvanta and Common settings. Every test starts from
 * a fixture that stores its settings through setSetting and reads the outcome either from the
 * host's posted messages or from the values the calls return.
 */
#include "agent/AgentFixture.h"

#include "registry/RegEntry.h"

using namespace kestrine;
using namespace kestrine::automation;
using kestrine::test::AgentFixture;

class PositionDisplayTest : public AgentFixture {
protected:
    // Entry A gets a ProgID that differs from MonitorXYZ, so each test's search must pass over A
    // before it finds a match.
    void SetUp() override
    {
        AgentFixture::SetUp();
        initializeWithDataPort();
        setSetting(QStringLiteral("Orvanta"), QStringLiteral("MonitorXYZ"), QStringLiteral("Pellow.XYZ"));
        setSetting(QStringLiteral("Machines\\CMM1\\Monitors\\A"), QStringLiteral("ProgID"), QStringLiteral("Pellow.Other"));
    }
    void display() { call(u"MsgrXYZDisplay", {}, Party::DataPort); }
    // Reduces each message posted to the host to its key so that tests can compare the whole
    // sequence with one QStringList.
    QStringList postedKeys() const
    {
        QStringList keys;
        for (const auto& m : m_rig.h().postedMessages())
            keys << m.key.toString();
        return keys;
    }
};

// Besides the key, the posted message must carry the int16 value 1 and an empty text.
TEST_F(PositionDisplayTest, FoundOnceThenPostedFromTheCache)
{
    setSetting(QStringLiteral("Machines\\CMM1\\Monitors\\B"), QStringLiteral("ProgID"), QStringLiteral("Pellow.XYZ"));
    display();
    ASSERT_EQ(postedKeys(), QStringList({"Machines\\CMM1\\Monitors\\B"}));
    const auto& m = host().postedMessages()[0];
    EXPECT_EQ(m.message, Variant(std::int16_t(1)));
    EXPECT_EQ(m.text, Variant(""));

    // The entry is gone, yet the second request posts to the remembered key
    // without searching.
    RegEntry reg;
    // Removing the whole Monitors subtree leaves nothing to search, so the second post can only
    // come from a key the agent remembers from the first request.
    reg.OpenKey(QStringLiteral("Machines\\CMM1"));
    reg.DeleteKey(QStringLiteral("Monitors"));
    display();
    EXPECT_EQ(postedKeys().size(), 2);
    EXPECT_EQ(postedKeys().last(), "Machines\\CMM1\\Monitors\\B");
}

// A failed search posts nothing and does not stop a later request from finding an entry that was
// added in the meantime.
TEST_F(PositionDisplayTest, UnregisteredProgIdPostsNothingUntilRegistered)
{
    display();
    EXPECT_TRUE(postedKeys().isEmpty());
    setSetting(QStringLiteral("Machines\\CMM1\\Monitors\\C"), QStringLiteral("ProgID"), QStringLiteral("Pellow.XYZ"));
    display();
    EXPECT_EQ(postedKeys(), QStringList({"Machines\\CMM1\\Monitors\\C"}));
}

// Z is written before m, yet m is expected, so the order in which entries were created does not
// decide the winner.
TEST_F(PositionDisplayTest, FirstMatchInListingOrderWins)
{
    setSetting(QStringLiteral("Machines\\CMM1\\Monitors\\Z"), QStringLiteral("ProgID"), QStringLiteral("Pellow.XYZ"));
    setSetting(QStringLiteral("Machines\\CMM1\\Monitors\\m"), QStringLiteral("ProgID"), QStringLiteral("Pellow.XYZ"));
    display();
    EXPECT_EQ(postedKeys(), QStringList({"Machines\\CMM1\\Monitors\\m"}));
}

TEST_F(PositionDisplayTest, EmptyProgIdMatchesAnEntryWithoutOne)
{
    // MonitorXYZ is made empty and B is created with no ProgID value, so B matches while A's
    // non-empty ProgID still does not.
    setSetting(QStringLiteral("Orvanta"), QStringLiteral("MonitorXYZ"), QString());
    RegEntry reg;
    reg.CreateKey(QStringLiteral("Machines\\CMM1\\Monitors\\B"));
    display();
    EXPECT_EQ(postedKeys(), QStringList({"Machines\\CMM1\\Monitors\\B"}));
}

// Without an earlier successful display nothing is cached, so deleting Monitors makes the request
// throw, and deleting the Orvanta key as well still throws.
TEST_F(PositionDisplayTest, MissingKeysFailTheRequest)
{
    RegEntry reg;
    reg.OpenKey(QStringLiteral("Machines\\CMM1"));
    reg.DeleteKey(QStringLiteral("Monitors"));
    EXPECT_THROW(display(), AutomationError);
    reg.OpenKey(QString());
    reg.DeleteKey(QStringLiteral("Orvanta"));
    EXPECT_THROW(display(), AutomationError);
}

class PathsTest : public AgentFixture {};

TEST_F(PathsTest, RepositoryAndHelpPaths)
{
    static const struct {
        const char* name;
        const char* repository;
        const char* install;
        const char* expectedRepository;
        const char* expectedHelp;
    } cases[] = {
        {"repository set", "E:\\Parts\\", "D:\\Apps", "E:\\Parts\\", "D:\\Apps\\Bin"},
        {"repository set without backslash", "E:\\Parts", "", "E:\\Parts", "C:\\"},
        {"falls back to the install directory", "", "D:\\Apps", "D:\\Apps", "D:\\Apps\\Bin"},
        {"install directory with backslash", "", "D:\\Apps\\", "D:\\Apps\\", "D:\\Apps\\Bin"},
        {"both empty", "", "", "C:\\", "C:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSetting(QStringLiteral("Orvanta"), QStringLiteral("RepositoryPath"), QString::fromLatin1(c.repository));
        setSetting(QStringLiteral("Common"), QStringLiteral("InstallDirectory"), QString::fromLatin1(c.install));
        EXPECT_EQ(m_agent->call(u"GetRepositoryPath"), Variant(c.expectedRepository));
        EXPECT_EQ(m_agent->call(u"GetHelpPath"), Variant(c.expectedHelp));
    }
}

// An absent Orvanta key is not treated like an empty RepositoryPath: the repository query throws
// instead of falling back, while the help path, which uses only Common, still resolves.
TEST_F(PathsTest, MissingKeyIsAnError)
{
    setSetting(QStringLiteral("Common"), QStringLiteral("InstallDirectory"), QStringLiteral("D:\\Apps"));
    EXPECT_THROW(m_agent->call(u"GetRepositoryPath"), AutomationError) << "no Orvanta key, no fallback";
    EXPECT_EQ(m_agent->call(u"GetHelpPath"), Variant("D:\\Apps\\Bin"));
}

// Host and data port steps name the agent's members as the agent's own
// member table has them: every member the agent has can be called by a step
// (Initialize excepted, which the run calls itself; the data port only the
// Msgr... ones), in any letter case, and no other name can.
#include "scenario/AgentMembers.h"

#include "support/ScenarioSupport.h"

#include "agent/Agent.h"
#include "automation/Dispatch.h"
#include "automation/MemberTable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// The names in the agent's own member table, in its order.
QStringList agentMemberNames()
{
    const Agent agent;
    const automation::MemberTable& members = static_cast<const automation::Dispatch&>(agent).members();
    QStringList names;
    for (int i = 0; i < members.size(); ++i)
        names << members.entry(i).name;
    return names;
}

// A scenario whose steps are {key: name}, one for each name.
QByteArray callsOf(const QString& key, const QStringList& names)
{
    QJsonArray steps;
    for (const QString& name : names)
        steps.append(QJsonObject{{key, name}});
    return QJsonDocument(QJsonObject{{QStringLiteral("steps"), steps}}).toJson();
}

} // namespace

TEST(AgentMembersTest, StepsCallEveryMemberOfTheAgentsTable)
{
    const QStringList names = agentMemberNames();
    ASSERT_GT(names.size(), 40);
    QStringList callable = names;
    callable.removeOne(QStringLiteral("Initialize"));
    QStringList upper;
    for (const QString& name : callable)
        upper << name.toUpper();

    const Scenario host = scenarioOf(callsOf(QStringLiteral("host"), upper));
    ASSERT_EQ(host.steps.size(), std::size_t(callable.size()));
    for (qsizetype i = 0; i < callable.size(); ++i) {
        SCOPED_TRACE(callable[i].toStdString());
        const CallStep* call = host.steps[std::size_t(i)].as<CallStep>();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->member, callable[i]) << "named as the agent names it";
        EXPECT_EQ(AgentMembers::find(callable[i].toLower()), callable[i]);
    }

    const QStringList messenger = callable.filter(QRegularExpression(QStringLiteral("^Msgr")));
    ASSERT_FALSE(messenger.isEmpty());
    const Scenario port = scenarioOf(callsOf(QStringLiteral("dataport"), messenger));
    ASSERT_EQ(port.steps.size(), std::size_t(messenger.size()));
}

TEST(AgentMembersTest, OtherNamesAreRefused)
{
    static const struct {
        const char* key;
        const char* member;
        const char* message;
    } cases[] = {
        {"host", "Initialize", "initializes the agent itself"},
        {"dataport", "Terminate", "the data port calls the agent's Msgr... members"},
        {"host", "SetUnit", "the agent has no member \"SetUnit\""},
        {"host", "Msgr", "the agent has no member"},
        {"host", "ProcessEvent", "the agent has no member"},
        {"host", "", "the agent has no member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.member);
        ScenarioError error;
        EXPECT_FALSE(Scenario::parse(callsOf(QLatin1String(c.key), {QLatin1String(c.member)}), QStringLiteral("members.json"),
                                     QDir::currentPath(), &error));
        EXPECT_EQ(error.place, QStringLiteral("steps[0].%1").arg(QLatin1String(c.key)));
        EXPECT_TRUE(error.message.contains(QLatin1String(c.message))) << error.toString().toStdString();
    }
}

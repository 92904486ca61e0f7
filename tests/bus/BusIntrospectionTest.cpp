// The bus's type library is made from the member tables: every described
// member must parse, agree with its argument counts, be documented, and show
// up in the typed interface as a method or a property.
#include "agent/Agent.h"
#include "activation/ClassFactory.h"
#include "activation/ServerLock.h"
#include "bus/BusIntrospection.h"
#include "bus/TypedInterface.h"
#include "monitor/Monitor.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace kestrine;
using namespace kestrine::automation;

namespace {

// For each object, every member's parameter text must parse, its parameter count must equal
// maxArgs, its non-optional count must equal minArgs, any result type must have a bus signature,
// and it must carry documentation.
TEST(BusIntrospection, DescriptionsAgreeWithTheMemberTables)
{
    ObjectRef agent(new Agent);
    ObjectRef monitor(new Monitor);
    ObjectRef factory(new ClassFactory);
    ObjectRef lock(new ServerLock);
    // members counts every table entry and properties counts those shown as properties; the rest
    // must appear as methods, e.g. Agent's 46 entries with 3 properties give 43 methods.
    static const struct {
        const char* name;
        Dispatch* object;
        int members;
        int properties;
    } cases[] = {
        {"Agent", agent.get(), 46, 3},
        {"Monitor", monitor.get(), 7, 2},
        {"ClassFactory", factory.get(), 2, 0},
        {"ServerLock", lock.get(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MemberTable& table = c.object->members();
        EXPECT_EQ(table.size(), c.members);
        for (int i = 0; i < table.size(); ++i) {
            const MemberEntry& e = table.entry(i);
            SCOPED_TRACE(e.name.toStdString());
            std::vector<TypedInterface::Param> params;
            ASSERT_TRUE(TypedInterface::parseParams(e.params, &params)) << e.params.toStdString();
            int required = 0;
            for (const auto& p : params)
                required += p.optional ? 0 : 1;
            EXPECT_EQ(int(params.size()), e.maxArgs);
            EXPECT_EQ(required, e.minArgs);
            EXPECT_TRUE(e.result.isEmpty() || !TypedInterface::signatureOf(e.result).isEmpty());
            EXPECT_FALSE(e.doc.isEmpty()) << "undocumented";
        }
        // The typed view splits the same table, and the XML below must agree with that split.
        const TypedInterface& view = TypedInterface::of(table);
        EXPECT_EQ(int(view.methods().size()), c.members - c.properties);
        EXPECT_EQ(int(view.properties().size()), c.properties);
        const QString xml = QString::fromUtf8(BusIntrospection::xml(c.object->typeName(), &table, {}));
        // Only the text after the interface named org.kestrine.<name>1 is kept, so the counts
        // cover that interface and nothing before it.
        const QString typed = xml.section(QStringLiteral("<interface name=\"org.kestrine.%1%2\">").arg(QLatin1String(c.name)).arg(1), 1);
        EXPECT_EQ(typed.count(QStringLiteral("<method name=")), c.members - c.properties);
        EXPECT_EQ(typed.count(QStringLiteral("<property name=")), c.properties);
        // Each member, method or property, carries exactly one doc string annotation, so the count
        // equals all the entries.
        EXPECT_EQ(typed.count(QStringLiteral("org.gtk.GDBus.DocString")), c.members);
    }
}

TEST(BusIntrospection, InitializeShowsNamesTypesAndByReferenceMarks)
{
    ObjectRef agent(new Agent);
    const QString xml = QString::fromUtf8(BusIntrospection::xml(QStringLiteral("Agent"), &agent->members(), {}));
    // Keeps only the body of Initialize, from its opening tag to the next closing method tag.
    const QString initialize = xml.section(QStringLiteral("<method name=\"Initialize\">"), 1).section(QStringLiteral("</method>"), 0, 0);
    EXPECT_TRUE(initialize.contains(QStringLiteral("<arg name=\"objContext\" type=\"(so)\" direction=\"in\">")));
    EXPECT_TRUE(initialize.contains(QStringLiteral("<arg name=\"sDmdLine\" type=\"s\" direction=\"out\"/>")));
    EXPECT_TRUE(initialize.contains(QStringLiteral("<arg name=\"result\" type=\"n\" direction=\"out\">")));
    EXPECT_EQ(initialize.count(QStringLiteral("org.kestrine.Automation1.ByRef")), 2);
}

TEST(BusIntrospection, MalformedDescriptionsAreRejected)
{
    // The cases are text without a colon, a parameter of type Nothing, a trailing comma, a missing
    // name and a name containing a blank; parseParams must refuse each one.
    static const char* const bad[] = {"x", "a: Nothing", "a: String, ", ": String", "a b: String"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::vector<TypedInterface::Param> params;
        EXPECT_FALSE(TypedInterface::parseParams(QString::fromLatin1(text), &params));
    }
}

} // namespace

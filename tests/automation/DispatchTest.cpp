#include "support/ErrorNumber.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "activation/ClassTable.h"
#include "automation/Dispatch.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace kestrine::automation;
using kestrine::test::errorNumberOf;

namespace {

// A small automation class: a method with an optional by-reference
// argument, a read/write property, and a destructor that reports itself.
class Counter : public Dispatch {
public:
    explicit Counter(bool* destroyed = nullptr) : Dispatch(Party::Machine), m_destroyed(destroyed) {}
    ~Counter() override { if (m_destroyed) *m_destroyed = true; }
    QString typeName() const override { return QStringLiteral("Counter"); }

    int value = 0;

protected:
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            // Add(n, [out]) adds n and, when given, writes the new total into the second argument.
            M::method<Counter>("Add", 1, 2, [](Counter& c, ArgList& a) -> Variant {
                c.value += a[0].toLong();
                if (!a.isOmitted(1))
                    a[1] = Variant(c.value);
                return Variant(c.value);
            }),
            M::getter<Counter>("Value", [](Counter& c, ArgList&) -> Variant { return Variant(c.value); }),
            M::setter<Counter>("Value", [](Counter& c, ArgList& a) -> Variant { c.value = a[0].toLong(); return {}; }),
            M::method<Counter>("Fail", 0, 0, [](Counter&, ArgList&) -> Variant {
                throw AutomationError(5001, QStringLiteral("Counter.Fail"), QStringLiteral("it failed"));
            }),
        };
        return table;
    }

private:
    bool* m_destroyed;
};

} // namespace

TEST(DispatchTest, MembersAreFoundWithoutRegardToCase)
{
    ObjectRef c(new Counter);
    Arg args[] = {Arg(5)};
    EXPECT_EQ(c->call(u"add", args).toLong(), 5);
    EXPECT_EQ(c->call(u"ADD", args).toLong(), 10);
    EXPECT_EQ(c->get(u"vAlUe").toLong(), 10);
    c->put(u"value", Variant(3));
    EXPECT_EQ(c->get(u"Value").toLong(), 3);
}

TEST(DispatchTest, ErrorsReachTheCaller)
{
    ObjectRef c(new Counter);
    Arg none[] = {Arg()};
    EXPECT_EQ(errorNumberOf([&] { c->call(u"Missing"); }), 438);
    EXPECT_EQ(errorNumberOf([&] { c->call(u"Add"); }), 450) << "too few arguments";
    Arg three[] = {Arg(1), Arg(2), Arg(3)};
    EXPECT_EQ(errorNumberOf([&] { c->call(u"Add", three); }), 450) << "too many arguments";
    EXPECT_EQ(errorNumberOf([&] { c->put(u"Add", Variant(1)); }), 438) << "a method is no write property";
    try {
        c->call(u"Fail");
        FAIL() << "no error raised";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 5001);
        EXPECT_EQ(e.source(), "Counter.Fail");
        EXPECT_EQ(e.description(), "it failed");
    }
    (void)none;
}

TEST(DispatchTest, ByReferenceArgumentsComeBackChanged)
{
    ObjectRef c(new Counter);
    Variant total;
    Arg byRef[] = {Arg(4), Arg::byRef(total)};
    c->call(u"Add", byRef);
    EXPECT_EQ(total, Variant(4));

    Variant untouched(std::int16_t(9));
    Arg byVal[] = {Arg(4), Arg(untouched)};
    c->call(u"Add", byVal);
    EXPECT_EQ(untouched, Variant(std::int16_t(9))) << "a by-value argument is the callee's copy";
}

TEST(DispatchTest, ReleaseDestroysTheObject)
{
    bool destroyed = false;
    ObjectRef a(new Counter(&destroyed));
    ObjectRef b = a;
    a.release();
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(a.isEmpty());
    b.release();
    EXPECT_TRUE(destroyed);
}

TEST(DispatchTest, ClassTableCreatesByProgId)
{
    ClassTable::instance().registerClass(QStringLiteral("Test.Counter"), [] { return ObjectRef(new Counter); });
    ObjectRef c = createObject(QStringLiteral("test.COUNTER"));
    EXPECT_EQ(c->typeName(), "Counter");
    EXPECT_EQ(errorNumberOf([] { createObject(QStringLiteral("No.Such")); }), 429);
    ClassTable::instance().unregisterClass(QStringLiteral("Test.Counter"));
    EXPECT_EQ(errorNumberOf([] { createObject(QStringLiteral("Test.Counter")); }), 429);
}

TEST(DispatchTest, TraceRecordsCrossingsWithTypesAndOutValues)
{
    std::vector<QByteArray> lines;
    CallTrace::instance().start([&](const QByteArray& line) { lines.push_back(line); });
    ObjectRef c(new Counter);
    Variant total;
    Arg args[] = {Arg(std::int16_t(2)), Arg::byRef(total)};
    c->call(u"Add", args);
    errorNumberOf([&] { c->call(u"Fail"); });
    CallTrace::instance().stop();

    ASSERT_EQ(lines.size(), 2u);
    const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(first["from"].toString(), "host");
    EXPECT_EQ(first["to"].toString(), "machine");
    EXPECT_EQ(first["kind"].toString(), "call");
    EXPECT_EQ(first["member"].toString(), "Add");
    EXPECT_EQ(first["args"].toArray()[0].toObject()["i2"].toInt(), 2);
    EXPECT_EQ(first["out"].toObject()["1"].toObject()["i4"].toInt(), 2);
    EXPECT_EQ(first["ret"].toObject()["i4"].toInt(), 2);
    const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(second["err"].toObject()["number"].toInt(), 5001);
    EXPECT_EQ(second["err"].toObject()["source"].toString(), "Counter.Fail");
}

TEST(ApartmentTest, PumpOnceRunsWhatArrives)
{
    bool ran = false;
    QTimer::singleShot(5, [&] { ran = true; });
    const auto deadline = Apartment::Clock::now() + std::chrono::seconds(5);
    while (!ran && Apartment::Clock::now() < deadline)
        Apartment::pumpOnce(std::chrono::milliseconds(100));
    EXPECT_TRUE(ran);
}

TEST(ApartmentTest, WaitInsideAPostedEventSeesEventsQueuedBeforeIt)
{
    // Two actions are queued in one pass of posted events; the first waits
    // for the second. The wait must deliver the second, not sleep.
    bool secondRan = false;
    bool waitEnded = false;
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { watchdogFired = true; });
    watchdog.start(3000);
    QMetaObject::invokeMethod(qApp, [&] {
        while (!secondRan && !watchdogFired)
            Apartment::pumpOnce();
        waitEnded = true;
    }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(qApp, [&] { secondRan = true; }, Qt::QueuedConnection);
    const auto deadline = Apartment::Clock::now() + std::chrono::seconds(10);
    while (!waitEnded && Apartment::Clock::now() < deadline)
        Apartment::pumpOnce(std::chrono::milliseconds(100));
    EXPECT_TRUE(secondRan);
    EXPECT_FALSE(watchdogFired) << "the wait slept although an event was pending";
}

// A timed pump whose time runs out while an event it runs waits in turn
// (the nested wait takes the wake-up) still returns once that event is done:
// it does not sleep on until something else happens.
TEST(ApartmentTest, ATimedPumpWakesAfterANestedWaitTookItsWakeUp)
{
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { watchdogFired = true; });
    watchdog.start(5000);
    bool nestedDone = false;
    QMetaObject::invokeMethod(qApp, [&] {
        const auto until = Apartment::Clock::now() + std::chrono::milliseconds(200);
        while (Apartment::Clock::now() < until && !watchdogFired)
            Apartment::pumpOnce(std::chrono::milliseconds(50));
        nestedDone = true;
    }, Qt::QueuedConnection);
    Apartment::pumpOnce(std::chrono::milliseconds(20));
    EXPECT_TRUE(nestedDone);
    EXPECT_FALSE(watchdogFired) << "the timed pump slept until the watchdog woke it";
}

// A pump whose posted work waits (a call that returns, here a nested pump)
// returns once that work is done, although the nested wait took the wake-up
// that the posting queued: the wait's end may be what the pump's caller
// waits for, and nothing else may come to wake it.
TEST(ApartmentTest, APumpReturnsOncePostedWorkThatWaitedIsDone)
{
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { watchdogFired = true; });
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "a timed pump" : "an untimed pump");
        watchdogFired = false;
        watchdog.start(5000);
        bool done = false;
        QMetaObject::invokeMethod(qApp, [&] {
            Apartment::pumpOnce(std::chrono::milliseconds(0));
            done = true;
        }, Qt::QueuedConnection);
        if (timed)
            Apartment::pumpOnce(std::chrono::minutes(1));  // the watchdog comes first
        else
            Apartment::pumpOnce();
        EXPECT_TRUE(done);
        EXPECT_FALSE(watchdogFired) << "the pump slept after its posted work until the watchdog woke it";
    }
}

// Waits nest at most Apartment::MaxNesting deep on a thread: the wait that
// would go deeper raises 28 to its own caller, and the waits below go on.
TEST(ApartmentTest, NestedWaitsStopAtTheBoundWithError28)
{
    int deepest = 0;
    int refusedAt = -1;
    std::function<void()> nest = [&] {
        if (refusedAt >= 0)
            return;
        deepest = std::max(deepest, Apartment::waitDepth());
        QMetaObject::invokeMethod(qApp, nest, Qt::QueuedConnection);
        try {
            Apartment::pumpOnce(std::chrono::milliseconds(10));
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.number(), AutomationError::OutOfStackSpace);
            if (refusedAt < 0)
                refusedAt = Apartment::waitDepth();
        }
    };
    QMetaObject::invokeMethod(qApp, nest, Qt::QueuedConnection);
    const auto deadline = Apartment::Clock::now() + std::chrono::seconds(10);
    while (refusedAt < 0 && Apartment::Clock::now() < deadline)
        Apartment::pumpOnce(std::chrono::milliseconds(10));
    // Nothing more gets queued once the bound is reached.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(refusedAt, Apartment::MaxNesting);
    EXPECT_EQ(deepest, Apartment::MaxNesting);
    EXPECT_EQ(Apartment::waitDepth(), 0);
}

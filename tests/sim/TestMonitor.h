#pragma once

#include "automation/Dispatch.h"

#include <vector>

namespace kestrine::test {

// A stand-in for the agent's event sink: records every ProcessEvent call
// with its arguments and whether each came by reference.
class TestMonitor : public automation::Dispatch {
public:
    TestMonitor() : Dispatch(automation::Party::Monitor) {}
    QString typeName() const override { return QStringLiteral("Monitor"); }

    struct Event {
        automation::Variant event;
        automation::Variant data;
        bool byRef;
    };
    std::vector<Event> events;

protected:
    const automation::MemberTable& members() const override
    {
        using namespace automation;
        static const MemberTable table{
            MemberTable::method<TestMonitor>("ProcessEvent", 2, 2, +[](TestMonitor& m, ArgList& args) {
                m.events.push_back({args[0], args[1], args.isByRef(0) && args.isByRef(1)});
                return Variant();
            }),
        };
        return table;
    }
};

} // namespace kestrine::test

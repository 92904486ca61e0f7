#pragma once

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

#include <vector>

namespace kestrine::test {

// A stand-in for the agent, as far as the simulated peers see it:
// CommandComplete records what the host reports; Post(text) posts a command
// on the host the way the measurement cycle does (second and third argument
// by reference); Echo(x) returns its argument; Fail() raises 5000.
class TestAgent : public automation::Dispatch {
public:
    TestAgent() : Dispatch(automation::Party::Agent) {}
    QString typeName() const override { return QStringLiteral("Agent"); }

    automation::ObjectRef host;
    std::vector<automation::Variant> completions;  // nID as received
    int completionsInsidePost = 0;                 // must stay 0
    bool failCompletion = false;
    int echoes = 0;

    bool posting() const { return m_posting; }

    static automation::AutomationError failure()
    {
        return {5000, QStringLiteral("Agent.Fail"), QStringLiteral("refused")};
    }

protected:
    const automation::MemberTable& members() const override
    {
        using namespace automation;
        using M = MemberTable;
        static const MemberTable table{
            M::method<TestAgent>("CommandComplete", 1, 1, +[](TestAgent& a, ArgList& args) {
                a.completions.push_back(args[0]);
                if (a.m_posting)
                    ++a.completionsInsidePost;
                if (a.failCompletion)
                    throw failure();
                return Variant();
            }),
            M::method<TestAgent>("Post", 1, 1, +[](TestAgent& a, ArgList& args) {
                Variant second(true), third(false);
                Arg post[] = {Arg(args[0]), Arg::byRef(second), Arg::byRef(third)};
                a.m_posting = true;
                struct Reset { bool& flag; ~Reset() { flag = false; } } reset{a.m_posting};
                return a.host->call(u"CommandPost", post);
            }),
            M::method<TestAgent>("Echo", 0, 1, +[](TestAgent& a, ArgList& args) {
                ++a.echoes;
                return args[0];
            }),
            M::method<TestAgent>("Fail", 0, 0, +[](TestAgent&, ArgList&) -> Variant { throw failure(); }),
        };
        return table;
    }

private:
    bool m_posting = false;
};

} // namespace kestrine::test

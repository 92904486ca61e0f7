// The typed peer wrappers keep the object they call alive: a call to a peer
// waits, and a call served inside that wait (the host's Terminate) may drop
// the process-wide reference the wrapper was made from.
#include "automation/Dispatch.h"
#include "automation/MemberTable.h"
#include "automation/ObjectRef.h"
#include "peers/MachineData.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kestrine::automation;
using kestrine::peers::MachineData;

namespace {

// A machine data object whose status read runs `during` first, as a call
// served inside the read's wait would.
class StatusSource : public Dispatch {
public:
    StatusSource() : Dispatch(Party::Machine) { ++s_live; }
    ~StatusSource() override { --s_live; }
    QString typeName() const override { return QStringLiteral("StatusSource"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{M::getter<StatusSource>("S0", [](StatusSource& s, ArgList&) -> Variant {
            if (auto during = std::exchange(s.during, nullptr))
                during();
            return Variant(std::int16_t(-21));
        })};
        return table;
    }
    std::function<void()> during;
    static inline int s_live = 0;
};

} // namespace

TEST(PeerObjectTest, AWrapperKeepsItsObjectWhileTheReferenceItCameFromIsDropped)
{
    ObjectRef global(new StatusSource);
    auto* source = static_cast<StatusSource*>(global.get());
    source->during = [&global] { global = ObjectRef(); };  // a Terminate served inside the wait
    {
        const MachineData machine(global);
        EXPECT_EQ(machine.S0(), Variant(std::int16_t(-21)));
        EXPECT_EQ(StatusSource::s_live, 1) << "the object went while the wrapper still used it";
        EXPECT_EQ(machine.S0(), Variant(std::int16_t(-21)));  // read again, as the status checks do
    }
    EXPECT_EQ(StatusSource::s_live, 0);
}

/*
 * Gives ServerLock an empty member table, so nothing on it can be called.
 */
#include "activation/ServerLock.h"

namespace kestrine::automation {

const MemberTable& ServerLock::members() const
{
    static const MemberTable table{};
    return table;
}

} // namespace kestrine::automation

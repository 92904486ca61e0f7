#pragma once

#include "automation/Dispatch.h"

namespace kestrine::automation {

// What ClassFactory::LockServer hands out: an object whose only use is to be
// held. A server that ends when it is no longer in use counts it as any
// other object its clients hold, so a client that makes objects one after
// another (and holds none for a while in between) keeps the server up by
// holding a lock, and lets it go by releasing it or by leaving the bus.
class ServerLock : public Dispatch {
public:
    ServerLock() : Dispatch(Party::Agent) {}

    QString typeName() const override { return QStringLiteral("ServerLock"); }
    const MemberTable& members() const override;
};

} // namespace kestrine::automation

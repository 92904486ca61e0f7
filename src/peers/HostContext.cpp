/*
 * Each method builds its argument array in the order the host expects and marks by reference the
 * variants the host may write back into. It forwards the array through PeerObject::call, which
 * fails as object not set on an empty context.
 */
#include "peers/HostContext.h"

namespace kestrine::peers {

using namespace automation;

Variant HostContext::CommandPost(Variant command, Arg second, Arg third) const
{
    // The two truth values keep the by-value or by-reference mark the caller gave them; only the
    // command is wrapped here.
    Arg args[] = {Arg(std::move(command)), std::move(second), std::move(third)};
    return call(u"CommandPost", args);
}

void HostContext::CommandPostPriority(const QString& command) const
{
    Arg args[] = {Arg(command)};
    call(u"CommandPostPriority", args);
}

Variant HostContext::MachineProperty(const QString& name) const
{
    Arg args[] = {Arg(name)};
    return call(u"MachineProperty", args);
}

void HostContext::AgentStart(Variant& progId) const
{
    Arg args[] = {Arg::byRef(progId)};
    call(u"AgentStart", args);
}

void HostContext::AgentComplete(Variant& aborted) const
{
    Arg args[] = {Arg::byRef(aborted)};
    call(u"AgentComplete", args);
}

void HostContext::MonitorAttach(const ObjectRef& monitor, Variant& events) const
{
    Arg args[] = {Arg(monitor), Arg::byRef(events)};
    call(u"MonitorAttach", args);
}

void HostContext::MonitorDetach(const ObjectRef& monitor) const
{
    Arg args[] = {Arg(monitor)};
    call(u"MonitorDetach", args);
}

void HostContext::MonitorEventPost(std::int16_t event, Variant& data) const
{
    Arg args[] = {Arg(event), Arg::byRef(data)};
    call(u"MonitorEventPost", args);
}

void HostContext::MonitorMessagePost(Variant& key, std::int16_t message, const QString& text) const
{
    Arg args[] = {Arg::byRef(key), Arg(message), Arg(text)};
    call(u"MonitorMessagePost", args);
}

} // namespace kestrine::peers

#pragma once

#include "peers/PeerObject.h"

namespace kestrine::peers {

// Typed late-bound calls on the host context, with the member names,
// argument order and by-reference marks the host expects. Results come back
// as variants; the callers convert them where they use them.
class HostContext : public PeerObject {
public:
    using PeerObject::PeerObject;

    automation::Variant Language() const { return get(u"Language"); }
    automation::Variant CommonDataProcess() const { return get(u"CommonDataProcess"); }
    automation::Variant CommonDataHandle() const { return get(u"CommonDataHandle"); }
    automation::Variant UserKey() const { return get(u"UserKey"); }
    automation::Variant MachineKey() const { return get(u"MachineKey"); }
    automation::Variant LastErrorStatus() const { return get(u"LastErrorStatus"); }

    // The command by value; the two truth values as the caller passes them
    // (by value or by reference).
    automation::Variant CommandPost(automation::Variant command, automation::Arg second, automation::Arg third) const;
    void CommandAbortCurrent() const { call(u"CommandAbortCurrent"); }
    void CommandPostPriority(const QString& command) const;
    automation::Variant MachineProperty(const QString& name) const;
    void setProgramInformationFile(const QString& path) const { put(u"ProgramInformationFile", path); }

    void AgentStart(automation::Variant& progId) const;        // by reference
    void AgentComplete(automation::Variant& aborted) const;    // by reference
    void AgentAbort() const { call(u"AgentAbort"); }
    void AgentShowTop() const { call(u"AgentShowTop"); }

    void MonitorAttach(const automation::ObjectRef& monitor, automation::Variant& events) const;  // events by reference
    void MonitorDetach(const automation::ObjectRef& monitor) const;
    void MonitorEventPost(std::int16_t event, automation::Variant& data) const;                   // data by reference
    void MonitorMessagePost(automation::Variant& key, std::int16_t message, const QString& text) const;  // key by reference
};

} // namespace kestrine::peers

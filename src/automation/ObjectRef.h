#pragma once

#include "automation/Export.h"
#include <utility>

namespace kestrine::automation {

class Dispatch;

// A counted reference to an automation object, like an interface pointer held
// by a client. Copying adds a reference; destruction, assignment and
// release() drop one. When the last reference goes, the object is destroyed,
// so a "release" in the agent is a real release.
class KESTRINE_EXPORT ObjectRef {
public:
    ObjectRef() = default;
    ObjectRef(Dispatch* object);          // adds a reference (object may be null)
    ObjectRef(const ObjectRef& other);
    ObjectRef(ObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~ObjectRef();

    ObjectRef& operator=(const ObjectRef& other);
    ObjectRef& operator=(ObjectRef&& other) noexcept;

    // Drops this reference; the ref is empty afterwards. Safe on an empty ref.
    void release();

    bool isEmpty() const { return m_object == nullptr; }
    explicit operator bool() const { return m_object != nullptr; }
    Dispatch* get() const { return m_object; }
    Dispatch* operator->() const { return m_object; }

    friend bool operator==(const ObjectRef& a, const ObjectRef& b) { return a.m_object == b.m_object; }

private:
    Dispatch* m_object = nullptr;
};

} // namespace kestrine::automation

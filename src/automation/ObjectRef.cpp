#include "automation/ObjectRef.h"

#include "automation/Dispatch.h"

namespace kestrine::automation {

ObjectRef::ObjectRef(Dispatch* object) : m_object(object)
{
    if (m_object)
        m_object->addRef();
}

ObjectRef::ObjectRef(const ObjectRef& other) : ObjectRef(other.m_object) {}

ObjectRef::~ObjectRef()
{
    release();
}

ObjectRef& ObjectRef::operator=(const ObjectRef& other)
{
    if (this != &other) {
        // Add before releasing: the old and new object may be the same.
        Dispatch* old = m_object;
        m_object = other.m_object;
        if (m_object)
            m_object->addRef();
        if (old)
            old->release();
    }
    return *this;
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept
{
    if (this != &other) {
        Dispatch* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
        if (old)
            old->release();
    }
    return *this;
}

void ObjectRef::release()
{
    // Clear the field before releasing: the object's destructor may run code
    // that looks at this reference again.
    if (Dispatch* old = std::exchange(m_object, nullptr))
        old->release();
}

} // namespace kestrine::automation

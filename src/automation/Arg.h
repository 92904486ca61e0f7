#pragma once

#include "automation/Export.h"
#include "automation/Variant.h"

#include <concepts>
#include <span>

namespace kestrine::automation {

// One argument of a late-bound call: either a value of its own (by value) or
// a reference to the caller's variable (by reference), which the callee may
// change and the caller then sees changed.
class KESTRINE_EXPORT Arg {
public:
    Arg() : m_own(Variant::missing()) {}
    template <typename T>
        requires std::constructible_from<Variant, T&&>
    Arg(T&& value) : m_own(std::forward<T>(value)) {}

    static Arg byRef(Variant& variable) { Arg a; a.m_ref = &variable; return a; }
    static Arg missing() { return Arg(); }

    bool isByRef() const { return m_ref != nullptr; }
    Variant& value() { return m_ref ? *m_ref : m_own; }
    const Variant& value() const { return m_ref ? *m_ref : m_own; }

private:
    Variant m_own;
    Variant* m_ref = nullptr;
};

// The arguments as a callee sees them. Indexing past the last argument gives
// a Missing value, so optional trailing arguments read as omitted.
class KESTRINE_EXPORT ArgList {
public:
    explicit ArgList(std::span<Arg> args) : m_args(args) {}

    int count() const { return int(m_args.size()); }
    Variant& operator[](int i) { return i < count() ? m_args[i].value() : (m_missing = Variant::missing()); }
    bool isByRef(int i) const { return i < count() && m_args[i].isByRef(); }
    // Omitted: not passed at all, or passed as Missing.
    bool isOmitted(int i) const { return i >= count() || m_args[i].value().isMissing(); }

private:
    std::span<Arg> m_args;
    Variant m_missing = Variant::missing();
};

} // namespace kestrine::automation

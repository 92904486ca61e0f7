#pragma once

#include "automation/Export.h"
#include "automation/Arg.h"

#include <QString>
#include <functional>
#include <vector>

namespace kestrine::automation {

class Dispatch;

enum class CallKind { Method, Get, Put };

const char* callKindName(CallKind kind);  // "call", "get", "put"

// One member of an automation interface: its name, how it is called, how many
// arguments it takes, and the code that runs.
//
// The description (parameter names, automation types, by-reference and
// optional marks, result type) is what the bus introspection shows; it has
// the form "objContext: Object&, sDmdLine: String&" with "?" after an
// optional parameter's type, and a result type such as "Integer" (empty
// for none). Types: Boolean, Integer, Long, Double, String, Object, Variant,
// and ObjectPath for an object of the callee's own process (a class
// factory's new object), which the typed bus interface gives as its path.
// The documentation is one or two sentences for the introspection's readers.
struct KESTRINE_EXPORT MemberEntry {
    QString name;
    CallKind kind;
    int minArgs;
    int maxArgs;
    std::function<Variant(Dispatch&, ArgList&)> handler;
    QString params;
    QString result;
    QString doc;

    MemberEntry&& describe(const char* parameters, const char* resultType = "", const char* documentation = "") &&
    {
        params = QString::fromLatin1(parameters);
        result = QString::fromLatin1(resultType);
        doc = QString::fromUtf8(documentation);
        return std::move(*this);
    }
};

// The members of one class, found by name without regard to letter case.
// A method call or a property read finds a method or a read property of that
// name (as late binding asks for both at once); a property write finds only
// a write property.
class KESTRINE_EXPORT MemberTable {
public:
    MemberTable(std::initializer_list<MemberEntry> entries);

    // Index of the member, or -1 when the class has none of that name/kind.
    int find(QStringView name, CallKind kind) const;
    const MemberEntry& entry(int id) const { return m_entries[std::size_t(id)]; }
    int size() const { return int(m_entries.size()); }

    // Helpers that wrap a handler taking the concrete class.
    template <typename T>
    static MemberEntry method(const char* name, int minArgs, int maxArgs, Variant (*fn)(T&, ArgList&))
    {
        return {QString::fromLatin1(name), CallKind::Method, minArgs, maxArgs,
                [fn](Dispatch& self, ArgList& args) { return fn(static_cast<T&>(self), args); }, {}, {}, {}};
    }
    template <typename T>
    static MemberEntry getter(const char* name, Variant (*fn)(T&, ArgList&), int maxArgs = 0)
    {
        return {QString::fromLatin1(name), CallKind::Get, 0, maxArgs,
                [fn](Dispatch& self, ArgList& args) { return fn(static_cast<T&>(self), args); }, {}, {}, {}};
    }
    template <typename T>
    static MemberEntry setter(const char* name, Variant (*fn)(T&, ArgList&))
    {
        return {QString::fromLatin1(name), CallKind::Put, 1, 1,
                [fn](Dispatch& self, ArgList& args) { return fn(static_cast<T&>(self), args); }, {}, {}, {}};
    }

    static std::uint32_t foldedHash(QStringView name);

private:
    std::vector<MemberEntry> m_entries;
    std::vector<std::pair<std::uint32_t, int>> m_index;  // sorted by hash
};

} // namespace kestrine::automation

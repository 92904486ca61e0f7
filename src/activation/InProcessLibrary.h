#pragma once

#include "automation/ObjectRef.h"
#include "platform/Status.h"

#include <QString>

#include <utility>

namespace kestrine::automation {

class Dispatch;

// A shared library that provides automation classes inside this process (a
// class registered with InprocServer32).
//
// Contract of a plug-in library: it exports
//
//     extern "C" kestrine::automation::Dispatch* KestrineCreateObject(const char16_t* progId);
//
// which returns a new object (with no references yet) of the class named by
// the NUL-terminated ProgID, or null when it has no such class; it may raise
// an AutomationError instead. The library is built against Kestrine's
// headers with the same compiler and standard library, and does not link
// Kestrine's own library: its Kestrine symbols come from the program that
// loads it, which exports them.
//
// A library is loaded once per path (dlopen, RTLD_NOW | RTLD_LOCAL) and
// stays loaded for the life of the process: its objects may outlive any
// owner we could name, and their code must stay mapped. Only absolute paths
// are loaded, so that the library found never depends on the current folder
// or the loader's search path.
class InProcessLibrary {
public:
    static constexpr const char* EntryPoint = "KestrineCreateObject";
    using CreateFunction = Dispatch* (*)(const char16_t* progId);

    // The library at `path` in *library, loaded on first use. When it cannot
    // be used: invalidArgument for a path that is not absolute, loadFailed
    // with the loader's message or the missing entry point, and *library
    // null. A failed load is not remembered, so a library installed later is
    // found.
    static platform::Status load(const QString& path, InProcessLibrary** library);

    const QString& path() const { return m_path; }

    // A new object of the class `progId`; raises 429 naming the library when
    // it gives no object or raises (an AutomationError's number, source and
    // description are kept in the text).
    ObjectRef create(const QString& progId) const;

private:
    InProcessLibrary(QString path, void* handle, CreateFunction create)
        : m_path(std::move(path)), m_handle(handle), m_create(create)
    {
    }

    QString m_path;
    void* m_handle;
    CreateFunction m_create;
};

} // namespace kestrine::automation

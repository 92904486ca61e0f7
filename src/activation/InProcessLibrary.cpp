/*
 * Loads plug-in libraries by path and creates objects through each library's exported entry point.
 * Records live in one process-wide map keyed by the path as passed. load returns the recorded
 * library on a hit. Otherwise it checks the path, opens the file and resolves the entry point, and
 * records the library only when both succeed. create hands the ProgID to the entry point as
 * NUL-terminated UTF-16, and turns any exception or null result into a CannotCreateObject error
 * that names the library's path.
 */
#include "activation/InProcessLibrary.h"

#include <map>
#include <memory>

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <dlfcn.h>

#include <memory>

namespace kestrine::automation {

namespace {

// Loaded libraries by path; never emptied (see the header).
// Loaded libraries stay loaded for the process's life; their records are
// freed at exit (the code itself is never unloaded).
std::map<QString, std::unique_ptr<InProcessLibrary>>& loaded()
{
    static std::map<QString, std::unique_ptr<InProcessLibrary>> libraries;
    return libraries;
}

// dlerror returns the latest loader message and clears it; null means nothing was recorded since
// the last call.
QString loaderError()
{
    const char* text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown loader error");
}

} // namespace

platform::Status InProcessLibrary::load(const QString& path, InProcessLibrary** library)
{
    *library = nullptr;
    if (auto it = loaded().find(path); it != loaded().end()) {
        *library = it->second.get();
        return platform::Status::ok();
    }
    // An embedded NUL would cut short the name that dlopen sees, so such paths are refused like
    // relative ones.
    if (!path.startsWith(u'/') || path.contains(QChar(0)))
        return platform::Status::invalidArgument(QStringLiteral("the library path \"%1\" is not absolute").arg(path));
    const QByteArray file = QFile::encodeName(QDir::cleanPath(path));
    // Clears any stale message so that loaderError reports this dlopen's failure; RTLD_NOW makes
    // unresolved symbols fail here rather than at a later call.
    dlerror();
    void* handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return platform::Status::loadFailed(QStringLiteral("cannot load %1: %2").arg(path, loaderError()));
    dlerror();
    auto create = reinterpret_cast<CreateFunction>(dlsym(handle, EntryPoint));
    if (!create) {
        dlclose(handle);
        return platform::Status::loadFailed(QStringLiteral("%1 exports no %2").arg(path, QLatin1StringView(EntryPoint)));
    }
    auto& slot = loaded()[path];
    slot.reset(new InProcessLibrary(path, handle, create));
    *library = slot.get();
    return platform::Status::ok();
}

ObjectRef InProcessLibrary::create(const QString& progId) const
{
    // The UTF-16 copy outlives the call, so the pointer passed stays valid and NUL-terminated.
    const std::u16string name = progId.toStdU16String();
    Dispatch* object = nullptr;
    try {
        object = m_create(name.c_str());
    } catch (const AutomationError& e) {
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 failed to create %2: error %3 (%4): %5")
                                  .arg(m_path, progId).arg(e.number()).arg(e.source(), e.description()));
    } catch (const std::exception& e) {
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 failed to create %2: %3").arg(m_path, progId, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 failed to create %2").arg(m_path, progId));
    }
    if (!object) {
        throw AutomationError(AutomationError::CannotCreateObject, progId,
                              QStringLiteral("%1 creates no object of class %2").arg(m_path, progId));
    }
    return ObjectRef(object);
}

} // namespace kestrine::automation

#include "server/modMain.h"

#include "agent/Agent.h"
#include "automation/Apartment.h"
#include "platform/RegistryStore.h"
#include "platform/RunFolder.h"

#include <QGuiApplication>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::modMain {

namespace {

// Without XDG_RUNTIME_DIR (no login session: a container, su, cron) Qt
// warns and makes a runtime folder of its own in the temporary folder that
// nobody removes. The user's runtime folder is used when it is there
// (/run/user/<uid>, the user's own, mode 0700: where sd-bus looks for the
// session bus too), else a private folder of this process that goes with
// it (and that a later run removes if the process was killed).
void EnsureRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const QByteArray standard = "/run/user/" + QByteArray::number(qulonglong(::getuid()));
    struct stat st {};
    if (::lstat(standard.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 0077) == 0) {
        qputenv("XDG_RUNTIME_DIR", standard);
        return;
    }
    static const QString purpose = QStringLiteral("runtime");
    platform::RunFolder::sweepStale(purpose);
    static platform::RunFolder own(purpose);
    if (own.isValid())
        qputenv("XDG_RUNTIME_DIR", own.path().toLocal8Bit());
}

} // namespace

void RegisterClasses()
{
    Agent::registerClass();
}

std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv)
{
    const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    const bool displayPresent = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (!platformChosen && !displayPresent)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    EnsureRuntimeFolder();
    automation::Apartment::prepareProcess();
    return std::make_unique<QApplication>(argc, argv);
}

void PumpApartmentWhileStoreWaits()
{
    platform::RegistryStore::Options options = platform::RegistryStore::defaultOptions();
    options.wait = platform::StoreWait::pumped([](std::chrono::milliseconds step) {
        automation::Apartment::pumpOnce(step);
    });
    platform::RegistryStore::setDefaultOptions(options);
}

bool HasDisplay()
{
    return QGuiApplication::platformName() != QLatin1String("offscreen")
        && QGuiApplication::platformName() != QLatin1String("minimal");
}

} // namespace kestrine::modMain

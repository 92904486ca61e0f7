#include "server/modMain.h"

#include "agent/Agent.h"
#include "automation/Apartment.h"
#include "platform/RegistryStore.h"

#include <QGuiApplication>

namespace kestrine::modMain {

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

#pragma once

#include <QApplication>
#include <memory>

// The server's entry: class registration and the application object.
namespace kestrine::modMain {

// Registers the agent's creatable class ("Kestrine.Agent") in the class
// table. Idempotent.
void RegisterClasses();

// The application object for the apartment thread. Without a display the
// process runs on Qt's offscreen platform instead of aborting.
std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv);

// True when the process has a real display (not the offscreen platform).
bool HasDisplay();

// From now on a wait for the settings store (another process holds it)
// pumps this thread's apartment, so that other calls are served meanwhile;
// the other store options stay as they are. For processes that serve
// (kestrine serve, kestrine sim), called before the store is opened.
void PumpApartmentWhileStoreWaits();

} // namespace kestrine::modMain

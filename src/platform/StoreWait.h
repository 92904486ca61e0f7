#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrine::platform {

// How a thread lets time pass while another process holds the settings
// store, and the clock that wait is measured on: the part of LevelDB's Env
// the store needs, so that the process chooses how its thread waits and a
// test drives the clock.
//
// The store asks for a pause only between two tries of a whole operation:
// outside SQLite, while its connection holds no transaction and runs no
// statement (RegistryStore, "Waiting for another process"). A pause may
// therefore run other work of the thread, calls into the same store
// included; such a wait says so with runsOtherWork(), and the store then
// bounds how deep these waits nest.
//
// The process installs one through RegistryStore::Options: `kestrine serve`
// and `kestrine sim` the apartment's pumped wait, the command-line tools the
// plain one. One object may serve every thread and every store of the
// process.
class StoreWait {
public:
    using Clock = std::chrono::steady_clock;
    // Runs the thread's pending work for at most about the given time, and
    // returns early once it ran something.
    using Pump = std::function<void(std::chrono::milliseconds)>;

    virtual ~StoreWait();

    // Sleeps: the thread does nothing else meanwhile. For threads that serve
    // nobody (kestrine reg, regserver, a worker thread).
    static std::shared_ptr<StoreWait> plain();
    // Hands each pause to `pump` (an event loop's pumped wait): other work of
    // the thread goes on while an operation waits for the store.
    static std::shared_ptr<StoreWait> pumped(Pump pump);

    // Lets at most about `step` pass (less when other work ran).
    virtual void pause(std::chrono::milliseconds step) = 0;
    // Whether pause() runs other work of the thread, which may use a store
    // and wait for it in turn.
    virtual bool runsOtherWork() const = 0;
    // The monotonic clock every wait for the store is measured with.
    virtual Clock::time_point now() const { return Clock::now(); }
};

} // namespace kestrine::platform

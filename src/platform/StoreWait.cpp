/*
 * Supplies the two kinds of StoreWait. The plain kind sleeps the thread, and one static object of
 * it is shared by every caller. The pumped kind hands each pause to the caller's Pump and reports
 * that other work may run.
 */
#include "platform/StoreWait.h"

#include <thread>
#include <utility>

namespace kestrine::platform {

namespace {

class PlainWait final : public StoreWait {
public:
    void pause(std::chrono::milliseconds step) override { std::this_thread::sleep_for(step); }
    bool runsOtherWork() const override { return false; }
};

class PumpedWait final : public StoreWait {
public:
    explicit PumpedWait(Pump pump) : m_pump(std::move(pump)) {}
    void pause(std::chrono::milliseconds step) override { m_pump(step); }
    bool runsOtherWork() const override { return true; }

private:
    Pump m_pump;
};

} // namespace

StoreWait::~StoreWait() = default;

std::shared_ptr<StoreWait> StoreWait::plain()
{
    // This is built once, with thread-safe initialization of a local static, so every plain() call
    // returns the same object.
    static const std::shared_ptr<StoreWait> wait = std::make_shared<PlainWait>();
    return wait;
}

std::shared_ptr<StoreWait> StoreWait::pumped(Pump pump)
{
    // An empty Pump falls back to the shared plain wait, so pause() never calls an empty
    // std::function.
    if (!pump)
        return plain();
    return std::make_shared<PumpedWait>(std::move(pump));
}

} // namespace kestrine::platform

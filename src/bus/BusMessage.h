#pragma once

#include <systemd/sd-bus.h>

#include <utility>

namespace kestrine::automation {

// One counted reference to a bus message, dropped when the object goes.
class BusMessage {
public:
    BusMessage() = default;
    // Takes over a reference the caller already owns.
    static BusMessage adopt(sd_bus_message* m) { BusMessage b; b.m_msg = m; return b; }
    // Adds a reference of its own.
    static BusMessage share(sd_bus_message* m) { return adopt(sd_bus_message_ref(m)); }

    BusMessage(BusMessage&& other) noexcept : m_msg(std::exchange(other.m_msg, nullptr)) {}
    BusMessage& operator=(BusMessage&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_msg, nullptr));
        return *this;
    }
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;
    ~BusMessage() { reset(); }

    sd_bus_message* get() const { return m_msg; }
    sd_bus_message** out() { reset(); return &m_msg; }  // for sd-bus calls that create a message
    explicit operator bool() const { return m_msg != nullptr; }

    void reset(sd_bus_message* m = nullptr)
    {
        if (m_msg)
            sd_bus_message_unref(m_msg);
        m_msg = m;
    }

private:
    sd_bus_message* m_msg = nullptr;
};

// An sd_bus_error that frees itself.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&m_error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &m_error; }
    bool isSet() const { return sd_bus_error_is_set(&m_error); }
    const char* name() const { return m_error.name; }
    const char* message() const { return m_error.message ? m_error.message : ""; }

private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

} // namespace kestrine::automation

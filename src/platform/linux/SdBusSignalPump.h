#pragma once

// One bus connection that listens for signals on a thread of its own until
// the object goes. Callbacks run on that thread and must return quickly.

#include <systemd/sd-bus.h>

#include <thread>
#include <vector>

namespace kestrovel::platform {

class SdBusSignalPump {
public:
    // Takes the connection over; a null one listens to nothing.
    explicit SdBusSignalPump(sd_bus* bus) : m_bus(bus) {}
    // Stops the thread first, so no callback runs once this returns.
    ~SdBusSignalPump();
    SdBusSignalPump(const SdBusSignalPump&) = delete;
    SdBusSignalPump& operator=(const SdBusSignalPump&) = delete;

    sd_bus* bus() const { return m_bus; }
    // A match rule of the bus's own syntax; false when the bus refused it.
    bool addMatch(const char* rule, sd_bus_message_handler_t callback, void* userdata);
    // Starts the thread once every match is in; false when it could not.
    bool start();

private:
    void pump();

    sd_bus* m_bus = nullptr;
    std::vector<sd_bus_slot*> m_slots;
    int m_stopFd = -1;
    std::thread m_thread;
};

} // namespace kestrovel::platform

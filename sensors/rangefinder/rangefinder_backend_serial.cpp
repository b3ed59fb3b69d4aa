/*
 * Opens the serial port assigned to the sensor and polls it in every update. `init_serial()` has
 * to find a port before `update()` does anything. From then on a reading refreshes the quality,
 * time and status, while a long enough silence ends in NO_DATA.
 */
#include "sensors/rangefinder/rangefinder_backend_serial.h"

#include "board/hal/system.h"
#include "core/serial_manager/serial_manager.h"

void NV_RangeFinder_Backend_Serial::init_serial(uint8_t serial_instance)
{
    const NV_SerialManager *serial_manager = NV::serialmanager();
    if (serial_manager == nullptr) {
        return;
    }
    uart = serial_manager->find_serial(NV_SerialManager::PROTOCOL_RANGEFINDER, serial_instance);
    if (uart != nullptr) {
        uart->begin(initial_baudrate(serial_instance), rx_bufsize(), tx_bufsize());
    }
}

uint32_t NV_RangeFinder_Backend_Serial::initial_baudrate(uint8_t serial_instance) const
{
    const NV_SerialManager *serial_manager = NV::serialmanager();
    return serial_manager == nullptr
               ? 0
               : serial_manager->find_baudrate(NV_SerialManager::PROTOCOL_RANGEFINDER, serial_instance);
}

uint32_t NV_RangeFinder_Backend_Serial::read_budget() const
{
    // Needs an open port: `update()` checks `uart` before it calls the driver's `get_reading()`.
    const uint32_t available = uart->available();
    // With 10000 bytes waiting, the budget is 8192 and the rest is left for later, which bounds
    // the time spent in one update.
    return available < MAX_READ_PER_UPDATE ? available : MAX_READ_PER_UPDATE;
}

void NV_RangeFinder_Backend_Serial::update()
{
    if (uart == nullptr) {
        return;
    }
    if (get_reading(state.distance_m)) {
        state.signal_quality_pct = get_signal_quality_pct();
        state.last_reading_ms = NV_HAL::millis();
        update_status();
    } else if (NV_HAL::millis() - state.last_reading_ms > read_timeout_ms()) {
        set_status(RangeFinder::Status::NO_DATA);
    }
}

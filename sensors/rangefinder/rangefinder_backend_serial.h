#pragma once

#include <stdint.h>

#include "board/hal/uart_driver.h"
#include "sensors/rangefinder/rangefinder_backend.h"

// The base of the sensors on a rangefinder serial port: it opens the port and, in every
// update, asks the driver for a reading and applies the status rules and the timeout.
class NV_RangeFinder_Backend_Serial : public NV_RangeFinder_Backend {
public:
    using NV_RangeFinder_Backend::NV_RangeFinder_Backend;

    void init_serial(uint8_t serial_instance) override;
    void update() override;

protected:
    // A driver reads at most this many bytes in one update.
    static constexpr uint32_t MAX_READ_PER_UPDATE = 8192;

    // The port's baud: the serial assignment's.
    virtual uint32_t initial_baudrate(uint8_t serial_instance) const;
    // Buffer sizes; 0 gives the port's default.
    virtual uint16_t rx_bufsize() const { return 0; }
    virtual uint16_t tx_bufsize() const { return 0; }
    // The sensor's distance in metres since the last update; false without one.
    virtual bool get_reading(float &reading_m) = 0;
    virtual int8_t get_signal_quality_pct() const { return -1; }
    // NO_DATA once no reading came for longer than this.
    virtual uint16_t read_timeout_ms() const { return 200; }

    // The number of bytes the driver may read now: what the port holds, within the
    // per-update limit.
    uint32_t read_budget() const;
    // Hands each byte the driver may read now to `take`.
    template <typename Take>
    void read_bytes(Take &&take);

    NV_HAL::UARTDriver *uart = nullptr;
};

template <typename Take>
void NV_RangeFinder_Backend_Serial::read_bytes(Take &&take)
{
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            return;
        }
        take(c);
    }
}

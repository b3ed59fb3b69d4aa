// The host's SPI controllers. Device models sit on chip-select lines: a model is
// selected while its line is driven low and exchanges one byte for each byte the
// controller clocks. An exchange takes the line time of its bytes at the configured
// clock and ends with the controller's interrupt.
#pragma once

#include <stdint.h>

#include "platform/mcu/gpio.h"
#include "platform/mcu/spi.h"

namespace mcu::host {

class SpiTarget {
public:
    virtual void select() = 0;
    virtual void deselect() = 0;
    // One byte each way: the byte clocked in from the controller, the byte returned.
    virtual uint8_t exchange(uint8_t mosi) = 0;
    // A byte clocked on the bus while this target is not selected (an SD card counts
    // the wake-up clocks it gets with its chip select high).
    virtual void clocked_deselected(uint8_t) {}

protected:
    ~SpiTarget() = default;
};

// Puts `target` on `controller` behind chip-select line `chip_select`. Attach after the
// pads' power-on (gpio_power_on), which forgets who listens to the lines.
void spi_attach(uint8_t controller, Line chip_select, SpiTarget *target);
void spi_detach(SpiTarget *target);

// Fault: the next `count` exchanges on the controller never complete (a polled one
// fails).
void spi_inject_timeouts(uint8_t controller, uint32_t count);

// The controller as one without DMA streams: its exchanges are polled.
void spi_set_polled(uint8_t controller, bool polled);

// What the controller did: exchanges completed, bytes clocked, the clock and SPI
// mode of the configuration in use.
struct SpiStats {
    uint32_t exchanges;
    uint32_t bytes;
    uint32_t clock_hz;
    uint8_t mode;
};
SpiStats spi_stats(uint8_t controller);

// Every controller stopped, unlocked, without targets or faults.
void spi_reset();

}  // namespace mcu::host

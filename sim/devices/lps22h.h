// The ST LPS22H pressure sensor on SPI (bit 7 of the first byte marks a read):
//
//   0x0F WHO_AM_I 0xB1
//   0x10 CTRL_REG1: output data rate in bits 6-4 (0 one-shot, 1, 10, 25, 50, 75 Hz),
//        low-pass filter bits 3-2, block data update bit 1
//   0x11 CTRL_REG2: bit 4 address increment, bit 3 I2C off, bit 2 software reset
//   0x27 STATUS: bit 0 a new pressure, bit 1 a new temperature; reading the high byte of
//        a reading clears its bit
//   0x28-0x2A pressure (24 bits, low byte first, 4096 per hPa)
//   0x2B-0x2C temperature (int16, low byte first, 0.01 C)
//
// At its data rate it takes the feed's pressure and temperature; it converts only
// between reads of the status register (whose reading samples it), as the driver polls.
#pragma once

#include <stdint.h>

#include "sim/devices/baro_feed.h"
#include "sim/devices/imu_sampling.h"
#include "sim/devices/register_file.h"
#include "sim/devices/spi_register_port.h"

namespace sim::devices {

class Lps22h : public RegisterFile {
public:
    static constexpr uint8_t REG_WHO_AM_I = 0x0F;
    static constexpr uint8_t REG_CTRL_REG1 = 0x10;
    static constexpr uint8_t REG_CTRL_REG2 = 0x11;
    static constexpr uint8_t REG_STATUS = 0x27;
    static constexpr uint8_t REG_PRESS_OUT_XL = 0x28;
    static constexpr uint8_t REG_TEMP_OUT_L = 0x2B;
    static constexpr uint8_t WHO_AM_I = 0xB1;
    static constexpr uint8_t STATUS_P_DA = 0x01;
    static constexpr uint8_t STATUS_T_DA = 0x02;

    Lps22h(uint8_t controller, mcu::Line chip_select, BaroFeed feed);

    uint8_t bus_read(uint8_t reg) override;

    // Faults.
    void set_who_am_i(uint8_t id) { set(REG_WHO_AM_I, id); }
    // No new readings until resumed.
    void set_stalled(bool stalled) { this->stalled = stalled; }
    // New readings as before, each with the values it had.
    void set_frozen(bool frozen) { this->frozen = frozen; }

    // The data rate in use (Hz, 0 when not converting) and readings taken so far.
    double data_rate_hz() const;
    uint32_t conversions() const { return converted; }

protected:
    void on_write(uint8_t reg, uint8_t value) override;

private:
    void power_on_state();
    void catch_up();
    void convert();

    BaroFeed feed;
    OutputTimer timer;
    bool stalled = false;
    bool frozen = false;
    uint32_t converted = 0;
    // Last, so that the chip leaves the bus before it goes.
    SpiRegisterPort port;
};

}  // namespace sim::devices

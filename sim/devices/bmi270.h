// The Bosch BMI270 inertial sensor on SPI, as its driver sees it:
//
//   0x00 chip id 0x24            0x02 ERR_REG: bit 6 the FIFO overflowed (stop-on-full)
//   0x21 INTERNAL_STATUS: 1 initialised, 2 initialisation failed
//   0x22 temperature (int16, 0.002 K per count from 23 C; 0x8000 while the sensor is off)
//   0x24 FIFO length in bytes (16 bits, low first)   0x26 FIFO data (no address increment)
//   0x40 ACC_CONF (rate code in bits 0-3), 0x41 ACC_RANGE (2, 4, 8, 16 g),
//   0x42 GYR_CONF (rate code), 0x43 GYR_RANGE (2000 / 2^n deg/s in bits 0-2)
//   0x45 FIFO_DOWNS (gyro bits 0-2, accel bits 4-6: rate / 2^n into the FIFO)
//   0x48 FIFO_CONFIG_0 (bit 0 stop on full), 0x49 FIFO_CONFIG_1 (bit 4 headers,
//        bit 6 accel, bit 7 gyro)
//   0x59 INIT_CTRL, 0x5E INIT_DATA (no address increment), 0x7C PWR_CONF (bit 0
//        advanced power save), 0x7D PWR_CTRL (bit 1 gyro, 2 accel, 3 temperature),
//   0x7E CMD: 0xB6 soft reset, 0xB0 FIFO flush (write only, reads 0)
//
// A read sends one dummy byte before the data. The chip starts, and comes out of a soft
// reset, in I2C mode: its first SPI read answers junk and switches it to SPI. It only
// samples once initialised: INIT_CTRL 0, the configuration image written to INIT_DATA
// while power save is off, INIT_CTRL 1; only the exact image initialises it.
//
// With headers the FIFO holds frames of gyro and accel (0x8C, 13 bytes), gyro (0x88)
// or accel (0x84, 7 bytes each), axes little-endian. An empty FIFO reads 0x80. Rate
// codes: 100 Hz x 2^(code - 8).
#pragma once

#include <stdint.h>

#include "sim/devices/imu_sampling.h"
#include "sim/devices/register_file.h"
#include "sim/devices/spi_register_port.h"

namespace sim::devices {

class Bmi270 : public RegisterFile {
public:
    static constexpr uint8_t REG_CHIP_ID = 0x00;
    static constexpr uint8_t REG_ERR = 0x02;
    static constexpr uint8_t REG_INTERNAL_STATUS = 0x21;
    static constexpr uint8_t REG_TEMPERATURE = 0x22;
    static constexpr uint8_t REG_FIFO_LENGTH = 0x24;
    static constexpr uint8_t REG_FIFO_DATA = 0x26;
    static constexpr uint8_t REG_ACC_CONF = 0x40;
    static constexpr uint8_t REG_ACC_RANGE = 0x41;
    static constexpr uint8_t REG_GYR_CONF = 0x42;
    static constexpr uint8_t REG_GYR_RANGE = 0x43;
    static constexpr uint8_t REG_FIFO_DOWNS = 0x45;
    static constexpr uint8_t REG_FIFO_CONFIG_0 = 0x48;
    static constexpr uint8_t REG_FIFO_CONFIG_1 = 0x49;
    static constexpr uint8_t REG_INIT_CTRL = 0x59;
    static constexpr uint8_t REG_INIT_DATA = 0x5E;
    static constexpr uint8_t REG_PWR_CONF = 0x7C;
    static constexpr uint8_t REG_PWR_CTRL = 0x7D;
    static constexpr uint8_t REG_CMD = 0x7E;

    static constexpr uint8_t CHIP_ID = 0x24;
    static constexpr uint8_t ERR_FIFO = 0x40;
    static constexpr uint8_t CMD_SOFT_RESET = 0xB6;
    static constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
    static constexpr uint8_t INIT_OK = 0x01;
    // The FIFO's size: 2 KiB.
    static constexpr size_t FIFO_BYTES = 2048;
    // What the first read after power-up or a soft reset answers.
    static constexpr uint8_t JUNK = 0x5A;

    // On `controller` behind `chip_select`, measuring `feed` in axes that `mount` turns
    // into the body's.
    Bmi270(uint8_t controller, mcu::Line chip_select, ImuFeed feed, const world::Quat &mount);

    uint8_t bus_read(uint8_t reg) override;
    void bus_write(uint8_t reg, uint8_t value) override;
    void end_of_access() override;

    // Faults.
    void set_chip_id(uint8_t id);
    // Every initialisation fails, whatever the image.
    void set_init_fails(bool fails) { init_fails = fails; }
    // The next `count` reads of the FIFO length answer `length`.
    void override_fifo_length(uint16_t length, uint32_t count);
    // The next frame queued gets this header.
    void corrupt_next_header(uint8_t header) { next_header = header; }
    // No more samples until resumed.
    void set_stalled(bool stalled);

    bool initialised() const { return get(REG_INTERNAL_STATUS) == INIT_OK; }
    size_t fifo_bytes() const { return fifo.bytes(); }
    uint32_t fifo_flushes() const { return flushes; }
    uint32_t soft_resets() const { return resets; }
    uint32_t frames_queued() const { return queued; }
    // Image bytes written to INIT_DATA since the last INIT_CTRL 0.
    size_t image_bytes() const { return image_length; }

protected:
    void on_write(uint8_t reg, uint8_t value) override;

private:
    void power_on_state();
    void finish_init();
    bool sampling() const;
    void restart_sampling();
    void catch_up();
    void queue(bool gyro, bool accel, uint64_t instant_us);
    void latch_fifo_length();
    void latch_temperature();
    void flush();

    ChipAxes axes;
    FrameFifo fifo{FIFO_BYTES, 0x80};
    OutputTimer gyro_timer;
    OutputTimer accel_timer;
    uint8_t chip_id = CHIP_ID;
    bool spi_mode = false;
    bool init_fails = false;
    bool stalled = false;
    bool image_matches = false;
    size_t image_length = 0;
    int next_header = -1;
    uint16_t length_override = 0;
    uint32_t length_overrides = 0;
    uint16_t latched_length = 0;
    uint32_t flushes = 0;
    uint32_t resets = 0;
    uint32_t queued = 0;
    // Last, so that the chip leaves the bus before it goes.
    SpiRegisterPort port;
};

}  // namespace sim::devices

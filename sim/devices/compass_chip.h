// What every magnetometer model shares: its place on an I2C bus, the world's compass it
// measures and how it sits on the board, its conversions in simulated time, and its
// faults.
//
// A chip measures World::compass (body axes, nT; 1 milligauss = 100 nT), turned into its
// sensor axes by its mounting and then into its own axes by its sign conventions, at the
// instant the firmware first looks after a conversion has ended. It takes nothing from
// the world between its conversions.
#pragma once

#include <stdint.h>

#include <optional>

#include "sim/devices/i2c_register_port.h"
#include "sim/devices/register_file.h"
#include "sim/world/math3d.h"

namespace sim::devices {

// The rotation from a chip's sensor axes to the body axes, named as the firmware names
// its rotations: roll, then pitch, then yaw, in degrees.
world::Quat mounting(double roll_deg, double pitch_deg, double yaw_deg);

// When something a chip does in its own time ends: once after a start (a triggered
// conversion, a reset), or again and again at a fixed period (continuous conversions).
class ChipClock {
public:
    void once(uint64_t now_us, uint64_t duration_us);
    void every(uint64_t now_us, uint64_t period_us);
    void stop() { running = false; }
    bool is_running() const { return running; }
    // Starts, keeps or stops the periodic run for `period_us` (0: stopped).
    void run_every(uint64_t now_us, uint64_t period_us);
    // Whether it ended since the last call (several periods count as one).
    bool due(uint64_t now_us);

private:
    bool runs_every(uint64_t period_us) const { return running && !one_shot && period == period_us; }

    bool running = false;
    bool one_shot = false;
    uint64_t period = 0;
    uint64_t next_end = 0;
};

// The period of the continuous modes 2, 4, 6, 8 and 10 (10 to 200 Hz) of the AKM and
// iSentek chips' mode registers; 0 for any other mode.
uint64_t continuous_mode_period_us(uint8_t mode);

class CompassChip : public RegisterFile {
public:
    struct Placement {
        uint8_t controller;    // I2C controller, 1-3
        uint8_t address;       // 7-bit
        int world_compass;     // index of World::compass
        world::Quat mounting;  // sensor axes to body axes
    };

    // On the bus at once unless `on_bus` is false.
    explicit CompassChip(const Placement &placement, bool on_bus = true);
    CompassChip(const CompassChip &) = delete;
    CompassChip &operator=(const CompassChip &) = delete;

    const Placement &placement() const { return placement_; }
    // A chip behind a switch comes on the bus and goes off it.
    void set_on_bus(bool on);
    // Null while the chip is off the bus.
    I2cRegisterPort *port() { return port_ ? &*port_ : nullptr; }

    // Fault: the chip answers but ends no more conversions (its data-ready flag is never
    // set again) until released.
    void stall(bool stalled) { stalled_ = stalled; }
    // Test input: conversions read this field, in the chip's own axes and milligauss,
    // instead of the world's; nullopt returns to the world.
    void override_field(const std::optional<world::Vec3> &field_mgauss) { override_ = field_mgauss; }

    // A chip whose compass has failed in the world is dead: it acknowledges nothing.
    bool answers() override;
    uint8_t bus_read(uint8_t reg) override;
    void bus_write(uint8_t reg, uint8_t value) override;

protected:
    // Brings the chip's state up to `now_us` before a register is read or written.
    virtual void update(uint64_t now_us) { (void)now_us; }
    // After a register was read (data-ready flags that reading clears).
    virtual void after_read(uint8_t reg) { (void)reg; }
    // From the sensor axes into the chip's own: its sign conventions.
    virtual world::Vec3 chip_axes(const world::Vec3 &sensor) const { return sensor; }

    // The field a conversion ending now measures, in the chip's own axes, milligauss;
    // zero without a world.
    world::Vec3 measure() const;
    bool stalled() const { return stalled_; }
    static uint64_t now_us();

    // Counts of `value` at `per_count`, rounded, held within lo..hi; `clipped` tells.
    static int32_t counts(double value, double per_count, int32_t lo, int32_t hi, bool *clipped = nullptr);
    void set_le16(uint8_t reg, int32_t value);
    void set_be16(uint8_t reg, int32_t value);
    // Sets `ready` in status register `reg`, and `overrun` too when `ready` was still set.
    void mark_ready(uint8_t reg, uint8_t ready, uint8_t overrun);
    // x, y and z as little-endian 16-bit counts from `first` on; true when an axis was
    // held at a limit.
    bool set_le16_axes(uint8_t first, const world::Vec3 &field, double per_count, int32_t lo = -32768,
                       int32_t hi = 32767);
    void set_bits(uint8_t reg, uint8_t bits) { set(reg, uint8_t(get(reg) | bits)); }
    void clear_bits(uint8_t reg, uint8_t bits) { set(reg, uint8_t(get(reg) & ~bits)); }

private:
    Placement placement_;
    std::optional<I2cRegisterPort> port_;
    std::optional<world::Vec3> override_;
    bool stalled_ = false;
};

}  // namespace sim::devices

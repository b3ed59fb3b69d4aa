// The BMM150 magnetometer: suspended until powered up in register 0x4B (only then does it
// show its id), asleep until put in normal mode in 0x4C, then converting at that
// register's rate. Its raw x, y (13 bits) and z (15 bits) with the hall resistance are
// what the maker's integer compensation, with the trim values the chip holds, turns
// into the field in 1/16 microtesla: the model chooses its trims and a hall resistance
// and sends the raw values whose compensation comes nearest to the field it measures.
// A soft reset returns every register to its default (asleep once powered).
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Bmm150 : public CompassChip {
public:
    static constexpr uint8_t CHIP_ID = 0x40;
    static constexpr uint8_t DATA_X_L = 0x42;
    static constexpr uint8_t RHALL_L = 0x48;
    static constexpr uint8_t RHALL_M = 0x49;
    static constexpr uint8_t POWER_CONTROL = 0x4B;
    static constexpr uint8_t OP_MODE = 0x4C;
    static constexpr uint8_t REP_XY = 0x51;
    static constexpr uint8_t REP_Z = 0x52;
    static constexpr uint8_t TRIM_FIRST = 0x5D;
    static constexpr uint8_t TRIM_LAST = 0x71;
    static constexpr uint16_t kRhall = 6300;

    explicit Bmm150(const Placement &placement);

    // Fault: the next `n` reads of the trim block come back with their last byte
    // corrupted, differently each time.
    void corrupt_trim_reads(uint32_t n) { corrupt_reads = n; }
    // Reads of the whole trim block.
    uint32_t trim_reads() const { return reads(TRIM_FIRST); }

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;
    void on_write(uint8_t reg, uint8_t value) override;
    uint8_t bus_read(uint8_t reg) override;

private:
    void reset_registers();

    ChipClock conversions;
    uint32_t corrupt_reads = 0;
};

}  // namespace sim::devices

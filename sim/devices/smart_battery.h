// A smart battery's gauge on SMBus, as the firmware's battery monitors read it: word
// commands (two bytes, low first), block commands (a length byte, then the data) and,
// for some makers, bare reads without a length byte; a packet error code follows words
// and blocks when the gauge sends one. Each maker's gauge (Kind) has its own commands:
//
//   all      0x08 temperature (0.1 K), 0x09 voltage (mV), 0x0A current (mA, negative
//            while discharging), 0x0F remaining and 0x10 full-charge capacity (mAh),
//            0x17 cycle count, 0x1A specification info, 0x1C serial number,
//            0x20 manufacturer name (block)
//   generic, Maxell, Rotoye   cells 1-12 at 0x3F down to 0x34 (0 past the last cell)
//   Maxell   capacities reported halved; claims a specification with PEC but sends none
//   Rotoye   a second temperature at 0x48
//   NeoDesign  the cell count at 0x5C, cells at 0x30 + i; always with PEC
//   SUI 3/6  cells 1-4 as a block at 0x28, the current as four bare bytes at 0x2A; no PEC
//
// Generic and Rotoye gauges send PEC when their specification version is above 2. The
// readings are the model's `pack()`; a feed refreshes them before every command, for
// instance from the world's battery.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "sim/devices/register_file.h"

namespace sim::world {
class Battery;
}

namespace sim::devices {

class SmartBattery : public RegisterFile {
public:
    enum class Kind { generic, maxell, rotoye, neodesign, sui3, sui6 };

    static constexpr uint8_t kAddress = 0x0B;
    static constexpr int kMaxCells = 12;

    // What the gauge reports, in its own units.
    struct Pack {
        uint16_t voltage_mv = 16800;
        int32_t current_ma = 0;  // positive while charging
        uint16_t remaining_mah = 5000;
        uint16_t full_charge_mah = 5000;
        uint16_t temperature_dk = 2981;   // 0.1 K
        uint16_t temperature2_dk = 2981;  // Rotoye's second sensor
        uint16_t cycle_count = 7;
        uint16_t serial_number = 0x2A51;
        uint8_t cell_count = 4;
        uint16_t cells_mv[kMaxCells] = {4200, 4200, 4200, 4200};
    };

    using Feed = std::function<void(SmartBattery &)>;

    explicit SmartBattery(Kind kind);

    Kind kind() const { return kind_; }
    Pack &pack() { return pack_; }

    // The specification version (bits 4-7 of 0x1A) and the maker's name.
    void set_specification_version(uint8_t version) { version_ = version; }
    void set_manufacturer(const std::string &name) { manufacturer_ = name; }

    // Takes the world's battery: each cell its share of the voltage, the current, and
    // the remaining charge of its capacity.
    void follow(const world::Battery &battery);
    void set_feed(Feed feed) { feed_ = std::move(feed); }
    // A feed from the world attached to the board (brought up to the clock first).
    static Feed world_feed();

    // Faults: the next `count` packet error codes are wrong; every block reports
    // `length` as its length (-1: the true one).
    void corrupt_next_pec(uint32_t count) { bad_pecs_ = count; }
    void set_block_length_override(int length) { block_length_override_ = length; }

    // Reads of each command (counted at the first byte of each read).
    uint32_t command_reads(uint8_t command) const { return command_reads_[command]; }

    uint8_t bus_read_at(uint8_t command, uint32_t offset) override;

private:
    bool sends_pec() const;
    void build_response(uint8_t command);
    void word(uint16_t value);
    void block(const uint8_t *data, uint8_t length);
    void append_pec(uint8_t command);
    // Cell `index` (0-based) of the generic layout.
    uint16_t cell(int index) const;
    uint16_t scaled_capacity(uint16_t mah) const;

    Kind kind_;
    Pack pack_;
    uint8_t version_ = 3;
    std::string manufacturer_;
    Feed feed_;
    uint32_t bad_pecs_ = 0;
    int block_length_override_ = -1;
    uint32_t command_reads_[kRegisters] = {};

    uint8_t response_[40] = {};
    uint32_t response_length_ = 0;
};

}  // namespace sim::devices

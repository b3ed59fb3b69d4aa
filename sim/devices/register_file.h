// A chip's registers as the bus sees them: 256 byte registers with hooks for reads and
// writes. Chip models derive from it and give registers their meaning; the bus ports
// (SpiRegisterPort, I2cRegisterPort) turn bus bytes into register accesses.
#pragma once

#include <stdint.h>

namespace sim::devices {

class RegisterFile {
public:
    static constexpr unsigned kRegisters = 256;

    virtual ~RegisterFile() = default;

    // Bus side: one register read or written by the firmware. Writes to read-only
    // registers are dropped.
    virtual uint8_t bus_read(uint8_t reg);
    virtual void bus_write(uint8_t reg, uint8_t value);
    // Byte `offset` of a read that began at register `first`: by default the registers
    // follow one another. A chip that answers each command with a message of its own
    // (SMBus) gives the bytes of that message instead.
    virtual uint8_t bus_read_at(uint8_t first, uint32_t offset) { return bus_read(uint8_t(first + offset)); }

    // Model side: the chip itself changes a register (no hook runs).
    uint8_t get(uint8_t reg) const { return regs[reg]; }
    void set(uint8_t reg, uint8_t value) { regs[reg] = value; }
    void set_read_only(uint8_t reg) { read_only[reg] = true; }

    // Accesses by the firmware, per register.
    uint32_t reads(uint8_t reg) const { return read_count[reg]; }
    uint32_t writes(uint8_t reg) const { return write_count[reg]; }

protected:
    // Called after a firmware write has been stored.
    virtual void on_write(uint8_t, uint8_t) {}

private:
    uint8_t regs[kRegisters] = {};
    bool read_only[kRegisters] = {};
    uint32_t read_count[kRegisters] = {};
    uint32_t write_count[kRegisters] = {};
};

}  // namespace sim::devices

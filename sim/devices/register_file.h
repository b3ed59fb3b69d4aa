// A chip's registers as the bus sees them: 256 byte registers with hooks for reads and
// writes. Chip models derive from it and give registers their meaning; the bus ports
// (SpiRegisterPort, I2cRegisterPort) turn bus bytes into register accesses.
//
// Options of a chip's register protocol:
// - a register that does not advance the address: a burst streams through it (a FIFO's
//   data register, an upload port);
// - indirect windows: two registers hold a 16-bit address whose register a third one
//   reads or writes, for chips with more registers than one byte addresses.
#pragma once

#include <stdint.h>

#include <map>

namespace sim::devices {

class RegisterFile {
public:
    static constexpr unsigned kRegisters = 256;
    static constexpr unsigned kMaxIndirectWindows = 2;

    // Which accesses go through an indirect window's data register.
    enum class Access : uint8_t { read, write, read_write };
    struct IndirectWindow {
        uint8_t address_high;
        uint8_t address_low;
        uint8_t data;
        Access access;
    };

    virtual ~RegisterFile() = default;

    // Bus side: one register read or written by the firmware. Writes to read-only
    // registers are dropped.
    virtual uint8_t bus_read(uint8_t reg);
    virtual void bus_write(uint8_t reg, uint8_t value);
    // Byte `offset` of a read that began at register `first`: by default the registers
    // follow one another (but for those that keep the address). A chip that answers each
    // command with a message of its own (SMBus) gives the bytes of that message instead.
    virtual uint8_t bus_read_at(uint8_t first, uint32_t offset);
    // The end of one access (a chip select released).
    virtual void end_of_access() {}
    // Where the address goes after an access of `reg` within a burst.
    bool increments_after(uint8_t reg) const { return !fixed_address[reg]; }
    // Whether the chip acknowledges its address: a dead chip does not.
    virtual bool answers() { return true; }

    // Model side: the chip itself changes a register (no hook runs).
    uint8_t get(uint8_t reg) const { return regs[reg]; }
    void set(uint8_t reg, uint8_t value) { regs[reg] = value; }
    void set_read_only(uint8_t reg) { read_only[reg] = true; }
    void set_no_increment(uint8_t reg, bool fixed = true) { fixed_address[reg] = fixed; }
    void add_indirect_window(const IndirectWindow &window);
    // Registers behind the indirect windows (0 until written).
    uint8_t get_indirect(uint16_t address) const;
    void set_indirect(uint16_t address, uint8_t value) { indirect[address] = value; }
    void clear_indirect() { indirect.clear(); }

    // Accesses by the firmware, per register.
    uint32_t reads(uint8_t reg) const { return read_count[reg]; }
    uint32_t writes(uint8_t reg) const { return write_count[reg]; }

protected:
    // Called after a firmware write has been stored.
    virtual void on_write(uint8_t, uint8_t) {}
    // Called after a firmware write through an indirect window has been stored.
    virtual void on_indirect_write(uint16_t, uint8_t) {}

private:
    // The window whose data register `reg` is for this kind of access, or null.
    const IndirectWindow *window_at(uint8_t reg, bool write) const;
    uint16_t window_address(const IndirectWindow &window) const;

    uint8_t regs[kRegisters] = {};
    bool read_only[kRegisters] = {};
    bool fixed_address[kRegisters] = {};
    uint32_t read_count[kRegisters] = {};
    uint32_t write_count[kRegisters] = {};
    IndirectWindow windows[kMaxIndirectWindows] = {};
    unsigned window_count = 0;
    std::map<uint16_t, uint8_t> indirect;
};

}  // namespace sim::devices

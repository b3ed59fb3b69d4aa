/*
 * Carries out bus accesses on a flat array of byte registers and on a sparse map reached through
 * address and data windows. A write is counted first, then dropped, sent through a window or
 * stored, and a hook runs after storing.
 */
#include "sim/devices/register_file.h"

namespace sim::devices {

uint8_t RegisterFile::bus_read(uint8_t reg)
{
    read_count[reg]++;
    if (const IndirectWindow *window = window_at(reg, false)) {
        return get_indirect(window_address(*window));
    }
    return regs[reg];
}

void RegisterFile::bus_write(uint8_t reg, uint8_t value)
{
    write_count[reg]++;
    if (read_only[reg]) {
        return;
    }
    if (const IndirectWindow *window = window_at(reg, true)) {
        const uint16_t address = window_address(*window);
        indirect[address] = value;
        on_indirect_write(address, value);
        return;
    }
    regs[reg] = value;
    on_write(reg, value);
}

uint8_t RegisterFile::bus_read_at(uint8_t first, uint32_t offset)
{
    uint8_t reg = first;
    // The walk stops at the first fixed register, so later bytes stream from it: from 0x10, offset
    // 3 reads 0x13, or 0x11 if 0x11 is fixed.
    for (uint32_t i = 0; i < offset && increments_after(reg); i++) {
        reg++;
    }
    return bus_read(reg);
}

void RegisterFile::add_indirect_window(const IndirectWindow &window)
{
    if (window_count < kMaxIndirectWindows) {
        windows[window_count++] = window;
    }
}

uint8_t RegisterFile::get_indirect(uint16_t address) const
{
    const auto it = indirect.find(address);
    return it == indirect.end() ? 0 : it->second;
}

const RegisterFile::IndirectWindow *RegisterFile::window_at(uint8_t reg, bool write) const
{
    for (unsigned i = 0; i < window_count; i++) {
        const IndirectWindow &w = windows[i];
        // For one-way windows both comparisons must agree: a read window matches when write is
        // false, because false == false.
        const bool serves = w.access == Access::read_write || (w.access == Access::write) == write;
        if (w.data == reg && serves) {
            return &w;
        }
    }
    return nullptr;
}

uint16_t RegisterFile::window_address(const IndirectWindow &window) const
{
    return uint16_t(regs[window.address_high] << 8 | regs[window.address_low]);
}

}  // namespace sim::devices

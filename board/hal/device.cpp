/*
 * Builds register access on the bus driver's transfer(), reports successful register reads and
 * writes to an optional callback, and keeps a table of expected register values. Writes marked as
 * checked fill that table; repeated calls of check_next_register read back one entry at a time and
 * rewrite a wrong one. The table must be set up before values are recorded, or they are ignored.
 */
#include "board/hal/device.h"

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"

namespace NV_HAL {

Device::~Device()
{
    board_free(checked.regs);
}

bool Device::read_registers(uint8_t first_reg, uint8_t *receive, uint32_t n)
{
    const uint8_t reg = first_reg | read_flag;
    if (!transfer(&reg, 1, receive, n)) {
        return false;
    }
    if (register_rw_callback) {
        register_rw_callback(first_reg, receive, n, false);
    }
    return true;
}

bool Device::write_register(uint8_t reg, uint8_t value, bool checked_reg)
{
    if (checked_reg) {
        // Recorded before the transfer, so the expected value stands even if the write fails, and
        // a later check can restore it.
        set_checked_register(reg, value);
    }
    const uint8_t buf[2] = {reg, value};
    if (!transfer(buf, sizeof(buf), nullptr, 0)) {
        return false;
    }
    if (register_rw_callback) {
        register_rw_callback(reg, &value, 1, true);
    }
    return true;
}

bool Device::transfer_bank(uint8_t bank, const uint8_t *send, uint32_t n_send, uint8_t *receive,
                           uint32_t n_receive)
{
    // Without a bank callback the bank number is ignored and the transfer goes straight out.
    if (bank_select_callback && !bank_select_callback(bank)) {
        return false;
    }
    return transfer(send, n_send, receive, n_receive);
}

bool Device::read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *receive, uint32_t n)
{
    const uint8_t reg = first_reg | read_flag;
    if (!transfer_bank(bank, &reg, 1, receive, n)) {
        return false;
    }
    if (register_rw_callback) {
        register_rw_callback(first_reg, receive, n, false);
    }
    return true;
}

bool Device::write_bank_register(uint8_t bank, uint8_t reg, uint8_t value, bool checked_reg)
{
    if (checked_reg) {
        set_checked_register(bank, reg, value);
    }
    const uint8_t buf[2] = {reg, value};
    if (!transfer_bank(bank, buf, sizeof(buf), nullptr, 0)) {
        return false;
    }
    if (register_rw_callback) {
        register_rw_callback(reg, &value, 1, true);
    }
    return true;
}

bool Device::setup_checked_registers(uint8_t n, uint8_t frequency)
{
    board_free(checked.regs);
    // Earlier entries are lost here, and if the allocation fails the empty table makes every check
    // return true.
    checked = {};
    checked.regs = static_cast<checkreg *>(board_calloc(n, sizeof(checkreg)));
    if (checked.regs == nullptr) {
        return false;
    }
    checked.n_allocated = n;
    checked.frequency = frequency;
    return true;
}

void Device::set_checked_register(uint8_t bank, uint8_t reg, uint8_t value)
{
    if (checked.regs == nullptr) {
        return;
    }
    // One entry per bank and register: writing a register again changes its expected value instead
    // of using another slot.
    for (uint8_t i = 0; i < checked.n_set; i++) {
        checkreg &entry = checked.regs[i];
        if (entry.bank == bank && entry.regnum == reg) {
            entry.value = value;
            return;
        }
    }
    if (checked.n_set == checked.n_allocated) {
        console_printf("Not enough checked registers for reg 0x%02x on device 0x%x\n", unsigned(reg),
                       unsigned(bus_id));
        return;
    }
    checked.regs[checked.n_set++] = checkreg{bank, reg, value};
}

bool Device::check_next_register()
{
    if (checked.n_set == 0) {
        return true;
    }
    // With frequency 10, nine calls return true without bus traffic and the tenth reads a
    // register.
    if (++checked.counter < checked.frequency) {
        return true;
    }
    checked.counter = 0;

    const checkreg &reg = checked.regs[checked.next];
    // The bank selected here serves both reads and the write-back below, which do not select it
    // again.
    if (bank_select_callback && !bank_select_callback(reg.bank)) {
        checked.last_reg_fail = reg;
        return false;
    }
    uint8_t first = 0;
    if (!read_registers(reg.regnum, &first, 1) || first != reg.value) {
        // One misread is forgiven: only a second wrong value counts as changed.
        uint8_t second = 0;
        if (!read_registers(reg.regnum, &second, 1) || second != reg.value) {
            write_register(reg.regnum, reg.value);
            checked.last_reg_fail = checkreg{reg.bank, reg.regnum, first};
            return false;
        }
    }
    // Reached only after a match, so a failing register is tried again at the next check; with
    // three entries, index 2 wraps to 0.
    checked.next = uint8_t((checked.next + 1) % checked.n_set);
    return true;
}

bool Device::check_next_register(checkreg &fail)
{
    if (check_next_register()) {
        return true;
    }
    fail = checked.last_reg_fail;
    return false;
}

}  // namespace NV_HAL

/*
 * Keeps a chip's internal flash in a byte buffer, so that code written for the flash controller
 * runs on the host. Erase and program requests pass two gates, first the controller's own checks
 * (unlocked, in range, aligned), then the power-cut counter, before they touch the bytes. The key
 * sequence must therefore come before any erase or programming. The calls in the host namespace
 * steer the same shared state: where the bytes live, when power is cut, and how many requests were
 * refused.
 */
#include <string.h>

#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/flash.h"
#include "platform/mcu/host/flash_model.h"

namespace mcu {

namespace {

struct Model {
    std::vector<uint8_t> own = std::vector<uint8_t>(kFlashSize, 0xFF);
    // Points into this object's own buffer until another is attached, so the model is handed out
    // by reference: a copy would still point into the original.
    uint8_t *bytes = own.data();
    bool locked = true;
    uint8_t key_step = 0;
    bool data_cache = true;
    bool hsi = true;
    uint64_t operations = 0;
    bool cut_armed = false;
    uint64_t cut_at = 0;
    uint32_t refused = 0;
};

Model &model()
{
    static Model m;
    return m;
}

uint32_t sector_offset(uint8_t sector)
{
    uint32_t offset = 0;
    for (uint8_t i = 0; i < sector; i++) {
        offset += kFlashSectorSizes[i];
    }
    return offset;
}

// Counts one operation; false once power is cut.
bool powered_operation()
{
    Model &m = model();
    // The count stops once it reaches `cut_at`, so the cut holds until power is restored. Armed
    // with n = 3 at count 10, operations 11 to 13 succeed and the next fails.
    if (m.cut_armed && m.operations >= m.cut_at) {
        return false;
    }
    m.operations++;
    return true;
}

bool programmable(uint32_t address, uint32_t size)
{
    Model &m = model();
    const bool inside = address >= kFlashBase && address - kFlashBase + size <= kFlashSize;
    if (m.locked || !inside || address % size != 0) {
        m.refused++;
        return false;
    }
    return true;
}

void program(uint32_t address, const uint8_t *data, uint32_t size)
{
    // The controller's checks run first, so a refused request uses up none of the operations left
    // before a cut.
    if (!programmable(address, size) || !powered_operation()) {
        return;
    }
    uint8_t *target = model().bytes + (address - kFlashBase);
    for (uint32_t i = 0; i < size; i++) {
        // Programming can clear bits but not set them: 0x3C written over 0xF0 leaves 0x30.
        target[i] &= data[i];
    }
}

}  // namespace

bool flash_busy() { return false; }  // every operation completes within its call
bool flash_locked() { return model().locked; }

void flash_write_key(uint32_t key)
{
    Model &m = model();
    if (m.key_step == 0 && key == kFlashKey1) {
        m.key_step = 1;
        return;
    }
    if (m.key_step == 1 && key == kFlashKey2) {
        m.locked = false;
    }
    // A wrong or repeated key starts the sequence over: key 1, key 1, key 2 leaves the controller
    // locked.
    m.key_step = 0;
}

void flash_lock()
{
    model().locked = true;
    model().key_step = 0;
}

void flash_clear_status() {}
void flash_data_cache_enable(bool on) { model().data_cache = on; }
void flash_data_cache_reset() {}

void flash_start_sector_erase(uint8_t sector, FlashParallelism)
{
    Model &m = model();
    if (m.locked || sector >= kFlashSectorCount) {
        m.refused++;
        return;
    }
    // Time is charged before the power check, so an erase lost to a cut still takes its full time.
    if (kernel::host::running()) {
        kernel::host::charge_time(host::flash_erase_time_us(sector));
    }
    if (!powered_operation()) {
        return;
    }
    memset(m.bytes + sector_offset(sector), 0xFF, kFlashSectorSizes[sector]);
}

void flash_program_word(uint32_t address, uint32_t value)
{
    uint8_t bytes[4];
    memcpy(bytes, &value, sizeof(bytes));
    program(address, bytes, sizeof(bytes));
}

void flash_program_halfword(uint32_t address, uint16_t value)
{
    uint8_t bytes[2];
    memcpy(bytes, &value, sizeof(bytes));
    program(address, bytes, sizeof(bytes));
}

void flash_end_programming() {}

const volatile uint8_t *flash_memory(uint32_t address)
{
    return model().bytes + (address - kFlashBase);
}

bool hsi_running() { return model().hsi; }

namespace host {

void flash_attach(uint8_t *bytes)
{
    model().bytes = bytes != nullptr ? bytes : model().own.data();
}

uint8_t *flash_bytes() { return model().bytes; }

uint32_t flash_erase_time_us(uint8_t sector)
{
    switch (kFlashSectorSizes[sector]) {
    case 16 * 1024:
        return 250000;
    case 64 * 1024:
        return 550000;
    default:
        return 1000000;
    }
}

uint64_t flash_operations() { return model().operations; }
void flash_reset_operations() { model().operations = 0; }

void flash_cut_power_after(uint64_t n)
{
    model().cut_armed = true;
    // An absolute count, so reset the operation count before arming a cut, not after.
    model().cut_at = model().operations + n;
}

void flash_restore_power() { model().cut_armed = false; }

bool flash_power_cut()
{
    return model().cut_armed && model().operations >= model().cut_at;
}

void set_hsi_running(bool running) { model().hsi = running; }

uint32_t flash_refused_programs() { return model().refused; }

}  // namespace host

}  // namespace mcu

/*
 * Erases and programs the internal flash and checks the result by reading it back. Both operations
 * take the kernel's system lock, unlock the controller, clear old status flags, start the work,
 * poll until the controller is idle and lock it again. unlock and lock also switch the data cache
 * off and on, and both do nothing while flash_keep_unlocked is set. Erase times are noted for
 * stm32_flash_recent_erase.
 */
#include "board/common/flash.h"

#include <string.h>

#include "board/hal/system.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/flash.h"

namespace {

constexpr uint32_t RECENT_ERASE_MS = 3000;
constexpr uint32_t FLASH_END = mcu::kFlashBase + mcu::kFlashSize;

uint32_t sector_addresses[mcu::kFlashSectorCount];
bool sector_addresses_known;
volatile uint32_t last_erase_ms;
// No erase since boot is no recent erase, however young the clock is.
volatile bool erased_since_boot;
bool flash_keep_unlocked;

void wait_idle()
{
    while (mcu::flash_busy()) {
    }
}

void unlock()
{
    if (flash_keep_unlocked) {
        return;
    }
    wait_idle();
    if (mcu::flash_locked()) {
        mcu::flash_write_key(mcu::kFlashKey1);
        mcu::flash_write_key(mcu::kFlashKey2);
    }
    // With the data cache off, the read-back comes from the flash itself and not from a stale
    // cache line.
    mcu::flash_data_cache_enable(false);
}

void lock()
{
    if (flash_keep_unlocked) {
        return;
    }
    wait_idle();
    mcu::flash_lock();
    // The reset drops lines cached before the change and has to come while the cache is still
    // disabled, so enabling it is the last step.
    mcu::flash_data_cache_reset();
    mcu::flash_data_cache_enable(true);
}

template <typename T>
T read_flash(uint32_t address)
{
    T value;
    // Reading single bytes through a volatile pointer makes no demand on alignment and keeps the
    // compiler from dropping the read-back.
    const volatile uint8_t *p = mcu::flash_memory(address);
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); i++) {
        bytes[i] = p[i];
    }
    memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

uint32_t stm32_flash_getnumpages()
{
    return mcu::kFlashSectorCount;
}

uint32_t stm32_flash_getpageaddr(uint32_t page)
{
    if (page >= mcu::kFlashSectorCount) {
        return 0;
    }
    // The table is built on first use by summing sizes: sector 2 starts at the base plus the sizes
    // of sectors 0 and 1.
    if (!sector_addresses_known) {
        uint32_t address = mcu::kFlashBase;
        for (uint8_t i = 0; i < mcu::kFlashSectorCount; i++) {
            sector_addresses[i] = address;
            address += mcu::kFlashSectorSizes[i];
        }
        sector_addresses_known = true;
    }
    return sector_addresses[page];
}

uint32_t stm32_flash_getpagesize(uint32_t page)
{
    return page < mcu::kFlashSectorCount ? mcu::kFlashSectorSizes[page] : 0;
}

bool stm32_flash_ispageerased(uint32_t page)
{
    if (page >= mcu::kFlashSectorCount) {
        return false;
    }
    const uint32_t address = stm32_flash_getpageaddr(page);
    for (uint32_t offset = 0; offset < stm32_flash_getpagesize(page); offset += 4) {
        // Erased flash reads as all ones, so the first other word settles the answer.
        if (read_flash<uint32_t>(address + offset) != 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

bool stm32_flash_erasepage(uint32_t page)
{
    if (page >= mcu::kFlashSectorCount) {
        return false;
    }
    // Stamped before and after the erase, so the recent-erase window covers the operation and then
    // runs its full length from the end.
    last_erase_ms = NV_HAL::millis();
    erased_since_boot = true;
    kernel::sys_lock();
    wait_idle();
    unlock();
    mcu::flash_clear_status();
    mcu::flash_start_sector_erase(uint8_t(page), mcu::FlashParallelism::x32);
    wait_idle();
    mcu::flash_end_programming();
    lock();
    kernel::sys_unlock();
    last_erase_ms = NV_HAL::millis();
    return stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t addr, const void *buf, uint32_t count)
{
    // Comparing count with the space left avoids a wrapping sum: 0x08000000 + 0xFFFFFFFE would
    // wrap to 0x07FFFFFE and seem to fit.
    if ((count & 1) != 0 || addr < mcu::kFlashBase || addr > FLASH_END || count > FLASH_END - addr ||
        !mcu::hsi_running()) {
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    bool ok = true;
    kernel::sys_lock();
    unlock();
    mcu::flash_clear_status();
    wait_idle();
    // Whole words go first while the address is word-aligned. 10 bytes at 0x08000000 take two
    // words and one halfword; at 0x08000002 they take five halfwords.
    while (count >= 4 && (addr & 3) == 0) {
        uint32_t word;
        memcpy(&word, bytes, sizeof(word));
        mcu::flash_program_word(addr, word);
        wait_idle();
        if (read_flash<uint32_t>(addr) != word) {
            // A mismatch ends both loops but still passes through the closing steps, so the
            // controller and the system lock are released.
            ok = false;
            break;
        }
        addr += 4;
        bytes += 4;
        count -= 4;
    }
    while (ok && count > 0) {
        uint16_t half;
        memcpy(&half, bytes, sizeof(half));
        mcu::flash_program_halfword(addr, half);
        wait_idle();
        if (read_flash<uint16_t>(addr) != half) {
            ok = false;
            break;
        }
        addr += 2;
        bytes += 2;
        count -= 2;
    }
    mcu::flash_end_programming();
    lock();
    kernel::sys_unlock();
    return ok;
}

void stm32_flash_keep_unlocked(bool set)
{
    // The flag changes after unlock() here and before lock() below, because both return early
    // while it is set.
    if (set) {
        unlock();
        flash_keep_unlocked = true;
        return;
    }
    flash_keep_unlocked = false;
    lock();
}

bool stm32_flash_recent_erase()
{
    return erased_since_boot && NV_HAL::millis() - last_erase_ms < RECENT_ERASE_MS;
}

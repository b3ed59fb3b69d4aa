#include "board/chibios/storage.h"

#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/flash.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "board/hwdef.h"
#include "platform/mcu/flash.h"

namespace ChibiOS {

namespace {

constexpr uint8_t FLASH_ATTEMPTS = 5;
constexpr uint32_t WRITE_EXPECTED_MS = 1;
constexpr uint32_t ERASE_EXPECTED_MS = 1000;
constexpr uint32_t RE_INIT_INTERVAL_MS = 5000;
constexpr uint32_t HEALTHY_DIRTY_MS = 2000;

StorageBackupHook backup_hook;

}  // namespace

void set_storage_backup_hook(StorageBackupHook hook)
{
    backup_hook = hook;
}

Storage::Storage() :
    _flash(_buffer, FLASH_SECTOR_SIZE,
           NV_FlashStorage::FlashWrite::bind<Storage, &Storage::_flash_write_data>(this),
           NV_FlashStorage::FlashRead::bind<Storage, &Storage::_flash_read_data>(this),
           NV_FlashStorage::FlashErase::bind<Storage, &Storage::_flash_erase_sector>(this),
           NV_FlashStorage::FlashEraseOK::bind<Storage, &Storage::_flash_erase_ok>(this))
{
    _flash.set_units_joined(NV_FlashStorage::UnitsJoined::bind<Storage, &Storage::_lines_joined>(this));
}

void Storage::_storage_open()
{
    if (_initialisedType != StorageNone) {
        return;
    }
    WITH_SEMAPHORE(sem);
    if (_initialisedType != StorageNone) {
        return;  // another thread opened it meanwhile
    }
    _dirty_mask.clearall();
    _joined_mask.clearall();
    if (!hwdef::FEATURE_FLASH_STORAGE) {
        memset(_buffer, 0, sizeof(_buffer));
        _initialisedType = StorageRAM;
        console_printf("Initialised Storage type=%d (RAM only)\n", int(_initialisedType));
        return;
    }
    console_printf("Storage: Using flash pages %u and %u\n", unsigned(_flash_page), unsigned(_flash_page + 1));
    if (!_flash.init()) {
        NV_HAL::panic("Unable to init flash storage");
    }
    if (backup_hook != nullptr) {
        backup_hook(_buffer, sizeof(_buffer));
    }
    _initialisedType = StorageFlash;
    console_printf("Initialised Storage type=%d\n", int(_initialisedType));
}

void Storage::_mark_dirty(uint16_t loc, uint16_t length)
{
    if (length == 0) {
        return;
    }
    const uint16_t last = uint16_t((loc + length - 1) >> CH_STORAGE_LINE_SHIFT);
    for (uint16_t line = loc >> CH_STORAGE_LINE_SHIFT; line <= last; line++) {
        _dirty_mask.set(line);
        if (line < last) {
            _joined_mask.set(line);
        }
    }
}

// The lines that would go to flash together with a write of `lines`: the pending
// writes joined to them through shared lines.
Storage::Lines Storage::_pending_around(Lines lines) const
{
    while (lines.first > 0 && _dirty_mask.get(lines.first) && _joined_mask.get(uint16_t(lines.first - 1)) &&
           _dirty_mask.get(uint16_t(lines.first - 1))) {
        lines.first--;
    }
    while (lines.last + 1 < CH_STORAGE_NUM_LINES && _dirty_mask.get(lines.last) && _joined_mask.get(lines.last) &&
           _dirty_mask.get(uint16_t(lines.last + 1))) {
        lines.last++;
    }
    return lines;
}

// Whether a pending write covers lines `line` and `line` + 1 (the flash log asks while
// it copies the image, under the semaphore).
bool Storage::_lines_joined(uint16_t line)
{
    return _joined_mask.get(line) && _dirty_mask.get(line) && _dirty_mask.get(uint16_t(line + 1));
}

// Writes the pending lines that end at `top` (at most one block) to flash. Under the
// semaphore. False when the flash log did not take them; they stay pending.
bool Storage::_write_pending_below(uint16_t top)
{
    uint16_t first = top;
    while (first > 0 && top - first + 1 < LINES_PER_BLOCK && _joined_mask.get(uint16_t(first - 1)) &&
           _dirty_mask.get(uint16_t(first - 1))) {
        first--;
    }
    const uint16_t offset = uint16_t(first << CH_STORAGE_LINE_SHIFT);
    const uint16_t length = uint16_t((top - first + 1) << CH_STORAGE_LINE_SHIFT);
    hal.scheduler->expect_delay_ms(WRITE_EXPECTED_MS);
    const bool written = _flash.write(offset, length);
    hal.scheduler->expect_delay_ms(0);
    if (!written) {
        // Also when the log refused the write without trying the flash (after a failed
        // start-over): only another start-over brings it back.
        _re_init_after_failure(0, offset, length);
        return false;
    }
    // The line below loses its tie to these: whatever it still holds goes on its own.
    for (uint16_t line = first > 0 ? uint16_t(first - 1) : first; line <= top; line++) {
        _joined_mask.clear(line);
        if (line >= first) {
            _dirty_mask.clear(line);
        }
    }
    return true;
}

// Writes every pending line within `lines` to flash, highest first. Under the semaphore.
void Storage::_write_pending_within(Lines lines)
{
    for (int32_t line = lines.last; line >= lines.first; line--) {
        if (_dirty_mask.get(uint16_t(line)) && !_write_pending_below(uint16_t(line))) {
            return;
        }
    }
}

void Storage::read_block(void *dst, uint16_t loc, size_t n)
{
    if (n > CH_STORAGE_SIZE || loc > CH_STORAGE_SIZE - n) {
        return;
    }
    _storage_open();
    if (n > 0) {  // a read of nothing may come without a buffer
        memcpy(dst, &_buffer[loc], n);
    }
}

void Storage::write_block(uint16_t loc, const void *src, size_t n)
{
    if (n > CH_STORAGE_SIZE || loc > CH_STORAGE_SIZE - n) {
        return;
    }
    // Opened first: before that the RAM image is not yet the stored one.
    _storage_open();
    if (memcmp(src, &_buffer[loc], n) == 0) {
        return;
    }
    WITH_SEMAPHORE(sem);
    const Lines lines{uint16_t(loc >> CH_STORAGE_LINE_SHIFT), uint16_t((loc + n - 1) >> CH_STORAGE_LINE_SHIFT)};
    const Lines joined = _pending_around(lines);
    if (joined.count() > LINES_PER_BLOCK) {
        _write_pending_within(joined);
    }
    memcpy(&_buffer[loc], src, n);
    _mark_dirty(loc, uint16_t(n));
}

// The storage thread, every millisecond. It holds the semaphore while it writes a block,
// so that what goes to flash is one moment of the image.
void Storage::_timer_tick()
{
    if (_initialisedType == StorageNone) {
        return;
    }
    WITH_SEMAPHORE(sem);
    if (_initialisedType == StorageRAM) {
        _dirty_mask.clearall();
        _joined_mask.clearall();
    }
    const int16_t top = _dirty_mask.last_set();
    if (top < 0) {
        _last_empty_ms = NV_HAL::millis();
        return;
    }
    _write_pending_below(uint16_t(top));
}

bool Storage::healthy()
{
    return _initialisedType != StorageNone && NV_HAL::millis() - _last_empty_ms < HEALTHY_DIRTY_MS;
}

bool Storage::has_pending_writes()
{
    if (!sem.take_nonblocking()) {
        return true;
    }
    const bool pending = _dirty_mask.first_set() >= 0;
    sem.give();
    return pending;
}

bool Storage::erase()
{
    _storage_open();
    WITH_SEMAPHORE(sem);
    // RAM and flash start over together, so that what is read now is what a boot reads.
    memset(_buffer, 0, sizeof(_buffer));
    _dirty_mask.clearall();
    _joined_mask.clearall();
    return _initialisedType == StorageRAM || _flash.erase_all();
}

bool Storage::get_storage_ptr(void *&ptr, size_t &size)
{
    if (_initialisedType == StorageNone) {
        return false;
    }
    ptr = _buffer;
    size = CH_STORAGE_SIZE;
    return true;
}

uint32_t Storage::_flash_addr(uint8_t sector, uint32_t offset)
{
    return hal.flash->getpageaddr(_flash_page + sector) + offset;
}

bool Storage::_flash_write_data(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length)
{
    bool ok = false;
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS && !ok; attempt++) {
        hal.scheduler->expect_delay_ms(WRITE_EXPECTED_MS);
        ok = hal.flash->write(_flash_addr(sector, offset), data, length);
        hal.scheduler->expect_delay_ms(0);
        if (!ok) {
            hal.scheduler->delay(1);
        }
    }
    if (!ok) {
        _re_init_after_failure(sector, offset, length);
    }
    return ok;
}

// Starts the flash log over from the RAM image, at most every 5 s and only while
// erasing is allowed.
void Storage::_re_init_after_failure(uint8_t sector, uint32_t offset, uint16_t length)
{
    if (!_flash_erase_ok() || NV_HAL::millis() - _last_re_init_ms <= RE_INIT_INTERVAL_MS) {
        return;
    }
    _last_re_init_ms = NV_HAL::millis();
    const bool reinit = _flash.re_initialise();
    console_printf("Storage: failed at %u:%u for %u - re-init %u\n", unsigned(sector), unsigned(offset),
                   unsigned(length), unsigned(reinit));
}

bool Storage::_flash_read_data(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length)
{
    const volatile uint8_t *flash = mcu::flash_memory(_flash_addr(sector, offset));
    for (uint16_t i = 0; i < length; i++) {
        data[i] = flash[i];
    }
    return true;
}

bool Storage::_flash_erase_sector(uint8_t sector)
{
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS; attempt++) {
        hal.scheduler->expect_delay_ms(ERASE_EXPECTED_MS);
        const bool ok = hal.flash->erasepage(_flash_page + sector);
        hal.scheduler->expect_delay_ms(0);
        if (ok) {
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

bool Storage::_flash_erase_ok()
{
    return !hal.util->get_soft_armed();
}

}  // namespace ChibiOS

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/storage.h"
#include "core/common/bitmask.h"
#include "core/storage/flash_storage.h"

namespace ChibiOS {

// Called once with the image just loaded from flash, to keep a copy elsewhere; the SD
// card glue installs its backup here.
using StorageBackupHook = void (*)(const uint8_t *image, size_t size);
void set_storage_backup_hook(StorageBackupHook hook);

// The persistent storage image: kept whole in RAM, read and written there at once, and
// written back to the flash log in internal flash sectors 1 and 2 by the storage
// thread, one flash block per millisecond. The image is loaded from flash on the first
// read or write after boot.
//
// Each write reaches flash whole: the changed 8-byte lines of one write, and of the
// writes still pending that share a line with it, go out together in one block of the
// log (up to 8 lines), which a power cut leaves either written or not. A write that
// would join pending writes into more lines than a block holds first sends those to
// flash. Blocks go out from the highest changed line down, so that a record appended
// to an area (its header below its value) is never in flash before its value.
class Storage : public NV_HAL::Storage {
public:
    static constexpr uint16_t CH_STORAGE_SIZE = NV_HAL::HAL_STORAGE_SIZE;
    static constexpr uint8_t CH_STORAGE_LINE_SHIFT = 3;
    static constexpr uint16_t CH_STORAGE_LINE_SIZE = 1U << CH_STORAGE_LINE_SHIFT;
    static constexpr uint16_t CH_STORAGE_NUM_LINES = CH_STORAGE_SIZE / CH_STORAGE_LINE_SIZE;
    static constexpr uint8_t STORAGE_FLASH_PAGE = 1;
    static constexpr uint32_t FLASH_SECTOR_SIZE = 16384;

    // StorageRAM: a board without writable flash keeps the image for the session only.
    enum StorageType : uint8_t { StorageNone = 0, StorageRAM = 1, StorageFlash = 2 };

    Storage();

    void init() override {}
    bool erase() override;
    void read_block(void *dst, uint16_t loc, size_t n) override;
    void write_block(uint16_t loc, const void *src, size_t n) override;
    void _timer_tick() override;
    bool healthy() override;
    bool get_storage_ptr(void *&ptr, size_t &size) override;
    // Whether written lines still wait to reach flash (also while a block is being
    // written).
    bool has_pending_writes() override;

private:
    // Lines first..last of the image, inclusive.
    struct Lines {
        uint16_t first;
        uint16_t last;
        uint16_t count() const { return uint16_t(last - first + 1); }
    };

    void _storage_open();
    void _mark_dirty(uint16_t loc, uint16_t length);
    Lines _pending_around(Lines lines) const;
    bool _lines_joined(uint16_t line);
    bool _write_pending_below(uint16_t top);
    void _write_pending_within(Lines lines);
    bool _flash_write_data(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length);
    bool _flash_read_data(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length);
    bool _flash_erase_sector(uint8_t sector);
    bool _flash_erase_ok();
    void _re_init_after_failure(uint8_t sector, uint32_t offset, uint16_t length);
    uint32_t _flash_addr(uint8_t sector, uint32_t offset);

    uint8_t _initialisedType = StorageNone;
    alignas(4) uint8_t _buffer[CH_STORAGE_SIZE];
    static constexpr uint16_t LINES_PER_BLOCK = NV_FlashStorage::max_write / CH_STORAGE_LINE_SIZE;

    Bitmask<CH_STORAGE_NUM_LINES> _dirty_mask;
    // Bit i: a pending write covers lines i and i + 1, so they go to flash together.
    Bitmask<CH_STORAGE_NUM_LINES> _joined_mask;
    // Guards the image, both masks and the flash log: held while lines are written.
    Semaphore sem;
    uint16_t _flash_page = STORAGE_FLASH_PAGE;
    uint32_t _last_re_init_ms = 0;
    uint32_t _last_empty_ms = 0;
    NV_FlashStorage _flash;
};

}  // namespace ChibiOS

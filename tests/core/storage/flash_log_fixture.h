// A two-sector flash for the storage log: erased bytes read 0xFF, programming only
// clears bits, one half-word at a time, and power can be cut after any number of
// operations (each half-word programmed and each sector erase counts as one). After
// the cut nothing reaches the flash any more.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/storage/flash_storage.h"

class FlashLogFixture {
public:
    static constexpr uint32_t kSectorSize = 16384;

    FlashLogFixture() : sectors(2, std::vector<uint8_t>(kSectorSize, 0xFF)) {}

    NV_FlashStorage make_log()
    {
        return NV_FlashStorage(image, kSectorSize,
                               NV_FlashStorage::FlashWrite::bind<FlashLogFixture, &FlashLogFixture::write>(this),
                               NV_FlashStorage::FlashRead::bind<FlashLogFixture, &FlashLogFixture::read>(this),
                               NV_FlashStorage::FlashErase::bind<FlashLogFixture, &FlashLogFixture::erase>(this),
                               NV_FlashStorage::FlashEraseOK::bind<FlashLogFixture, &FlashLogFixture::erase_ok>(this));
    }

    bool write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length)
    {
        if (sector > 1 || offset + length > kSectorSize || length % 2 != 0) {
            return false;
        }
        for (uint16_t i = 0; i < length; i += 2) {
            if (!operation()) {
                return false;
            }
            sectors[sector][offset + i] &= data[i];
            sectors[sector][offset + i + 1] &= data[i + 1];
        }
        return memcmp(&sectors[sector][offset], data, length) == 0;
    }
    bool read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length)
    {
        if (sector > 1 || offset + length > kSectorSize) {
            return false;
        }
        memcpy(data, &sectors[sector][offset], length);
        return true;
    }
    bool erase(uint8_t sector)
    {
        if (sector > 1 || !operation()) {
            return false;
        }
        memset(sectors[sector].data(), 0xFF, kSectorSize);
        erases++;
        return true;
    }
    bool erase_ok() { return erase_allowed; }

    uint32_t header(uint8_t sector) const
    {
        uint32_t h;
        memcpy(&h, sectors[sector].data(), 4);
        return h;
    }
    void set_header(uint8_t sector, uint32_t h) { memcpy(sectors[sector].data(), &h, 4); }

    // Power: operations done so far, and a cut after `n` more (none when negative).
    uint64_t operations = 0;
    int64_t cut_after = -1;
    void restore_power() { cut_after = -1; }

    uint8_t image[NV_FlashStorage::storage_size] = {};
    std::vector<std::vector<uint8_t>> sectors;
    bool erase_allowed = true;
    int erases = 0;

private:
    bool operation()
    {
        if (cut_after == 0) {
            return false;
        }
        if (cut_after > 0) {
            cut_after--;
        }
        operations++;
        return true;
    }
};

// The internal flash of the processor: 1 MB in 12 sectors of unequal sizes, mapped
// at 0x08000000. Erased bytes read 0xFF.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint8_t kFlashSectorCount = 12;
constexpr uint32_t kFlashSectorSizes[kFlashSectorCount] = {
    16 * 1024, 16 * 1024, 16 * 1024, 16 * 1024, 64 * 1024, 128 * 1024,
    128 * 1024, 128 * 1024, 128 * 1024, 128 * 1024, 128 * 1024, 128 * 1024,
};

constexpr uint32_t flash_size()
{
    uint32_t total = 0;
    for (uint32_t size : kFlashSectorSizes) {
        total += size;
    }
    return total;
}

constexpr uint32_t kFlashSize = flash_size();
static_assert(kFlashSize == 1024 * 1024, "the processor has 1 MB of flash");

}  // namespace mcu

#include "control/terrain/terrain_block.h"

#include <string.h>

#include "core/crc/crc.h"

namespace terrain {

uint16_t block_crc(const grid_block &block)
{
    grid_block copy;
    memcpy(&copy, &block, sizeof(copy));
    copy.crc = 0;
    return crc16_ccitt(reinterpret_cast<const uint8_t *>(&copy), sizeof(copy), 0);
}

bool slot_holds_block(const grid_io_block &slot, uint32_t bytes_read, int32_t lat, int32_t lon, uint16_t spacing,
                      int32_t margin)
{
    const grid_block &b = slot.block;
    return bytes_read == SLOT_SIZE && same_position(b.lat, lat, margin) && same_position(b.lon, lon, margin) &&
           b.bitmap != 0 && b.spacing == spacing && b.version == FILE_VERSION && b.crc == block_crc(b);
}

}  // namespace terrain

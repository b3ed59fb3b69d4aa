/*
 * Handles single terrain blocks: computes their checksum, blends a height from four neighbouring
 * grid points and decides whether a slot read from the card is usable. The slot check recomputes
 * the checksum that the io thread stores before writing.
 */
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

bool interpolate(const grid_block &g, uint8_t x, uint8_t y, float fx, float fy, float &height)
{
    if (x >= BLOCK_SPACING_X || y >= BLOCK_SPACING_Y || !point_present(g, x, y) ||
        !point_present(g, x, uint8_t(y + 1)) || !point_present(g, uint8_t(x + 1), y) ||
        !point_present(g, uint8_t(x + 1), uint8_t(y + 1))) {
        return false;
    }
    const float h00 = g.height[x][y];
    const float h01 = g.height[x][y + 1];
    const float h10 = g.height[x + 1][y];
    const float h11 = g.height[x + 1][y + 1];
    // Blends north within each column, then east between the two. With h00 = 100, h10 = 110, h01 =
    // 120, h11 = 130, fx = 0.5 and fy = 0.25 the columns give 105 and 125, so the height is 110.
    height = (h11 * fx + (1.0f - fx) * h01) * fy + (h10 * fx + (1.0f - fx) * h00) * (1.0f - fy);
    return true;
}

bool slot_holds_block(const grid_io_block &slot, uint32_t bytes_read, int32_t lat, int32_t lon, uint16_t spacing,
                      int32_t margin)
{
    const grid_block &b = slot.block;
    return bytes_read == SLOT_SIZE && same_position(b.lat, lat, margin) && same_position(b.lon, lon, margin) &&
           b.bitmap != 0 && b.spacing == spacing && b.version == FILE_VERSION && b.crc == block_crc(b);
}

}  // namespace terrain

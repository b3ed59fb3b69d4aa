// Fuzz target of the terrain files: random slot bytes (as many as a read returned, up
// to a whole slot) are checked against a requested block, as the card reader does, and
// heights are interpolated from whatever was accepted at random points. An accepted slot
// must be the requested block with data, version 1 and a matching CRC; no height may be
// taken from a missing point; nothing may crash or read out of bounds.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "control/terrain/terrain_block.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // Byte 0: bit 0 gives the slot its right CRC, bit 1 asks for the block it names
    // (otherwise for the block at 0, 0), bits 2-7 pick the margin.
    const uint8_t mode = data[0];
    data++;
    size--;
    terrain::grid_io_block slot;
    memset(&slot, 0, sizeof(slot));
    const size_t got = size < sizeof(slot) ? size : sizeof(slot);
    memcpy(slot.buffer, data, got);
    if (mode & 1) {
        slot.block.crc = terrain::block_crc(slot.block);
    }
    const int32_t lat = (mode & 2) ? slot.block.lat : 0;
    const int32_t lon = (mode & 2) ? slot.block.lon : 0;
    const int32_t margin = mode >> 2;
    const bool accepted = terrain::slot_holds_block(slot, uint32_t(got), lat, lon, 100, margin);
    if (accepted) {
        check(got == terrain::SLOT_SIZE && slot.block.bitmap != 0 && slot.block.version == 1 &&
              slot.block.spacing == 100 && slot.block.crc == terrain::block_crc(slot.block));
        check(terrain::same_position(slot.block.lat, lat, margin) && terrain::same_position(slot.block.lon, lon, margin));
    }
    // Heights from the slot as read, at points chosen by the input's tail.
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        const uint8_t x = uint8_t(data[i] % 26);  // a few beyond the block's own
        const uint8_t y = uint8_t(data[i + 1] % 30);
        const float fx = float(data[i + 2]) / 255.0f;
        const float fy = float(data[i + 3]) / 255.0f;
        float h = 0.0f;
        if (terrain::interpolate(slot.block, x, y, fx, fy, h)) {
            check(x < terrain::BLOCK_SPACING_X && y < terrain::BLOCK_SPACING_Y && terrain::point_present(slot.block, x, y));
            check(isfinite(h) && h >= -32768.0f && h <= 32767.0f);
        }
    }
    return 0;
}

#pragma once

// One block of the terrain grid as it is kept in memory, in the cards' files and in the
// messages of the ground station: 28 x 32 heights (x north, y east) at the grid spacing,
// transferred and marked present in 7 x 8 sub-grids of 4 x 4 heights.

#include <stdint.h>

namespace terrain {

constexpr uint8_t SUBGRID_SIZE = 4;
constexpr uint8_t BLOCK_MUL_X = 7;
constexpr uint8_t BLOCK_MUL_Y = 8;
constexpr uint8_t BLOCK_SIZE_X = SUBGRID_SIZE * BLOCK_MUL_X;  // 28 rows north
constexpr uint8_t BLOCK_SIZE_Y = SUBGRID_SIZE * BLOCK_MUL_Y;  // 32 columns east
// Blocks start every 24 points north and every 28 points east, so that neighbours share
// 4 rows and 4 columns and every interpolation finds its four points in one block.
constexpr uint8_t BLOCK_SPACING_X = BLOCK_SIZE_X - SUBGRID_SIZE;
constexpr uint8_t BLOCK_SPACING_Y = BLOCK_SIZE_Y - SUBGRID_SIZE;
constexpr uint8_t SUBGRIDS = BLOCK_MUL_X * BLOCK_MUL_Y;  // 56
constexpr uint64_t ALL_SUBGRIDS = (uint64_t(1) << SUBGRIDS) - 1;
constexpr uint16_t FILE_VERSION = 1;
// One block per slot of a file; the bytes after the block are padding.
constexpr uint16_t SLOT_SIZE = 2048;

// The block in its stored form (little-endian, packed, 1821 bytes).
struct __attribute__((packed)) grid_block {
    uint64_t bitmap;  // bit n set when sub-grid n is present
    int32_t lat;      // 1e-7 degrees, south-west corner
    int32_t lon;
    uint16_t crc;  // CRC-16 (0x1021, from 0) of the block with this field 0
    uint16_t version;
    uint16_t spacing;  // m
    int16_t height[BLOCK_SIZE_X][BLOCK_SIZE_Y];  // m above mean sea level
    uint16_t grid_idx_x;  // block index north within the degree square
    uint16_t grid_idx_y;  // block index east
    int16_t lon_degrees;
    int8_t lat_degrees;
};
static_assert(sizeof(grid_block) == 1821, "grid block is 1821 bytes");

// A file slot: the block and its padding.
union grid_io_block {
    grid_block block;
    uint8_t buffer[SLOT_SIZE];
};
static_assert(sizeof(grid_io_block) == SLOT_SIZE, "slot is 2048 bytes");

// The sub-grid holding grid point (x, y).
inline uint8_t subgrid_of(uint8_t x, uint8_t y)
{
    return uint8_t((x / SUBGRID_SIZE) * BLOCK_MUL_Y + y / SUBGRID_SIZE);
}

inline bool point_present(const grid_block &block, uint8_t x, uint8_t y)
{
    return (block.bitmap & (uint64_t(1) << subgrid_of(x, y))) != 0;
}

// Two latitudes or longitudes that differ by at most `margin` (1e-7 degrees) are the same.
inline bool same_position(int32_t a, int32_t b, int32_t margin)
{
    const int64_t d = int64_t(a) - int64_t(b);
    return d <= margin && d >= -margin;
}

uint16_t block_crc(const grid_block &block);

// The height between grid points (x, y) and (x + 1, y + 1) (x below 24, y below 28) at
// fractions fx north and fy east; false when one of the four points is missing.
bool interpolate(const grid_block &block, uint8_t x, uint8_t y, float fx, float fy, float &height);

// Whether `slot` (of which `bytes_read` were read from the card) holds the block at
// lat, lon (within `margin`) at `spacing` with at least one sub-grid, version 1 and a
// matching CRC.
bool slot_holds_block(const grid_io_block &slot, uint32_t bytes_read, int32_t lat, int32_t lon, uint16_t spacing,
                      int32_t margin);

}  // namespace terrain

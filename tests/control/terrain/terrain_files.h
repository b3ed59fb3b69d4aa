// The terrain files as a reader outside the firmware sees them: 2048-byte slots, each
// the 1821-byte block decoded field by field from its little-endian bytes, the CRC
// computed bit by bit here.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace terrain_files {

constexpr size_t SLOT = 2048;
constexpr size_t BLOCK = 1821;

struct Block {
    uint64_t bitmap;
    int32_t lat;
    int32_t lon;
    uint16_t crc;
    uint16_t version;
    uint16_t spacing;
    int16_t height[28][32];
    uint16_t grid_idx_x;
    uint16_t grid_idx_y;
    int16_t lon_degrees;
    int8_t lat_degrees;
    bool crc_ok;
};

inline uint64_t le(const std::string &b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
    }
    return v;
}

inline void put_le(std::string &b, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; i++) {
        b[at + i] = char((v >> (8 * i)) & 0xFF);
    }
}

// CRC-16, polynomial 0x1021, from 0, no reflection, over the block with its crc field 0.
inline uint16_t reference_crc(std::string block)
{
    put_le(block, 16, 2, 0);
    uint16_t crc = 0;
    for (size_t i = 0; i < BLOCK; i++) {
        crc ^= uint16_t(uint8_t(block[i]) << 8);
        for (int k = 0; k < 8; k++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

inline Block decode(const std::string &slot)
{
    Block b{};
    b.bitmap = le(slot, 0, 8);
    b.lat = int32_t(le(slot, 8, 4));
    b.lon = int32_t(le(slot, 12, 4));
    b.crc = uint16_t(le(slot, 16, 2));
    b.version = uint16_t(le(slot, 18, 2));
    b.spacing = uint16_t(le(slot, 20, 2));
    for (size_t x = 0; x < 28; x++) {
        for (size_t y = 0; y < 32; y++) {
            b.height[x][y] = int16_t(le(slot, 22 + 2 * (x * 32 + y), 2));
        }
    }
    b.grid_idx_x = uint16_t(le(slot, 1814, 2));
    b.grid_idx_y = uint16_t(le(slot, 1816, 2));
    b.lon_degrees = int16_t(le(slot, 1818, 2));
    b.lat_degrees = int8_t(le(slot, 1820, 1));
    b.crc_ok = reference_crc(slot.substr(0, BLOCK)) == b.crc;
    return b;
}

// The slots of a file that hold a block (a non-zero bitmap), by slot number.
inline std::map<size_t, Block> blocks_of(const std::string &file)
{
    std::map<size_t, Block> out;
    for (size_t at = 0; at + SLOT <= file.size(); at += SLOT) {
        if (le(file, at, 8) != 0) {
            out[at / SLOT] = decode(file.substr(at, SLOT));
        }
    }
    return out;
}

}  // namespace terrain_files

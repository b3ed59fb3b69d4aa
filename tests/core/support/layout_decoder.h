// Reads the stored byte layouts back independently of the firmware's own code: the
// flash log of the storage image (two sectors), the parameters area inside the
// image, and the parameter records in that area.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace layout {

constexpr size_t kImageSize = 15360;

inline uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Sector header: 0x51685B in the upper 24 bits, state in the low byte
// (0xFF available, 0xFE in use, 0xFC full).
enum class Sector { available, in_use, full, bad };
inline Sector sector_state(const uint8_t *sector)
{
    const uint32_t h = le32(sector);
    if ((h >> 8) != 0x51685B) {
        return Sector::bad;
    }
    switch (h & 0xFF) {
    case 0xFF: return Sector::available;
    case 0xFE: return Sector::in_use;
    case 0xFC: return Sector::full;
    default: return Sector::bad;
    }
}

// Replays the valid blocks of one sector into the image. Block: 16-bit header
// (state bits 0-1: 0 valid, 1 being written, 3 erased; bits 2-12 offset / 8; bits
// 13-15 number of 8-byte units - 1), then the data.
inline bool replay_sector(const uint8_t *sector, size_t sector_size, uint8_t *image)
{
    size_t at = 4;
    while (at + 2 <= sector_size) {
        const uint16_t h = le16(sector + at);
        if (h == 0xFFFF) {
            return true;
        }
        const size_t length = ((h >> 13) + 1) * 8;
        const size_t target = ((h >> 2) & 0x7FF) * 8;
        if ((h & 3) == 0) {
            if (at + 2 + length > sector_size || target + length > kImageSize) {
                return false;
            }
            memcpy(image + target, sector + at + 2, length);
        } else if ((h & 3) != 1) {
            return false;
        }
        at += 2 + length;
    }
    return true;
}

// The image the two sectors hold: the full sector first, then the one in use.
inline bool decode_flash_log(const uint8_t *s0, const uint8_t *s1, size_t sector_size, uint8_t *image)
{
    memset(image, 0, kImageSize);
    const uint8_t *sectors[2] = {s0, s1};
    Sector states[2] = {sector_state(s0), sector_state(s1)};
    for (Sector wanted : {Sector::full, Sector::in_use}) {
        for (int i = 0; i < 2; i++) {
            if (states[i] == wanted && !replay_sector(sectors[i], sector_size, image)) {
                return false;
            }
        }
    }
    return true;
}

// The parameters area: image bytes 0-1535, 4096-5375 and 8192-14335, joined.
inline std::vector<uint8_t> params_area(const uint8_t *image)
{
    std::vector<uint8_t> area;
    for (auto chunk : {std::pair<size_t, size_t>{0, 1536}, {4096, 1280}, {8192, 6144}}) {
        area.insert(area.end(), image + chunk.first, image + chunk.first + chunk.second);
    }
    return area;
}

// One parameter record: header word (bits 0-7 key low, 8-12 type, 13 key bit 8,
// 14-31 group element) and the value.
struct Record {
    uint16_t key;
    uint8_t type;
    uint32_t group_element;
    std::vector<uint8_t> value;
    size_t offset;
};

inline size_t value_size(uint8_t type)
{
    static const size_t sizes[] = {0, 1, 2, 4, 4, 12};
    return type < 6 ? sizes[type] : 0;
}

// The records of the area after its 4-byte header ('P', 'A', 6, 0), up to the
// sentinel 0x003FFFFF. `ended` tells whether a sentinel was met.
inline std::vector<Record> param_records(const std::vector<uint8_t> &area, bool *ended = nullptr)
{
    std::vector<Record> records;
    size_t at = 4;
    if (ended != nullptr) {
        *ended = false;
    }
    while (at + 4 <= area.size()) {
        const uint32_t h = le32(&area[at]);
        Record r;
        r.key = uint16_t((h & 0xFF) | ((h >> 13) & 1) << 8);
        r.type = uint8_t((h >> 8) & 0x1F);
        r.group_element = h >> 14;
        r.offset = at;
        if (h == 0x003FFFFF || h == 0 || h == 0xFFFFFFFF || r.type == 0x1F || r.key == 0x1FF) {
            if (ended != nullptr) {
                *ended = true;
            }
            break;
        }
        const size_t size = value_size(r.type);
        if (at + 4 + size > area.size()) {
            break;
        }
        r.value.assign(area.begin() + long(at + 4), area.begin() + long(at + 4 + size));
        records.push_back(r);
        at += 4 + (size == 0 ? 0 : size);
    }
    return records;
}

}  // namespace layout

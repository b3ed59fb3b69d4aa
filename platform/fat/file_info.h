#pragma once

// What stat and directory reads report about one entry.

#include <stdint.h>

namespace fat {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// FAT date: (year - 1980) << 9 | month << 5 | day. FAT time: hour << 11 | minute << 5 |
// seconds / 2. A packed time stamp (get_fattime) holds the date in its upper 16 bits.
struct FileInfo {
    uint32_t size;
    uint16_t date;  // of the last modification
    uint16_t time;
    uint8_t attributes;
    char name[256];  // UTF-8; the short name when the long one does not fit; empty at the end
};

}  // namespace fat

/*
 * Shared numbers for the on-disk layout: directory entries, long-name parts, cluster-count limits
 * and the FSInfo sector, plus the test for the signature that ends a boot sector.
 */
#pragma once

// Constants shared by the parts of the volume implementation.

#include <stdint.h>

namespace fat {

constexpr uint8_t kDrive = 0;
constexpr uint32_t kNoSector = 0xFFFFFFFF;
constexpr uint32_t kUnknownCount = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kEntriesPerSector = 16;
constexpr uint32_t kMaxDirEntries = 65536;  // the largest directory FAT allows
constexpr uint8_t kDeletedEntry = 0xE5;
constexpr uint8_t kAttrLongNamePart = 0x0F;
constexpr uint8_t kLastLongPart = 0x40;
constexpr uint32_t kCharsPerLongPart = 13;
// 20 parts of 13 characters hold 260, the smallest whole number of parts that fits a 255-character
// name.
constexpr uint32_t kMaxLongParts = 20;  // 255 characters
constexpr uint32_t kMinFat32Clusters = 65525;
constexpr uint32_t kMinFat16Clusters = 4085;
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

// FSInfo sector fields.
constexpr uint32_t kFsInfoLeadSignature = 0x41615252;
constexpr uint32_t kFsInfoStructSignature = 0x61417272;
constexpr uint32_t kFsInfoTrailSignature = 0xAA550000;
constexpr uint32_t kFsInfoFreeCount = 488;
constexpr uint32_t kFsInfoNextFree = 492;

// The caller must pass a full 512-byte sector, since the last two bytes are read.
inline bool has_boot_signature(const uint8_t* sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

}  // namespace fat

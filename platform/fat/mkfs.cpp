// Formatting: one FAT32 volume over the whole disk (no partition table), two FATs,
// data clusters aligned to the cluster size, cluster size chosen by the disk size.

#include <string.h>

#include "platform/fat/bytes.h"
#include "platform/fat/volume.h"
#include "platform/fat/volume_internal.h"

namespace fat {

namespace {

constexpr uint32_t kReservedSectors = 32;
constexpr uint32_t kFsInfoSector = 1;
constexpr uint32_t kBackupBootSector = 6;
constexpr uint32_t kFatCopies = 2;
constexpr uint32_t kRootCluster = 2;
constexpr uint8_t kMediaFixed = 0xF8;
constexpr uint32_t kSectorsPerMiB = 2048;

struct Layout {
    uint32_t total;
    uint32_t sectors_per_cluster;
    uint32_t reserved;
    uint32_t fat_size;
    uint32_t clusters;
};

// Sectors per cluster for the disk size: larger disks get larger clusters, which keeps
// the FAT small and writes long.
uint32_t cluster_size_for(uint32_t total)
{
    static const struct {
        uint32_t up_to_mib;
        uint32_t sectors;
    } kTable[] = {{64, 1}, {128, 2}, {256, 4}, {8192, 8}, {16384, 16}, {32768, 32}};
    for (const auto& row : kTable) {
        if (total <= row.up_to_mib * kSectorsPerMiB) {
            return row.sectors;
        }
    }
    return 64;
}

// Falls back to smaller clusters when the disk is too small for enough FAT32 clusters.
bool plan(uint32_t total, Layout& layout)
{
    if (total < kMinFat32Clusters) {
        return false;
    }
    for (uint32_t spc = cluster_size_for(total); spc >= 1; spc /= 2) {
        uint32_t reserved = kReservedSectors;
        const uint64_t fat_size = ((uint64_t(total - reserved) / spc + 2) * 4 + kSectorSize - 1) / kSectorSize;
        uint64_t data_start = reserved + kFatCopies * fat_size;
        const uint32_t pad = uint32_t((spc - data_start % spc) % spc);
        reserved += pad;
        data_start += pad;
        if (data_start + spc > total) {
            continue;
        }
        const uint64_t clusters = (total - data_start) / spc;
        if (clusters >= kMinFat32Clusters && clusters <= kMaxFat32Clusters) {
            layout = Layout{total, spc, reserved, uint32_t(fat_size), uint32_t(clusters)};
            return true;
        }
    }
    return false;
}

void build_boot_sector(uint8_t* b, const Layout& l, uint32_t serial)
{
    static const uint8_t kBootCode[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};  // int 18h: not bootable
    memset(b, 0, kSectorSize);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    memcpy(b + 3, "RAVIRI  ", 8);
    store16(b + 11, kSectorSize);
    b[13] = uint8_t(l.sectors_per_cluster);
    store16(b + 14, l.reserved);
    b[16] = kFatCopies;
    b[21] = kMediaFixed;
    store16(b + 24, 63);   // sectors per track and heads: conventional values
    store16(b + 26, 255);
    store32(b + 32, l.total);
    store32(b + 36, l.fat_size);
    store32(b + 44, kRootCluster);
    store16(b + 48, kFsInfoSector);
    store16(b + 50, kBackupBootSector);
    b[64] = 0x80;
    b[66] = 0x29;
    store32(b + 67, serial);
    memcpy(b + 71, "NO NAME    ", 11);
    memcpy(b + 82, "FAT32   ", 8);
    memcpy(b + 90, kBootCode, sizeof kBootCode);
    b[510] = 0x55;
    b[511] = 0xAA;
}

void build_fsinfo(uint8_t* b, const Layout& l)
{
    memset(b, 0, kSectorSize);
    store32(b, kFsInfoLeadSignature);
    store32(b + 484, kFsInfoStructSignature);
    store32(b + kFsInfoFreeCount, l.clusters - 1);  // all but the root directory
    store32(b + kFsInfoNextFree, kRootCluster);
    store32(b + 508, kFsInfoTrailSignature);
}

void build_first_fat_sector(uint8_t* b)
{
    memset(b, 0, kSectorSize);
    store32(b, 0x0FFFFF00u | kMediaFixed);
    store32(b + 4, kEndOfChain);
    store32(b + 8, kEndOfChain);  // the root directory's single cluster
}

Result write(const uint8_t* buffer, uint32_t sector, uint32_t count)
{
    return disk_write(kDrive, buffer, sector, count) == kDiskOk ? FR_OK : FR_DISK_ERR;
}

Result format(uint8_t* work, uint32_t work_sectors)
{
    const DiskStatus status = disk_initialize(kDrive);
    if (status & (kDiskNotInitialised | kDiskNoMedium)) {
        return FR_NOT_READY;
    }
    if (status & kDiskWriteProtected) {
        return FR_WRITE_PROTECTED;
    }
    uint32_t total = 0;
    if (disk_ioctl(kDrive, kIoctlSectorCount, &total) != kDiskOk) {
        return FR_DISK_ERR;
    }
    Layout l;
    if (!plan(total, l)) {
        return FR_MKFS_ABORTED;
    }
    // Zero the reserved area, both FATs and the root cluster; the boot sector goes last,
    // so an interrupted format leaves no volume that looks whole.
    memset(work, 0, work_sectors * kSectorSize);
    const uint32_t end = l.reserved + kFatCopies * l.fat_size + l.sectors_per_cluster;
    Result r = FR_OK;
    for (uint32_t s = 0; s < end && r == FR_OK; s += work_sectors) {
        r = write(work, s, end - s < work_sectors ? end - s : work_sectors);
    }
    build_first_fat_sector(work);
    for (uint32_t copy = 0; copy < kFatCopies && r == FR_OK; copy++) {
        r = write(work, l.reserved + copy * l.fat_size, 1);
    }
    build_fsinfo(work, l);
    if (r == FR_OK) {
        r = write(work, kFsInfoSector, 1);
    }
    if (r == FR_OK) {
        r = write(work, kBackupBootSector + kFsInfoSector, 1);
    }
    build_boot_sector(work, l, get_fattime());
    if (r == FR_OK) {
        r = write(work, kBackupBootSector, 1);
    }
    if (r == FR_OK) {
        r = write(work, 0, 1);
    }
    if (r == FR_OK && disk_ioctl(kDrive, kIoctlSync, nullptr) != kDiskOk) {
        r = FR_DISK_ERR;
    }
    return r;
}

}  // namespace

Result Volume::mkfs(uint8_t* work, uint32_t work_size)
{
    forget();
    if (work != nullptr) {
        return work_size < kSectorSize ? FR_INVALID_PARAMETER : format(work, work_size / kSectorSize);
    }
    work = static_cast<uint8_t*>(ff_memalloc(kSectorSize));
    if (work == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    const Result r = format(work, 1);
    ff_memfree(work);
    return r;
}

}  // namespace fat

#pragma once

// The hooks the file system calls. The program defines them: the board glue on
// the aircraft, a RAM disk in the host tests. Sectors are 512 bytes.

#include <stddef.h>
#include <stdint.h>

namespace fat {

constexpr uint32_t kSectorSize = 512;

// Disk status bits returned by disk_initialize and disk_status.
using DiskStatus = uint8_t;
constexpr DiskStatus kDiskNotInitialised = 0x01;
constexpr DiskStatus kDiskNoMedium = 0x02;
constexpr DiskStatus kDiskWriteProtected = 0x04;

// Results of disk_read, disk_write and disk_ioctl.
enum DiskResult : uint8_t {
    kDiskOk = 0,
    kDiskError = 1,
    kDiskWriteProtect = 2,
    kDiskNotReady = 3,
    kDiskParameterError = 4,
};

// disk_ioctl commands.
constexpr uint8_t kIoctlSync = 0;         // flush the disk's own caches
constexpr uint8_t kIoctlSectorCount = 1;  // buffer: uint32_t, the number of sectors

DiskStatus disk_initialize(uint8_t drive);
DiskStatus disk_status(uint8_t drive);
DiskResult disk_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint32_t count);
DiskResult disk_write(uint8_t drive, const uint8_t* buffer, uint32_t sector, uint32_t count);
DiskResult disk_ioctl(uint8_t drive, uint8_t command, void* buffer);

// The current local time packed as a FAT time stamp: (year - 1980) << 25 | month << 21 |
// day << 16 | hour << 11 | minute << 5 | seconds / 2.
uint32_t get_fattime();

// Work buffers: null when the memory is not available.
void* ff_memalloc(size_t size);
void ff_memfree(void* block);

}  // namespace fat

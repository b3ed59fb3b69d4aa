/*
 * Keeps a sparse disk image in host memory and answers the file system's disk, time and memory
 * hooks from it. The disk hooks serve drive 0 from the disk last given to attach: they check the
 * request, then pass it sector by sector through the fault countdown to RamDisk::read or write. A
 * sector missing from the map stands for zeros, and peek, poke and save rely on that too. The
 * attached disk and the time stamp are globals shared by the whole process.
 */
#include "platform/fat/host/ram_disk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fat::host {

namespace {

// Borrowed, not owned: a disk must stay alive while it is attached.
RamDisk* g_disk = nullptr;
// The upper half 0x0021 is year 0, month 1 << 5 | day 1; the lower half is midnight.
uint32_t g_fattime = 0x210000;

bool all_zero(const uint8_t* p)
{
    for (uint32_t i = 0; i < kSectorSize; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// A countdown of 2 lets two sectors pass and fails the third; it then stays at 0, so later ones
// fail too until it is set anew.
bool fault(int64_t& countdown)
{
    if (countdown < 0) {
        return false;
    }
    if (countdown == 0) {
        return true;
    }
    countdown--;
    return false;
}

}  // namespace

RamDisk::RamDisk(uint32_t sectors) : sectors_(sectors) {}

void RamDisk::attach(RamDisk* disk)
{
    g_disk = disk;
}

void RamDisk::read(uint32_t sector, uint8_t* out) const
{
    const auto it = data_.find(sector);
    if (it == data_.end()) {
        memset(out, 0, kSectorSize);
    } else {
        memcpy(out, it->second.data(), kSectorSize);
    }
}

void RamDisk::write(uint32_t sector, const uint8_t* data)
{
    // Storing zeros drops the sector, so the map holds only sectors with content.
    if (all_zero(data)) {
        data_.erase(sector);
        return;
    }
    memcpy(data_[sector].data(), data, kSectorSize);
}

uint8_t RamDisk::peek(uint64_t offset) const
{
    uint8_t s[kSectorSize];
    read(uint32_t(offset / kSectorSize), s);
    return s[offset % kSectorSize];
}

void RamDisk::poke(uint64_t offset, uint8_t value)
{
    uint8_t s[kSectorSize];
    read(uint32_t(offset / kSectorSize), s);
    s[offset % kSectorSize] = value;
    write(uint32_t(offset / kSectorSize), s);
}

bool RamDisk::load(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    data_.clear();
    uint8_t s[kSectorSize];
    uint32_t n = 0;
    // A partial sector at the end is left out: 1300 bytes load as 2 sectors.
    while (fread(s, 1, kSectorSize, f) == kSectorSize) {
        write(n++, s);
    }
    fclose(f);
    sectors_ = n;
    return true;
}

bool RamDisk::save(const std::string& path) const
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    uint8_t s[kSectorSize];
    for (uint32_t n = 0; n < sectors_ && ok; n++) {
        read(n, s);
        ok = fwrite(s, 1, kSectorSize, f) == kSectorSize;
    }
    // fclose comes first so that the file is closed even after a failed write; it also reports
    // data that could not be flushed.
    return fclose(f) == 0 && ok;
}

void set_fattime(uint32_t fattime)
{
    g_fattime = fattime;
}

}  // namespace fat::host

namespace fat {

using host::fault;
using host::g_disk;

DiskStatus disk_status(uint8_t drive)
{
    if (drive != 0 || g_disk == nullptr || !g_disk->present) {
        return kDiskNotInitialised | kDiskNoMedium;
    }
    return g_disk->write_protected ? kDiskWriteProtected : 0;
}

DiskStatus disk_initialize(uint8_t drive)
{
    return disk_status(drive);
}

DiskResult disk_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint32_t count)
{
    if (drive != 0 || buffer == nullptr) {
        return kDiskParameterError;
    }
    if (g_disk == nullptr || !g_disk->present) {
        return kDiskNotReady;
    }
    // The 64-bit sum cannot wrap for a sector near the top of the 32-bit range.
    if (uint64_t(sector) + count > g_disk->sectors()) {
        return kDiskParameterError;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (fault(g_disk->reads_before_failure)) {
            return kDiskError;
        }
        g_disk->read(sector + i, buffer + i * kSectorSize);
        g_disk->reads++;
    }
    return kDiskOk;
}

DiskResult disk_write(uint8_t drive, const uint8_t* buffer, uint32_t sector, uint32_t count)
{
    if (drive != 0 || buffer == nullptr) {
        return kDiskParameterError;
    }
    if (g_disk == nullptr || !g_disk->present) {
        return kDiskNotReady;
    }
    if (g_disk->write_protected) {
        return kDiskWriteProtect;
    }
    if (uint64_t(sector) + count > g_disk->sectors()) {
        return kDiskParameterError;
    }
    for (uint32_t i = 0; i < count; i++) {
        // With the countdown at 3, a write of 8 sectors stores three and then fails.
        if (fault(g_disk->writes_before_failure)) {
            return kDiskError;
        }
        g_disk->write(sector + i, buffer + i * kSectorSize);
        g_disk->writes++;
    }
    return kDiskOk;
}

DiskResult disk_ioctl(uint8_t drive, uint8_t command, void* buffer)
{
    if (drive != 0) {
        return kDiskParameterError;
    }
    if (g_disk == nullptr || !g_disk->present) {
        return kDiskNotReady;
    }
    switch (command) {
    // Writes reach the map at once, so there is nothing to flush, and buffer may be null.
    case kIoctlSync:
        return kDiskOk;
    case kIoctlSectorCount:
        *static_cast<uint32_t*>(buffer) = g_disk->sectors();
        return kDiskOk;
    default:
        return kDiskParameterError;
    }
}

uint32_t get_fattime()
{
    return host::g_fattime;
}

void* ff_memalloc(size_t size)
{
    return size <= 4096 ? calloc(1, size) : nullptr;
}

void ff_memfree(void* block)
{
    free(block);
}

}  // namespace fat

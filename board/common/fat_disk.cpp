// The disk hooks of the FAT file system on the SD card: drive 0 only, each block
// transfer retried up to 5 times.

#include "board/common/memory.h"
#include "board/common/sdcard.h"
#include "board/common/time_base.h"
#include "platform/fat/disk.h"
#include "platform/mcu/mmc/mmc_spi.h"

namespace fat {

namespace {

// Counts the first try too, so a failing transfer is repeated at most 4 times.
constexpr uint8_t BLOCK_ATTEMPTS = 5;

DiskStatus drive_status(uint8_t drive)
{
    // A drive other than 0 looks like a card that is not ready, because a status has no parameter
    // error to return.
    if (drive != 0 || sdcard_mmc().state() != mcu::MMC_READY) {
        return kDiskNotInitialised;
    }
    return mcu::mmc_lld_is_write_protected(&sdcard_mmc()) ? kDiskWriteProtected : 0;
}

bool read_blocks(uint8_t *buffer, uint32_t sector, uint32_t count)
{
    mcu::MmcDriver &mmc = sdcard_mmc();
    if (!mmc.start_sequential_read(sector)) {
        return false;
    }
    // Block i lands at i * kSectorSize, so block 2 of a request starts two sectors into the
    // buffer.
    for (uint32_t i = 0; i < count; i++) {
        if (!mmc.sequential_read(buffer + i * kSectorSize)) {
            return false;
        }
    }
    return mmc.stop_sequential_read();
}

bool write_blocks(const uint8_t *buffer, uint32_t sector, uint32_t count)
{
    mcu::MmcDriver &mmc = sdcard_mmc();
    if (!mmc.start_sequential_write(sector)) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (!mmc.sequential_write(buffer + i * kSectorSize)) {
            return false;
        }
    }
    // The result of closing the sequence counts as well: blocks that were all accepted still make
    // a failed attempt if the stop fails.
    return mmc.stop_sequential_write();
}

}  // namespace

DiskStatus disk_initialize(uint8_t drive)
{
    // Does not start the card, only reports its state; the card driver must have reached MMC_READY
    // by other means.
    return drive_status(drive);
}

DiskStatus disk_status(uint8_t drive)
{
    return drive_status(drive);
}

DiskResult disk_read(uint8_t drive, uint8_t *buffer, uint32_t sector, uint32_t count)
{
    if (drive != 0) {
        return kDiskParameterError;
    }
    if (sdcard_mmc().state() != mcu::MMC_READY) {
        return kDiskNotReady;
    }
    // Each attempt starts again at the first sector and refills the buffer from its beginning.
    // After an error the buffer may hold part of the data.
    for (uint8_t attempt = 0; attempt < BLOCK_ATTEMPTS; attempt++) {
        if (read_blocks(buffer, sector, count)) {
            return kDiskOk;
        }
    }
    return kDiskError;
}

DiskResult disk_write(uint8_t drive, const uint8_t *buffer, uint32_t sector, uint32_t count)
{
    if (drive != 0) {
        return kDiskParameterError;
    }
    if (sdcard_mmc().state() != mcu::MMC_READY) {
        return kDiskNotReady;
    }
    // A repeat writes the same bytes to the same sectors, so blocks that an earlier attempt
    // completed are simply written again.
    for (uint8_t attempt = 0; attempt < BLOCK_ATTEMPTS; attempt++) {
        if (write_blocks(buffer, sector, count)) {
            return kDiskOk;
        }
    }
    return kDiskError;
}

DiskResult disk_ioctl(uint8_t drive, uint8_t command, void *buffer)
{
    if (drive != 0) {
        return kDiskParameterError;
    }
    switch (command) {
    // Nothing is buffered in this layer: disk_write reports success only after its sequence was
    // closed.
    case kIoctlSync:
        return kDiskOk;
    case kIoctlSectorCount: {
        uint32_t blocks = 0;
        if (!sdcard_mmc().get_capacity(blocks)) {
            return kDiskError;
        }
        *static_cast<uint32_t *>(buffer) = blocks;
        return kDiskOk;
    }
    default:
        return kDiskParameterError;
    }
}

uint32_t get_fattime()
{
    // The leading :: picks the global function; without it the call would find this one and
    // recurse without end. The two memory hooks below need it for the same reason.
    return ::get_fattime();
}

void *ff_memalloc(size_t size)
{
    return ::ff_memalloc(size);
}

void ff_memfree(void *block)
{
    ::ff_memfree(block);
}

}  // namespace fat

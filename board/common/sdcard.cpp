/*
 * Joins the SD card to the FAT file system over the board's "sdcard" SPI device. sdcard_init
 * obtains the device, starts the card driver MMCD1 and mounts the volume. From then on file access
 * enters through the disk hooks in namespace fat, goes to MMCD1, and comes back through the spi
 * hooks in namespace mcu, which act on `device`. Those hooks do nothing unless `running` is set,
 * so the flag has to go up before the driver starts and come down only after it has stopped.
 */
#include "board/common/sdcard.h"

#include "board/chibios/raw_console.h"
#include "board/chibios/scheduler.h"
#include "board/chibios/semaphores.h"
#include "board/chibios/spi_device.h"
#include "board/chibios/storage.h"
#include "board/common/memory.h"
#include "board/common/storage_backup.h"
#include "board/common/time_base.h"
#include "board/hal/hal.h"
#include "board/hal/spi_device.h"
#include "core/filesystem/filesystem.h"
#include "platform/fat/disk.h"
#include "platform/mcu/mmc/mmc_spi.h"

namespace {

constexpr uint8_t MOUNT_ATTEMPTS = 3;

mcu::MmcDriver MMCD1;
// Allocated by the first sdcard_init and kept from then on; null also means that MMCD1 has not
// been initialised yet.
uint8_t *mmc_work;
// Holds a raw pointer to the object that `device` owns, so it is filled again each time
// sdcard_init replaces the device.
mcu::MmcConfig mmc_config;
// Set while sdcard_init is still trying, not just once the volume is mounted.
bool running;
NV_HAL::OwnPtr<NV_HAL::SPIDevice> device;
HAL_Semaphore sem;
fat::Volume volume;
SdcardSlowdownReader slowdown_reader;

// The two configurations the card driver asks for; only their addresses matter.
const uint8_t low_speed_marker = 0;
// spiStartHook compares with the low-speed address alone; a configuration at another address means
// high speed.
const uint8_t high_speed_marker = 1;

// The storage image is backed up to the card when it is first opened, and the io thread
// keeps trying to mount a card that is not running.
const bool storage_backup_installed = (ChibiOS::set_storage_backup_hook(storage_backup_to_sdcard), true);
// The comma expression installs the hook during static construction, before firmware_main runs;
// the bool just gives the call a place to stand.
const bool remount_installed = (ChibiOS::set_sdcard_remount_hook([] { return NV::FS().retry_mount(); }), true);

// Every device of this board's SPI table is the board's own device class.
ChibiOS::SPIDevice *card_device()
{
    // The cast is unchecked and is needed because the bus calls go through the board's class, not
    // the general one.
    return static_cast<ChibiOS::SPIDevice *>(device.get());
}

}  // namespace

// The reader is called at every sdcard_init, so a changed slowdown takes effect at the next start
// of the card.
void sdcard_set_slowdown_reader(SdcardSlowdownReader reader)
{
    slowdown_reader = reader;
}

bool sdcard_running()
{
    return running;
}

fat::Volume &sdcard_volume()
{
    return volume;
}

bool sdcard_init()
{
    WITH_SEMAPHORE(sem);
    const uint8_t slowdown = slowdown_reader != nullptr ? slowdown_reader() : 0;
    // DMA-capable memory is asked for, since CCM is out of its reach. After a failed allocation
    // the next call tries again.
    if (mmc_work == nullptr) {
        mmc_work = static_cast<uint8_t *>(malloc_dma(mcu::kMmcWorkBufferSize));
        if (mmc_work == nullptr) {
            return false;
        }
        MMCD1.init(mmc_work);
    }
    // Calling this on a running card is a full restart: unmount, stop, then start again.
    if (running) {
        sdcard_stop();
    }
    // Must come before MMCD1.start, or the spi hooks would drop the driver's traffic.
    running = true;
    device = hal.spi != nullptr ? hal.spi->get_device("sdcard") : nullptr;
    if (!device) {
        console_printf("No sdcard SPI device found\n");
        running = false;
        return false;
    }
    device->set_slowdown(slowdown);
    mmc_config = mcu::MmcConfig{device.get(), &low_speed_marker, &high_speed_marker};
    for (uint8_t attempt = 0; attempt < MOUNT_ATTEMPTS; attempt++) {
        MMCD1.start(mmc_config);
        // The mount is tried only after a successful connect, because it reads the card through
        // disk hooks that demand MMC_READY.
        if (MMCD1.connect() && volume.mount() == fat::FR_OK) {
            console_printf("Successfully mounted SDCard (slowdown=%u)\n", unsigned(slowdown));
            return true;
        }
        // `running` is still true here, so the driver can reach the device while it shuts down;
        // the next attempt then begins from a stopped driver.
        MMCD1.disconnect();
        MMCD1.stop();
    }
    running = false;
    return false;
}

void sdcard_stop()
{
    // Unmounting comes before the driver stops and is done even when the card is not running.
    volume.unmount();
    if (running) {
        MMCD1.disconnect();
        MMCD1.stop();
        running = false;
    }
}

bool sdcard_retry()
{
    // A running card is left alone. The mkdir result is ignored, so a directory that already
    // exists does no harm.
    if (!running && sdcard_init()) {
        NV::FS().mkdir("/NVX");
    }
    return running;
}

mcu::MmcDriver &sdcard_mmc()
{
    return MMCD1;
}

namespace mcu {

void spiStartHook(void *, const void *config)
{
    if (running && device) {
        device->set_speed(config == &low_speed_marker ? NV_HAL::Device::SPEED_LOW : NV_HAL::Device::SPEED_HIGH);
    }
}

void spiStopHook(void *) {}

// Taking and releasing the bus are the same device call, told apart by its first argument.
void spiAcquireBusHook(void *)
{
    if (running && device) {
        card_device()->acquire_bus(true, true);
    }
}

void spiReleaseBusHook(void *)
{
    if (running && device) {
        card_device()->acquire_bus(false, true);
    }
}

void spiSelectHook(void *)
{
    if (running && device) {
        // The semaphore is held from select to unselect, covering the transfers between them;
        // spiUnselectHook undoes the two steps in reverse order.
        device->get_semaphore()->take_blocking();
        device->set_chip_select(true);
    }
}

void spiUnselectHook(void *)
{
    if (running && device) {
        device->set_chip_select(false);
        device->get_semaphore()->give();
    }
}

void spiIgnoreHook(void *, size_t n)
{
    if (running && device) {
        device->clock_pulse(uint32_t(n));
    }
}

void spiSendHook(void *, size_t n, const void *data)
{
    if (running && device) {
        device->transfer(static_cast<const uint8_t *>(data), uint32_t(n), nullptr, 0);
    }
}

void spiReceiveHook(void *, size_t n, void *data)
{
    if (running && device) {
        device->transfer(nullptr, 0, static_cast<uint8_t *>(data), uint32_t(n));
    }
}

// No card-detect switch and no write-protect switch on this board.
bool mmc_lld_is_card_inserted(MmcDriver *)
{
    // A missing card therefore shows up as a failed connect, not here.
    return true;
}

bool mmc_lld_is_write_protected(MmcDriver *)
{
    // With this answer drive_status does not report kDiskWriteProtected.
    return false;
}

}  // namespace mcu

// The disk hooks of the FAT file system on the card: drive 0 only, each block transfer
// retried up to 5 times. They live beside the card's start and stop so that linking the
// card in always brings them along.
namespace fat {

namespace {

constexpr uint8_t BLOCK_ATTEMPTS = 5;

// Reports the state only; starting the card is left to sdcard_init, even when asked through
// disk_initialize.
DiskStatus drive_status(uint8_t drive)
{
    if (drive != 0 || sdcard_mmc().state() != mcu::MMC_READY) {
        return kDiskNotInitialised;
    }
    return mcu::mmc_lld_is_write_protected(&sdcard_mmc()) ? kDiskWriteProtected : 0;
}

// One sequential run: block i lands at buffer + i * kSectorSize, and a failed stop fails the whole
// read.
bool read_blocks(uint8_t *buffer, uint32_t sector, uint32_t count)
{
    mcu::MmcDriver &mmc = sdcard_mmc();
    if (!mmc.start_sequential_read(sector)) {
        return false;
    }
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
    return mmc.stop_sequential_write();
}

}  // namespace

DiskStatus disk_initialize(uint8_t drive)
{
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
    // A retry repeats the whole run: if block 6 of 8 fails, the next attempt starts again at
    // `sector`.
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
    // A retry sends every block again, overwriting those already written with the same data.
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
    // Nothing is buffered in these hooks, as disk_write returns after its sequential write has
    // ended.
    case kIoctlSync:
        return kDiskOk;
    // `buffer` must point to a uint32_t, which is written only on success.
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
    // The leading :: picks the global function; without it this one would call itself.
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

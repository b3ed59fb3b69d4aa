#pragma once

// The SD card on SPI3: the card protocol runs on the "sdcard" SPI device, and the FAT
// volume on it is mounted at "/". The file system's FAT backend starts, stops and
// remounts the card through these calls.

#include "platform/fat/volume.h"
#include "platform/mcu/mmc/mmc_spi.h"

// Starts the card and mounts its volume (3 attempts); true when mounted. The card's
// high speed is slowed by the board parameter BRD_SD_SLOWDOWN.
bool sdcard_init();
// Unmounts the volume and stops the card.
void sdcard_stop();
// Starts a card that is not running and creates "/NVX" on it; true while running.
bool sdcard_retry();
bool sdcard_running();

// The volume mounted at "/", and the card driver under the disk hooks.
fat::Volume &sdcard_volume();
mcu::MmcDriver &sdcard_mmc();

// Where BRD_SD_SLOWDOWN comes from; the board configuration installs it. Without one
// the slowdown is 0.
using SdcardSlowdownReader = uint8_t (*)();
void sdcard_set_slowdown_reader(SdcardSlowdownReader reader);

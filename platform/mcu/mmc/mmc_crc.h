// The checksums of the SD card protocol: CRC7 of command frames and registers, CRC16
// (CCITT, initial 0) of data blocks. Both sides of the protocol use them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

uint8_t mmc_crc7(const uint8_t *data, size_t n);
uint16_t mmc_crc16(const uint8_t *data, size_t n);

}  // namespace mcu

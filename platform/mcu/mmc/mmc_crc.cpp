/*
 * Computes both checksums bit by bit, most significant bit first, from a start value of 0, so
 * empty input gives 0.
 */
#include "platform/mcu/mmc/mmc_crc.h"

namespace mcu {

uint8_t mmc_crc7(const uint8_t *data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t d = data[i];
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = uint8_t(crc << 1);
            // After the shift, bit 7 is the bit leaving the 7-bit remainder; the mask at the end
            // drops it.
            if ((d ^ crc) & 0x80) {
                crc ^= 0x09;
            }
            d = uint8_t(d << 1);
        }
    }
    return crc & 0x7F;
}

uint16_t mmc_crc16(const uint8_t *data, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = uint16_t(crc ^ (data[i] << 8));
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

}  // namespace mcu

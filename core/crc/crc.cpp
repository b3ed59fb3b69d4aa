/*
 * Computes checksums and hashes, some bit by bit and some through lookup tables. Functions that
 * take a running value add no seed or final inversion, so long data can be fed in pieces by
 * passing each result back in. The others start from a fixed value and need the whole message in
 * one call.
 */
#include "core/crc/crc.h"

uint16_t crc_crc4(const uint16_t words[8])
{
    uint16_t reg = 0;
    for (int i = 0; i < 16; i++) {
        const uint16_t word = words[i / 2];
        // Takes the high byte of each word first, whatever the CPU's byte order. All eight words
        // count, including any checksum stored in them.
        reg ^= (i % 2 == 0) ? uint16_t(word >> 8) : uint16_t(word & 0xFF);
        for (int bit = 0; bit < 8; bit++) {
            reg = (reg & 0x8000) ? uint16_t((reg << 1) ^ 0x3000) : uint16_t(reg << 1);
        }
    }
    return uint16_t((reg >> 12) & 0xF);
}

uint8_t crc_crc8(const uint8_t *data, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc = crc8_table[crc ^ data[i]];
    }
    return crc;
}

uint8_t crc8_dvb(uint8_t crc, uint8_t byte, uint8_t polynomial)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; bit++) {
        // Most significant bit first: from crc 0, byte 0x01 shifts up to 0x80 in seven steps, and
        // the eighth yields the polynomial itself.
        crc = (crc & 0x80) ? uint8_t((crc << 1) ^ polynomial) : uint8_t(crc << 1);
    }
    return crc;
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte)
{
    return crc8_dvb(crc, byte, 0xD5);
}

uint8_t crc8_dvb_s2_update(uint8_t crc, const void *data, size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < length; i++) {
        crc = crc8_dvb_s2(crc, bytes[i]);
    }
    return crc;
}

uint16_t crc_xmodem_update(uint16_t crc, uint8_t byte)
{
    crc ^= uint16_t(byte << 8);
    for (int bit = 0; bit < 8; bit++) {
        crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint16_t crc_xmodem(const uint8_t *data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc = crc_xmodem_update(crc, data[i]);
    }
    return crc;
}

uint16_t crc16_ccitt(const uint8_t *data, size_t length, uint16_t crc)
{
    for (size_t i = 0; i < length; i++) {
        crc = uint16_t((crc << 8) ^ crc16tab[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint16_t calc_crc_modbus(const uint8_t *data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            // Least significant bit first, so the register shifts right and 0xA001 is 0x8005 with
            // its bits reversed.
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

uint32_t crc_crc32(uint32_t crc, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        crc = crc32_tab[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// Needs no table, at the cost of eight steps per byte. For the standard CRC-32, the caller passes
// 0xFFFFFFFF and inverts the final result.
uint32_t crc32_small(uint32_t crc, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        }
    }
    return crc;
}

uint32_t crc_crc24(const uint8_t *data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc ^= uint32_t(data[i]) << 16;
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if (crc & 0x1000000U) {
                // The constant includes bit 24, so the XOR also clears the bit just shifted out.
                crc ^= 0x1864CFBU;
            }
        }
    }
    return crc & 0xFFFFFFU;
}

void hash_fnv_1a(size_t length, const uint8_t *data, uint64_t &hash)
{
    constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;
    for (size_t i = 0; i < length; i++) {
        // The XOR must come before the multiplication, which wraps modulo 2^64; the caller seeds
        // hash.
        hash = (hash ^ data[i]) * FNV_PRIME;
    }
}

uint8_t crc_sum8_with_carry(const uint8_t *data, size_t length)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        sum = uint16_t(sum + data[i]);
        // Folds the carry back in: 0xFF + 0x02 = 0x101 becomes 0x02, which is returned inverted as
        // 0xFD.
        sum = uint16_t((sum & 0xFF) + (sum >> 8));
    }
    return uint8_t(~sum & 0xFF);
}

uint8_t parity(uint8_t byte)
{
    // Each fold XORs the upper half into the lower, until bit 0 is 1 for an odd number of set
    // bits.
    byte ^= uint8_t(byte >> 4);
    byte ^= uint8_t(byte >> 2);
    byte ^= uint8_t(byte >> 1);
    return byte & 1;
}

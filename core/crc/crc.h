#pragma once

// Checksums of sensor, receiver and file formats. Initial values are the
// caller's where a function takes one; none inverts its result.

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace crc_tables {

// Entry i of each table is the CRC of the single byte i under its polynomial.
constexpr std::array<uint8_t, 256> make_crc8()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t crc = uint8_t(i);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
        t[i] = crc;
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = uint16_t(i << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
        t[i] = crc;
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_crc32()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        }
        t[i] = crc;
    }
    return t;
}

}  // namespace crc_tables

// Built by the compiler: constant data in flash, no start-up work.
inline constexpr std::array<uint8_t, 256> crc8_table = crc_tables::make_crc8();
inline constexpr std::array<uint16_t, 256> crc16tab = crc_tables::make_crc16();
inline constexpr std::array<uint32_t, 256> crc32_tab = crc_tables::make_crc32();

// CRC-4 of a barometer PROM: 8 words, high byte first; the caller clears the
// stored CRC nibble first. Returns 0..15.
uint16_t crc_crc4(const uint16_t words[8]);

// CRC-8, polynomial 0x07, MSB first, initial 0.
uint8_t crc_crc8(const uint8_t *data, size_t length);
// One byte of an MSB-first CRC-8 with the given polynomial.
uint8_t crc8_dvb(uint8_t crc, uint8_t byte, uint8_t polynomial);
// One byte of CRC-8/DVB-S2 (polynomial 0xD5).
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte);
uint8_t crc8_dvb_s2_update(uint8_t crc, const void *data, size_t length);

// CRC-16/XMODEM: polynomial 0x1021, MSB first.
uint16_t crc_xmodem_update(uint16_t crc, uint8_t byte);
uint16_t crc_xmodem(const uint8_t *data, size_t length);
// CRC-16 polynomial 0x1021, MSB first, table-driven, from the caller's value.
uint16_t crc16_ccitt(const uint8_t *data, size_t length, uint16_t crc);
// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF.
uint16_t calc_crc_modbus(const uint8_t *data, size_t length);

// CRC-32, reflected polynomial 0xEDB88320, no inversion: pass 0xFFFFFFFF and
// invert the result for the IEEE 802.3 value.
uint32_t crc_crc32(uint32_t crc, const uint8_t *data, size_t length);
// The same CRC-32 bit by bit, for code that cannot spare the table.
uint32_t crc32_small(uint32_t crc, const uint8_t *data, size_t length);

// CRC-24Q of RTCM3: polynomial 0x1864CFB, MSB first, initial 0.
uint32_t crc_crc24(const uint8_t *data, size_t length);

// The 8-bit Fletcher checksum of UBX frames (A += byte, B += A, each mod 256),
// continuing the caller's two sums.
inline void crc_fletcher8(const uint8_t *data, size_t length, uint8_t &ck_a, uint8_t &ck_b)
{
    for (size_t i = 0; i < length; i++) {
        ck_a = uint8_t(ck_a + data[i]);
        ck_b = uint8_t(ck_b + ck_a);
    }
}

// 64-bit FNV-1a continuing the caller's hash.
void hash_fnv_1a(size_t length, const uint8_t *data, uint64_t &hash);

// 8-bit sum with the carries added back in, inverted.
uint8_t crc_sum8_with_carry(const uint8_t *data, size_t length);

// 1 when the byte has an odd number of one bits.
uint8_t parity(uint8_t byte);

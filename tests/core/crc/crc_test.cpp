/*
 * Checks the checksum and hash functions against published check values for the text 123456789,
 * then against each other: bytewise against buffer forms, chunked against whole runs, and the
 * small CRC-32 against the table one. Edge cases cover empty input, carries and parity.
 */
#include "core/crc/crc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t *check_text()
{
    return reinterpret_cast<const uint8_t *>("123456789");
}
// Leaves out the terminating NUL, which would change the results.
constexpr size_t CHECK_LEN = 9;

// The tables are built by the compiler: these hold at compile time.
static_assert(crc8_table[1] == 0x07 && crc8_table[0x80] == 0x89, "crc8 table");
static_assert(crc16tab[1] == 0x1021 && crc16tab[255] == 0x1EF0, "crc16 table");
static_assert(crc32_tab[1] == 0x77073096 && crc32_tab[255] == 0x2D02EF8D, "crc32 table");

TEST(Crc, StandardCheckValues)
{
    EXPECT_EQ(crc_xmodem(check_text(), CHECK_LEN), 0x31C3);
    EXPECT_EQ(calc_crc_modbus(check_text(), CHECK_LEN), 0x4B37);
    EXPECT_EQ(crc_crc24(check_text(), CHECK_LEN), 0xCDE703u);
    EXPECT_EQ(crc_crc8(check_text(), CHECK_LEN), 0xF4);
    // Both CRC-32 forms take the start value from the caller and leave out the final inversion, so
    // it is applied here.
    EXPECT_EQ(~crc_crc32(0xFFFFFFFF, check_text(), CHECK_LEN), 0xCBF43926u);
    EXPECT_EQ(~crc32_small(0xFFFFFFFF, check_text(), CHECK_LEN), 0xCBF43926u);
    EXPECT_EQ(crc16_ccitt(check_text(), CHECK_LEN, 0xFFFF), 0x29B1);
    // With start value 0 this equals the crc_xmodem result above.
    EXPECT_EQ(crc16_ccitt(check_text(), CHECK_LEN, 0), 0x31C3);
    EXPECT_EQ(crc8_dvb_s2_update(0, check_text(), CHECK_LEN), 0xBC);

    // The hash is read and updated through the reference, so the caller must set the start value
    // first.
    uint64_t hash = 0xCBF29CE484222325ULL;
    hash_fnv_1a(CHECK_LEN, check_text(), hash);
    EXPECT_EQ(hash, 0x06D5573923C6CDFCULL);
}

TEST(Crc, BytewiseFormsMatchBufferForms)
{
    uint8_t dvb = 0, esc = 0;
    uint16_t xmodem = 0;
    for (size_t i = 0; i < CHECK_LEN; i++) {
        dvb = crc8_dvb_s2(dvb, check_text()[i]);
        // The polynomial is an argument here; 0x07 makes the result match crc_crc8.
        esc = crc8_dvb(esc, check_text()[i], 0x07);
        xmodem = crc_xmodem_update(xmodem, check_text()[i]);
    }
    EXPECT_EQ(dvb, 0xBC);
    EXPECT_EQ(esc, crc_crc8(check_text(), CHECK_LEN));
    EXPECT_EQ(xmodem, 0x31C3);
}

TEST(Crc, Crc32ContinuesAcrossChunksAndSmallFormAgrees)
{
    uint8_t data[300];
    for (size_t i = 0; i < sizeof(data); i++) {
        data[i] = uint8_t(i * 7 + 3);
    }
    const uint32_t whole = crc_crc32(0x12345678, data, sizeof(data));
    // The CRC of the first 100 bytes is the start value for the other 200, with no inversion in
    // between.
    EXPECT_EQ(crc_crc32(crc_crc32(0x12345678, data, 100), data + 100, 200), whole);
    EXPECT_EQ(crc32_small(0x12345678, data, sizeof(data)), whole);
}

TEST(Crc, BarometerPromCrc4)
{
    // example PROM with the stored CRC nibble already cleared
    const uint16_t prom[8] = {0x3132, 0x3334, 0x3536, 0x3738, 0x3940, 0x4142, 0x4344, 0x4500};
    EXPECT_EQ(crc_crc4(prom), 0xB);
    const uint16_t zeros[8] = {};
    EXPECT_EQ(crc_crc4(zeros), 0);
}

TEST(Crc, Sum8WithCarryAndParity)
{
    const uint8_t carry[] = {0xFF, 0x01};
    // 0xFF + 0x01 = 0x100; adding the carry back gives 0x01, whose complement is 0xFE.
    EXPECT_EQ(crc_sum8_with_carry(carry, 2), 0xFE);
    const uint8_t plain[] = {0x10, 0x20};
    EXPECT_EQ(crc_sum8_with_carry(plain, 2), 0xCF);
    EXPECT_EQ(crc_sum8_with_carry(nullptr, 0), 0xFF);
    EXPECT_EQ(parity(0x03), 0);
    // Three bits are set; an odd number gives 1.
    EXPECT_EQ(parity(0x07), 1);
    EXPECT_EQ(parity(0x80), 1);
    EXPECT_EQ(parity(0xFF), 0);
}

TEST(Crc, EmptyInputsLeaveTheStartValue)
{
    uint64_t hash = 0x1234;
    // With length 0 a null pointer is accepted and the hash stays as it was.
    hash_fnv_1a(0, nullptr, hash);
    EXPECT_EQ(hash, 0x1234u);
    EXPECT_EQ(crc16_ccitt(nullptr, 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(crc_crc32(0xCAFEF00D, nullptr, 0), 0xCAFEF00Du);
    EXPECT_EQ(calc_crc_modbus(nullptr, 0), 0xFFFF);
}

}  // namespace

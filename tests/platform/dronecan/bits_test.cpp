/*
 * Checks how values are packed into and read back from DroneCAN payload bits, and how floats are
 * converted to and from 16 bits. The writer appends fields of any bit width to a buffer and the
 * reader takes them back in the same order and widths, so a mismatch in either shifts all that
 * follows. The float tests compare bit patterns, which tells -0 from 0.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "platform/dronecan/dronecan_bits.h"

namespace {

TEST(DroneCANBits, PublishedBitOrderExample)
{
    uint8_t buffer[8];
    DroneCANWriter w(buffer);
    // Only the low 12 bits, 0xEDA, are kept, and their low byte goes out first: DA, then E. The
    // signed fields 111, 1011 and 11 follow, then 1000 from 0x88. The 25 bits fill four bytes, the
    // last padded with zeros.
    w.put_uint(0xBEDA, 12);
    w.put_int(-1, 3, false);
    w.put_int(-5, 4, false);
    w.put_int(-1, 2, false);
    w.put_uint(0x88, 4);
    ASSERT_EQ(w.bytes(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0xDA, 0xEF, 0x7C, 0x00}));

    DroneCANReader r(buffer, 4);
    EXPECT_EQ(r.get_uint(12), 0xEDAu);
    EXPECT_EQ(r.get_int(3), -1);
    EXPECT_EQ(r.get_int(4), -5);
    EXPECT_EQ(r.get_int(2), -1);
    EXPECT_EQ(r.get_uint(4), 0x8u);
    EXPECT_TRUE(r.ok());
}

TEST(DroneCANBits, TagThenByteCrossesTheByteBoundary)
{
    uint8_t buffer[2];
    DroneCANWriter w(buffer);
    // The tag 01 is followed by 00000111, giving 01000001 and 11 with six zeros of padding.
    w.put_uint(1, 2);
    w.put_uint(7, 8);
    ASSERT_EQ(w.bytes(), 2u);
    EXPECT_EQ(buffer[0], 0x41);
    EXPECT_EQ(buffer[1], 0xC0);
}

TEST(DroneCANBits, SaturatedAndTruncatedCasts)
{
    struct Case {
        int64_t value;
        uint8_t bits;
        bool is_signed;
        bool saturated;
        int64_t read_back;
    };
    // Saturation clamps to the nearest limit, while truncation keeps the low bits: 300 becomes 44,
    // and 8192 sets the sign bit of 14 and reads back as -8192.
    const Case cases[] = {
        {300, 8, false, true, 255},     {300, 8, false, false, 300 & 0xFF},
        {9000, 14, true, true, 8191},   {-9000, 14, true, true, -8192},
        {8192, 14, true, false, -8192}, {-1, 3, true, true, -1},
        {0x1FFFFFF, 23, false, true, 0x7FFFFF},
    };
    for (const Case &c : cases) {
        uint8_t buffer[8];
        DroneCANWriter w(buffer);
        if (c.is_signed) {
            w.put_int(c.value, c.bits, c.saturated);
        } else {
            w.put_uint(uint64_t(c.value), c.bits, c.saturated);
        }
        DroneCANReader r(buffer, uint16_t(w.bytes()));
        const int64_t got = c.is_signed ? r.get_int(c.bits) : int64_t(r.get_uint(c.bits));
        EXPECT_EQ(got, c.read_back) << c.value << " in " << int(c.bits) << " bits";
    }
}

TEST(DroneCANBits, Float16Vectors)
{
    struct Case {
        float value;
        bool saturated;
        uint16_t half;
    };
    // Saturation turns a finite overflow into 65504 but leaves infinity alone. 65520 is halfway
    // between 65504 and 65536, so unsaturated it rounds up to infinity, while 65519 still rounds
    // down.
    const Case cases[] = {
        {1.0f, true, 0x3C00},
        {-2.0f, true, 0xC000},
        {65504.0f, true, 0x7BFF},
        {INFINITY, true, 0x7C00},
        {-INFINITY, false, 0xFC00},
        {1.0f + ldexpf(1.0f, -11), true, 0x3C01},  // a tie rounds away from zero
        {ldexpf(1.0f, -24), true, 0x0001},
        {ldexpf(1.0f, -25), true, 0x0001},         // half the smallest step, away from zero
        {ldexpf(1.0f, -26), true, 0x0000},
        {1e6f, true, 0x7BFF},
        {-1e6f, true, 0xFBFF},
        {1e6f, false, 0x7C00},
        {65519.0f, true, 0x7BFF},
        {65520.0f, false, 0x7C00},
        {-0.0f, true, 0x8000},
        {NAN, true, 0x7FFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dronecan_float16_from_float(c.value, c.saturated), c.half) << c.value;
    }
}

TEST(DroneCANBits, Float16ReadsExactly)
{
    EXPECT_EQ(dronecan_float16_to_float(0x0001), ldexpf(1.0f, -24));
    EXPECT_EQ(dronecan_float16_to_float(0x03FF), ldexpf(1023.0f, -24));
    EXPECT_EQ(dronecan_float16_to_float(0x7BFF), 65504.0f);
    EXPECT_EQ(dronecan_float16_to_float(0xFC00), -INFINITY);
    EXPECT_TRUE(isnan(dronecan_float16_to_float(0x7C01)));
    EXPECT_TRUE(isnan(dronecan_float16_to_float(0xFFFF)));
    // Every finite pattern survives a round trip.
    for (uint32_t half = 0; half < 0x10000; half++) {
        // Infinities and NaNs are skipped, as the NaN patterns do not survive: the conversion
        // above gives 0x7FFF for NaN.
        if ((half & 0x7C00) == 0x7C00) {
            continue;
        }
        EXPECT_EQ(dronecan_float16_from_float(dronecan_float16_to_float(uint16_t(half)), true), half);
    }
}

TEST(DroneCANBits, ReadPastTheEndFailsWithZeros)
{
    const uint8_t payload[1] = {0xFF};
    DroneCANReader r(payload, 1);
    EXPECT_EQ(r.get_uint(6), 0x3Fu);
    // Two bits are left when three are asked for. The failure sticks: the last read needs one bit,
    // which is there, and still gets 0.
    EXPECT_EQ(r.get_uint(3), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.get_uint(1), 0u);
}

}  // namespace

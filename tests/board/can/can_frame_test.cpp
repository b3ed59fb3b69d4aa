/*
 * Checks how CANFrame handles payload lengths, converts between lengths and length codes, and
 * ranks identifiers. The tests work on frames alone, with no controller or bus.
 */
#include <gtest/gtest.h>

#include "board/hal/can_iface.h"

namespace {

using NV_HAL::CANFrame;

TEST(CANFrame, ConstructorCopiesOneToEightBytesAndZeroesTheRest)
{
    // Nine bytes, so that the length of 9 below is refused for its value and not for want of data.
    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const CANFrame three(0x123, bytes, 3);
    EXPECT_EQ(three.dlc, 3);
    EXPECT_EQ(three.data[2], 3);
    EXPECT_EQ(three.data[3], 0);
    // Both lengths give an empty frame, but the identifier and its extended flag are kept.
    for (uint8_t bad_length : {0, 9}) {
        const CANFrame frame(0x123 | CANFrame::FlagEFF, bytes, bad_length);
        EXPECT_EQ(frame.dlc, 0) << int(bad_length);
        EXPECT_EQ(frame.data[0], 0) << int(bad_length);
        EXPECT_TRUE(frame.isExtended());
    }
}

TEST(CANFrame, LengthCodesFollowTheFdTable)
{
    // A length between two codes takes the next one up: 13 bytes get code 10, which stands for 16.
    const struct {
        uint8_t length;
        uint8_t dlc;
    } table[] = {{0, 0}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {16, 10}, {20, 11},
                 {24, 12}, {25, 13}, {32, 13}, {48, 14}, {49, 15}, {64, 15}};
    for (const auto &row : table) {
        EXPECT_EQ(CANFrame::dataLengthToDlc(row.length), row.dlc) << int(row.length);
    }
    const uint8_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (uint8_t dlc = 0; dlc < 16; dlc++) {
        EXPECT_EQ(CANFrame::dlcToDataLength(dlc), lengths[dlc]) << int(dlc);
    }
}

TEST(CANFrame, PriorityFollowsBusArbitration)
{
    const uint32_t EFF = CANFrame::FlagEFF;
    const uint32_t RTR = CANFrame::FlagRTR;
    // Pairs appear in both orders because the comparison must be strict: equal identifiers outrank
    // each other in neither direction. The shift by 18 puts an 11-bit base at the top of the
    // 29-bit identifier, where it lines up with a standard one.
    const struct {
        uint32_t a;
        uint32_t b;
        bool a_wins;
    } table[] = {
        {0x100, 0x101, true},
        {0x101, 0x100, false},
        {0x100, 0x100, false},                           // equal: neither outranks
        {0x100, 0x100 | RTR, true},                      // data beats remote
        {0x100 | RTR, 0x100, false},
        {EFF | 0x1000, EFF | 0x1001, true},
        {0x100, EFF | (0x100u << 18), true},             // same base: the standard frame
        {0x100 | RTR, EFF | (0x100u << 18), true},
        {EFF | (0x100u << 18), 0x100, false},
        {EFF | (0x0FFu << 18) | 0x3FFFF, 0x100, true},   // lower base wins whatever the rest
        {0x101, EFF | (0x100u << 18) | 0x3FFFF, false},
    };
    for (const auto &row : table) {
        const CANFrame a(row.a, nullptr, 0);
        const CANFrame b(row.b, nullptr, 0);
        EXPECT_EQ(a.priorityHigherThan(b), row.a_wins) << std::hex << row.a << " vs " << row.b;
    }
}

}  // namespace

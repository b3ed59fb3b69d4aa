// The LightWare SF20's distance text as the I2C driver reads it: the number's forms and
// limits, "no target", and what is no reading.
#include <gtest/gtest.h>

#include <string>

#include "sensors/rangefinder/rangefinder_i2c_replies.h"

namespace {

using rangefinder_i2c::LightWareAnswer;

TEST(RangefinderI2cReplies, LightWareDistanceTexts)
{
    struct Row {
        std::string answer;
        LightWareAnswer kind;
        // Compared only where the kind is distance; the 0 in the other rows is a filler and claims
        // nothing about the output.
        uint32_t cm;
    };
    // Digits past the centimetre are cut, not rounded: 1.239 gives 123. "1." with 30 nines is 32
    // characters and still reads as 199, one more nine is refused; 32 nines alone have that
    // accepted length, so length is not what refuses them. Only the exact text -1.00 means out of
    // range, -1.0 is invalid.
    const Row rows[] = {
        {"ldl,1:12.34\r\n", LightWareAnswer::distance, 1234},
        {"ldl,1:1.5\r\n", LightWareAnswer::distance, 150},
        {"ldl,1:7", LightWareAnswer::distance, 700},
        {"ldl,1:1.239\r\n", LightWareAnswer::distance, 123},
        {"ldl,1:0.00\r\n", LightWareAnswer::distance, 0},
        {"ldl,1:" + std::string(32, '9') + "\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:1." + std::string(30, '9') + "\r\n", LightWareAnswer::distance, 199},
        {"ldl,1:1." + std::string(31, '9') + "\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:-1.00\r\n", LightWareAnswer::out_of_range, 0},
        {"ldl,1:-1.0\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:.5\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:1.2.3\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1:12a\r\n", LightWareAnswer::invalid, 0},
        {"ldl,2:12.34\r\n", LightWareAnswer::invalid, 0},
        {"ldl,1", LightWareAnswer::invalid, 0},
    };
    for (const Row &row : rows) {
        // Fresh for each row, so a distance left by the row before cannot satisfy this one.
        uint32_t cm = 0;
        const LightWareAnswer kind =
            rangefinder_i2c::lightware_distance(reinterpret_cast<const uint8_t *>(row.answer.data()), row.answer.size(), cm);
        EXPECT_EQ(kind, row.kind) << row.answer;
        // Tests the kind returned, so a row wrongly read as a distance fails above and may fail
        // here too.
        if (kind == LightWareAnswer::distance) {
            EXPECT_EQ(cm, row.cm) << row.answer;
        }
    }
}

}  // namespace

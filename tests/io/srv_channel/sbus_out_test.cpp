// SBUS output on the host board: the 25-byte frames on the serial port set to SBUS output,
// read back by the tests' own decoder, their values and their spacing by SERVO_SBUS_RATE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "io/srv_channel/srv_channels.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/io/srv_channel/sbus_frames.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using namespace servo_test;

// Serial 1 is USART6.
constexpr uint8_t SERIAL1_USART = 6;
// A float because parameter values are passed to the rig as floats.
constexpr float PROTOCOL_SBUS_OUT = 15;

// Two lists in step: `bytes[i]` is the frame whose first byte left at `start_us[i]`.
struct Frames {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<uint64_t> start_us;
};

// Cuts the bytes by position and not by the header byte, so it relies on the port being attached
// between frames. A left-over part of a frame fails the check and is kept out of the result.
Frames frames_of(const sim::ScriptedStream &port)
{
    Frames f;
    const std::vector<uint8_t> &sent = port.sent();
    EXPECT_EQ(sent.size() % kSbusFrameBytes, 0u);
    for (size_t i = 0; i + kSbusFrameBytes <= sent.size(); i += kSbusFrameBytes) {
        f.bytes.emplace_back(sent.begin() + long(i), sent.begin() + long(i + kSbusFrameBytes));
        f.start_us.push_back(port.sent_times()[i]);
    }
    return f;
}

TEST(SbusOutput, FramesCarryEveryChannelsPulse)
{
    const Params params = {
        {"SERIAL1_PROTOCOL", PROTOCOL_SBUS_OUT},
        {"SERVO1_FUNCTION", F::k_trim},  {"SERVO1_TRIM", 1500},
        {"SERVO3_FUNCTION", F::k_max},   {"SERVO3_MAX", 2154},
        {"SERVO4_FUNCTION", F::k_min},   {"SERVO4_MIN", 2200},
        {"SERVO5_FUNCTION", F::k_min},   {"SERVO5_MIN", 875},
        {"SERVO6_FUNCTION", F::k_trim},  {"SERVO6_TRIM", 1000},
        {"SERVO9_FUNCTION", F::k_trim},  {"SERVO9_TRIM", 1234},
        {"SERVO16_FUNCTION", F::k_max},  {"SERVO16_MAX", 2000},
    };
    on_board(params, [](Rig &rig) {
        // Static because the UART model keeps a pointer to it after this block has ended.
        static sim::ScriptedStream port;
        mcu::host::uart_attach(SERIAL1_USART, &port);
        rig.run_ms(200);
        const Frames f = frames_of(port);
        ASSERT_GE(f.bytes.size(), 5u);
        // Output 2 sends no pulses (1); 9-16 are channels without an output of the board.
        const SbusValues expected = {1001, 1, 2047, 2047, 1, 201, 1, 1, 575, 1, 1, 1, 1, 1, 1, 1801};
        for (const std::vector<uint8_t> &frame : f.bytes) {
            EXPECT_EQ(frame[0], 0x0F);
            EXPECT_EQ(sbus_unpack(frame.data()), expected);
            EXPECT_EQ(frame[23], 0) << "no flags";
            EXPECT_EQ(frame[24], 0) << "end byte";
        }
    });
}

TEST(SbusOutput, FramesAreSpacedByTheRate)
{
    struct Case {
        float rate;
        uint32_t interval_us;
    };
    // The interval is the period less 500 us: 1000000 / 50 - 500 = 19500. At 300 that would be
    // 2833, so the lower limit of 3700 applies. 15 gives 66166, above 65535, and would come out
    // wrong in a 16-bit variable.
    const Case cases[] = {
        {50, 19500},
        {300, 3700},  // the shortest interval
        {15, 66166},  // beyond 16 bits
        {0, 19500},   // no rate: the default
        {-5, 19500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("SERVO_SBUS_RATE " + std::to_string(c.rate));
        on_board({{"SERIAL1_PROTOCOL", PROTOCOL_SBUS_OUT}, {"SERVO_SBUS_RATE", c.rate}}, [&](Rig &rig) {
            // Each board runs in a process of its own, so this static begins empty for every rate.
            static sim::ScriptedStream port;
            mcu::host::uart_attach(SERIAL1_USART, &port);
            rig.run_ms(1000);
            const Frames f = frames_of(port);
            // The longest regular gap is the interval plus one pass; dividing the second by it
            // gives the fewest frames to expect, less one for the start.
            ASSERT_GE(f.start_us.size(), 1000000 / (c.interval_us + Rig::PASS_US) - 1);
            for (size_t i = 1; i < f.start_us.size(); i++) {
                const uint64_t gap = f.start_us[i] - f.start_us[i - 1];
                EXPECT_GE(gap, c.interval_us) << "frame " << i;
                // A frame that falls due between two passes waits for the next one, so a gap may
                // be up to a pass longer than the interval, with 100 us to spare, but not shorter.
                EXPECT_LE(gap, c.interval_us + Rig::PASS_US + 100) << "frame " << i;
            }
        });
    }
}

TEST(SbusOutput, WithoutAPortNothingIsSentOrAllocated)
{
    on_board({}, [](Rig &rig) {
        static sim::ScriptedStream port;
        mcu::host::uart_attach(SERIAL1_USART, &port);
        rig.run_ms(100);
        // Measured after 100 ms of passes, so that what start-up and the first passes allocate is
        // not counted.
        const uint32_t free_before = hal.util->available_memory();
        rig.run_ms(500);
        EXPECT_EQ(hal.util->available_memory(), free_before);
        EXPECT_TRUE(port.sent().empty());
    });
}

}  // namespace

/*
 * Checks the analog input driver against simulated pins: a test sets voltages on the host pins and
 * reads back what the driver's sources report. The fixture calls the driver's timer tick every
 * simulated millisecond, and test bodies execute inside run, where wait_us lets those ticks go on.
 * Tests that read values call init, take a channel and then wait past at least one 10 ms averaging
 * window, so the length of each wait decides which window a reading comes from.
 */
#include "board/chibios/analog_in.h"

#include <gtest/gtest.h>

#include "platform/mcu/adc.h"
#include "tests/board/chibios/pins_test_support.h"

namespace {

struct Analog : pins_testing::Board, ::testing::Test {
    ChibiOS::AnalogIn analog;

    Analog()
    {
        // The timer thread's tick every millisecond.
        every("timer", 181, 1000, [this] { analog._timer_tick(); });
    }
    static void volts(uint8_t channel, float v) { mcu::host::pin_set_voltage(mcu::adc_channel_line(channel), v); }
};

TEST_F(Analog, CountsVoltsAndTheChannelTable)
{
    run([&] {
        volts(10, 1.65f);  // PC0: 2,048 counts
        volts(11, 0.5f);
        volts(12, 3.3f);   // full scale
        volts(15, 0.0f);
        analog.init();
        NV_HAL::AnalogSource *batt = analog.channel(10);
        NV_HAL::AnalogSource *curr2 = analog.channel(11);
        NV_HAL::AnalogSource *batt2 = analog.channel(12);
        NV_HAL::AnalogSource *curr = analog.channel(15);
        ASSERT_TRUE(batt && curr2 && batt2 && curr);
        wait_us(50000);

        EXPECT_FLOAT_EQ(batt->read_average(), 2048.0f);
        EXPECT_FLOAT_EQ(batt->voltage_average(), 1.65f);
        EXPECT_FLOAT_EQ(batt->voltage_latest(), 1.65f);
        // 0.5 V falls between two counts (0.5 / 3.3 * 4096 = 620.6), so the result may be off by
        // up to one count, about 0.8 mV.
        EXPECT_NEAR(curr2->voltage_average(), 0.5f, 3.3f / 4096);
        // 3.3 V would scale to 4096, one more than a 12-bit result can hold, so the reading stops
        // at 4095.
        EXPECT_FLOAT_EQ(batt2->read_latest(), 4095.0f);
        EXPECT_FLOAT_EQ(curr->voltage_average(), 0.0f);
        EXPECT_FLOAT_EQ(batt->voltage_average_ratiometric(), 1.65f) << "no 5 V rail measured: not rescaled";
        EXPECT_FLOAT_EQ(analog.board_voltage(), 0.0f);
        EXPECT_FLOAT_EQ(analog.servorail_voltage(), 0.0f);
        EXPECT_EQ(analog.power_status_flags(), 0);

        // Pins: the four channels and the servo-rail RSSI input; anything else is refused.
        EXPECT_FALSE(batt->set_pin(14));
        EXPECT_FALSE(batt->set_pin(255));
        EXPECT_FLOAT_EQ(batt->voltage_latest(), 1.65f) << "the old pin stays";
        EXPECT_TRUE(batt->set_pin(10));
        EXPECT_TRUE(batt->set_pin(15));
        EXPECT_FLOAT_EQ(batt->read_latest(), 0.0f) << "a new pin starts afresh";
        EXPECT_TRUE(batt->set_pin(103));
        wait_us(20000);
        EXPECT_FLOAT_EQ(batt->voltage_average(), 0.0f) << "no servo-rail RSSI on this board";
    });
}

TEST_F(Analog, AveragesOverTenMillisecondWindows)
{
    run([&] {
        volts(10, 1.0f);
        analog.init();
        NV_HAL::AnalogSource *source = analog.channel(10);
        // With windows ending about every 10 ms after init, 35 ms lands mid-window. The step is
        // then read at 39 ms (still the old mean), at 45 ms (the window of 30 to 40 ms, which
        // holds both voltages) and at 55 ms (a window wholly at 2 V).
        wait_us(35000);
        const float one_volt = source->read_average();
        EXPECT_FLOAT_EQ(source->read_average(), one_volt) << "twice within 10 ms: the same value";
        EXPECT_NEAR(one_volt * 3.3f / 4096, 1.0f, 0.001f);

        // A step to 2 V reaches the source at the next 10 ms tick, as the window's mean.
        volts(10, 2.0f);
        wait_us(4000);
        EXPECT_FLOAT_EQ(source->read_latest(), one_volt);
        wait_us(6000);
        const float mixed = source->voltage_latest();
        EXPECT_GT(mixed, 1.0f);
        EXPECT_LT(mixed, 2.0f);
        wait_us(10000);
        EXPECT_NEAR(source->voltage_latest(), 2.0f, 0.001f);
    });
}

TEST_F(Analog, WindowWithoutSamplesKeepsTheLastAverage)
{
    run([&] {
        volts(15, 1.2f);
        analog.init();
        NV_HAL::AnalogSource *source = analog.channel(15);
        wait_us(30000);
        const float before = source->voltage_average();
        EXPECT_NEAR(before, 1.2f, 0.001f);

        // The ticks go on during the stall, so about five windows end with no sample to average.
        mcu::host::adc_hold(true);  // the conversion stalls
        wait_us(50000);
        EXPECT_FLOAT_EQ(source->voltage_latest(), before) << "no 0 V reading";
        EXPECT_FLOAT_EQ(source->voltage_average(), before);
        mcu::host::adc_hold(false);
        volts(15, 0.6f);
        wait_us(30000);
        EXPECT_NEAR(source->voltage_latest(), 0.6f, 0.001f);
    });
}

TEST_F(Analog, SeventeenthChannelIsRefusedWithAConsoleMessage)
{
    run([&] {
        analog.init();
        for (int i = 0; i < 16; i++) {
            // The same pin is asked for each time: the limit counts channel calls, not distinct
            // pins.
            ASSERT_NE(analog.channel(10), nullptr) << i;
        }
        EXPECT_EQ(pins_testing::console(), "");
        EXPECT_EQ(analog.channel(10), nullptr);
        EXPECT_EQ(pins_testing::console(), "Out of analog channels\n");
    });
}

}  // namespace

// The host pads, ADC1 and capture timers on simulated time.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/adc.h"
#include "platform/mcu/capture.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/adc_model.h"
#include "platform/mcu/host/capture_model.h"
#include "platform/mcu/host/gpio_model.h"

namespace {

using mcu::line;
using mcu::Line;

constexpr Line PB5 = line(mcu::PORT_B, 5);
constexpr Line PC5 = line(mcu::PORT_C, 5);
constexpr Line PA1 = line(mcu::PORT_A, 1);
constexpr Line PB1 = line(mcu::PORT_B, 1);

struct Pins : ::testing::Test {
    Pins()
    {
        mcu::host::gpio_power_on();
        mcu::host::adc_power_on();
        mcu::host::capture_power_on();
    }
    kernel::host::Simulation sim;

    // Drives `l` to `level` from outside at simulated time `at_us`.
    struct Drive {
        Line line;
        uint8_t level;
    };
    // The posted events keep pointers to these elements. A deque leaves its elements in place when
    // it grows at the end; a vector could move them and leave the pointers dangling.
    std::deque<Drive> drives;
    // `at_us` is absolute simulated time and must not be before now: the subtraction is unsigned
    // and would wrap to a huge delay.
    void drive_at(uint64_t at_us, Line l, uint8_t level)
    {
        drives.push_back(Drive{l, level});
        sim.clock().post_in(at_us - sim.now(), [](void *d) {
            const Drive &drive = *static_cast<Drive *>(d);
            mcu::host::pin_drive(drive.line, drive.level);
        }, &drives.back());
    }
};

TEST_F(Pins, LevelsFollowModePullAndOutside)
{
    mcu::line_set_mode(PB5, mcu::MODE_INPUT | mcu::MODE_PULL_UP);
    EXPECT_EQ(mcu::line_read(PB5), 1);
    mcu::host::pin_drive(PB5, 0);
    EXPECT_EQ(mcu::line_read(PB5), 0) << "the outside beats the pull";
    mcu::host::pin_release(PB5);
    mcu::line_set_pull(PB5, mcu::PULL_DOWN);
    EXPECT_EQ(mcu::line_read(PB5), 0);
    // line_set_pull changes the pull alone; the pad is still an input.
    EXPECT_EQ(mcu::line_read_mode(PB5), mcu::MODE_INPUT | mcu::MODE_PULL_DOWN);

    // Push-pull output reads its latch; open drain at 1 lets the outside pull it low.
    mcu::line_set_mode(PB1, mcu::MODE_OUTPUT);
    mcu::line_write(PB1, 1);
    EXPECT_EQ(mcu::line_read(PB1), 1);
    mcu::line_set_mode(PB1, mcu::MODE_OUTPUT | mcu::MODE_OPEN_DRAIN | mcu::MODE_PULL_UP);
    mcu::host::pin_drive(PB1, 0);
    EXPECT_EQ(mcu::line_read(PB1), 0);
    // The latch is 1 while the pad reads 0, so this shows that a toggle inverts the latch. Had it
    // inverted the pad's level, the latch would have stayed 1.
    mcu::line_toggle(PB1);
    EXPECT_EQ(mcu::line_read_latch(PB1), 0);

    const uint32_t af = mcu::mode_alternate(9) | mcu::MODE_SPEED_VERY_HIGH | mcu::MODE_OPEN_DRAIN;
    mcu::line_set_mode(line(mcu::PORT_C, 12), af);
    EXPECT_EQ(mcu::line_read_mode(line(mcu::PORT_C, 12)), af) << "alternate function of a high pad";

    // port_init loads whole registers: pad 3 output high, pad 4 pulled up.
    mcu::port_init(mcu::PORT_D, mcu::PortConfig{1u << 6, 0, 0, 1u << 8, 1u << 3, 0, 0});
    // Mode and pull take two bits a pad, so 1 << 6 is pad 3 and 1 << 8 is pad 4; the latch takes
    // one bit a pad, so 1 << 3 is pad 3.
    EXPECT_EQ(mcu::line_read(line(mcu::PORT_D, 3)), 1);
    EXPECT_EQ(mcu::line_read(line(mcu::PORT_D, 4)), 1);
    EXPECT_EQ(mcu::line_read_mode(line(mcu::PORT_D, 3)), mcu::MODE_OUTPUT);
}

TEST_F(Pins, LineEventsOnePerPadNumberWithEdgeSelection)
{
    // Static, because a lambda handed over as a plain function pointer cannot capture; cleared
    // since it would otherwise keep entries when the test is repeated.
    static std::vector<uint64_t> seen;
    seen.clear();
    auto record = [](void *) { seen.push_back(kernel::host::clock().now()); };
    mcu::line_set_mode(PB1, mcu::MODE_INPUT);
    ASSERT_FALSE(mcu::line_event_enable(PB1, mcu::EDGE_NONE, record, nullptr));
    ASSERT_TRUE(mcu::line_event_enable(PB1, mcu::EDGE_RISING, record, nullptr));
    // Pads with the same number on different ports share one event line, and the first port to
    // enable it keeps it until it is disabled.
    EXPECT_FALSE(mcu::line_event_enable(PA1, mcu::EDGE_BOTH, record, nullptr)) << "pad 1 serves port B";
    mcu::line_event_disable(PA1);
    EXPECT_TRUE(mcu::line_event_enabled(PB1)) << "disabling another port's line leaves it";

    drive_at(100, PB1, 1);
    drive_at(200, PB1, 0);
    drive_at(300, PB1, 1);
    sim.run_for(1000);
    // The falling edge at 200 is left out, as only rising edges were selected.
    EXPECT_EQ(seen, (std::vector<uint64_t>{100, 300}));

    // A change made outside interrupt context arrives as an interrupt at once.
    ASSERT_TRUE(mcu::line_event_enable(PB1, mcu::EDGE_BOTH, record, nullptr));
    // The pad was left high at 300, so this is a falling edge, which the new selection lets
    // through. The callback waits until the simulation runs again but still sees the time of the
    // change, 1000.
    mcu::host::pin_drive(PB1, 0);
    EXPECT_EQ(seen.size(), 2u);
    sim.run_for(10);
    EXPECT_EQ(seen, (std::vector<uint64_t>{100, 300, 1000}));
}

TEST_F(Pins, AdcCountsAndBufferTiming)
{
    static std::vector<uint64_t> done;
    static uint16_t last[8];
    done.clear();
    // Two rounds of four channels, stored round by round in the order of the group's channel list.
    uint16_t buffer[2 * 4] = {};
    mcu::AdcGroup group{4, {10, 11, 12, 15}, 480, [](const uint16_t *samples, size_t depth, void *) {
        done.push_back(kernel::host::clock().now());
        for (size_t i = 0; i < depth * 4; i++) {
            last[i] = samples[i];
        }
    }, nullptr};
    EXPECT_FALSE(mcu::adc_start_conversion(group, buffer, 2)) << "not powered";
    mcu::adc_start();
    mcu::AdcGroup bad = group;
    // Not one of the converter's sample times, so the group is refused even though the converter
    // is now powered.
    bad.sample_cycles = 100;
    EXPECT_FALSE(mcu::adc_start_conversion(bad, buffer, 2));

    // Full scale is 3.3 V over 4096 steps: 1.65 V reads 2048, 5 V is clipped to 4095, and
    // 0.0008057 V is one step. Channel 12 is given no voltage and reads 0.
    mcu::host::pin_set_voltage(mcu::adc_channel_line(10), 1.65f);
    mcu::host::pin_set_voltage(mcu::adc_channel_line(11), 5.0f);
    mcu::host::pin_set_voltage(PC5, 0.0008057f);
    ASSERT_EQ(mcu::adc_channel_line(15), PC5);
    ASSERT_TRUE(mcu::adc_start_conversion(group, buffer, 2));
    sim.run_for(1000);
    // 2 rounds x 4 channels x (480 + 12) cycles at 21 MHz = 187.4 us per buffer.
    ASSERT_EQ(done.size(), 5u);
    EXPECT_EQ(done[0], 187u);
    // Five buffers take 5 x 187.43 = 937.1 us. The fraction is carried from buffer to buffer;
    // rounding each one down to 187 would end at 935.
    EXPECT_EQ(done[4], 937u);
    const uint16_t expected[8] = {2048, 4095, 0, 1, 2048, 4095, 0, 1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(last[i], expected[i]) << i;
    }

    mcu::host::adc_hold(true);
    sim.run_for(1000);
    EXPECT_EQ(done.size(), 5u) << "a held converter completes nothing";
    mcu::host::adc_hold(false);
    sim.run_for(1000);
    // 1000 us again have room for five buffers, and none are made up for the time on hold.
    EXPECT_EQ(done.size(), 10u);
    mcu::adc_stop_conversion();
    sim.run_for(1000);
    EXPECT_EQ(done.size(), 10u);
}

// Timer 3 channel 2 (index 1) on PB5 captures falling edges; channel 1 (index 0)
// takes its input from the pair and captures rising edges with an interrupt.
struct Capture : Pins {
    // Both values come from the same 16-bit counter, so their difference has to be taken modulo
    // 65536 to be right when the counter wraps between them.
    struct Record {
        uint16_t fall, rise;
        bool missed;
    };
    // Static, because the capture callback is a plain function; `start` empties it for each test.
    static std::vector<Record> records;

    static void on_rise(void *, uint8_t channel)
    {
        EXPECT_EQ(channel, 0);
        // Read before the flags are cleared below. Both channels count: if either value was
        // overwritten before this interrupt ran, fall and rise may belong to different pulses.
        const bool missed = mcu::capture_missed(3, 0) || mcu::capture_missed(3, 1);
        records.push_back(Record{mcu::capture_value(3, 1), mcu::capture_value(3, 0), missed});
        mcu::capture_clear_missed(3, 0);
        mcu::capture_clear_missed(3, 1);
    }

    void start()
    {
        records.clear();
        mcu::line_set_mode(PB5, mcu::mode_alternate(2) | mcu::MODE_PULL_UP);
        sim.run_for(10);  // the pull-up's rising edge comes before capture starts
        mcu::CaptureConfig config{1000000, {}, nullptr};
        config.channels[1] = {mcu::CaptureEdge::falling, nullptr};
        config.channels[0] = {mcu::CaptureEdge::rising, on_rise};
        ASSERT_TRUE(mcu::capture_start(3, config));
        mcu::timer_set_input_filter(3, 1, 2);
        // Channel index 0 now sees the same pad as index 1, so one signal gives both edges without
        // a second pin. This is set before capture_enable, so no edge is captured from the wrong
        // input.
        mcu::timer_set_channel_input(3, 0, mcu::TIMER_INPUT_PAIR);
        mcu::capture_enable(3);
    }
};
std::vector<Capture::Record> Capture::records;

TEST_F(Capture, BothEdgesOfOneSignalAcrossTheCounterWrap)
{
    // The rate has to divide the 84 MHz timer clock evenly, and 5 MHz would need 16.8. At 1 kHz
    // the divider would be 84000, more than 16 bits hold; 1 MHz needs exactly 84.
    EXPECT_FALSE(mcu::capture_start(3, mcu::CaptureConfig{5000000, {}, nullptr})) << "84 MHz / 5 MHz";
    EXPECT_FALSE(mcu::capture_start(3, mcu::CaptureConfig{1000, {}, nullptr})) << "prescaler over 16 bits";
    EXPECT_FALSE(mcu::capture_start(2, mcu::CaptureConfig{1000000, {}, nullptr})) << "no capture model";
    start();
    EXPECT_EQ(mcu::host::capture_filter(3, 1), 2);
    // Low pulses of 300 us, one every 20 ms, from 60 ms: the counter wraps at 65.536 ms.
    for (uint64_t t = 60000; t < 120000; t += 20000) {
        drive_at(t, PB5, 0);
        drive_at(t + 300, PB5, 1);
    }
    sim.run_for(130000);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); i++) {
        // The cast back to 16 bits is what makes the difference survive a wrap, since the
        // subtraction itself is done in int. The first two rises are 60290 and 14754: their
        // difference is -45536, which becomes 20000.
        EXPECT_EQ(uint16_t(records[i].rise - records[i].fall), 300) << i;
        EXPECT_FALSE(records[i].missed);
        if (i > 0) {
            EXPECT_EQ(uint16_t(records[i].rise - records[i - 1].rise), 20000) << i;
        }
    }
    // The counter starts with capture, at 10 us.
    EXPECT_EQ(records[0].fall, uint16_t(60000 - 10));
    // 79990 - 65536 = 14454.
    EXPECT_EQ(records[1].fall, uint16_t(80000 - 10)) << "wrapped";

    mcu::capture_stop(3);
    drive_at(sim.now() + 100, PB5, 0);
    drive_at(sim.now() + 200, PB5, 1);
    sim.run_for(1000);
    EXPECT_EQ(records.size(), 3u) << "a stopped timer captures nothing";
}

TEST_F(Capture, LateInterruptsReportMissedEdges)
{
    start();
    // The first rising edge comes at 1050 us and its interrupt about 500 us later, when all the
    // edges up to 1350 us have passed and overwritten the captured values.
    mcu::host::capture_delay_interrupts(3, 500);
    for (uint64_t t = 1000; t < 1400; t += 100) {
        drive_at(t, PB5, 0);
        drive_at(t + 50, PB5, 1);
    }
    sim.run_for(5000);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].missed);
}

}  // namespace

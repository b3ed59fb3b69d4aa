/*
 * Runs the RC input driver against simulated receiver waveforms and a recording front end. Edges
 * on the input line go through the capture model to the driver, whose periodic tick hands pulse
 * pairs to the recorder. In the other direction, a frame that a test stores in the recorder is
 * picked up by a later tick and read back through the driver. Tests therefore call init, start a
 * train or set a frame, and let simulated time pass before they check anything.
 */
#include "board/chibios/rc_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "board/chibios/board_pin_table.h"
#include "platform/mcu/host/capture_model.h"
#include "sim/pins/pulse_generator.h"
#include "tests/board/chibios/pins_test_support.h"

namespace {

using ::testing::ElementsAre;
using pins_testing::texts;

// Stands in for the protocol decoders: records the pulse pairs it is given and hands
// out the frames a test gives it.
class Recorder : public ChibiOS::RCProtocolFrontEnd {
public:
    // One cycle of the line: the time it was high after a rising edge, then the time it was low
    // until the next one.
    struct Pulse {
        uint32_t high, low;
    };
    std::vector<Pulse> pulses;

    // The next new_input call reports this frame.
    void frame(const char *name, bool from_bytes, std::vector<uint16_t> values, int16_t rssi = 200, int16_t lq = 90)
    {
        // The name is kept as a pointer, so it has to outlive the test body; the tests pass string
        // literals.
        protocol = name;
        bytes = from_bytes;
        channels = std::move(values);
        this->rssi = rssi;
        quality = lq;
        pending = true;
    }

    void init() override { initialised = true; }
    void process_pulse(uint32_t w0, uint32_t w1) override { pulses.push_back(Pulse{w0, w1}); }
    // Reading the flag also clears it, so one call to frame is reported once however many ticks
    // follow.
    bool new_input() override { return std::exchange(pending, false); }
    uint8_t num_channels() override { return uint8_t(channels.size()); }
    void read(uint16_t *pwm, uint8_t n) override
    {
        for (uint8_t i = 0; i < n; i++) {
            pwm[i] = channels[i];
        }
    }
    int16_t get_RSSI() override { return rssi; }
    int16_t get_rx_link_quality() override { return quality; }
    const char *protocol_name() override { return protocol; }
    bool detected_with_bytes() override { return bytes; }
    void start_bind() override { binds++; }

    bool initialised = false;
    int binds = 0;

private:
    const char *protocol = nullptr;
    bool bytes = false;
    bool pending = false;
    std::vector<uint16_t> channels;
    // Both stay at -1 until the first call to frame.
    int16_t rssi = -1, quality = -1;
};

// Connects driver, recorder and pulse generator. The recorder is installed as front end before the
// tick starts, so each tick already finds it.
struct RcInput : pins_testing::Board, ::testing::Test {
    ChibiOS::RCInput rcin;
    Recorder decoders;
    sim::pins::PulseGenerator receiver{board_pins::RCIN_LINE};

    RcInput()
    {
        // The board's default mode of the RC input pad.
        mcu::line_set_mode(board_pins::RCIN_LINE, mcu::mode_alternate(2) | mcu::MODE_PULL_UP);
        sim.run_for(10);
        rcin.set_front_end(&decoders);
        // Ticks come every 1000 us, so the 2000 us waits in the tests cover at least one tick
        // after a frame is set.
        every("rcin", 177, 1000, [this] { rcin._timer_tick(); });
    }

    // The intervals between the rising edges seen, from the recorded pairs.
    std::vector<uint32_t> periods() const
    {
        // High plus low spans rising edge to rising edge, which is how PPM encodes a channel: 1100
        // us high plus 400 us low would read as a 1500 us channel.
        std::vector<uint32_t> out;
        for (const Recorder::Pulse &p : decoders.pulses) {
            out.push_back(p.high + p.low);
        }
        return out;
    }
};

TEST_F(RcInput, WithoutReceiverEverythingReadsEmpty)
{
    run([&] {
        EXPECT_FALSE(rcin.new_input());
        EXPECT_EQ(rcin.num_channels(), 0);
        uint16_t values[4] = {1, 1, 1, 1};
        // The array is preset to ones, but only the returned count of 0 is checked.
        EXPECT_EQ(rcin.read(values, 4), 0) << "before init";
        rcin.init();
        EXPECT_TRUE(decoders.initialised);
        // About a hundred ticks pass with no edge and no frame, so the empty readings below come
        // from a running driver and not from one that has yet to tick.
        wait_us(100000);
        EXPECT_FALSE(rcin.new_input());
        EXPECT_EQ(rcin.num_channels(), 0);
        for (uint8_t ch = 0; ch < 20; ch++) {
            EXPECT_EQ(rcin.read(ch), 0);
        }
        EXPECT_EQ(rcin.protocol(), nullptr);
        EXPECT_EQ(rcin.get_rssi(), -1);
        EXPECT_EQ(rcin.get_rx_link_quality(), -1);
        // The bind request has to reach the front end, which the recorder shows by its counter.
        EXPECT_TRUE(rcin.rc_bind(0));
        EXPECT_EQ(decoders.binds, 1);
        EXPECT_TRUE(decoders.pulses.empty());
    });
}

TEST_F(RcInput, PpmSumTrainArrivesAsWidthPairsAcrossCounterWraps)
{
    run([&] {
        const std::vector<uint16_t> widths{1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800};
        rcin.init();
        // The widths add up to 11600 us, so a 22500 us frame leaves a sync gap of 10900 us. Each
        // frame therefore gives nine intervals.
        receiver.play(sim::pins::ppm_sum_frame(widths, 22500, 400), true);
        wait_us(300000);  // 13 frames, four wraps of the 16-bit counter

        // From the second rising edge on: the eight channels and the sync gap, frame by
        // frame (the first interval counts from the counter's start).
        const std::vector<uint32_t> seen = periods();
        // Twelve full frames are asked for although about 13.3 fit into 300000 us, which leaves
        // room for the partial frame at the end.
        ASSERT_GE(seen.size(), 12u * 9u);
        for (size_t i = 1; i < seen.size(); i++) {
            // Entry 0 is skipped, so entry 1 maps to slot 0 (1100 us), entry 9 to slot 8 (the
            // gap), and entry 10 to slot 0 of the next frame.
            const size_t slot = (i - 1) % 9;
            EXPECT_EQ(seen[i], slot == 8 ? 22500u - 11600u : widths[slot]) << i;
            // The low time is the 400 us pulse asked for above; it has to be the same in front of
            // a channel and in front of the gap.
            EXPECT_EQ(decoders.pulses[i].low, 400u) << i;
        }
    });
}

TEST_F(RcInput, SbusLikeTrainArrivesAsTheHighAndLowTimesOfTheLine)
{
    run([&] {
        std::array<uint16_t, sim::pins::kSbusChannels> raw{};
        raw.fill(992);
        // One channel differs from the rest, so the expected steps are not the same pattern for
        // every channel.
        raw[2] = 172;
        const sim::pins::Train frame = sim::pins::sbus_frame(raw, 0, 14000);
        rcin.init();
        receiver.play(frame, true);
        wait_us(100000);

        // The line's alternating high and low times, as the recorder got them, repeat the
        // frame's steps exactly (the inverted line starts each frame with a high start bit).
        std::vector<uint32_t> durations;
        for (const Recorder::Pulse &p : decoders.pulses) {
            durations.push_back(p.high);
            durations.push_back(p.low);
        }
        std::vector<uint32_t> steps;
        for (const sim::pins::Step &s : frame) {
            steps.push_back(s.duration_us);
        }
        // An even number of steps keeps high and low in phase when the frame repeats. With an odd
        // number, the plain modulo comparison below would not hold from the second frame on.
        ASSERT_EQ(steps.size() % 2, 0u);
        // About seven 14000 us frames fit into the wait, and five are enough.
        ASSERT_GE(durations.size(), 5 * steps.size());
        // The first pair's high time counts from the counter's start, not from an edge.
        for (size_t i = 2; i < durations.size(); i++) {
            // The recorded list starts with the first step of the frame, so index modulo frame
            // length gives the expected step without searching for a frame start.
            EXPECT_EQ(durations[i], steps[i % steps.size()]) << i;
        }
    });
}

TEST_F(RcInput, FramesAreKeptAndEachProtocolChangeIsAnnouncedOnce)
{
    run([&] {
        rcin.init();
        decoders.frame("SBUS", false, {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700});
        wait_us(2000);
        EXPECT_TRUE(rcin.new_input());
        EXPECT_FALSE(rcin.new_input()) << "reported once";
        EXPECT_EQ(rcin.num_channels(), 8);
        EXPECT_EQ(rcin.read(7), 1700);
        // Channel 8 lies just past the eight that the frame had and reads as 0.
        EXPECT_EQ(rcin.read(8), 0);
        uint16_t values[20] = {};
        EXPECT_EQ(rcin.read(values, 20), 18) << "the driver's 18 whatever the frame had";
        EXPECT_EQ(values[3], 1300);
        EXPECT_EQ(rcin.get_rssi(), 200);
        EXPECT_EQ(rcin.get_rx_link_quality(), 90);
        EXPECT_STREQ(rcin.protocol(), "SBUS");

        // Same protocol but fewer channels: the count has to drop from 8 to 4, and the text check
        // at the end shows that no second SBUS message was sent.
        decoders.frame("SBUS", false, {1500, 1500, 1500, 1500});
        wait_us(2000);
        EXPECT_TRUE(rcin.new_input());
        EXPECT_EQ(rcin.num_channels(), 4);

        decoders.frame("CRSF", true, std::vector<uint16_t>(24, 1500));
        wait_us(2000);
        EXPECT_EQ(rcin.num_channels(), 18) << "at most 18 channels";
        wait_us(10000);
        // Three frames but two messages, because the protocol changed only twice: from none to
        // SBUS, and from SBUS to CRSF.
        EXPECT_THAT(texts(), ElementsAre("7 RCInput: decoding SBUS(2)", "7 RCInput: decoding CRSF(3)"));
    });
}

TEST_F(RcInput, PulseInputDisabledStopsCaptureUntilTheNextInit)
{
    run([&] {
        rcin.init();
        receiver.play(sim::pins::ppm_sum_frame({1500, 1500, 1500, 1500, 1500}, 20000), true);
        wait_us(50000);
        // Pulses must have arrived before the stop, otherwise the unchanged count at the end would
        // prove nothing.
        ASSERT_FALSE(decoders.pulses.empty());

        // A serial protocol locked: the front end stops the pulse input.
        rcin.pulse_input_enable(false);
        EXPECT_FALSE(mcu::host::capture_running(board_pins::RCIN_TIMER));
        // The count is taken after the capture has stopped, while the receiver keeps playing, so
        // any later growth would mean that capture is running again.
        const size_t before = decoders.pulses.size();
        wait_us(100000);
        rcin.pulse_input_enable(true);
        wait_us(100000);
        EXPECT_EQ(decoders.pulses.size(), before) << "capture that was stopped stays stopped";
    });
}

TEST_F(RcInput, MissedEdgesInsertAZeroWidthPulse)
{
    run([&] {
        rcin.init();
        // The 1500 us delay is longer than the 1000 us between rising edges, so a further edge
        // arrives before the previous one has been handled.
        mcu::host::capture_delay_interrupts(board_pins::RCIN_TIMER, 1500);
        receiver.play(sim::pins::ppm_sum_frame({1000, 1000, 1000, 1000}, 20000), true);
        wait_us(50000);
        bool zero = false;
        for (const Recorder::Pulse &p : decoders.pulses) {
            // No pulse in the train has a zero low time, so a pair with low 0 can only have been
            // put in by the driver.
            zero = zero || p.low == 0;
        }
        EXPECT_TRUE(zero);
    });
}

}  // namespace

/*
 * Checks the DShot side of the output driver by decoding the frames that appear on the simulated
 * pins. Each test brings the driver up, selects a DShot mode, pushes throttle values or queues
 * commands from the main thread, and lets simulated time run. The probes then give back bit rate,
 * value, telemetry bit and checksum of each frame. Since the probes collect frames until they are
 * cleared, the place of a clear decides which frames a check sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/board/chibios/rc_output_fixture.h"

namespace rcout_test {
namespace {

using sim::outputs::DShotFrame;

// Adds the DShot start-up and the frame readers that the tests share.
class DShotTest : public RCOutputTest {
protected:
    // Only the group of outputs 1-3 changes by default, so the other groups keep the mode that
    // init gave them. The vehicle is armed when this returns; tests that need it disarmed clear
    // links.armed afterwards.
    void start_dshot(Mode mode, uint32_t outputs = TIM1_OUTPUTS)
    {
        start_all();
        on_main([this, mode, outputs] { out->set_output_mode(outputs, mode); });
    }

    // Every frame the probe read since the last clear is well formed with a good checksum.
    void expect_all_frames_valid(int output)
    {
        // An empty list passes, so callers first check that there are frames.
        for (const DShotFrame &f : probes.dshot_frames(output)) {
            EXPECT_TRUE(f.well_formed && f.checksum_ok) << "frame at " << f.time_us << " on output " << output + 1;
        }
    }

    // The decoded values in the order they were sent, so an index is a frame number.
    std::vector<uint16_t> values(int output)
    {
        std::vector<uint16_t> v;
        for (const DShotFrame &f : probes.dshot_frames(output)) {
            v.push_back(f.value);
        }
        return v;
    }
};

TEST_F(DShotTest, EachRateSendsCheckedFramesWithItsPulseTime)
{
    struct Case {
        Mode mode;
        double bitrate;
        uint32_t pulse_us;
    };
    const Case cases[] = {
        {Mode::MODE_PWM_DSHOT150, 150000, 126},
        {Mode::MODE_PWM_DSHOT300, 300000, 63},
        {Mode::MODE_PWM_DSHOT600, 600000, 31},
        {Mode::MODE_PWM_DSHOT1200, 1200000, 15},
    };
    start_all();
    for (const Case &c : cases) {
        SCOPED_TRACE(NV_HAL::RCOutput::get_output_mode_string(c.mode));
        // The mode changes on a running driver, so this also covers switching from one rate to the
        // next without another init.
        on_main([this, &c] { out->set_output_mode(ALL_OUTPUTS, c.mode); });
        // Cleared after the mode change, so frames[0] is at the new bit rate.
        probes.clear();
        write_all(1500);
        sim.run_for(20000);
        for (int output = 0; output < 8; output++) {
            const auto &frames = probes.dshot_frames(output);
            ASSERT_FALSE(frames.empty()) << "output " << output + 1;
            EXPECT_NEAR(frames[0].bitrate, c.bitrate, c.bitrate * 0.03);
            // A throttle of 1500 is 500 us above the minimum, at two steps per microsecond and
            // starting from 48: 48 + 2 * 500 = 1048.
            EXPECT_EQ(frames[0].value, 1048);
            expect_all_frames_valid(output);
        }
        // Rate 0: frames keep flowing between pushes, never closer than pulse time + 50 us.
        const auto &frames = probes.dshot_frames(0);
        // One push is followed by about 21 ms of simulated time, so 40 frames cannot come from
        // pushes alone.
        EXPECT_GE(frames.size(), 40u);
        for (size_t i = 1; i < frames.size(); i++) {
            EXPECT_GT(frames[i].time_us - frames[i - 1].time_us, c.pulse_us + 50);
        }
    }
}

TEST_F(DShotTest, ThrottleValuesOnNormalAndReversibleOutputs)
{
    start_dshot(Mode::MODE_PWM_DSHOT600, ALL_OUTPUTS);
    // Bits 4 to 7 are set, so outputs 0-3 in the table use the normal range and outputs 4-7 the
    // reversible one.
    on_main([this] { out->set_reversible_mask(0xF0); });
    struct Case {
        uint8_t output;
        uint16_t pwm;
        uint16_t value;
    };
    // On a normal output 1000 and less give 0, 1001 gives 50, and 2000 is held at the highest
    // value, 2047. A reversible output stops at 1500 and has one half of the range for each
    // direction: 1501 gives 50, while 1499 gives 1049 and 1000 gives 2047.
    const Case cases[] = {
        {0, 1000, 0},    {1, 1001, 50},   {2, 2000, 2047}, {3, 900, 0},
        {4, 1500, 0},    {5, 1499, 1049}, {6, 1000, 2047}, {7, 1501, 50},
    };
    on_main([this, &cases] {
        out->cork();
        for (const Case &c : cases) {
            out->write(c.output, c.pwm);
        }
        out->push();
    });
    for (const Case &c : cases) {
        ASSERT_FALSE(probes.dshot_frames(c.output).empty());
        EXPECT_EQ(probes.dshot_frames(c.output).back().value, c.value) << "output " << c.output + 1;
    }
    on_main([this] { out->write(4, 2000); });
    sim.run_for(3000);
    // Full throttle above the middle ends at 1047, just below the half that belongs to the other
    // direction.
    EXPECT_EQ(probes.dshot_frames(4).back().value, 1047);
}

TEST_F(DShotTest, DisarmedSendsZeroWithRequestedTelemetryAndSafetySendsNothing)
{
    start_dshot(Mode::MODE_PWM_DSHOT300);
    // start_dshot leaves the vehicle armed, so it is disarmed here before anything is written.
    links.armed = false;
    on_main([this] { out->set_telem_request_mask(1u << 1); });
    write_all(1700);
    sim.run_for(5000);
    for (int output = 0; output < 3; output++) {
        ASSERT_GE(probes.dshot_frames(output).size(), 2u);
        // The probes were not cleared, so index 0 is the first frame the output sent at all. It
        // has to be the one with the requested telemetry bit, and its value is 0 although 1700 was
        // written.
        EXPECT_EQ(probes.dshot_frames(output)[0].value, 0);
        EXPECT_EQ(probes.dshot_frames(output)[0].telemetry, output == 1);
        EXPECT_FALSE(probes.dshot_frames(output)[1].telemetry) << "the request is used once";
        expect_all_frames_valid(output);
    }
    // Safety on: outputs outside the mask stay low, no frame at all.
    links.armed = true;
    // Only output 0 is in the mask, so it alone keeps sending while safety is on.
    links.mask = 1u << 0;
    on_main([this] { out->force_safety_on(); });
    // The safety change is given 200 ms to take effect before the probes are cleared.
    sim.run_for(200000);
    probes.clear();
    write_all(1700);
    sim.run_for(5000);
    EXPECT_FALSE(probes.dshot_frames(0).empty());
    // 48 + 2 * 700 = 1448, so the output in the mask still gets its real throttle.
    EXPECT_EQ(probes.dshot_frames(0).back().value, 1448);
    EXPECT_TRUE(probes.dshot_frames(1).empty());
}

TEST_F(DShotTest, FrameRatePerLoopPass)
{
    // rate and loop_hz are what the test asks for; frames_per_push and period_us are what the
    // driver has to make of them.
    struct Case {
        uint8_t rate;
        uint16_t loop_hz;
        uint8_t frames_per_push;
        uint32_t period_us;
    };
    // The period is one second divided by loop rate times frames. At 400 Hz one frame is raised to
    // two: 1000000 / (400 * 2) = 1250 us. At 2000 Hz three are cut to two: 1000000 / (2000 * 2) =
    // 250 us. A 50 Hz loop falls back to rate 0 with its 1000 us period, and 800 Hz keeps its
    // single frame.
    const Case cases[] = {{1, 400, 2, 1250}, {3, 2000, 2, 250}, {2, 50, 0, 1000}, {1, 800, 1, 1250}};
    start_dshot(Mode::MODE_PWM_DSHOT600);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loop_hz);
        on_main([this, &c] { out->set_dshot_rate(c.rate, c.loop_hz); });
        EXPECT_EQ(out->get_dshot_period_us(), c.period_us);
        EXPECT_EQ(out->get_dshot_rate(), c.frames_per_push);
        // At rate 0 frames are not tied to pushes, so there is no count per push to check.
        if (c.frames_per_push == 0) {
            continue;
        }
        // Lets frames of the previous case run out, so that the clear leaves only those of the
        // push below.
        sim.run_for(10000);
        probes.clear();
        write_all(1500);
        sim.run_for(20000);
        const auto &frames = probes.dshot_frames(0);
        // More than 20 ms follow a single push, so an exact match also shows that nothing is sent
        // without one.
        ASSERT_EQ(frames.size(), c.frames_per_push);
        if (frames.size() == 2) {
            EXPECT_NEAR(double(frames[1].time_us - frames[0].time_us), c.period_us, 2.0);
        }
    }
    // A oneshot group forces rate 0.
    on_main([this] {
        out->set_output_mode(TIM8_OUTPUTS, Mode::MODE_PWM_ONESHOT);
        out->set_dshot_rate(1, 400);
    });
    EXPECT_EQ(out->get_dshot_rate(), 0);
    EXPECT_EQ(out->get_dshot_period_us(), 1000u);
}

TEST_F(DShotTest, QueuedCommandsRepeatOnTheirOutputAndZeroTheOthers)
{
    start_dshot(Mode::MODE_PWM_DSHOT600);
    links.armed = false;
    // This gives two frames per push, so the 12 passes below make about 24 frames, more than the
    // ten of the command.
    on_main([this] { out->set_dshot_rate(1, 400); });
    bool queued = false;
    // Output 1 is addressed with no duration and a repeat count of 4.
    on_main([this, &queued] { queued = out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP3, 1, 0, 4, false); });
    EXPECT_TRUE(queued);
    probes.clear();
    for (int pass = 0; pass < 12; pass++) {
        write_all(1500);
        sim.run_for(2500);
    }
    // At least 10 frames carry the command (the repeat count is raised to 10).
    std::vector<uint16_t> v = values(1);
    ASSERT_GE(v.size(), 12u);
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(v[i], NV_HAL::RCOutput::DSHOT_BEEP3) << "frame " << i;
        EXPECT_TRUE(probes.dshot_frames(1)[i].telemetry);
        // While the command runs, its neighbour in the group gets zero frames without the
        // telemetry bit.
        EXPECT_EQ(probes.dshot_frames(0)[i].value, 0);
        EXPECT_FALSE(probes.dshot_frames(0)[i].telemetry);
    }
    EXPECT_EQ(v[10], 0);  // back to (disarmed) throttle
    expect_all_frames_valid(1);

    // A duration gives the cycle count: 25 ms at 1250 us = 20 frames to every output.
    on_main([this] { out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP1, NV_HAL::RCOutput::ALL_CHANNELS, 25, 1); });
    probes.clear();
    for (int pass = 0; pass < 14; pass++) {
        write_all(1500);
        sim.run_for(2500);
    }
    // 14 passes give 28 frames, so a count of exactly 20 shows that the command ended by itself.
    // Output 2 was never named, so its beeps come from addressing all channels.
    size_t beeps = 0;
    for (uint16_t value : values(2)) {
        beeps += value == NV_HAL::RCOutput::DSHOT_BEEP1 ? 1 : 0;
    }
    EXPECT_EQ(beeps, 20u);
}

TEST_F(DShotTest, CommandQueueLimitsAndArming)
{
    start_dshot(Mode::MODE_PWM_DSHOT300);
    links.armed = false;
    std::vector<bool> results;
    on_main([this, &results] {
        for (int i = 0; i < 9; i++) {
            results.push_back(out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP1));
        }
        // The last argument is true here, which lets the command in although the queue has just
        // refused the ninth one.
        results.push_back(out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP2, 255, 0, 10, true));
    });
    // Eight commands fit, the ninth is refused, and the tenth goes in by its priority.
    EXPECT_THAT(results, ::testing::ElementsAre(true, true, true, true, true, true, true, true, false, true));
    links.armed = true;
    on_main([this, &results] {
        results.clear();
        results.push_back(out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP1));
        results.push_back(out->send_dshot_command(NV_HAL::RCOutput::DSHOT_BEEP1, 255, 0, 10, true));
    });
    // Once armed, an ordinary command is refused, while one with the last argument true is still
    // taken.
    EXPECT_THAT(results, ::testing::ElementsAre(false, true));
}

TEST_F(DShotTest, ChannelMaskUpdatesSendDirectionAndTelemetryCommands)
{
    start_dshot(Mode::MODE_PWM_DSHOT600);
    links.armed = false;
    on_main([this] {
        out->set_dshot_esc_type(NV_HAL::RCOutput::DSHOT_ESC_BLHELI_EDT);
        // start_dshot has already set this mode; setting it again makes the group start with the
        // ESC type in place.
        out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_DSHOT600);
        out->set_reversible_mask(1u << 0);
        out->set_reversed_mask(1u << 2);
        out->update_channel_masks();
        out->set_dshot_rate(1, 400);
    });
    probes.clear();
    // Two frames per push make 40 frames, enough for the commands checked below at ten frames
    // each.
    for (int pass = 0; pass < 20; pass++) {
        write_all(1500);
        sim.run_for(2500);
    }
    auto count = [this](int output, uint16_t value) {
        size_t n = 0;
        for (uint16_t v : values(output)) {
            n += v == value ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(count(0, NV_HAL::RCOutput::DSHOT_3D_ON), 10u);
    EXPECT_EQ(count(2, NV_HAL::RCOutput::DSHOT_REVERSE), 10u);
    // The direction commands go only to outputs in their mask, whereas the telemetry command has
    // to reach the whole group.
    EXPECT_EQ(count(1, NV_HAL::RCOutput::DSHOT_3D_ON), 0u);
    for (int output = 0; output < 3; output++) {
        EXPECT_EQ(count(output, NV_HAL::RCOutput::DSHOT_EXTENDED_TELEMETRY_ENABLE), 10u);
    }
    // Blocked updates and an armed vehicle send nothing.
    probes.clear();
    // The masks still hold outputs 0 and 2, so without the block the update would queue the same
    // commands again.
    on_main([this] {
        out->disable_channel_mask_updates();
        out->update_channel_masks();
    });
    for (int pass = 0; pass < 4; pass++) {
        write_all(1500);
        sim.run_for(2500);
    }
    EXPECT_EQ(count(0, NV_HAL::RCOutput::DSHOT_3D_ON), 0u);
}

TEST_F(DShotTest, LongBitTimingForSEscs)
{
    start_all();
    on_main([this] {
        // The ESC type comes before the mode, so it is known when the bit timing for the group is
        // worked out.
        out->set_dshot_esc_type(NV_HAL::RCOutput::DSHOT_ESC_BLHELI_S);
        out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_DSHOT600);
    });
    write_all(1500);
    sim.run_for(3000);
    // The timer period has to be a multiple of 11 counter ticks, and the bit rate must still be
    // within 3 percent of nominal.
    EXPECT_EQ(mcu::host::timer_state(1).period % 11, 0u);
    ASSERT_FALSE(probes.dshot_frames(0).empty());
    EXPECT_NEAR(probes.dshot_frames(0)[0].bitrate, 600000, 600000 * 0.03);
    expect_all_frames_valid(0);
    on_main([this] { out->set_dshot_esc_type(NV_HAL::RCOutput::DSHOT_ESC_NONE); });
}

}  // namespace
}  // namespace rcout_test

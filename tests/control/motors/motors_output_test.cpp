// The multirotor output logic of a quad X on the host board, as the output probes read
// it: the pulse widths of each spool state, the ramps between them, the safety time and
// the output protocols the world's ESCs decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/control/motors/motors_rig.h"

namespace {

using namespace motors_test;

// Boots the board with a quad X for each test or case, arms it on the test stand, sets a spool
// request and a throttle, lets passes run and compares the pulses at the outputs with expected
// widths. Requests and demands stay set in the rig until changed, so each step of a test builds on
// the one before, and a ramp needs enough run time before a settled width is read. Most widths
// come from four levels: 1000 us stopped, 1100 ground idle, 1150 zero thrust in flight and 1950
// full. A change to the parameter defaults behind these levels moves the expected numbers
// throughout.
constexpr int MOTORS = 4;

// Compares without a tolerance, so it suits settled outputs only; during a ramp the width depends
// on the exact pass. The motor number in the message tells a single wrong output from a wrong
// level on all four.
void expect_all(Rig &rig, double width, const std::string &what)
{
    for (int m = 0; m < MOTORS; m++) {
        EXPECT_EQ(rig.pulse(m), width) << what << ", motor " << m;
    }
}

// Walks one boot through the whole cycle from disarmed to full throttle and back, so the states
// are checked in the order a flight meets them.
TEST(MotorOutput, QuadXPulsesOfEachState)
{
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}}, [](Rig &rig) {
        rig.world().hold(sim::world::Quat());
        // This request stays in place while disarmed, which is why the arming below reaches ground
        // idle without setting it again.
        rig.spool = Spool::GROUND_IDLE;  // refused while disarmed
        rig.run_ms(100);
        EXPECT_EQ(rig.motors.get_desired_spool_state(), Spool::SHUT_DOWN);
        expect_all(rig, 1000, "disarmed");

        rig.arm();
        rig.passes(2);
        EXPECT_EQ(rig.motors.get_spool_state(), State::GROUND_IDLE) << "no safe time without MOT_SAFE_DISARM";
        rig.run_ms(1000);
        expect_all(rig, 1100, "settled ground idle");

        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.run_ms(1000);
        expect_all(rig, 1150, "zero thrust flying");
        rig.demand.throttle = 0.35f;
        rig.run_ms(500);
        // The thrust curve 0.35 x + 0.65 x^2 = 0.35 gives x = 0.512. Spread over the 800 us
        // between zero thrust and full, that is 1150 + 800 * 0.5124 = 1559.9, seen as a whole
        // 1559.
        expect_all(rig, 1559, "throttle 0.35 level");
        for (int m = 0; m < MOTORS; m++) {
            EXPECT_NEAR(rig.world().outputs().esc_throttle(m), 0.559, 0.001) << "the world's ESC " << m;
        }
        rig.demand.throttle = 1.0f;
        rig.run_ms(500);
        expect_all(rig, 1950, "full");

        // The spool request is still THROTTLE_UNLIMITED here, so this also shows that disarming
        // overrides it. The state changes within one pass; the pulse is read one pass later.
        rig.disarm();
        rig.passes(1);
        EXPECT_EQ(rig.motors.get_spool_state(), State::SHUT_DOWN) << "disarming stops at once";
        rig.passes(1);
        expect_all(rig, 1000, "disarmed again");
    });
}

// With MOT_SAFE_DISARM the outputs carry no pulse at all while disarmed, a width of 0 rather than
// 1000. Arming starts the 1000 us pulses, and the motors must stay shut down for MOT_SAFE_TIME
// before the idle ramp may begin.
TEST(MotorOutput, SafeDisarmSendsNothingAndHoldsTheSafeTime)
{
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}, {"MOT_SAFE_DISARM", 1}, {"MOT_SAFE_TIME", 0.5f}}, [](Rig &rig) {
        rig.world().hold(sim::world::Quat());
        rig.run_ms(100);
        expect_all(rig, 0, "disarmed");
        EXPECT_EQ(rig.world().outputs().esc_throttle(0), 0.0);

        rig.arm();
        rig.spool = Spool::GROUND_IDLE;
        uint32_t shut_down_passes = 0;
        rig.each_pass = [&](uint32_t) {
            if (rig.motors.get_spool_state() == State::SHUT_DOWN) {
                shut_down_passes++;
                // Ties the pulse to the safe timer: no pulse as long as the timer has not started
                // counting, the stop pulse once it has.
                EXPECT_EQ(rig.pulse(0), rig.motors.get_disarm_safe_elapsed() > 0 ? 1000 : 0);
            }
        };
        rig.run_ms(1500);
        // At 2.5 ms a pass, 0.5 s is 200 passes; two passes either way are allowed for the edges.
        EXPECT_NEAR(shut_down_passes * PASS_S, 0.5, 2 * PASS_S);
        expect_all(rig, 1100, "ground idle after the safe time");
    });
}

TEST(MotorOutput, SpoolRampsTakeTheirTimes)
{
    // The expected times also show how the parameters are bounded. A down time of 0 or 0.05 falls
    // back to the up time, and an up time of 0.02 counts as 0.05.
    struct Case {
        float spool_time;
        float spool_time_down;
        double up_s;    // the idle ramp's last third, then the ceiling from 0 to 1
        double down_s;  // the ceiling from 1 to 0
    };
    // Ground idle at 1100 us is already two thirds of the way from 1000 to 1150, so a third of the
    // idle ramp is left. With a spool time of 0.5 s the climb takes 0.5 / 3 + 0.5 = 0.667 s.
    const Case cases[] = {
        {0.5f, 0.0f, 0.5 * (1.0 / 3 + 1), 0.5},
        {0.5f, 1.5f, 0.5 * (1.0 / 3 + 1), 1.5},
        {1.0f, 0.05f, 1.0 * (1.0 / 3 + 1), 1.0},
        {0.02f, 0.0f, 0.05 * (1.0 / 3 + 1), 0.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "SPOOL_TIME " << c.spool_time << " SPOOL_TIM_DN " << c.spool_time_down);
        on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}, {"MOT_SPOOL_TIME", c.spool_time},
                  {"MOT_SPOOL_TIM_DN", c.spool_time_down}},
                 [&](Rig &rig) {
                     rig.world().hold(sim::world::Quat());
                     rig.arm();
                     rig.spool = Spool::GROUND_IDLE;
                     rig.run_ms(3000);
                     rig.demand.throttle = 1.0f;

                     std::vector<double> widths;
                     // One sample is added per pass, so the growth of the vector doubles as the
                     // pass count for the timing checks below.
                     rig.each_pass = [&](uint32_t) { widths.push_back(rig.pulse(0)); };
                     rig.spool = Spool::THROTTLE_UNLIMITED;
                     const uint32_t start = uint32_t(widths.size());
                     // A failed ASSERT returns from this lambda only, so the remaining cases still
                     // run.
                     ASSERT_TRUE(rig.run_until(
                         [&] { return rig.motors.get_spool_state() == State::THROTTLE_UNLIMITED; }, 3000));
                     EXPECT_NEAR((widths.size() - start) * PASS_S, c.up_s, 3 * PASS_S);
                     // Starts one past the first sample because each width is compared with the
                     // one before it; at index 0 there is none.
                     for (size_t i = start + 1; i < widths.size(); i++) {
                         EXPECT_GE(widths[i], widths[i - 1]) << "rising at pass " << i;
                     }
                     rig.passes(2);
                     EXPECT_EQ(rig.pulse(0), 1950);

                     // The throttle demand stays at 1, so the falling pulse comes from the ceiling
                     // alone. The state turns to ground idle when the ceiling reaches 0, and the
                     // extra second below lets the idle ramp settle from 1150 to 1100.
                     rig.spool = Spool::GROUND_IDLE;
                     const uint32_t down = uint32_t(widths.size());
                     ASSERT_TRUE(
                         rig.run_until([&] { return rig.motors.get_spool_state() == State::GROUND_IDLE; }, 3000));
                     EXPECT_NEAR((widths.size() - down) * PASS_S, c.down_s, 3 * PASS_S);
                     for (size_t i = down + 1; i < widths.size(); i++) {
                         EXPECT_LE(widths[i], widths[i - 1]) << "falling at pass " << i;
                     }
                     rig.run_ms(1000);
                     EXPECT_EQ(rig.pulse(0), 1100) << "back at ground idle";
                 });
    }
}

// A block stops the spool-up at the end of the idle ramp, not at its resting point: the motors
// turn at 1150 us instead of 1100, and the throttle demand of 0.5 has no effect. The raised upper
// throttle limit tells the controllers that more thrust is not available.
TEST(MotorOutput, SpoolUpBlockedHoldsGroundIdleAtFullSpin)
{
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}}, [](Rig &rig) {
        rig.world().hold(sim::world::Quat());
        rig.arm();
        rig.motors.set_spool_up_blocked(true);
        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.demand.throttle = 0.5f;
        rig.run_ms(1500);
        EXPECT_EQ(rig.motors.get_spool_state(), State::GROUND_IDLE);
        EXPECT_EQ(rig.motors.get_spin_up_ratio(), 1.0f);
        expect_all(rig, 1150, "blocked at the top of the idle ramp");
        EXPECT_TRUE(rig.motors.get_limits().throttle_upper);

        // The flight request is still standing, so lifting the block is enough to finish the
        // spool-up.
        rig.motors.set_spool_up_blocked(false);
        rig.run_ms(500);
        EXPECT_EQ(rig.motors.get_spool_state(), State::THROTTLE_UNLIMITED);
    });
}

TEST(MotorOutput, SlewTimesLimitHowFastActuatorsMove)
{
    // A slew time is the time for the full 1000 us range. For 0.2 s, one pass may move 2.5 / 0.2 =
    // 12.5 us; a time of 0 sets no limit, and the whole 800 us step happens in one pass.
    struct Case {
        float up_s;
        float down_s;
        double up_per_pass_us;    // the largest rise of one 2.5 ms pass (1000 us per unit)
        double down_per_pass_us;  // and fall
    };
    // A step between zero thrust (1150 us) and full (1950 us); times above 0.5 s count as 0.5.
    const Case cases[] = {
        {0, 0, 800, 800},
        {0.2f, 0, 2.5 / 0.2, 800},
        {0, 0.4f, 800, 2.5 / 0.4},
        {2.0f, 2.0f, 2.5 / 0.5, 2.5 / 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "SLEW_UP_TIME " << c.up_s << " SLEW_DN_TIME " << c.down_s);
        on_board({{"FRAME_CLASS", 1}, {"MOT_SLEW_UP_TIME", c.up_s}, {"MOT_SLEW_DN_TIME", c.down_s}}, [&](Rig &rig) {
            rig.world().hold(sim::world::Quat());
            rig.arm();
            rig.spool = Spool::THROTTLE_UNLIMITED;
            // The spool-up must be over before the step, or its ceiling would slow the rise and
            // hide the slew limit.
            rig.run_ms(1500);
            double previous = rig.pulse(0);
            double rise = 0;
            double fall = 0;
            rig.each_pass = [&](uint32_t) {
                rise = std::max(rise, rig.pulse(0) - previous);
                fall = std::max(fall, previous - rig.pulse(0));
                previous = rig.pulse(0);
            };
            // The slowest case moves 5 us a pass and needs 160 passes, or 0.4 s, for the 800 us,
            // so one second is enough for it to arrive.
            rig.demand.throttle = 1.0f;
            rig.run_ms(1000);
            EXPECT_EQ(rig.pulse(0), 1950);
            rig.demand.throttle = 0.0f;
            rig.run_ms(1000);
            EXPECT_EQ(rig.pulse(0), 1150);
            // Pulses are whole microseconds, so a step of 12.5 us shows up as 12 or 13; the
            // tolerance covers this rounding.
            EXPECT_NEAR(rise, c.up_per_pass_us, 1.5);
            EXPECT_NEAR(fall, c.down_per_pass_us, 1.5);
        });
    }
}

TEST(MotorOutput, BoostThrottleAndMixerOutputsOnTheirFunctions)
{
    const Params params = {{"FRAME_CLASS", 1},         {"MOT_BOOST_SCALE", 2},     {"SERVO5_FUNCTION", 81},
                           {"SERVO6_FUNCTION", 126},   {"SERVO7_FUNCTION", 124}};
    on_board(params, [](Rig &rig) {
        // Bits 0 to 3 are the quad's motors and bit 4 is output 5, which carries the boost
        // throttle. The throttle and roll outputs 6 and 7 stay out of the mask.
        EXPECT_EQ(rig.motors.get_motor_mask(), 0x1Fu) << "the boost output counts as a motor output";
        rig.world().hold(sim::world::Quat());
        rig.arm();
        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.demand.throttle = 0.35f;
        rig.motors.set_roll_ff(0.2f);
        rig.run_ms(1500);
        // Over each output's SERVOn range of 1100-1900 us.
        EXPECT_EQ(rig.pulse(4), 1100 + 800 * 0.7) << "boost: 0.35 x 2 of 1000";
        EXPECT_EQ(rig.pulse(5), 1100 + 800 * 0.35) << "throttle: 350 of 1000";
        EXPECT_EQ(rig.pulse(6), 1500 + 400 * 0.2) << "roll feed-forward: 900 of 4500";
    });
}

// The calibration call takes the place of the normal output step. It maps 0 to 1 straight onto
// 1000 to 2000 us, past the spin limits that hold flight output to 1150 to 1950, and holds a
// larger input at 1.
TEST(MotorOutput, EscCalibrationPassesTheThrottleToEveryMotorWhileArmed)
{
    on_board({{"FRAME_CLASS", 1}}, [](Rig &rig) {
        rig.world().hold(sim::world::Quat());
        rig.instead_of_output = [&] { rig.motors.set_throttle_passthrough_for_esc_calibration(0.5f); };
        rig.run_ms(50);
        expect_all(rig, 1000, "disarmed: nothing passes");
        rig.arm();
        rig.run_ms(50);
        expect_all(rig, 1500, "armed");
        rig.instead_of_output = [&] { rig.motors.set_throttle_passthrough_for_esc_calibration(1.5f); };
        rig.run_ms(50);
        expect_all(rig, 2000, "held at full");
    });
}

TEST(MotorOutput, PwmTypeChoosesWhatTheProbesDecode)
{
    // Throttle 0.35 level gives every motor 1559 us (actuator 0.559). The driver holds
    // continuous PWM at 400 Hz at most.
    enum class Read { pulse, oneshot, dshot };
    // One output type and how to read it back. The same actuator value of 0.559 appears as 1559
    // us, as 1559 / 8 = 194.9 us, as 34.9 us of a 62.5 us period, or as the DShot value 48 + 559 *
    // 2 = 1166.
    struct Case {
        int pwm_type;
        int rc_speed;  // 0: the default
        Read read;
        double frequency_hz;  // continuous pulses, 0 for none
        double width_us;      // pulse, oneshot width or DShot value
        uint32_t bitrate;
        bool world_reads_it;
    };
    const Case cases[] = {
        {0, 0, Read::pulse, 400, 1559, 0, true},
        {1, 0, Read::oneshot, 0, 1559, 0, true},
        // RC_SPEED too slow for oneshot: the mode set at the loop rate stays.
        {1, 50, Read::oneshot, 0, 1559, 0, true},
        {2, 0, Read::oneshot, 0, 1559.0 / 8, 0, true},
        {3, 0, Read::pulse, 16000, 62.5 * 0.559, 0, false},  // brushed: duty over RC_SPEED 16000
        {4, 0, Read::dshot, 0, 48 + 559 * 2, 150000, true},
        {5, 0, Read::dshot, 0, 48 + 559 * 2, 300000, true},
        {6, 0, Read::dshot, 0, 48 + 559 * 2, 600000, true},
        {7, 0, Read::dshot, 0, 48 + 559 * 2, 1200000, true},
        {8, 0, Read::pulse, 400, 1100 + 800 * 0.559, 0, false},  // range value 559 over SERVOn 1100-1900
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MOT_PWM_TYPE " << c.pwm_type << " RC_SPEED " << c.rc_speed);
        Params params = {{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}, {"MOT_PWM_TYPE", float(c.pwm_type)}};
        // RC_SPEED is set only when a case asks for it, so the other cases run with the default
        // that belongs to their output type.
        if (c.rc_speed != 0) {
            params.push_back({"RC_SPEED", float(c.rc_speed)});
        }
        on_board(params, [&](Rig &rig) {
            rig.world().hold(sim::world::Quat());
            rig.arm();
            rig.spool = Spool::THROTTLE_UNLIMITED;
            rig.demand.throttle = 0.35f;
            rig.run_ms(1500);
            // Drops what was recorded during arming and the ramps. The 20 ms that follow hold only
            // settled output, and a list that is still empty afterwards means the output has
            // stopped.
            rig.probes.clear();
            rig.run_ms(20);
            for (int m = 0; m < MOTORS; m++) {
                switch (c.read) {
                case Read::pulse:
                    EXPECT_NEAR(rig.probes.pulse(m).frequency_hz, c.frequency_hz, 0.5) << m;
                    EXPECT_NEAR(rig.pulse(m), c.width_us, 0.6) << m;
                    break;
                case Read::oneshot:
                    EXPECT_EQ(rig.probes.pulse(m).frequency_hz, 0.0) << m;
                    // Checked first because back() on an empty list is undefined.
                    ASSERT_FALSE(rig.probes.oneshot_pulses(m).empty()) << m;
                    EXPECT_NEAR(rig.probes.oneshot_pulses(m).back(), c.width_us, 0.2) << m;
                    break;
                case Read::dshot:
                    ASSERT_FALSE(rig.probes.dshot_frames(m).empty()) << m;
                    EXPECT_EQ(rig.probes.dshot_frames(m).back().value, uint16_t(c.width_us)) << m;
                    // The bit rate within the timer clocks' division.
                    EXPECT_NEAR(rig.probes.dshot_frames(m).back().bitrate, c.bitrate, 0.05 * c.bitrate) << m;
                    EXPECT_TRUE(rig.probes.dshot_frames(m).back().checksum_ok) << m;
                    break;
                }
                if (c.world_reads_it) {
                    // Within the timers' resolution at OneShot125.
                    EXPECT_NEAR(rig.world().outputs().esc_throttle(m), 0.559, 0.0015) << "the world's ESC " << m;
                }
            }
        });
    }
}

}  // namespace

// The direction-cosine estimator on fake sensor front ends: when its corrections run and
// what they pull towards, its yaw from the GPS course, the gains, levelling at start-up
// and recovering from a broken matrix.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/estimation/support/ahrs_rig.h"

namespace ahrs_test {
namespace {

// Checks the direction-cosine estimator by giving a Rig true angles, raw accelerations, gyro rates
// or GPS fixes, running passes and comparing the resulting angles and health. The rows of
// dcm_cases are functions that one parameterised test runs on a fresh Rig, which does the start-up
// itself unless the row asks to. Helpers supply the GPS fixes and detect the first roll/pitch
// correction by its error average. The gain curves are checked apart from this, on static
// functions without a rig.
constexpr uint32_t PASSES_PER_SECOND = 1000000 / PASS_US;

// Passes until the roll/pitch correction has run once (its error average leaves 1); the
// time that took, s.
float seconds_until_first_correction(Rig &rig, uint32_t max_passes)
{
    for (uint32_t n = 1; n <= max_passes; n++) {
        rig.passes(1);
        // The exact comparison works because the average keeps its initial 1 until a correction
        // writes it.
        if (rig.ahrs.get_error_rp() != 1.0f) {
            return float(n) / float(PASSES_PER_SECOND);
        }
    }
    // No correction within the limit gives infinity, which fails any upper bound the caller
    // checks.
    return INFINITY;
}

// A GPS with a 3-D fix of ten satellites at a place, stationary.
void give_gps_fix(FakeSensors &sensors)
{
    sensors.gps.status = NV_AHRS_Sensors::FIX_3D;
    sensors.gps.num_sats = 10;
    sensors.gps.location = Location(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
    // The fix carries the board's present time, and that age decides whether a correction may use
    // it.
    sensors.new_gps_fix(NV_HAL::millis(), Vector3f());
}

// Flies forward on GPS alone, a new fix every 200 ms along `course_deg` at `speed`.
void fly_forward_on_course(Rig &rig, float course_deg, float speed, uint32_t ms)
{
    // North, east and down: a course of 70 degrees at 10 m/s is about 3.4 north and 9.4 east.
    const Vector3f velocity(cosf(radians(course_deg)) * speed, sinf(radians(course_deg)) * speed, 0.0f);
    // The fix comes before its 200 ms, so the last one is 200 ms old on return. 1000 ms makes five
    // fixes; a time that is no multiple of 200 is rounded up to the next step.
    for (uint32_t t = 0; t < ms; t += 200) {
        rig.sensors.new_gps_fix(NV_HAL::millis(), velocity);
        rig.run_ms(200);
    }
}

struct DcmCase {
    const char *name;
    std::function<void(Rig &)> run;
    // False: the case runs the reference's start-up itself.
    bool init = true;
};

const DcmCase dcm_cases[] = {
    {"without GPS the accelerometers wait for 0.2 s and then pull towards gravity",
     [](Rig &rig) {
         // The rig has already levelled at 0 degrees, so this roll is an error that the
         // corrections have to remove.
         rig.sensors.set_truth(10, 0, 0);
         const float first = seconds_until_first_correction(rig, PASSES_PER_SECOND);
         EXPECT_GE(first, 0.2f);
         // The first comparison only marks where the accumulation starts.
         EXPECT_LE(first, 0.2f + 2.5f / PASSES_PER_SECOND);
         EXPECT_NEAR(roll_deg(rig.ahrs), 0.0f, 1e-3f) << "nothing corrected the attitude before";
         rig.run_ms(5000);
         EXPECT_NEAR(roll_deg(rig.ahrs), 10.0f, 0.5f);
         EXPECT_NEAR(pitch_deg(rig.ahrs), 0.0f, 0.5f);
     }},
    {"a fix no newer than the accumulation start adds nothing and the sums keep growing",
     [](Rig &rig) {
         give_gps_fix(rig.sensors);
         rig.sensors.set_truth(10, 0, 0);
         // A second is five times the 0.2 s wait of the row above: with a GPS fix present, the
         // accelerometers alone do not trigger a correction.
         rig.run_ms(1000);
         EXPECT_EQ(rig.ahrs.get_error_rp(), 1.0f);
         EXPECT_NEAR(roll_deg(rig.ahrs), 0.0f, 1e-3f);
         rig.sensors.new_gps_fix(NV_HAL::millis(), Vector3f());
         rig.passes(1);
         EXPECT_LT(rig.ahrs.get_error_rp(), 1.0f) << "a new fix corrects over the whole second";
     }},
    {"flying forward, a course 70 degrees off at 10 m/s resets yaw to it",
     [](Rig &rig) {
         rig.ahrs.set_fly_forward(true);
         give_gps_fix(rig.sensors);
         // Settles yaw on course 0 first, so that the single fix below is a clear 70 degree error.
         fly_forward_on_course(rig, 0, 10, 1000);
         EXPECT_TRUE(rig.ahrs.have_initial_yaw());
         EXPECT_NEAR(yaw_deg(rig.ahrs), 0.0f, 0.5f);
         rig.sensors.new_gps_fix(NV_HAL::millis(), Vector3f(cosf(radians(70)) * 10, sinf(radians(70)) * 10, 0));
         // One pass: the yaw jumps to the course and is not turned towards it.
         rig.passes(1);
         EXPECT_NEAR(yaw_deg(rig.ahrs), 70.0f, 0.5f);
     }},
    {"below 9 m/s the same course error only turns yaw slowly",
     [](Rig &rig) {
         rig.ahrs.set_fly_forward(true);
         give_gps_fix(rig.sensors);
         fly_forward_on_course(rig, 0, 8, 1000);
         fly_forward_on_course(rig, 70, 8, 200);
         // The lower bound shows that the course still acts, the upper one that yaw was not reset
         // to 70.
         EXPECT_GT(yaw_deg(rig.ahrs), 0.1f);
         EXPECT_LT(yaw_deg(rig.ahrs), 10.0f);
     }},
    {"gains below 0.05 are raised to 0.05 by the first correction that uses them",
     [](Rig &rig) {
         rig.ahrs.params.kp.set(0.01f);
         rig.ahrs.params.kp_yaw.set(0.01f);
         rig.sensors.compass_for_yaw = true;
         // The yaw correction runs on a new compass sample, so one pass is enough to raise its
         // gain, while roll and pitch are still accumulating.
         rig.passes(1, [&] { rig.sensors.new_compass_sample(); });
         EXPECT_EQ(rig.ahrs.params.kp_yaw.get(), 0.05f);
         EXPECT_EQ(rig.ahrs.params.kp.get(), 0.01f) << "the roll/pitch correction has not run yet";
         // Longer than the 0.2 s that the accelerometers accumulate without GPS, so the roll/pitch
         // correction runs in this time.
         rig.run_ms(250, [&] { rig.sensors.new_compass_sample(); });
         EXPECT_EQ(rig.ahrs.params.kp.get(), 0.05f);
     }},
    {"a board at 1 g levels at start-up without waiting",
     [](Rig &rig) {
         rig.sensors.set_truth(20, -10, 0);
         rig.ahrs.init();
         EXPECT_EQ(rig.sensors.waits, 0u);
         rig.passes(1);
         EXPECT_NEAR(roll_deg(rig.ahrs), 20.0f, 0.01f);
         EXPECT_NEAR(pitch_deg(rig.ahrs), -10.0f, 0.01f);
     },
     false},
    {"a board reading 4 m/s^2 waits 20 samples, then starts level",
     [](Rig &rig) {
         // The length of this vector is about 3.99 m/s^2, and its direction is tilted, so a level
         // result shows that it was not used.
         rig.sensors.set_accel(Vector3f(1.0f, -2.3f, -3.1f));
         rig.ahrs.init();
         EXPECT_EQ(rig.sensors.waits, 20u);
         // As many updates as waits: every wait is followed by reading the sensors.
         EXPECT_EQ(rig.sensors.updates, 20u);
         rig.sensors.set_truth(0, 0, 0);
         rig.passes(1);
         EXPECT_NEAR(roll_deg(rig.ahrs), 0.0f, 0.01f);
         EXPECT_NEAR(pitch_deg(rig.ahrs), 0.0f, 0.01f);
     },
     false},
    {"a board reading 12 m/s^2 levels from the first sample near 1 g",
     [](Rig &rig) {
         rig.sensors.set_accel(Vector3f(0, 0, -12.0f));
         rig.sensors.on_wait = [&](uint32_t wait) {
             // The third wait brings a 1 g reading pitched by 15 degrees, so levelling must stop
             // there and not use up its 20 samples.
             if (wait == 3) {
                 rig.sensors.set_truth(0, 15, 0);
             }
         };
         rig.ahrs.init();
         EXPECT_EQ(rig.sensors.waits, 3u);
         rig.passes(1);
         EXPECT_NEAR(pitch_deg(rig.ahrs), 15.0f, 0.01f);
     },
     false},
    {"armed, a reset without recovery keeps the attitude instead of waiting in the loop",
     [](Rig &rig) {
         rig.sensors.set_truth(12, 0, 0);
         rig.run_ms(3000);
         const float roll_before = roll_deg(rig.ahrs);
         // Disarmed, a reading this far from 1 g would make the reset wait for samples, as in the
         // start-up row above.
         rig.sensors.set_accel(Vector3f(0, 0, -4.0f));
         hal.util->set_soft_armed(true);
         const uint32_t waits_before = rig.sensors.waits;
         rig.ahrs.reset();
         hal.util->set_soft_armed(false);
         EXPECT_EQ(rig.sensors.waits, waits_before);
         // Back to a normal reading before the next pass, so that the comparison sees the kept
         // attitude.
         rig.sensors.set_truth(12, 0, 0);
         rig.passes(1);
         EXPECT_NEAR(roll_deg(rig.ahrs), roll_before, 0.1f);
     }},
    {"a renormalisation failure resets with recovery and is unhealthy for 5 s",
     [](Rig &rig) {
         rig.sensors.set_truth(8, -4, 0);
         rig.run_ms(3000);
         const float roll_before = roll_deg(rig.ahrs);
         const float pitch_before = pitch_deg(rig.ahrs);
         ASSERT_TRUE(rig.ahrs.dcm().healthy());
         // A rate this large ruins the matrix within one pass; the true readings return right
         // after it.
         rig.sensors.gyro[0] = Vector3f(1e9f, 0, 0);
         rig.passes(1);
         rig.sensors.set_truth(8, -4, 0);
         EXPECT_FALSE(rig.ahrs.dcm().healthy());
         EXPECT_NEAR(roll_deg(rig.ahrs), roll_before, 0.1f);
         EXPECT_NEAR(pitch_deg(rig.ahrs), pitch_before, 0.1f);
         // 4900 ms and then 200 ms more place the two checks on either side of the 5 s limit.
         rig.run_ms(4900);
         EXPECT_FALSE(rig.ahrs.dcm().healthy());
         rig.run_ms(200);
         EXPECT_TRUE(rig.ahrs.dcm().healthy());
         EXPECT_NEAR(roll_deg(rig.ahrs), 8.0f, 0.5f);
     }},
    {"a gyro reading NaN is a renormalisation failure, not a NaN attitude",
     [](Rig &rig) {
         rig.sensors.set_truth(8, 0, 0);
         rig.run_ms(3000);
         // Comparisons with NaN are false, so a range test that looks for bad values can miss it;
         // this row requires that it is caught.
         rig.sensors.gyro[0] = Vector3f(NAN, 0, 0);
         rig.passes(1);
         rig.sensors.set_truth(8, 0, 0);
         EXPECT_FALSE(rig.ahrs.dcm().healthy());
         EXPECT_TRUE(isfinite(rig.ahrs.get_roll()));
         EXPECT_FALSE(rig.ahrs.get_rotation_body_to_ned().is_nan());
     }},
};

class DcmEdgeCase : public ::testing::TestWithParam<DcmCase> {};

TEST_P(DcmEdgeCase, Holds)
{
    on_board([] {
        // With init false the reference is not started here, so the row can set the sensors before
        // it calls init().
        Rig rig(GetParam().init);
        GetParam().run(rig);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, DcmEdgeCase, ::testing::ValuesIn(dcm_cases),
                         [](const ::testing::TestParamInfo<DcmCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; p++) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(DcmGains, FollowTheSpinRateAndTheHorizontalAcceleration)
{
    struct Row {
        // Fed to both functions: a spin rate in rad/s for P_gain and a horizontal acceleration for
        // yaw_gain.
        float input;
        float p_gain;
        float yaw_gain;
    };
    // P_gain is the rate over 50 degrees/s (0.8727 rad/s), held between 1 and 10: 4.0 / 0.8727 is
    // 4.58, and 20 is capped at 10. yaw_gain falls as 0.9 - 0.2 * input down to 0.1: 0.5 gives
    // 0.8, and 4.0 just reaches the floor.
    const Row rows[] = {
        {0.0f, 1.0f, 0.9f},   {0.5f, 1.0f, 0.8f},   {0.8726f, 1.0f, 0.72548f}, {1.7453292f, 2.0f, 0.55093f},
        {4.0f, 4.58366f, 0.1f}, {4.5f, 5.15662f, 0.1f}, {8.726646f, 10.0f, 0.1f}, {20.0f, 10.0f, 0.1f},
    };
    for (const Row &row : rows) {
        EXPECT_NEAR(NV_AHRS_DCM::P_gain(row.input), row.p_gain, 1e-4f) << row.input;
        EXPECT_NEAR(NV_AHRS_DCM::yaw_gain(row.input), row.yaw_gain, 1e-4f) << row.input;
    }
}

}  // namespace
}  // namespace ahrs_test

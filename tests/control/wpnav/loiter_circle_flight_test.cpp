// Loiter and Circle flown by the quad X in the simulated world with the LOIT_ and CIRCLE_
// defaults: a loiter holding in gusts, the brake after the sticks are released at
// 10 m/s, a loiter pushed at a fence, and a circle of 10 m at 20 deg/s with its ramp and its nose on the centre.
#include <gtest/gtest.h>

#include <math.h>

#include "control/avoidance/avoidance.h"
#include "control/fence/fence.h"
#include "core/location/location.h"
#include "tests/control/fence/fence_rig.h"
#include "tests/control/wpnav/nav_flight.h"

namespace flight_test {
namespace {

// Each test flies the quad X on its own board: it takes off, starts the navigator, then installs a
// lambda as rig.mode that flies one control pass per call and samples the world's truth or the
// navigator's state into accumulators. run_ms or run_until drives that mode, and the limits are
// checked on the accumulators afterwards. The navigator is started after the take-off, so that it
// begins from the hover. The last test installs no mode and calls the circle's update directly.
constexpr float HEIGHT_CM = 1000.0f;
constexpr float DEG = float(180.0 / M_PI);

// The stand-in for Loiter: the pilot's lean request, the loiter's step, the height held.
void loiter_pass(Rig &rig, float roll_cd, float pitch_cd)
{
    // The request goes in before the step, so that update() works on this pass's sticks and not
    // the previous ones.
    rig.loiter.set_pilot_desired_acceleration(roll_cd, pitch_cd);
    fly_pass(
        rig,
        [&] {
            rig.loiter.update();
            // Set inside the step because run_nav runs the vertical controller straight after it,
            // which then already has this height.
            rig.position.set_alt_target_with_slew(HEIGHT_CM);
            return true;
        },
        0.0f);
}

TEST(LoiterFlight, HoldsInGusts)
{
    on_board({}, [](Rig &rig) {
        sim::world::WindSettings wind = sim::world::WindSettings::from(5.0, 270.0);
        wind.turbulence_mps = 1.5;
        wind.gust_mps = 3.0;
        rig.world().set_wind(wind);
        rig.take_off(10);
        rig.loiter.init_target();
        // The reference is where the vehicle truly is as the loiter starts, not the loiter's own
        // target, so any offset between the two counts as error.
        const Vector2f point = truth_xy_cm(rig);
        Share within;
        Worst worst;
        rig.mode = [&] {
            loiter_pass(rig, 0, 0);
            const double error = metres((truth_xy_cm(rig) - point).length());
            within.add(error <= 1.0);
            worst.add(error);
        };
        rig.run_ms(30000);
        report("share of 30 s within 1 m", within.value());
        report("largest error (m)", worst.value);
        // At most 1.5 s of the 30 s may lie outside 1 m, and no sample may reach 2 m.
        EXPECT_GE(within.value(), 0.95);
        EXPECT_LT(worst.value, 2.0);
        expect_clean_flight(rig);
    });
}

TEST(LoiterFlight, BrakesAfterTheDelayWithinTheJerkAndDeceleration)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        rig.loiter.init_target();
        // Full stick forward until 10 m/s.
        const float pitch_cd = -rig.loiter.get_angle_max_cd();
        rig.mode = [&] { loiter_pass(rig, 0, pitch_cd); };
        // A failed ASSERT leaves only this lambda, which skips the braking part when 10 m/s is not
        // reached within 20 s.
        ASSERT_TRUE(rig.run_until([&] { return rig.velocity_neu().x > 10.0; }, 20000));

        const float delay_s = Rig::get("LOIT_BRK_DELAY");
        // The jerk limit times the length of a pass is the most the brake may change in one pass:
        // 400 cm/s^3 over 2500 us would be 1 cm/s^2.
        const float jerk_step = Rig::get("LOIT_BRK_JERK") * PASS_US * 1e-6f;
        const float brake_max = Rig::get("LOIT_BRK_ACCEL");
        uint32_t pass = 0;
        uint32_t first_brake_pass = 0;
        float last_brake = 0.0f;
        Worst step;
        Worst brake;
        // Replacing the mode is the release of the sticks, so pass counts from that moment.
        rig.mode = [&] {
            loiter_pass(rig, 0, 0);
            pass++;
            const float b = rig.loiter.get_brake_accel_cmss();
            // Passes are numbered from 1, which leaves 0 free to mean that no brake has been seen
            // yet.
            if (b > 0.0f && first_brake_pass == 0) {
                first_brake_pass = pass;
            }
            step.add(fabsf(b - last_brake));
            brake.add(b);
            last_brake = b;
        };
        const bool stopped = rig.run_until([&] { return truth_speed_ms(rig) < 0.2; }, 20000);
        const double brake_start_s = first_brake_pass * PASS_US * 1e-6;
        report("brake starts after (s)", brake_start_s);
        report("largest brake step (cm/s^2)", step.value);
        report("largest brake (cm/s^2)", brake.value);
        report("stopped after (s)", pass * PASS_US * 1e-6);
        EXPECT_TRUE(stopped);
        // Drag alone for the delay (a pass's time of slack for the millisecond clock).
        EXPECT_GE(brake_start_s, delay_s);
        EXPECT_LT(brake_start_s, double(delay_s) + 0.02);
        EXPECT_LE(step.value, jerk_step * 1.001f);
        EXPECT_LE(brake.value, brake_max);
        // Without a lower bound, a brake that hardly acted would meet both limits above.
        EXPECT_GT(brake.value, 0.5f * brake_max);
        expect_clean_flight(rig);
    });
}

TEST(LoiterFlight, StopsShortOfACircularFenceWithAvoidance)
{
    Options options;
    // The filter's origin at the fence's home.
    options.origin_set = true;
    options.origin = fence_test::location(0, 0);
    on_board(options, [](Rig &rig) {
        static SK_Fence fence;
        static SK_Avoid avoid;
        fence.polyfence().init();
        // In metres. Only the circle type is selected, so no other fence type takes part.
        fence_test::fence_param<NV_Float>(fence, "RADIUS").set(50);
        fence_test::fence_param<NV_Int8>(fence, "TYPE").set(int8_t(SK_Fence::FENCE_TYPE_CIRCLE));
        fence.enable(true);
        rig.take_off(10);
        rig.loiter.init_target();
        const float pitch_cd = -rig.loiter.get_angle_max_cd();
        uint32_t pass = 0;
        Worst farthest;
        rig.mode = [&] {
            // The fence is updated every 40th pass, beginning with the first, ahead of the
            // loiter's step in that pass.
            if (pass++ % 40 == 0) {
                fence.update();
            }
            loiter_pass(rig, 0, pitch_cd);
            const sim::world::Vec3 p = rig.position_neu();
            farthest.add(hypot(p.x, p.y));
        };
        rig.run_ms(25000);
        report("farthest from home (m)", farthest.value);
        EXPECT_LT(farthest.value, 49.0);
        EXPECT_GT(farthest.value, 45.0) << "it did fly to the fence";
        expect_clean_flight(rig);
    });
}

// The world's heading (deg) against the bearing from the vehicle to a point.
double heading_error_deg(Rig &rig, const Vector2f &point_cm)
{
    // With x north and y east, atan2(d.y, d.x) is the bearing clockwise from north. The wrap keeps
    // the error small across north: heading 359 against bearing 1 differs by 358, which becomes 2
    // deg.
    const Vector2f d = point_cm - truth_xy_cm(rig);
    const double bearing = atan2(d.y, d.x) * DEG;
    return fabs(wrap_180(float(rig.euler_deg().z - bearing)));
}

TEST(CircleFlight, CirclesTenMetresAtTwentyDegreesASecondFacingTheCentre)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        rig.circle.init();
        const Vector2f center = xy(rig.circle.get_center());
        const float radius = rig.circle.get_radius();
        EXPECT_FLOAT_EQ(radius, 1000.0f);
        uint32_t pass = 0;
        // The ramp: the angular speed grows by the acceleration limit of the radius,
        // 250 cm/s^2 over 10 m, and never beyond the rate.
        Worst ramp_step;
        float last_rate = 0.0f;
        double ramp_done_s = -1.0;
        Rms radial;
        Worst heading;
        rig.mode = [&] {
            // The yaw argument is evaluated before fly_pass runs the circle's update, so the
            // heading flown is the one left by the previous pass.
            fly_pass(rig, [&] { return rig.circle.update(); }, rig.circle.get_yaw());
            pass++;
            const float rate = rig.circle.get_rate_current();
            ramp_step.add(rate - last_rate);
            last_rate = rate;
            if (ramp_done_s < 0 && rate >= 20.0f - 1e-4f) {
                ramp_done_s = pass * PASS_US * 1e-6;
            }
            // The first 5 s are left out, so that the ramp and the entry onto the circle do not
            // count as tracking error.
            if (pass * PASS_US > 5 * SECOND) {
                radial.add(metres((truth_xy_cm(rig) - center).length() - radius));
                heading.add(heading_error_deg(rig, center));
            }
        };
        rig.run_ms(25000);
        const double angle_deg = rig.circle.get_angle_total() * DEG;
        report("ramp reached 20 deg/s after (s)", ramp_done_s);
        report("largest ramp step (deg/s)", ramp_step.value);
        report("radial error rms (m)", radial.value());
        report("largest heading error (deg)", heading.value);
        report("angle flown in 25 s (deg)", angle_deg);
        EXPECT_FLOAT_EQ(rig.circle.get_rate_current(), 20.0f);
        EXPECT_LE(ramp_step.value, 0.25 * double(DEG) * PASS_US * 1e-6 * 1.001);
        // 20 deg/s is 0.349066 rad/s, and 250 cm/s^2 over 1000 cm is 0.25 rad/s^2, so the ramp
        // takes about 1.396 s.
        EXPECT_NEAR(ramp_done_s, 0.349066 / 0.25, 0.01);
        EXPECT_LT(radial.value(), 0.5);
        EXPECT_LT(heading.value, 5.0);
        // 25 s at 20 deg/s less half the ramp.
        EXPECT_NEAR(angle_deg, 20.0 * (25.0 - 0.5 * 0.349066 / 0.25), 2.0);
        expect_clean_flight(rig);
    });
}

TEST(CircleFlight, ACentreWithoutAnOriginFallsBackToThePositionWithAnError)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        rig.circle.init();
        // The rig's filter has no origin on the globe: no location converts.
        Location somewhere(-353632610, 1491652300, 2000, Location::AltFrame::ABOVE_HOME);
        rig.circle.set_center(somewhere);
        const Vector3f here = rig.inav.get_position_neu_cm();
        // Exact equality holds because no pass runs between set_center and this read, so the
        // estimate has not moved.
        EXPECT_EQ(rig.circle.get_center(), here);
        EXPECT_FALSE(rig.circle.center_is_terrain_alt());
        size_t errors = 0;
        // Counting the records, rather than looking for one, also catches an error logged twice.
        for (const logreader::Record &r : rig.log().records) {
            if (r.name == "ERR" && r["Subsys"].u == 22 && r["ECode"].u == 4) {
                errors++;
            }
        }
        EXPECT_EQ(errors, 1u);
        // The fallback centre must also be flyable, not just stored.
        rig.mode = [&] { fly_pass(rig, [&] { return rig.circle.update(); }, rig.circle.get_yaw()); };
        rig.run_ms(3000);
        expect_clean_flight(rig);
    });
}

TEST(CircleFlight, ATerrainCentreWithoutTerrainDataLeavesTheTargets)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        const Vector3f target = rig.position.get_pos_target_cm();
        rig.circle.init(Vector3f(target.x + 1000.0f, target.y, 1000.0f), true, 20.0f);
        EXPECT_EQ(rig.circle.get_terrain_source(), SK_NavTerrain::Source::UNAVAILABLE);
        // Read again after init, so that the comparison covers only what update() does to the
        // target.
        const Vector3f before = rig.position.get_pos_target_cm();
        // Called without fly_pass, so no vertical controller step can move the target in between.
        EXPECT_FALSE(rig.circle.update());
        EXPECT_EQ(rig.position.get_pos_target_cm(), before);
        EXPECT_FALSE(rig.circle.is_active());
    });
}

}  // namespace
}  // namespace flight_test

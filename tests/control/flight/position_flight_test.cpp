// The horizontal cascade of the quad X in the simulated world: a position held in gusty
// wind and against a step of wind.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

// The same 10 m the tests take off to, so the height target doesn't step when the hold begins.
constexpr float HEIGHT_CM = 1000.0f;

// Holds a point (cm north-east of the origin) at the height, nose north.
void hold_position(Rig &rig, const Vector2f &point)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    // A copy, because point is const and the caller reuses it for each pass and for measuring the
    // error.
    Vector2f pos = point;
    Vector2f vel;
    rig.position.input_pos_vel_accel_xy(pos, vel, Vector2f());
    rig.position.update_xy_controller();
    rig.position.set_alt_target_with_slew(HEIGHT_CM);
    rig.position.update_z_controller();
    // Must follow both controller updates, or the attitude would be flown on the previous pass's
    // thrust vector.
    rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), 0.0f, 0.0f);
}

// The horizontal distance of the vehicle from the point, m.
double error_m(Rig &rig, const Vector2f &point)
{
    const sim::world::Vec3 p = rig.position_neu();
    // The point is in cm and the vehicle's position in m; height is left out.
    return hypot(p.x - double(point.x) * 0.01, p.y - double(point.y) * 0.01);
}

// Takes the controller's own target after take-off, not the vehicle's position, so the hold begins
// without a jump in the target.
Vector2f start_point(const Rig &rig)
{
    const Vector3f target = rig.position.get_pos_target_cm();
    return Vector2f(target.x, target.y);
}

void expect_clean_flight(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

sim::world::WindSettings gusty_wind()
{
    // The direction is where the wind comes from, in degrees: 270 is a west wind.
    sim::world::WindSettings wind = sim::world::WindSettings::from(5.0, 270.0);
    wind.turbulence_mps = 1.5;
    wind.gust_mps = 3.0;
    return wind;
}

void hold_in_gusts(Estimate estimate, double radius_m, double share_min)
{
    Options options;
    options.estimate = estimate;
    on_board(options, [&](Rig &rig) {
        // Set before take-off, so the vehicle is already flying in the wind when measuring starts.
        rig.world().set_wind(gusty_wind());
        rig.take_off(10);
        const Vector2f point = start_point(rig);
        Share within;
        Worst worst;
        rig.mode = [&] {
            hold_position(rig, point);
            const double error = error_m(rig, point);
            // One sample per pass: a share of 0.95 over 60 s allows about 3 s in total outside the
            // radius, however it is spread.
            within.add(error <= radius_m);
            worst.add(error);
        };
        rig.run_ms(60000);
        report("share of 60 s within the radius", within.value());
        report("largest error (m)", worst.value);
        EXPECT_GE(within.value(), share_min);
        expect_clean_flight(rig);
    });
}

TEST(PositionFlight, HoldsInGustyWindOnTheTruth)
{
    hold_in_gusts(Estimate::TRUTH, 1.0, 0.95);
}

TEST(PositionFlight, HoldsInGustyWindOnTheEstimator)
{
    hold_in_gusts(Estimate::ESTIMATOR, 3.0, 0.95);
}

TEST(PositionFlight, RecoversFromAWindStep)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        const Vector2f point = start_point(rig);
        rig.mode = [&] { hold_position(rig, point); };
        // Two seconds of calm holding first, so that the peak measured later comes from the wind
        // step and not from the take-off.
        rig.run_ms(2000);
        rig.world().set_wind(sim::world::WindSettings::from(5.0, 0.0));
        Worst peak;
        // Start of the latest unbroken stay within 1 m, or -1 while outside. Leaving at 1 s and
        // returning for good at 3 s gives 3; still being outside at the end leaves -1, which fails
        // the check above 0.
        double back_after_s = -1.0;
        uint32_t pass = 0;
        rig.mode = [&] {
            hold_position(rig, point);
            const double error = error_m(rig, point);
            peak.add(error);
            // Counted before dividing, so the first pass is 0.0025 s and not 0: a vehicle that
            // never leaves the 1 m circle still passes the check above 0.
            const double t = ++pass / 400.0;
            if (error > 1.0) {
                back_after_s = -1.0;
            } else if (back_after_s < 0) {
                back_after_s = t;
            }
        };
        rig.run_ms(20000);
        report("peak after a 5 m/s wind step (m)", peak.value);
        report("back within 1 m after (s)", back_after_s);
        // Nose down into the wind from the north.
        report("pitch into the wind (deg)", rig.euler_deg().y);
        EXPECT_LT(rig.euler_deg().y, -1.0);
        EXPECT_LT(peak.value, 3.0);
        EXPECT_GT(back_after_s, 0.0);
        EXPECT_LT(back_after_s, 10.0);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test

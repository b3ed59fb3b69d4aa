// The weathervane on the vehicle: a test mode that holds position with the position
// controller and takes its heading from the automatic yaw, allowing weathervaning as the
// guided modes do by their options, flown in a steady wind. Switch 7 (function 160)
// allows and forbids it.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"
#include "tests/vehicle/support/takeoff_mode.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Holds where it is, the heading from the automatic yaw, weathervaning allowed.
class WeathervaningHoldMode : public AutoTakeoffMode {
public:
    using AutoTakeoffMode::AutoTakeoffMode;
    void run() override
    {
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        Vector2f still;
        pos_control->input_vel_accel_xy(still, Vector2f());
        pos_control->update_xy_controller();
        pos_control->set_pos_target_z_from_climb_rate_cm(0.0f);
        pos_control->update_z_controller();
        attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
    }
    bool is_taking_off() const override { return false; }
    bool allows_weathervaning() const override { return true; }
};

double heading_deg()
{
    return double(raviri.ahrs.yaw_sensor()) * 0.01;
}

double angle_between_deg(double a, double b)
{
    return fabs(remainder(a - b, 360.0));
}

// Wind from the east: with the switch low the nose stays north; high, the lean held
// against the wind turns the nose into it ("Weathervane Active: nose in"); low again,
// the automatic yaw leaves weathervaning for the default behaviour.
TEST(WeathervaneFlight, TurnsTheNoseIntoTheWindWhileTheSwitchAllowsIt)
{
    TempDir dir;
    store_params(dir.path(), {{"WVANE_ENABLE", 1}, {"RC7_OPTION", 160}});
    EXPECT_TRUE(in_fresh_process([&] {
        WeathervaningHoldMode hold_mode(raviri);
        Flight f(dir.path());
        f.tx().set_channel(7, 1100);
        f.start(true);
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(4.0));
        f.board.run(SECOND);
        const double start_heading = heading_deg();
        f.world().set_wind(sim::world::WindSettings::from(5.0, start_heading + 90.0));
        f.board.in_loop([&] {
            hold_mode.init(true);
            raviri.flightmode = &hold_mode;
        });
        f.board.run(10 * SECOND);
        EXPECT_LT(angle_between_deg(heading_deg(), start_heading), 5.0);
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::Hold);

        f.tx().set_channel(7, 1900);
        ASSERT_TRUE(f.board.run_until([] { return Mode::auto_yaw.mode() == AutoYaw::Mode::Weathervane; },
                                      3 * SECOND));
        EXPECT_TRUE(heard(f.board, "Weathervane Active: nose in"));
        ASSERT_TRUE(f.board.run_until(
            [&] { return angle_between_deg(heading_deg(), start_heading + 90.0) < 10.0; }, 40 * SECOND));

        f.tx().set_channel(7, 1100);
        f.board.run(500 * MS);
        EXPECT_EQ(Mode::auto_yaw.mode(), Mode::auto_yaw.default_mode(false));
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

}  // namespace

// The position-holding modes flown on the host board against the world's truth:
// Loiter holding in wind, flown by the sticks and stopped short of a fence, PosHold
// braking after a release and blending into its hold, and Brake stopping, holding and
// timing out into Loiter.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Axis = ModePosHold::AxisMode;

// The world's position, m north and east of the start.
sim::world::Vec3 position(Flight &f)
{
    return f.world().state().position_ned;
}

double distance_m(const sim::world::Vec3 &a, const sim::world::Vec3 &b)
{
    return hypot(a.x - b.x, a.y - b.y);
}

// Up in Stabilize, then in `mode` until it stands still.
void take_off_into(Flight &f, Mode::Number mode)
{
    f.arm();
    ASSERT_TRUE(f.take_off_to(10.0));
    ASSERT_TRUE(enter(f, mode));
    ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2 && fabs(f.climb_mps()) < 0.2; },
                                  20 * SECOND));
}

// Loiter in a gusting 5 m/s wind holds within about a metre for a minute; the pitch stick
// flies it forward, released it stops and holds again; the throttle climbs and the yaw
// stick turns.
TEST(LoiterFlight, HoldsInWindAndFliesByTheSticks)
{
    TempDir dir;
    store_params(dir.path());  // the calibration the pre-arm checks need
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        sim::world::WindSettings wind = sim::world::WindSettings::from(5.0, 270.0);
        wind.turbulence_mps = 1.0;
        wind.gust_mps = 2.0;
        f.world().set_wind(wind);
        take_off_into(f, Mode::Number::LOITER);
        f.board.run(3 * SECOND);
        // Against the truth: the GPS's own error wanders by a few decimetres, so the hold is
        // measured from the minute's mean position, which stays near the start.
        const sim::world::Vec3 start = position(f);
        std::vector<sim::world::Vec3> track;
        for (uint64_t t = 0; t < 60 * SECOND; t += 100 * MS) {
            f.board.run(100 * MS);
            track.push_back(position(f));
        }
        sim::world::Vec3 mean{};
        for (const sim::world::Vec3 &p : track) {
            mean.x += p.x / double(track.size());
            mean.y += p.y / double(track.size());
        }
        double worst = 0;
        size_t within = 0;
        for (const sim::world::Vec3 &p : track) {
            worst = fmax(worst, distance_m(p, mean));
            within += distance_m(p, mean) <= 1.0 ? 1 : 0;
        }
        EXPECT_LT(distance_m(mean, start), 1.0);
        EXPECT_GE(double(within) / double(track.size()), 0.95);
        EXPECT_LT(worst, 1.5);

        // Full forward: north at speed (the nose points north-ish at start).
        const double heading = double(raviri.ahrs.yaw_sensor()) * 0.01 * M_PI / 180.0;
        const sim::world::Vec3 before = position(f);
        f.sticks(0, -1, 0.5, 0);
        f.board.run(4 * SECOND);
        EXPECT_GT(f.ground_speed_mps(), 5.0);
        const sim::world::Vec3 moved = position(f);
        const double travelled = atan2(moved.y - before.y, moved.x - before.x);
        EXPECT_LT(fabs(remainder(travelled - heading, 2 * M_PI)), 0.2);
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.3; }, 10 * SECOND));
        f.board.run(3 * SECOND);
        const sim::world::Vec3 stopped = position(f);
        f.board.run(5 * SECOND);
        EXPECT_LT(distance_m(position(f), stopped), 1.0);

        const double height = f.height_m();
        f.sticks(0, 0, 1.0, 0.5);
        f.board.run(2 * SECOND);
        EXPECT_GT(f.climb_mps(), 2.0);
        EXPECT_GT(f.rates_dps().yaw_dps, 50.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(3 * SECOND);
        EXPECT_GT(f.height_m(), height + 3.0);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

// Full stick towards a circular fence of 50 m in Loiter: simple avoidance stops the
// vehicle short of it.
TEST(LoiterFlight, StopsShortOfACircularFence)
{
    TempDir dir;
    store_params(dir.path());  // the calibration the pre-arm checks need
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_into(f, Mode::Number::LOITER);
        // Enabled in the air: armed with a fence, the GPS checks would apply on the ground.
        f.board.set_params({{"FENCE_ENABLE", 1}, {"FENCE_TYPE", 2}, {"FENCE_RADIUS", 50}});
        f.sticks(0, -1, 0.5, 0);
        double farthest = 0;
        for (uint64_t t = 0; t < 25 * SECOND; t += 50 * MS) {
            f.board.run(50 * MS);
            const sim::world::Vec3 p = position(f);
            farthest = fmax(farthest, hypot(p.x, p.y));
        }
        f.sticks(0, 0, 0.5, 0);
        EXPECT_LT(farthest, 49.0);
        EXPECT_GT(farthest, 40.0) << "it did fly to the fence";
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// PosHold released at speed: the pitch axis brakes with the gain of PHLD_BRAKE_RATE 8,
// both axes then blend into the loiter controller's hold, which keeps the vehicle where
// it stopped; a roll stick during the hold hands roll back and re-brakes pitch.
TEST(PosHoldFlight, BrakesAfterAReleaseAndBlendsIntoTheHold)
{
    TempDir dir;
    store_params(dir.path());  // the calibration the pre-arm checks need
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_into(f, Mode::Number::POSHOLD);
        EXPECT_FLOAT_EQ(raviri.mode_poshold.brake_gain(), 2.15f);
        f.sticks(0, -1, 0.5, 0);
        f.board.run(3 * SECOND);
        EXPECT_EQ(raviri.mode_poshold.pitch_mode(), Axis::PilotControl);
        const double fast = f.ground_speed_mps();
        EXPECT_GT(fast, 5.0);

        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_poshold.pitch_mode() == Axis::Braking; }, SECOND));
        // Once nearly stopped (5 cm/s) a longer brake timeout is cut to 200 passes.
        bool slow_seen = false;
        bool cut = true;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                if (raviri.mode_poshold.pitch_mode() == Axis::Braking && raviri.inertial_nav.get_speed_xy_cms() < 5.0f) {
                    slow_seen = true;
                    cut &= raviri.mode_poshold.pitch_brake_timeout() <= 200;
                }
                return raviri.mode_poshold.pitch_mode() == Axis::BrakeToHold;
            },
            15 * SECOND));
        EXPECT_TRUE(slow_seen);
        EXPECT_TRUE(cut);
        EXPECT_LT(f.ground_speed_mps(), 1.0);
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_poshold.pitch_mode() == Axis::PositionHold; },
                                      3 * SECOND));
        EXPECT_EQ(raviri.mode_poshold.roll_mode(), Axis::PositionHold);
        f.board.run(2 * SECOND);
        const sim::world::Vec3 held = position(f);
        f.board.run(10 * SECOND);
        EXPECT_LT(distance_m(position(f), held), 1.0);

        f.sticks(0.3, 0, 0.5, 0);
        f.board.run(50 * MS);
        EXPECT_EQ(raviri.mode_poshold.roll_mode(), Axis::ReturnToPilot);
        EXPECT_EQ(raviri.mode_poshold.pitch_mode(), Axis::BrakeDone);
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_poshold.roll_mode() == Axis::PositionHold; },
                                      15 * SECOND));
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

// Brake from 5 m/s stops within the deceleration's distance and holds; the pause button's
// 2.5 s timeout then hands over to Loiter with reason BRAKE_EXPIRED. Entered at rest (a
// zero speed limit) it holds as well.
TEST(BrakeFlight, StopsHoldsAndTimesOutIntoLoiter)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());  // the calibration the pre-arm checks need
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        take_off_into(f, Mode::Number::BRAKE);
        const sim::world::Vec3 at_rest = position(f);
        f.board.run(3 * SECOND);
        EXPECT_LT(distance_m(position(f), at_rest), 0.5);
        EXPECT_FALSE(isnan(raviri.attitude_control->get_att_target_euler_cd().x));

        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        f.sticks(0, -1, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() > 5.0; }, 10 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(enter(f, Mode::Number::BRAKE));
        const sim::world::Vec3 braked = position(f);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2; }, 6 * SECOND));
        // Still accelerating at the switch: the jerk limit's turn to the deceleration
        // lengthens the stop beyond 5 m/s at 7.5 m/s/s alone.
        EXPECT_LT(distance_m(position(f), braked), 10.0);
        const sim::world::Vec3 stopped = position(f);
        f.board.run(5 * SECOND);
        EXPECT_LT(distance_m(position(f), stopped), 1.0);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::BRAKE);

        uint64_t timeout_start_us = 0;
        f.board.in_loop([&] {
            raviri.mode_brake.timeout_to_loiter_ms(2500);
            timeout_start_us = f.board.now();
        });
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::LOITER; },
                                      5 * SECOND));
        EXPECT_NEAR(double(f.board.now() - timeout_start_us) * 1e-6, 2.5, 0.05);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::BRAKE_EXPIRED);
        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        const std::vector<const logreader::Record *> modes = logreader::records_named(log, "MODE");
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ((*modes.back())["Mode"].u, 5u);
        EXPECT_EQ((*modes.back())["Rsn"].u, 12u);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

}  // namespace

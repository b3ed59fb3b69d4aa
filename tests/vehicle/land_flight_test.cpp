// Land flown on the host board against the world's truth: a failsafe's entry holds the
// height before descending, the pilot's Land switch descends at once, both lowering the
// gear and disabling the fence, at the high speed above LAND_ALT_LOW and at LAND_SPEED
// below it, over the entry point, disarming on touchdown; without a position the pilot leans the vehicle and high throttle hands it
// back to AltHold.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// LAND_ALT_LOW in m: low enough to keep the flights short.
constexpr double LAND_ALT_LOW_M = 4.0;

sim::world::Vec3 position(Flight &f)
{
    return f.world().state().position_ned;
}

TEST(LandFlight, HoldsWhenAFailsafeEntersThenDescendsInTwoSpeedsAndDisarms)
{
    struct Row {
        const char *name;
        bool failsafe;  // entered as a failsafe does, else by the pilot's Land switch
        double hold_s;
    };
    const Row rows[] = {
        {"a failsafe's landing", true, 4.0},
        {"the Land switch", false, 0.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        store_params(dir.path(), {{"LGR_ENABLE", 1}});
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            f.board.set_params({{"LAND_ALT_LOW", LAND_ALT_LOW_M * 100}, {"RC7_OPTION", 18}});
            // FENCE_AUTOENABLE is hidden from the ground station.
            f.board.in_loop([] {
                nv_var_type type;
                NV_Param *autoenable = NV_Param::find("FENCE_AUTOENABLE", &type);
                ASSERT_NE(autoenable, nullptr);
                autoenable->set_float(1, type);
            });
            arm_forced(f);
            ASSERT_TRUE(f.take_off_to(10.0));
            ASSERT_TRUE(enter(f, Mode::Number::LOITER));
            f.board.run(6 * SECOND);
            ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2 && fabs(f.climb_mps()) < 0.1; },
                                          20 * SECOND));

            f.board.in_loop([] { raviri.landinggear.set_position(NV_LandingGear::LandingGear_Retract); });
            ASSERT_FALSE(raviri.landinggear.deployed());

            const double entry_height = f.height_m();
            const sim::world::Vec3 entry = position(f);
            const uint64_t entry_us = f.board.now();
            if (row.failsafe) {
                f.board.in_loop([] { raviri.set_mode_land_with_pause(ModeReason::RADIO_LOSS); });
            } else {
                f.tx().set_channel(7, 1900);
            }
            ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::LAND; },
                                          SECOND));
            EXPECT_EQ(raviri.control_mode_reason, row.failsafe ? ModeReason::RADIO_LOSS : ModeReason::RC_SWITCH);
            EXPECT_TRUE(raviri.landing_with_GPS());
            EXPECT_TRUE(raviri.is_landing());
            // The gear comes down and the fence that FENCE_AUTOENABLE 1 raised goes off.
            EXPECT_TRUE(raviri.landinggear.deployed());
            EXPECT_TRUE(f.board.run_until([&] { return heard(f.board, "Fence disabled (auto disable)"); }, SECOND));

            // The hold, then the descent starting.
            double lowest = entry_height;
            while (double(f.board.now() - entry_us) < (row.hold_s - 0.2) * SECOND) {
                f.board.run(10 * MS);
                lowest = fmin(lowest, f.height_m());
            }
            EXPECT_GT(lowest, entry_height - 0.3);
            f.board.run(2 * SECOND);
            EXPECT_LT(f.height_m(), entry_height - 0.5);

            double fast_sum = 0, slow_sum = 0, drift = 0;
            int fast = 0, slow = 0;
            ASSERT_TRUE(f.board.run_until(
                [&] {
                    const double h = f.height_m();
                    if (h > LAND_ALT_LOW_M + 1.5 && h < entry_height - 2.0) {
                        fast_sum += f.climb_mps();
                        fast++;
                    } else if (h > 0.8 && h < LAND_ALT_LOW_M - 1.5) {
                        slow_sum += f.climb_mps();
                        slow++;
                    }
                    const sim::world::Vec3 p = position(f);
                    drift = fmax(drift, hypot(p.x - entry.x, p.y - entry.y));
                    return !raviri.motors->armed();
                },
                40 * SECOND));
            ASSERT_GT(fast, 50);
            ASSERT_GT(slow, 50);
            EXPECT_NEAR(fast_sum / fast, -1.5, 0.15);
            EXPECT_NEAR(slow_sum / slow, -0.5, 0.08);
            EXPECT_LT(drift, 1.5);
            EXPECT_LT(f.height_m(), 0.3);
            EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
            EXPECT_FALSE(f.world().crash().crashed());
        }));
    }
}

// Without a position: Land descends on the height estimate alone, the pilot leans the
// vehicle with LAND_REPOSITION, and high throttle with PILOT_THR_BHV 2 cancels the landing
// straight into AltHold.
TEST(LandFlight, WithoutPositionLeansAsThePilotAsksAndHighThrottleCancels)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.world.faults().gps_lost = true;
        f.start(false);
        f.board.set_params({{"PILOT_THR_BHV", 2}, {"LAND_REPOSITION", 1}});
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(12.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(6 * SECOND);
        ASSERT_FALSE(raviri.position_ok());

        const double entry_height = f.height_m();
        ASSERT_TRUE(enter(f, Mode::Number::LAND));
        EXPECT_FALSE(raviri.landing_with_GPS());
        // Without a position there is no height above home: the whole descent is at LAND_SPEED.
        f.board.run(3 * SECOND);
        EXPECT_LT(f.height_m(), entry_height - 0.8);
        EXPECT_NEAR(f.climb_mps(), -0.5, 0.1);
        EXPECT_LT(f.attitude().pitch_deg, 3.0);
        EXPECT_GT(f.attitude().pitch_deg, -3.0);

        // Pitch stick forward: the nose goes down.
        f.sticks(0, -0.5, 0.5, 0);
        f.board.run(1500 * MS);
        EXPECT_LT(f.attitude().pitch_deg, -10.0);
        EXPECT_GT(f.world().state().velocity_ned.x, 1.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::LAND);

        f.sticks(0, 0, 0.95, 0);
        ASSERT_TRUE(
            f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::ALT_HOLD; }, 3 * SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::PILOT_LAND_OVERRIDE);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);
        EXPECT_GT(f.height_m(), 3.0);
    }));
}

}  // namespace

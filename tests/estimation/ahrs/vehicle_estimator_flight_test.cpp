// The vehicle's estimator on the host board, flown against the world's truth: its velocity
// in a leg flown on a heading far from north (a sign or body-to-earth frame error shows on
// both axes), and after a step in velocity that the IMUs never felt (the world placing the
// quad in the air moving): the estimator sees only the deceleration the IMUs measure, so
// its velocity changes exactly as the truth's does while the GPS's is refused.
#include <gtest/gtest.h>

#include <math.h>

#include "estimation/ahrs/ahrs.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

Vector3f truth_velocity(Flight &f)
{
    const sim::world::Vec3 &v = f.world().state().velocity_ned;
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

Vector3f estimated_velocity(Flight &f)
{
    Vector3f v;
    f.board.in_loop([&] { EXPECT_TRUE(NV::ahrs()->get_velocity_NED(v)); });
    return v;
}

TEST(VehicleEstimator, VelocityFollowsTheTruthAndAStepTheImusNeverFeltShowsOnlyItsDeceleration)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        ASSERT_TRUE(f.take_off_to(8.0));
        // Turned well away from north, then full forward stick for 4 s.
        f.sticks(0, 0, 0.5, 0.5);
        ASSERT_TRUE(f.board.run_until([&] { return fabs(f.attitude().yaw_deg) > 100; }, 10 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);
        f.sticks(0, -0.5, 0.5, 0);
        float worst = 0.0f;
        Vector3f truth;
        for (int i = 0; i < 40; i++) {
            f.board.run(100 * MS);
            truth = truth_velocity(f);
            const Vector3f error = estimated_velocity(f) - truth;
            worst = fmaxf(worst, fmaxf(fabsf(error.x), fabsf(error.y)));
        }
        printf("leg on heading %.0f deg at (%.1f, %.1f) m/s: worst velocity error %.2f m/s\n", f.attitude().yaw_deg,
               double(truth.x), double(truth.y), double(worst));
        EXPECT_GT(fminf(fabsf(truth.x), fabsf(truth.y)), 2.0f) << "moving on both axes";
        EXPECT_LT(worst, 0.3f);

        // Braked to a hover, then, with the GPS out so that only the IMUs speak, moved at
        // 6.7 m/s at once on the same heading.
        f.sticks(0, 0, 0.5, 0);
        f.board.run(10 * SECOND);
        f.board.world.faults().gps_lost = true;
        f.world().place_in_air({0, 0, -60}, {6, 3, 0}, f.world().state().attitude);
        f.board.run(100 * MS);
        const Vector3f truth0 = truth_velocity(f), est0 = estimated_velocity(f);
        f.board.run(2500 * MS);
        const Vector3f truth_change = truth_velocity(f) - truth0, est_change = estimated_velocity(f) - est0;
        printf("after the step: truth changed (%.2f, %.2f), the estimate (%.2f, %.2f) m/s\n", double(truth_change.x),
               double(truth_change.y), double(est_change.x), double(est_change.y));
        EXPECT_LT(truth_change.x, -1.0f) << "drag slows the quad";
        EXPECT_NEAR(est_change.x, truth_change.x, 0.2f);
        EXPECT_NEAR(est_change.y, truth_change.y, 0.2f);
        // With the GPS back the estimate takes up the velocity it could not feel.
        f.board.world.faults().gps_lost = false;
        uint64_t back_us = 0;
        EXPECT_TRUE(f.board.run_until(
            [&] {
                back_us += 10 * MS;
                const Vector3f error = estimated_velocity(f) - truth_velocity(f);
                return Vector2f(error.x, error.y).length() < 0.5f;
            },
            20 * SECOND));
        printf("back within 0.5 m/s of the truth after %.1f s of GPS\n", double(back_us) * 1e-6);
    }));
}

}  // namespace

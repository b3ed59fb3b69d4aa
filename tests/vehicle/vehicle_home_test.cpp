// Home on the host board: taken from the estimator's position once the filter has set its
// origin from the GPS, while disarmed, and refused when its altitude is more than 50 km from
// the estimator's origin.
#include <gtest/gtest.h>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Just over and just under 50 km, cm.
constexpr int32_t OVER_50_KM_CM = 5000001;
constexpr int32_t UNDER_50_KM_CM = 4999999;

TEST(VehicleHome, HomeFollowsTheFiltersGpsOriginAndRefusesAnAltitude50KmAway)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();

        // Without an origin there is nothing to measure home against: refused.
        const sim::world::Home &truth = board.attached->world_now().options().home;
        const Location standing(int32_t(truth.lat_deg * 1e7), int32_t(truth.lon_deg * 1e7),
                                int32_t(truth.alt_m * 100), Location::AltFrame::ABSOLUTE);
        board.in_loop([&] {
            Location origin;
            if (!raviri.ahrs.get_origin(origin)) {
                EXPECT_FALSE(raviri.set_home(standing, false));
                EXPECT_FALSE(raviri.ahrs.home_is_set());
            }
        });

        // The filter takes its origin from the GPS once the fixes are good; home follows
        // from the estimator's position, where the vehicle stands in the world.
        ASSERT_TRUE(board.run_until([] { return raviri.ahrs.home_is_set(); }, 60 * SECOND));
        Location origin;
        ASSERT_TRUE(raviri.ahrs.get_origin(origin));
        const Location home = raviri.ahrs.get_home();
        EXPECT_LT(home.get_distance(standing), 5.0f);
        EXPECT_NEAR(home.alt * 0.01, truth.alt_m, 5.0);
        EXPECT_NEAR(home.alt * 0.01, origin.alt * 0.01, 5.0);

        board.in_loop([&] {
            struct Case {
                int32_t alt_offset_cm;
                bool far;
            };
            const Case cases[] = {
                {OVER_50_KM_CM, true},
                {-OVER_50_KM_CM, true},
                {UNDER_50_KM_CM, false},
                {-UNDER_50_KM_CM, false},
            };
            for (const Case &c : cases) {
                Location target = origin;
                target.alt = origin.alt + c.alt_offset_cm;
                const int32_t home_before = raviri.ahrs.get_home().alt;
                EXPECT_EQ(raviri.far_from_EKF_origin(target), c.far) << c.alt_offset_cm;
                EXPECT_EQ(raviri.set_home(target, false), !c.far) << c.alt_offset_cm;
                EXPECT_EQ(raviri.ahrs.get_home().alt, c.far ? home_before : target.alt) << c.alt_offset_cm;
            }
        });
    }));
}

}  // namespace

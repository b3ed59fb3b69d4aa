// Follow flown on the host board against the world's truth: a lead vehicle, the companion
// peer reporting its position (GLOBAL_POSITION_INT) ten times a second as it flies east,
// is followed at the configured offset with the nose on it; without FOLL_ENABLE the mode
// is refused.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr double LEAD_NORTH_M = 15.0;
constexpr double LEAD_SPEED_MS = 2.0;
constexpr double LEAD_HEIGHT_M = 6.0;
// FOLL_OFS: 5 m south of the lead.
constexpr double OFFSET_NORTH_M = -5.0;

// The lead: LEAD_NORTH_M north of home, flying east from `start_us`.
struct Lead {
    Location home;
    uint64_t start_us;

    double east_m(uint64_t now_us) const { return LEAD_SPEED_MS * double(now_us - start_us) * 1e-6; }
    mavlink_global_position_int_t report(uint64_t now_us) const
    {
        Location at = home;
        at.offset(float(LEAD_NORTH_M), float(east_m(now_us)));
        mavlink_global_position_int_t p{};
        p.time_boot_ms = uint32_t(now_us / 1000);
        p.lat = at.lat;
        p.lon = at.lng;
        p.alt = (home.alt + int32_t(LEAD_HEIGHT_M * 100)) * 10;
        p.relative_alt = int32_t(LEAD_HEIGHT_M * 1000);
        p.vy = int16_t(LEAD_SPEED_MS * 100);
        p.hdg = 9000;
        return p;
    }
};

TEST(FollowFlight, FollowsAMovingLeadAtTheOffsetFacingIt)
{
    TempDir dir;
    store_params(dir.path(), {{"FOLL_ENABLE", 1}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"FOLL_SYSID", COMPANION_SYSID}, {"FOLL_OFS_X", float(OFFSET_NORTH_M)}});
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(5.0));
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        f.board.run(3 * SECOND);

        const Lead lead{raviri.ahrs.get_home(), f.board.now()};
        auto fly = [&](uint64_t us, const std::function<void()> &each_report) {
            const uint64_t end = f.board.now() + us;
            while (f.board.now() < end) {
                f.board.companion.send(f.board.now(), MAVLINK_MSG_ID_GLOBAL_POSITION_INT, lead.report(f.board.now()));
                f.board.run(100 * MS);
                each_report();
            }
        };
        fly(SECOND, [] {});
        ASSERT_TRUE(enter(f, Mode::Number::FOLLOW));
        fly(25 * SECOND, [] {});

        double worst_offset = 0, worst_height = 0, worst_heading = 0;
        fly(5 * SECOND, [&] {
            const sim::world::Vec3 &p = f.world().state().position_ned;
            const double lead_east = lead.east_m(f.board.now());
            worst_offset = fmax(worst_offset, hypot(p.x - (LEAD_NORTH_M + OFFSET_NORTH_M), p.y - lead_east));
            worst_height = fmax(worst_height, fabs(f.height_m() - LEAD_HEIGHT_M));
            const double to_lead = atan2(lead_east - p.y, LEAD_NORTH_M - p.x) * 180 / M_PI;
            worst_heading = fmax(worst_heading, fabs(remainder(f.attitude().yaw_deg - to_lead, 360.0)));
        });
        EXPECT_LT(worst_offset, 1.5);
        EXPECT_LT(worst_height, 1.0);
        EXPECT_LT(worst_heading, 15.0);
        EXPECT_NEAR(f.world().state().velocity_ned.y, LEAD_SPEED_MS, 0.3);
        // The distance reported is to the offset point.
        EXPECT_LT(raviri.flightmode->wp_distance(), 150u);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

TEST(FollowFlight, RefusedWithoutFollEnable)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arm_forced(f);
        EXPECT_FALSE(enter(f, Mode::Number::FOLLOW));
        EXPECT_TRUE(f.board.run_until([&] { return heard(f.board, "Set FOLL_ENABLE = 1"); }, SECOND));
        EXPECT_TRUE(heard(f.board, "Mode change to FOLLOW failed: init failed"));
    }));
}

}  // namespace

// Following a lead, flown by the quad X in the simulated world: a lead 20 m east of the
// vehicle flies north at 5 m/s, 10 m up, its GLOBAL_POSITION_INT sent by a peer ten times a
// second; the stand-in for Follow flies to the lead's extrapolated position moved by the
// offset learnt at the first fix, with the lead's velocity, and holds it.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/system.h"
#include "control/follow/follow.h"
#include "tests/control/wpnav/nav_flight.h"
#include "tests/control/support/group_param.h"
#include "tests/gcs/mavlink_peer.h"

namespace flight_test {
namespace {

const Location HOME(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE);
constexpr double LEAD_SPEED_MS = 5.0;
constexpr double LEAD_EAST_M = 20.0;
constexpr float HEIGHT_M = 10.0f;

// The lead: 20 m east of the start, flying north from the moment it starts.
struct Lead {
    gcs_test::MavlinkPeer peer{2, 1};
    uint64_t start_us = 0;

    double north_m() const { return LEAD_SPEED_MS * double(NV_HAL::micros64() - start_us) * 1e-6; }
    mavlink_message_t report()
    {
        Location at = HOME;
        at.offset(float(north_m()), float(LEAD_EAST_M));
        mavlink_global_position_int_t p{};
        p.time_boot_ms = NV_HAL::millis();
        p.lat = at.lat;
        p.lon = at.lng;
        p.alt = (HOME.alt + int32_t(HEIGHT_M * 100)) * 10;
        p.relative_alt = int32_t(HEIGHT_M * 1000);
        p.vx = int16_t(LEAD_SPEED_MS * 100);
        p.hdg = 0;
        const std::vector<uint8_t> bytes = peer.frame(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, &p);
        peer.parse(bytes.data(), bytes.size(), 0);
        return peer.received.back();
    }
};

TEST(FollowFlight, HoldsTheLearntOffsetFromALeadAtFiveMetresASecond)
{
    Options options;
    options.origin_set = true;
    options.origin = HOME;
    on_board(options, [](Rig &rig) {
        static NV_Follow follow;
        control_test::group_param<NV_Int8>(follow, "_ENABLE").set(1);
        rig.take_off(HEIGHT_M);
        rig.position.set_max_speed_accel_xy(1000, 250);
        rig.position.set_correction_speed_accel_xy(1000, 250);
        Lead lead;
        lead.start_us = NV_HAL::micros64();
        uint32_t pass = 0;
        Worst error;
        size_t samples = 0;
        rig.mode = [&] {
            if (pass++ % 40 == 0) {
                follow.handle_msg(lead.report());
            }
            fly_pass(
                rig,
                [&] {
                Vector3f dist, dist_ofs, vel;
                if (follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel)) {
                    const Vector2f here = rig.inav.get_position_xy_cm();
                    Vector2f target = here + Vector2f(dist_ofs.x, dist_ofs.y) * 100.0f;
                    Vector2f velocity = Vector2f(vel.x, vel.y) * 100.0f;
                    rig.position.input_pos_vel_accel_xy(target, velocity, Vector2f());
                }
                rig.position.update_xy_controller();
                rig.position.set_alt_target_with_slew(HEIGHT_M * 100.0f);
                return true;
                },
                0.0f);
            if (pass * PASS_US > 15 * SECOND) {
                // The learnt offset keeps the vehicle where it started, 20 m west of the lead.
                const sim::world::Vec3 p = rig.position_neu();
                error.add(hypot(p.x - lead.north_m(), p.y));
                samples++;
            }
        };
        rig.run_ms(35000);
        report("largest distance from the offset point (m)", error.value);
        EXPECT_GT(samples, 0u);
        EXPECT_LT(error.value, 2.0);
        EXPECT_EQ(follow.get_target_sysid(), 2);
        EXPECT_FALSE(rig.world().crash().crashed());
        EXPECT_EQ(Rig::internal_errors(), 0u);
    });
}

}  // namespace
}  // namespace flight_test

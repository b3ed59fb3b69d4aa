// Following a lead from its reports, on the controllers' rig with the vehicle at a place
// on the globe: the reports are framed and parsed as a peer's messages. The lead learnt
// from the first vehicle heard and released after 10 s of silence, the messages that are
// ignored, the heading, FOLLOW_TARGET's capability bits, the extrapolation, the offsets
// taken at the first fix, the distance limit and the FOLL records.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "control/follow/follow.h"
#include "tests/control/support/controllers_rig.h"
#include "tests/control/support/group_param.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/gcs/mavlink_peer.h"
#include "tests/gcs/support/follow_link.h"

namespace control_test {
namespace {

using ahrs_test::on_board;

const Location HOME(473977420, 85455940, 50000, Location::AltFrame::ABSOLUTE);

// The vehicle 10 m above home, following; the leads' reports at its hand.
// One rig per test; a table's rows each build their own follower on it.
struct Bench {
    Controllers &c;
    NV_Follow follow;

    explicit Bench(Controllers &rig) : c(rig)
    {
        c.rig.clear_texts();
        c.rig.filter.origin_set = true;
        c.rig.filter.origin = HOME;
        c.set_position(Vector3f(0, 0, -10));
        c.passes(2);
        c.rig.ahrs.set_home(HOME);
        group_param<NV_Int8>(follow, "_ENABLE").set(1);
    }
    template <typename T>
    void receive(uint8_t sysid, uint32_t msgid, const T &fields)
    {
        gcs_test::MavlinkPeer peer(sysid, 1);
        const std::vector<uint8_t> bytes = peer.frame(msgid, &fields);
        peer.parse(bytes.data(), bytes.size(), 0);
        follow.handle_msg(peer.received.back());
    }
    // A GLOBAL_POSITION_INT of a lead at (north, east) m from home, 10 m up, moving
    // north at `vn` m/s, with a heading in cd (65535 unknown).
    void position(uint8_t sysid, float north_m, float east_m, float vn = 0.0f, uint16_t hdg = 65535)
    {
        Location at = HOME;
        at.offset(north_m, east_m);
        mavlink_global_position_int_t p{};
        p.time_boot_ms = NV_HAL::millis();
        p.lat = at.lat;
        p.lon = at.lng;
        p.alt = (HOME.alt + 1000) * 10;
        p.relative_alt = 10000;
        p.vx = int16_t(lroundf(vn * 100.0f));
        p.hdg = hdg;
        receive(sysid, MAVLINK_MSG_ID_GLOBAL_POSITION_INT, p);
    }
    bool lead_at(Vector2f &ne_m)
    {
        Location loc;
        Vector3f vel;
        if (!follow.get_target_location_and_velocity(loc, vel)) {
            return false;
        }
        ne_m = HOME.get_distance_NE(loc);
        return true;
    }
    NV_Vector3f &offset() { return group_param<NV_Vector3f>(follow, "_OFS"); }
    NV_Int8 &offset_type() { return group_param<NV_Int8>(follow, "_OFS_TYPE"); }
    size_t count(const char *text) const { return c.rig.count(text); }
};

TEST(Follow, TheFirstLeadHeardIsLearntAndReleasedAfterTenSilentSeconds)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.position(2, 20, 0);
        EXPECT_EQ(b.follow.get_target_sysid(), 2);
        // Another vehicle does not take over while the lead reports.
        b.c.passes(800);
        b.position(3, 50, 0);
        EXPECT_EQ(b.follow.get_target_sysid(), 2);
        Vector2f at;
        ASSERT_TRUE(b.lead_at(at));
        EXPECT_NEAR(at.x, 20.0f, 0.1f);
        // Silent for more than 10 s: the next other vehicle releases it, then leads.
        b.c.passes(4000);
        b.position(3, 50, 0);
        EXPECT_EQ(b.follow.get_target_sysid(), 0);
        b.position(3, 50, 0);
        EXPECT_EQ(b.follow.get_target_sysid(), 3);
        ASSERT_TRUE(b.lead_at(at));
        EXPECT_NEAR(at.x, 50.0f, 0.1f);
    });
}

TEST(Follow, OwnDisabledAndEmptyReportsAreIgnored)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        gcs_test::StandbyFront front;  // this vehicle is system 1
        Vector2f at;
        b.position(1, 20, 0);  // this vehicle's own
        EXPECT_FALSE(b.lead_at(at));
        mavlink_global_position_int_t zero{};
        b.receive(2, MAVLINK_MSG_ID_GLOBAL_POSITION_INT, zero);
        EXPECT_EQ(b.follow.get_target_sysid(), 0);
        group_param<NV_Int8>(b.follow, "_ENABLE").set(0);
        b.position(2, 20, 0);
        EXPECT_FALSE(b.lead_at(at));
        EXPECT_EQ(b.follow.get_target_sysid(), 0);
    });
}

TEST(Follow, ReportsArriveThroughTheLinksRouting)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        gcs_test::Ports ports;
        gcs_test::FollowFront front;  // this vehicle is system 1
        front.set_port_finder(&ports);
        front.init();
        front.setup_console();
        front.setup_uarts();
        const auto send_from = [&](uint8_t sysid, float north_m) {
            gcs_test::Peer peer(ports.port[0], sysid, 1);
            Location at = HOME;
            at.offset(north_m, 0);
            mavlink_global_position_int_t p{};
            p.time_boot_ms = NV_HAL::millis();
            p.lat = at.lat;
            p.lon = at.lng;
            p.relative_alt = 10000;
            p.hdg = 65535;
            peer.send(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, p);
            c.passes(4, [&] { front.update_receive(); });
        };
        send_from(1, 20);  // this vehicle's own
        EXPECT_EQ(b.follow.get_target_sysid(), 0);
        send_from(7, 20);
        EXPECT_EQ(b.follow.get_target_sysid(), 7);
        Vector2f at;
        ASSERT_TRUE(b.lead_at(at));
        EXPECT_NEAR(at.x, 20.0f, 0.1f);
    });
}

TEST(Follow, AnUnknownHeadingMovesThePositionButNotTheHeading)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.position(2, 20, 0, 0, 9000);
        float heading;
        ASSERT_TRUE(b.follow.get_target_heading_deg(heading));
        EXPECT_FLOAT_EQ(heading, 90.0f);
        b.c.passes(1000);
        b.position(2, 25, 0, 0, 65535);
        Vector2f at;
        ASSERT_TRUE(b.lead_at(at));
        EXPECT_NEAR(at.x, 25.0f, 0.1f);
        ASSERT_TRUE(b.follow.get_target_heading_deg(heading));
        EXPECT_FLOAT_EQ(heading, 90.0f);
        // The heading's own time runs out, the position's does not.
        b.c.passes(600);
        b.position(2, 26, 0, 0, 65535);
        EXPECT_FALSE(b.follow.get_target_heading_deg(heading));
        EXPECT_TRUE(b.lead_at(at));
    });
}

TEST(Follow, FollowTargetCapabilitiesSayWhatIsTaken)
{
    on_board([] {
        Controllers c;
        struct Row {
            uint8_t capabilities;
            bool position;
            bool velocity;
            bool heading;
        };
        for (const Row &row : {Row{0, false, false, false}, Row{1, true, false, false}, Row{3, true, true, false},
                               Row{9, true, false, true}, Row{2, false, false, false}}) {
            Bench b(c);
            Location at = HOME;
            at.offset(30, 0);
            mavlink_follow_target_t t{};
            t.timestamp = NV_HAL::millis();
            t.lat = at.lat;
            t.lon = at.lng;
            t.alt = HOME.alt * 0.01f + 10.0f;
            t.vel[0] = 4.0f;
            // Yawed 45 degrees.
            t.attitude_q[0] = cosf(float(M_PI) / 8);
            t.attitude_q[3] = sinf(float(M_PI) / 8);
            t.est_capabilities = row.capabilities;
            b.receive(2, MAVLINK_MSG_ID_FOLLOW_TARGET, t);
            Location loc;
            Vector3f vel;
            EXPECT_EQ(b.follow.get_target_location_and_velocity(loc, vel), row.position) << int(row.capabilities);
            if (row.position) {
                EXPECT_FLOAT_EQ(vel.x, row.velocity ? 4.0f : 0.0f) << int(row.capabilities);
                EXPECT_EQ(loc.get_alt_frame(), Location::AltFrame::ABOVE_HOME);
                EXPECT_NEAR(loc.alt, 1000, 2);
            }
            float heading = 0;
            EXPECT_EQ(b.follow.get_target_heading_deg(heading), row.heading) << int(row.capabilities);
            if (row.heading) {
                EXPECT_NEAR(heading, 45.0f, 0.01f);
            }
        }
    });
}

TEST(Follow, TheLeadIsBroughtForwardAndTheFirstDistanceKept)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        // 20 m east, moving north at 5 m/s; a second later it is 5 m further.
        b.position(2, 0, 20, 5.0f);
        b.c.passes(400);
        Vector2f at;
        ASSERT_TRUE(b.lead_at(at));
        EXPECT_NEAR(at.x, 5.0f, 0.05f);
        Vector3f dist, dist_ofs, vel;
        ASSERT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
        EXPECT_EQ(b.count("6 N-E-D follow offset loaded"), 1u);
        EXPECT_NEAR(dist.y, 20.0f, 0.05f);
        EXPECT_NEAR(dist_ofs.length(), 0.0f, 1e-3f);
        EXPECT_FLOAT_EQ(vel.x, 5.0f);
        EXPECT_FLOAT_EQ(b.follow.get_distance_to_target(), 0.0f);
        // Later the offset point is where the lead has moved since.
        b.c.passes(200);
        ASSERT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
        EXPECT_NEAR(dist_ofs.x, 2.5f, 0.05f);
        EXPECT_NEAR(b.follow.get_distance_to_target(), 2.5f, 0.05f);
        EXPECT_NEAR(b.follow.get_bearing_to_target(), 0.0f, 1.0f);
        EXPECT_EQ(b.count("6 N-E-D follow offset loaded"), 1u);
        b.follow.clear_offsets_if_required();
        EXPECT_TRUE(b.offset().get().is_zero());
        // A configured offset stays.
        b.offset().set(Vector3f(1, 2, 0));
        b.follow.clear_offsets_if_required();
        EXPECT_EQ(b.offset().get(), Vector3f(1, 2, 0));
    });
}

TEST(Follow, RelativeOffsetsNeedTheLeadsHeading)
{
    on_board([] {
        Controllers c;
        {
            // Learnt with a heading: the offset in the lead's axes.
            Bench b(c);
            b.offset_type().set(1);
            b.position(2, 0, 20, 0, 9000);
            Vector3f dist, dist_ofs, vel;
            ASSERT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
            EXPECT_EQ(b.count("6 Relative follow offset loaded"), 1u);
            // The vehicle 20 m west of a lead facing east: 20 m behind it.
            EXPECT_NEAR(b.offset().get().x, -20.0f, 0.05f);
            EXPECT_NEAR(b.offset().get().y, 0.0f, 0.05f);
            EXPECT_NEAR(dist_ofs.length(), 0.0f, 1e-3f);
        }
        {
            // Learnt without one: north-east-down.
            Bench b(c);
            b.offset_type().set(1);
            b.position(2, 0, 20);
            Vector3f dist, dist_ofs, vel;
            ASSERT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
            EXPECT_EQ(b.count("6 N-E-D follow offset loaded"), 1u);
            EXPECT_EQ(b.offset_type().get(), 0);
        }
        {
            // Configured: none without a heading.
            Bench b(c);
            b.offset_type().set(1);
            b.offset().set(Vector3f(-5, 0, 0));
            b.position(2, 0, 20);
            Vector3f dist, dist_ofs, vel;
            EXPECT_FALSE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
            b.position(2, 0, 20, 0, 0);
            ASSERT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
            EXPECT_NEAR(dist_ofs.x, -5.0f, 0.05f);
            EXPECT_NEAR(dist_ofs.y, 20.0f, 0.05f);
        }
    });
}

TEST(Follow, ALeadBeyondTheDistanceLimitIsNotFollowed)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.position(2, 150, 0);
        Vector3f dist, dist_ofs, vel;
        EXPECT_FALSE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
        EXPECT_FLOAT_EQ(b.follow.get_distance_to_target(), 0.0f);
        EXPECT_TRUE(b.offset().get().is_zero());
        group_param<NV_Float>(b.follow, "_DIST_MAX").set(0);
        EXPECT_TRUE(b.follow.get_target_dist_and_vel_ned(dist, dist_ofs, vel));
    });
}

TEST(Follow, EveryAcceptedReportIsLogged)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.position(2, 20, 0, 5.0f);
        b.c.passes(40);
        b.position(2, 20.5f, 0, 5.0f);
        std::vector<logreader::Record> records;
        for (const logreader::Record &r : b.c.rig.log().records) {
            if (r.name == "FOLL") {
                records.push_back(r);
            }
        }
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1]["Alt"].i, 1000);
        EXPECT_NEAR(records[1]["VelN"].d, 5.0, 1e-6);
        EXPECT_EQ(records[1]["LatE"].i, records[1]["Lat"].i);
    });
}

}  // namespace
}  // namespace control_test

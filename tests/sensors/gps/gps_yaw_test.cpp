// Moving-baseline yaw, the yaw the ground station sees, and the base's RTCM handed to the
// rover.
#include <gtest/gtest.h>

#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "tests/gcs/mavlink_peer.h"
#include "tests/platform/mavlink/fake_link.h"
#include "tests/sensors/gps/gps_fixture.h"

namespace gps_test {
namespace {

class GpsYaw : public GpsTest {
protected:
    // Receiver 0 found, with its antenna at the origin and the other `base` away.
    ScriptedBackend *start_with_base_at(const Vector3f &base)
    {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        gps()._antenna_offset[1].set(base);
        return detect(0);
    }
};

TEST_F(GpsYaw, AReportIsCheckedAgainstTheAntennaOffsetAndTheAttitude)
{
    struct Row {
        float offset_x;
        float distance;
        float down;
        float pitch_deg;
        bool accepted;
    };
    const Row rows[] = {
        // 1.00 m apart: 0.2 x 1.00 m of length tolerance.
        {1.00f, 1.25f, 0, 0, false},
        {1.00f, 1.15f, 0, 0, true},
        {1.00f, 0.85f, 0, 0, true},
        // Too short to measure, whatever is reported.
        {0.04f, 0.04f, 0, 0, false},
        {0.04f, 1.00f, 0, 0, false},
        // Nose up 30 degrees, the base ahead is 0.5 m higher: the rover 0.5 m below it.
        {1.00f, 1.00f, 0.5f, 30, true},
        {1.00f, 1.00f, 0.5f + 0.21f, 30, false},
        {1.00f, 1.00f, 0.0f, 30, false},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            ScriptedBackend *b = start_with_base_at(Vector3f(row.offset_x, 0, 0));
            ASSERT_NE(b, nullptr);
            attitude.rotation.from_euler(0, radians(row.pitch_deg), 0);
            fix(0, {{"status", 3}, {"rhd", 90}, {"rdist", row.distance}, {"rdown", row.down}});
            gps().update();
            ASSERT_EQ(b->yaw_results.size(), 1u);
            EXPECT_EQ(b->yaw_results[0], row.accepted)
                << row.offset_x << " " << row.distance << " " << row.down << " " << row.pitch_deg;
            EXPECT_EQ(gps().get_state(0).have_yaw, row.accepted);
        });
    }
}

TEST_F(GpsYaw, TheDownBandCoversTheAttitudeOfTheLastQuarterSecond)
{
    run([&] {
        ScriptedBackend *b = start_with_base_at(Vector3f(1, 0, 0));
        ASSERT_NE(b, nullptr);
        // Level now, pitching up at 1 rad/s: a quarter second ago the nose was 0.25 rad
        // lower, so the base ahead was below the rover by about sin(0.25) m.
        attitude.gyro = Vector3f(0, 1, 0);
        const float then_down = -sinf(0.25f);
        fix(0, {{"status", 3}, {"rhd", 0}, {"rdist", 1}, {"rdown", then_down}});
        fix(0, {{"status", 3}, {"rhd", 0}, {"rdist", 1}, {"rdown", then_down - 0.25f}});
        gps().update();
        EXPECT_EQ(b->yaw_results, (std::vector<bool>{true, false}));
    });
}

TEST_F(GpsYaw, AnInvalidOffsetSourceRaisesAnInternalError)
{
    run([&] {
        ScriptedBackend *b = start_with_base_at(Vector3f(1, 0, 0));
        ASSERT_NE(b, nullptr);
        const uint32_t before = NV::internalerror().internal_errors;
        EXPECT_EQ(before & 0x100000, 0u);
        set_param("GPS_MB1_TYPE", 2);
        fix(0, {{"status", 3}, {"rhd", 0}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        EXPECT_EQ(b->yaw_results, (std::vector<bool>{false}));
        EXPECT_NE(NV::internalerror().internal_errors & 0x100000, 0u);
        // Type 1 takes the offset from GPS_MB1_OFS: a base 1 m to the right, so the rover
        // lies west of it when the vehicle faces north.
        set_param("GPS_MB1_TYPE", 1);
        gps().mb_params[0].base_offset.set(Vector3f(0, 1, 0));
        fix(0, {{"status", 3}, {"yawcfg", 1}, {"rhd", 270}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        EXPECT_EQ(b->yaw_results.back(), true);
        EXPECT_NEAR(gps().get_state(0).yaw_deg, 0, 1e-3f);
    });
}

TEST_F(GpsYaw, TheGroundStationSeesNorthAs36000AndNoYawAs65535)
{
    run([&] {
        ScriptedBackend *b = start_with_base_at(Vector3f(1, 0, 0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(gps().gps_yaw_cdeg(0), 0) << "not configured for yaw";
        fix(0, {{"status", 3}, {"yawcfg", 1}});
        gps().update();
        EXPECT_EQ(gps().gps_yaw_cdeg(0), 65535) << "configured, no yaw yet";
        // The base is ahead: a relative heading of 180 from base to rover is north.
        fix(0, {{"status", 3}, {"rhd", 180}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        EXPECT_EQ(gps().gps_yaw_cdeg(0), 36000);
        fix(0, {{"status", 3}, {"rhd", 270.5}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        EXPECT_EQ(gps().gps_yaw_cdeg(0), 9050);

        // GPS_RAW_INT carries it.
        fake_link_reset();
        gps().send_mavlink_gps_raw(MAVLINK_COMM_0);
        gcs_test::MavlinkPeer peer(255, 190);
        const std::vector<uint8_t> &sent = fake_channel(MAVLINK_COMM_0).sent;
        peer.parse(sent.data(), sent.size(), 0);
        const auto raw = peer.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT);
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0].yaw, 9050);
    });
}

TEST_F(GpsYaw, ABasesCorrectionsGoToTheRoverAndItsYawIsTheRovers)
{
    run([&] {
        set_param("SERIAL2_PROTOCOL", 5);
        set_param("GPS_TYPE", 17);
        set_param("GPS_TYPE2", 18);
        start();
        gps()._antenna_offset[0].set(Vector3f(1, 0, 0));
        ScriptedBackend *base = detect(0);
        ScriptedBackend *rover = detect(1);
        ASSERT_NE(base, nullptr);
        ASSERT_NE(rover, nullptr);
        GpsPort &rover_port = *static_cast<GpsPort *>(rover->uart());
        rover_port.tx.clear();

        base->rtcm = {0xD3, 0x00, 0x01, 0x42, 1, 2, 3};
        gps().update();
        EXPECT_EQ(rover_port.tx, (std::vector<uint8_t>{0xD3, 0x00, 0x01, 0x42, 1, 2, 3}));
        EXPECT_TRUE(base->rtcm.empty()) << "handed over once";
        gps().update();
        EXPECT_EQ(rover_port.tx.size(), 7u);

        // The base's yaw is the rover's.
        fix(1, {{"status", 3}, {"yawcfg", 1}, {"rhd", 180}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        float yaw = -1;
        float accuracy;
        uint32_t time_ms;
        ASSERT_TRUE(gps().gps_yaw_deg(0, yaw, accuracy, time_ms));
        EXPECT_NEAR(yaw, 0, 1e-3f);
        char msg[60] = "";
        EXPECT_TRUE(gps().backends_healthy(msg, sizeof(msg))) << msg;
    });
}

TEST_F(GpsYaw, WithoutARoverTheBasesCorrectionsWait)
{
    run([&] {
        set_param("GPS_TYPE", 17);
        start();
        ScriptedBackend *base = detect(0);
        ASSERT_NE(base, nullptr);
        base->rtcm = {0xD3, 0x00, 0x00, 0x47, 0xEA, 0x4B};
        gps().update();
        EXPECT_EQ(base->rtcm.size(), 6u);
    });
}

}  // namespace
}  // namespace gps_test

// The reference's records, read back by the independent log reader from a log in memory.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/system.h"
#include "core/logger/log_structure.h"
#include "estimation/ahrs/ahrs_view.h"
#include "tests/estimation/support/ahrs_rig.h"

namespace ahrs_test {
namespace {

// Keeps the log's order. The pointers lead into the log passed in, so it must stay alive and
// unchanged while they are used.
std::vector<const logreader::Record *> records(const logreader::Log &log, const std::string &name)
{
    std::vector<const logreader::Record *> out;
    for (const logreader::Record &r : log.records) {
        if (r.name == name) {
            out.push_back(&r);
        }
    }
    return out;
}

const Location PLACE(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);

// A stationary GPS with a new fix every 200 ms.
void gps_fixes(Rig &rig)
{
    rig.sensors.gps.status = NV_AHRS_Sensors::FIX_3D;
    rig.sensors.gps.num_sats = 12;
    rig.sensors.gps.location = PLACE;
    // Safe to call on every pass: a fix is published only once 200 ms have gone by since the last,
    // while status and position are set each time.
    if (NV_HAL::millis() - rig.sensors.gps.last_fix_ms >= 200) {
        rig.sensors.new_gps_fix(NV_HAL::millis(), Vector3f());
    }
}

// Writes everything first and reads the log once at the end. The first 3000 ms run on DCM alone,
// then come the single records (attitude, video stabilisation, home, rates), and the filter starts
// only for the last 3300 ms. Checks on first records or on times therefore depend on this order.
TEST(AhrsLog, TheEstimatesRecordsAndHomeAndOrigin)
{
    on_board([] {
        Rig rig;
        rig.start_logging();
        rig.sensors.set_truth(6, -3, 0);
        rig.run_ms(3000, [&] {
            gps_fixes(rig);
            rig.ahrs.Log_Write();
        });
        rig.ahrs.Write_Attitude(Vector3f(1500, -250, -9000));
        // A nonzero pitch rate gives the stabilisation record something to show. The pass takes it
        // into the estimate, and the gyro and quaternion are read before the write with no pass
        // between, so they can be compared exactly later.
        rig.sensors.gyro[0] = Vector3f(0.0f, 0.02f, 0.0f);
        rig.passes(1);
        const Vector3f gyro = rig.ahrs.get_gyro();
        Quaternion quat;
        quat.from_rotation_matrix(rig.ahrs.get_rotation_body_to_ned());
        rig.ahrs.write_video_stabilisation();
        rig.sensors.gyro[0].zero();

        ASSERT_TRUE(rig.ahrs.set_home(PLACE));
        // The repeat call is deliberate: it must add a second ORGN record but no second event.
        ASSERT_TRUE(rig.ahrs.set_home(PLACE));

        NV_AHRS_View *view = rig.ahrs.create_view(ROTATION_NONE);
        NV_AHRS_View::RateLog rates{};
        rates.rate_target_rads = Vector3f(0.5f, 0, 0);
        rates.motor_rpy = Vector3f(0.1f, 0.2f, 0.3f);
        rates.accel_z_target_cmss = 40.0f;
        rates.throttle_filtered = 1.4f;
        rates.throttle_slew = 0.7f;
        rates.angle_p_scale = Vector3f(1, 1, 1);
        rates.pd_scale = Vector3f(1, 1, 1);
        // All scales are 1 here, so this write must give a RATE record without an ATSC; the next
        // one, with a pitch scale of 1.25, must give both.
        view->Write_Rate(rates);
        rates.pd_scale.y = 1.25f;
        view->Write_Rate(rates);

        // With the filter active the secondary attitude is DCM's: AHR2 follows.
        rig.filter.starts = true;
        // The same 6 and -3 degrees as the truth, so the handover does not change the attitude.
        rig.filter.cores[0].attitude.from_euler(radians(6), radians(-3), 0);
        rig.run_ms(3300, [&] {
            gps_fixes(rig);
            rig.ahrs.Log_Write();
        });
        ASSERT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
        rig.passes(1);

        const logreader::Log log = rig.log();
        ASSERT_EQ(log.error, "");

        const auto dcm = records(log, "DCM");
        // The two runs last 6300 ms, room for about 63 records at the 100 ms minimum spacing
        // checked below; 38 is a loose floor.
        ASSERT_GE(dcm.size(), 38u);
        for (size_t i = 1; i < dcm.size(); i++) {
            EXPECT_GE((*dcm[i])["TimeUS"].u - (*dcm[i - 1])["TimeUS"].u, 100000u);
        }
        EXPECT_NEAR((*dcm.back())["Roll"].d, 6.0, 0.2);
        EXPECT_NEAR((*dcm.back())["Pitch"].d, -3.0, 0.2);

        const auto att = records(log, "ATT");
        ASSERT_EQ(att.size(), 1u);
        EXPECT_EQ((*att[0])["DesRoll"].i, 1500);
        EXPECT_EQ((*att[0])["DesPitch"].i, -250);
        // Angles here are in hundredths of a degree and yaw is wrapped to 0-36000, so -9000 is
        // logged as 27000.
        EXPECT_EQ((*att[0])["DesYaw"].u, 27000u);
        EXPECT_NEAR(double((*att[0])["Roll"].i), 600, 20);
        // Zero because the attitude was written before the filter was started.
        EXPECT_EQ((*att[0])["AEKF"].u, 0u);

        // AHR2 only once the secondary estimate (the filter's, then DCM's) is valid.
        const auto ahr2 = records(log, "AHR2");
        ASSERT_FALSE(ahr2.empty());
        for (const logreader::Record *r : ahr2) {
            // The filter starts only after the first 3000 ms, so no record may be older than
            // 3,000,000 us.
            EXPECT_GT((*r)["TimeUS"].u, 3000000u);
        }
        EXPECT_NEAR(double((*ahr2.back())["Roll"].i), 600, 20);
        EXPECT_EQ((*ahr2.back())["Lat"].i, PLACE.lat);

        const auto pos = records(log, "POS");
        ASSERT_FALSE(pos.empty());
        EXPECT_EQ((*pos.front())["Lat"].i, PLACE.lat);
        EXPECT_EQ((*pos.front())["Lng"].i, PLACE.lng);
        // Compared as raw bits, since the field holds a marker for a missing value and not an
        // altitude.
        EXPECT_EQ((*pos.front())["RelOriginAlt"].float_bits, LOG_NO_VALUE_BITS) << "no origin yet";

        // Home once: the event the first time, home's origin record every time.
        const auto events = records(log, "EV");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ((*events[0])["Id"].u, 25u);
        const auto orgn = records(log, "ORGN");
        ASSERT_EQ(orgn.size(), 2u);
        for (const logreader::Record *r : orgn) {
            EXPECT_EQ((*r)["Type"].u, 1u);
            EXPECT_EQ((*r)["Lat"].i, PLACE.lat);
            EXPECT_EQ((*r)["Alt"].i, PLACE.alt);
        }

        const auto vstb = records(log, "VSTB");
        ASSERT_EQ(vstb.size(), 1u);
        // At rest the accelerometer reads gravity's reaction, negative on the down axis. The tilt
        // leaves cos 6 x cos 3, about 0.993, of it on the body's z axis.
        EXPECT_NEAR((*vstb[0])["AccZ"].d, double(-GRAVITY_MSS * cosf(radians(6)) * cosf(radians(3))), 1e-3);
        EXPECT_EQ((*vstb[0])["GyrY"].d, double(gyro.y));
        EXPECT_EQ((*vstb[0])["Q1"].d, double(quat.q1));
        EXPECT_EQ((*vstb[0])["Q4"].d, double(quat.q4));

        const auto rate = records(log, "RATE");
        ASSERT_EQ(rate.size(), 2u);
        // The target of 0.5 rad/s is logged in degrees: 0.5 x 57.2958 = 28.6479.
        EXPECT_NEAR((*rate[0])["RDes"].d, 28.6479, 1e-3);
        EXPECT_NEAR((*rate[0])["POut"].d, 0.2, 1e-6);
        EXPECT_NEAR((*rate[0])["ADes"].d, 40.0, 1e-6);
        EXPECT_EQ((*rate[0])["AOut"].d, 1.0) << "limited to full throttle";
        EXPECT_NEAR((*rate[0])["A"].d, 0.0, 20.0) << "still: no acceleration up";
        const auto atsc = records(log, "ATSC");
        ASSERT_EQ(atsc.size(), 1u) << "only with a scale other than 1";
        // The shared timestamp ties the scales to the second RATE record, the one written with
        // 1.25.
        EXPECT_EQ((*atsc[0])["TimeUS"].u, (*rate[1])["TimeUS"].u);
        EXPECT_GT(atsc[0]->offset, rate[1]->offset) << "after its RATE";
        EXPECT_NEAR((*atsc[0])["PDScY"].d, 1.25, 1e-6);
    });
}

}  // namespace
}  // namespace ahrs_test

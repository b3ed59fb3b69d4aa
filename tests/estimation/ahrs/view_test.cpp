// The attitude view of a body pitched against the board, and the navigation cache that
// turns the reference's metres north-east-down into centimetres north-east-up.
#include <gtest/gtest.h>

#include <math.h>

#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/estimation/support/ahrs_rig.h"

namespace ahrs_test {
namespace {

void expect_vector_near(const Vector3f &value, const Vector3f &expected, float tolerance)
{
    EXPECT_NEAR(value.x, expected.x, tolerance);
    EXPECT_NEAR(value.y, expected.y, tolerance);
    EXPECT_NEAR(value.z, expected.z, tolerance);
}

TEST(AhrsView, WithoutRotationOrTrimItIsTheReference)
{
    on_board([] {
        Rig rig;
        NV_AHRS_View *view = rig.ahrs.create_view(ROTATION_NONE);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(rig.ahrs.create_view(ROTATION_PITCH_90), nullptr) << "one view only";
        rig.sensors.set_truth(10, -5, 30, Vector3f(0.1f, -0.2f, 0.3f));
        rig.run_ms(500);
        EXPECT_EQ(view->get_roll(), rig.ahrs.get_roll());
        EXPECT_EQ(view->get_pitch(), rig.ahrs.get_pitch());
        EXPECT_EQ(view->get_yaw(), rig.ahrs.get_yaw());
        EXPECT_EQ(view->yaw_sensor(), rig.ahrs.yaw_sensor());
        EXPECT_EQ(view->cos_roll(), rig.ahrs.cos_roll());
        EXPECT_EQ(view->sin_yaw(), rig.ahrs.sin_yaw());
        EXPECT_TRUE(view->get_gyro() == rig.ahrs.get_gyro());
        EXPECT_TRUE(view->get_gyro_latest() == rig.ahrs.get_gyro_latest());
    });
}

TEST(AhrsView, Rotation25WithPitchTrimMinus10TurnsThe260Degrees)
{
    on_board([] {
        Rig rig;
        NV_AHRS_View *view = rig.ahrs.create_view(ROTATION_PITCH_270, -10.0f);
        rig.sensors.set_truth(0, 0, 0, Vector3f(0.2f, 0.1f, 0.0f));
        rig.passes(1);
        const float c = cosf(radians(260)), s = sinf(radians(260));
        // The board's roll rate seen about the view's axes; the pitch axis is shared.
        expect_vector_near(view->get_gyro(), Vector3f(0.2f * c, 0.1f, -0.2f * s), 2e-3f);
        // The view's nose, seen from the level board, points 260 degrees up and over.
        const Matrix3f &m = view->get_rotation_body_to_ned();
        expect_vector_near(Vector3f(m.a.x, m.b.x, m.c.x), Vector3f(c, 0, s), 2e-3f);
        EXPECT_NEAR(degrees(view->get_pitch()), 80.0f, 0.2f);
    });
}

TEST(AhrsView, AnUnsupportedRotationStopsTheSystem)
{
    board_test::expect_panic_in_setup(
        [] {
            Rig rig;
            rig.ahrs.create_view(ROTATION_YAW_90);
        },
        "Unsupported AHRS view 2\n");
}

TEST(InertialNav, CentimetresNorthEastUpThatKeepWhatIsUnavailable)
{
    on_board([] {
        Rig rig;
        NV_InertialNav nav(rig.ahrs);
        rig.filter.starts = true;
        rig.filter.pos_ne = Vector2f(3.0f, -4.0f);
        rig.filter.horizontal = true;
        rig.filter.yaw_aligned = true;
        rig.filter.pos_d = -2.5f;
        rig.filter.velocity = Vector3f(1.0f, 2.0f, -0.75f);
        rig.run_ms(3200);
        ASSERT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
        nav.update();
        // (one IMU sample on from the scripted state)
        expect_vector_near(nav.get_position_neu_cm(), Vector3f(300, -400, 250), 0.6f);
        expect_vector_near(nav.get_velocity_neu_cms(), Vector3f(100, 200, 75), 0.05f);
        EXPECT_NEAR(nav.get_speed_xy_cms(), 223.6068f, 0.05f);

        // High vibration: the vertical speed follows the down position's rate.
        nav.update(true);
        EXPECT_NEAR(nav.get_velocity_z_up_cms(), 75.0f, 0.05f);

        rig.filter.pos_ne = Vector2f(9.0f, 9.0f);
        rig.filter.horizontal = false;
        rig.filter.pos_d = -7.0f;
        rig.filter.vertical = false;
        nav.update();
        expect_vector_near(nav.get_position_neu_cm(), Vector3f(300, -400, 250), 0.6f);

        // On DCM without a 3-D fix there is no velocity: the vertical speed follows the
        // barometer's climb, the horizontal one stays.
        rig.filter.faulted = true;
        rig.sensors.baro_ok = true;
        rig.sensors.climb_rate = 1.5f;
        rig.passes(1);
        ASSERT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::DCM);
        nav.update();
        expect_vector_near(nav.get_velocity_neu_cms(), Vector3f(100, 200, 150), 0.05f);
    });
}

}  // namespace
}  // namespace ahrs_test

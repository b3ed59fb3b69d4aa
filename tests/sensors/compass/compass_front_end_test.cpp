// The compass front end: slots that follow the priorities across boots, health, the
// primary, declination, heading, consistency and the pre-arm check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/math/matrix3.h"
#include "tests/core/math/expect_near.h"
#include "tests/sensors/compass/compass_fixture.h"

namespace compass_test {
namespace {

// The stored calibration sits in slot 1 under b's id, while the priorities name a first and b
// second. The boot must give a slot 1 and b slot 2, and every per-slot value has to travel with b,
// or a would fly with b's calibration.
TEST_F(CompassTest, ASlotFollowsItsPriorityToTheNextBootWithItsCalibration)
{
    const int32_t a = dronecan_compass(0);
    const int32_t b = dronecan_compass(1);
    on_board([&] {
        // Values not listed here, such as COMPASS_DIA_Z, stay at their defaults and are expected
        // to arrive as such: COMPASS_DIA2_Z reads 1 below.
        saved_before({
            {"COMPASS_DEV_ID", float(b)}, {"COMPASS_OFS_X", 11},     {"COMPASS_OFS_Y", 12},   {"COMPASS_OFS_Z", 13},
            {"COMPASS_DIA_X", 1.1f},      {"COMPASS_DIA_Y", 0.9f},   {"COMPASS_ODI_X", 0.02f}, {"COMPASS_ORIENT", 4},
            {"COMPASS_MOT_X", 1.5f},      {"COMPASS_MOT_Z", -2},     {"COMPASS_EXTERNAL", 2}, {"COMPASS_SCALE", 1.2f},
            {"COMPASS_PRIO1_ID", float(a)}, {"COMPASS_PRIO2_ID", float(b)},
        });

        // The second pass saves nothing of its own, so it sees only what the first pass wrote. It
        // fails if the move was made in memory alone, or if it is applied again to slots already
        // in order.
        for (const char *when : {"after the reordering", "after another reboot"}) {
            SCOPED_TRACE(when);
            Compass &compass = boot_with(2);
            EXPECT_EQ(compass.get_state_id(0), 0);
            EXPECT_EQ(compass.get_state_id(1), 1);
            EXPECT_EQ(FakeCompass::find(b)->instance, 1);
            // The first entries are b's values under their slot 2 names. The last ones check that
            // slot 1 went back to defaults for a, which had no stored calibration, instead of
            // keeping a copy of b's.
            const std::pair<const char *, float> moved[] = {
                {"COMPASS_DEV_ID2", float(b)}, {"COMPASS_OFS2_X", 11},     {"COMPASS_OFS2_Y", 12},
                {"COMPASS_OFS2_Z", 13},        {"COMPASS_DIA2_X", 1.1f},   {"COMPASS_DIA2_Y", 0.9f},
                {"COMPASS_DIA2_Z", 1},         {"COMPASS_ODI2_X", 0.02f},  {"COMPASS_ORIENT2", 4},
                {"COMPASS_MOT2_X", 1.5f},      {"COMPASS_MOT2_Z", -2},     {"COMPASS_EXTERN2", 2},
                {"COMPASS_SCALE2", 1.2f},      {"COMPASS_DEV_ID", float(a)}, {"COMPASS_OFS_X", 0},
                {"COMPASS_DIA_X", 1},          {"COMPASS_ORIENT", 0},      {"COMPASS_MOT_X", 0},
                {"COMPASS_SCALE", 0},
            };
            for (const auto &p : moved) {
                EXPECT_FLOAT_EQ(get_param(p.first), p.second) << p.first;
            }
            // The moved parameters are saved through a queue, so they must reach storage before
            // the next pass constructs a new front end over it.
            settle();
        }
    });
}

// A compass that is missing for one boot must not lose its calibration: its id reads 0 while that
// boot runs, but the stored id and offsets remain for the boot in which it returns.
TEST_F(CompassTest, AnAbsentCompassReadsIdZeroAndKeepsItsCalibration)
{
    const int32_t present = dronecan_compass(0);
    // boot_with(1) declares only compass 0 on the bus, so this id is known from the parameters
    // alone.
    const int32_t absent = dronecan_compass(5);
    on_board([&] {
        saved_before({{"COMPASS_DEV_ID", float(present)},
                      {"COMPASS_DEV_ID2", float(absent)},
                      {"COMPASS_OFS2_X", 42},
                      {"COMPASS_PRIO1_ID", float(present)},
                      {"COMPASS_PRIO2_ID", float(absent)}});

        boot_with(1);
        EXPECT_EQ(get_param("COMPASS_DEV_ID"), float(present));
        EXPECT_EQ(get_param("COMPASS_DEV_ID2"), 0) << "in memory";
        EXPECT_EQ(get_param("COMPASS_OFS2_X"), 42);
        settle();

        // Constructing without init() reloads the parameters and runs no detection, so this shows
        // the id in storage and not the 0 held in memory during the boot before.
        construct();
        EXPECT_EQ(get_param("COMPASS_DEV_ID2"), float(absent)) << "as stored";
    });
}

TEST_F(CompassTest, RetiredParametersAreCarriedOver)
{
    // The old setting counts slots from zero, so its value 2 means the compass whose id is in
    // COMPASS_DEV_ID3.
    const int32_t third = dronecan_compass(2);
    on_board([&] {
        saved_before({{"COMPASS_DEV_ID3", float(third)}, {"COMPASS_ORIENT2", ROTATION_CUSTOM_OLD}});
        // The old primary-compass setting named slot 2; the old custom orientation's angles.
        const int8_t primary = 2;
        const float roll = 10, pitch = -20, yaw = 30;
        // The old records go straight into storage under the compass's key, by element index and
        // type. They must match the retired layout exactly, or the boot finds nothing to carry
        // over.
        test_board::store_old_record(COMPASS_KEY, 12, nv_var_type::INT8, &primary);
        test_board::store_old_record(COMPASS_KEY, 49, nv_var_type::FLOAT, &roll);
        test_board::store_old_record(COMPASS_KEY, 50, nv_var_type::FLOAT, &pitch);
        test_board::store_old_record(COMPASS_KEY, 51, nv_var_type::FLOAT, &yaw);

        // No compass is present in this boot, so the carry-over must work from stored values
        // alone. Settling and constructing again then reads the results back from storage.
        boot();
        settle();
        construct();
        EXPECT_EQ(get_param("COMPASS_ORIENT2"), ROTATION_CUSTOM_2);
        EXPECT_EQ(get_param("CUST_ROT2_ROLL"), roll);
        EXPECT_EQ(get_param("CUST_ROT2_PITCH"), pitch);
        EXPECT_EQ(get_param("CUST_ROT2_YAW"), yaw);
        EXPECT_EQ(get_param("COMPASS_PRIO1_ID"), float(third));
    });
}

TEST_F(CompassTest, HealthyMeansAFieldWithin500ms)
{
    on_board([] {
        Compass &compass = boot_with(1);
        EXPECT_FALSE(compass.healthy(0)) << "no field yet";
        // The bus thread samples every 10 ms, so each 100 ms step below leaves about ten samples
        // for read() to drain into one field.
        fake(0).stream(Vector3f(200, 10, 400));
        for (int i = 0; i < 10; i++) {
            hal.scheduler->delay(100);
            EXPECT_TRUE(compass.read());
        }
        expect_near(compass.get_field(0), Vector3f(200, 10, 400));

        fake(0).stop();
        // A sample taken just before stop() can still be published by the next read(). The start
        // of the wait therefore moves along whenever last_update_usec() changes, and the time is
        // measured from the last real publication.
        uint32_t published_at = NV_HAL::millis();
        uint32_t published_us = compass.last_update_usec();
        uint32_t unhealthy_after = 0;
        // At most 50 steps of 20 ms, or one second. If health is never lost, unhealthy_after stays
        // 0 and the lower bound below fails.
        for (int i = 0; i < 50 && unhealthy_after == 0; i++) {
            hal.scheduler->delay(20);
            const bool healthy = compass.read();
            if (compass.last_update_usec() != published_us) {
                published_at = NV_HAL::millis();
                published_us = compass.last_update_usec();
            } else if (!healthy) {
                unhealthy_after = NV_HAL::millis() - published_at;
            }
        }
        EXPECT_GE(unhealthy_after, 500u);
        // Polling every 20 ms can notice the 500 ms limit one step late, at 520 ms; the extra
        // millisecond allows for rounding of the clock.
        EXPECT_LE(unhealthy_after, 521u);
        EXPECT_FALSE(compass.healthy(0));
        // Nothing was drained: the field stays as it was.
        expect_near(compass.get_field(0), Vector3f(200, 10, 400));
        EXPECT_FALSE(compass.use_for_yaw());
    });
}

TEST_F(CompassTest, ThePrimaryIsTheFirstCompassAllowedForYaw)
{
    struct Row {
        int use1, use2, use3;
        uint8_t primary;
    };
    // The order of the rows matters, because the front end is booted once and the primary carries
    // over. The fourth row expects 2 only because the third row left it there, and the last row
    // shows that it returns to 0 once compass 0 is allowed again.
    const Row rows[] = {
        {1, 1, 1, 0}, {0, 1, 1, 1}, {0, 0, 1, 2}, {0, 0, 0, 2} /* none allowed: as it was */, {1, 0, 0, 0},
    };
    on_board([&] {
        Compass &compass = boot_with(3);
        for (uint8_t k = 0; k < 3; k++) {
            // All three stream throughout, so the COMPASS_USE settings decide the primary and a
            // lost field does not.
            fake(k).stream(Vector3f(200, 0, 400));
        }
        for (const Row &r : rows) {
            set_param("COMPASS_USE", float(r.use1));
            set_param("COMPASS_USE2", float(r.use2));
            set_param("COMPASS_USE3", float(r.use3));
            hal.scheduler->delay(100);
            compass.read();
            EXPECT_EQ(compass.get_primary(), r.primary) << r.use1 << r.use2 << r.use3;
            EXPECT_EQ(compass.get_num_enabled(), r.use1 + r.use2 + r.use3);
        }
    });
}

TEST_F(CompassTest, LearningInFlightKeepsEveryCompassFromYaw)
{
    on_board([] {
        Compass &compass = boot_with(2);
        fake(0).stream(Vector3f(200, 0, 400));
        hal.scheduler->delay(100);
        compass.read();
        EXPECT_TRUE(compass.use_for_yaw());
        // No read() follows, so the setting must take effect on the next query. The COMPASS_USE
        // parameters are untouched, yet the enabled count has to drop to 0.
        set_param("COMPASS_LEARN", Compass::LEARN_INFLIGHT);
        EXPECT_FALSE(compass.use_for_yaw(0));
        EXPECT_FALSE(compass.use_for_yaw(1));
        EXPECT_FALSE(compass.use_for_yaw());
        EXPECT_EQ(compass.get_num_enabled(), 0);
    });
}

TEST_F(CompassTest, DeclinationIsSetOnceFromThePositionAndNotSaved)
{
    for (const int autodec : {1, 0}) {
        SCOPED_TRACE(autodec);
        on_board([&] {
            // The front end is constructed and started in separate steps so that COMPASS_AUTODEC
            // is already set when init() runs.
            Compass &compass = construct();
            set_param("COMPASS_AUTODEC", float(autodec));
            add_dronecan_compasses(1);
            compass.init();
            compass.read();
            EXPECT_EQ(compass.get_declination(), 0) << "no position yet";

            links().have_location = true;
            links().location = Location(400000000, -900000000, 0, Location::AltFrame::ABSOLUTE);
            compass.read();
            // With automatic declination off, a known position must leave the declination at 0.
            const float want = autodec ? radians(-2.0839f) : 0.0f;
            EXPECT_NEAR(compass.get_declination(), want, radians(0.05f));

            // A clearly different position, which would give another declination if it were looked
            // up again.
            links().location = Location(0, 0, 0, Location::AltFrame::ABSOLUTE);
            compass.read();
            EXPECT_NEAR(compass.get_declination(), want, radians(0.05f)) << "once per boot";
            settle();
            nv_var_type type;
            // Checked after settle(), so that a save queued by mistake would have reached storage
            // by now.
            EXPECT_FALSE(NV_Param::find("COMPASS_DEC", &type)->configured_in_storage());
        });
    }
}

TEST_F(CompassTest, HeadingIsTheYawWithDeclinationAtAnyAttitude)
{
    struct Attitude {
        float roll, pitch, yaw;  // degrees
    };
    const Attitude attitudes[] = {
        {0, 0, 0}, {0, 0, 90}, {0, 0, -135}, {0, 0, 179}, {20, -10, 45}, {-30, 25, 170}, {10, 40, -100},
    };
    const float declination = radians(14.0f);
    const float inclination = radians(62.0f);
    // Magnetic north, 500 mG, in the earth frame.
    Matrix3f to_magnetic_north;
    // Pitching the x axis by minus the inclination points it below the horizon, as z is down. The
    // 500 mG become about (228, 57, 441): 235 mG horizontally, turned 14 degrees east of north.
    to_magnetic_north.from_euler(0, -inclination, declination);
    const Vector3f earth = to_magnetic_north * Vector3f(500, 0, 0);
    on_board([&] {
        Compass &compass = boot_with(1);
        compass.set_declination(declination, false);
        for (const Attitude &a : attitudes) {
            Matrix3f body_to_earth;
            body_to_earth.from_euler(radians(a.roll), radians(a.pitch), radians(a.yaw));
            // The transpose of a rotation is its inverse, so this turns the earth field into what
            // the sensor would measure in the body frame.
            field_of(compass, fake(0), body_to_earth.mul_transpose(earth));
            // Level at yaw 90, the horizontal field lies at 14 - 90 = -76 degrees in the body, a
            // magnetic heading of 76; adding the declination of 14 gives 90 again. The difference
            // is not wrapped, so the attitudes keep their yaw short of 180 degrees.
            EXPECT_NEAR(compass.calculate_heading(body_to_earth), radians(a.yaw), 1e-4f)
                << a.roll << " " << a.pitch << " " << a.yaw;
        }
    });
}

Vector3f in_plane(float length, float angle_deg, float z)
{
    return Vector3f(length * cosf(radians(angle_deg)), length * sinf(radians(angle_deg)), z);
}
// Opposite elevations give the same horizontal part: at 50 and -50 degrees x is 193 mG both times
// and only z changes sign. Such pairs differ in 3-D angle but agree in the plane.
Vector3f in_xz(float length, float elevation_deg)
{
    return Vector3f(length * cosf(radians(elevation_deg)), 0, length * sinf(radians(elevation_deg)));
}

TEST_F(CompassTest, CompassesUsedForYawMustAgreeWithThePrimary)
{
    struct Case {
        const char *what;
        Vector3f primary, second;
        bool second_for_yaw;
        bool consistent;
    };
    // Pairs on either side of each limit: angle in space, angle in the plane and difference in the
    // plane. The 70 degree pair is only about 23 degrees apart in space because of its large
    // common z, so the spatial angle cannot be what rejects it. The last two rows use the same
    // fields and differ only in whether the second compass is used for yaw.
    const Case cases[] = {
        {"the same field", Vector3f(200, 50, 400), Vector3f(200, 50, 400), true, true},
        {"100 degrees apart in 3-D", in_xz(300, 50), in_xz(300, -50), true, false},
        {"80 degrees apart in 3-D", in_xz(300, 40), in_xz(300, -40), true, true},
        {"70 degrees apart in the plane", in_plane(150, 0, 400), in_plane(150, 70, 400), true, false},
        {"50 degrees apart in the plane", in_plane(150, 0, 400), in_plane(150, 50, 400), true, true},
        {"250 mG apart in the plane", Vector3f(300, 0, 400), Vector3f(550, 0, 400), true, false},
        {"150 mG apart in the plane", Vector3f(300, 0, 400), Vector3f(450, 0, 400), true, true},
        {"no horizontal field", Vector3f(300, 0, 400), Vector3f(0, 0, 500), true, false},
        {"a compass not used for yaw", Vector3f(300, 0, 400), Vector3f(0, 0, 500), false, true},
    };
    on_board([&] {
        Compass &compass = boot_with(2);
        for (const Case &c : cases) {
            set_param("COMPASS_USE2", c.second_for_yaw ? 1 : 0);
            fake(0).sample(c.primary);
            fake(1).sample(c.second);
            compass.read();
            EXPECT_EQ(compass.consistent(), c.consistent) << c.what;
        }
    });
}

TEST_F(CompassTest, PreArmCheckNamesWhatIsWrong)
{
    const int32_t found = dronecan_compass(0);
    const int32_t other = dronecan_compass(7);
    struct Case {
        const char *what;
        StoredParams stored;
        bool calibrate;
        bool reorder;
        const char *failure;  // null: passes
    };
    // In the last case all three slots hold ids of other compasses, and the offset of 5 belongs to
    // one of them. The compass found must take over a slot without passing as calibrated on that
    // offset.
    const Case cases[] = {
        {"calibrated", {}, true, false, nullptr},
        {"not calibrated", {}, false, false, "Compass not calibrated"},
        {"a wanted compass is missing", {{"COMPASS_PRIO1_ID", float(other)}}, true, false, "Compass 1 not found"},
        {"the order changed", {}, true, true, "Compass order change requires reboot"},
        {"calibrated for another compass",
         {{"COMPASS_DEV_ID", float(other)}, {"COMPASS_DEV_ID2", float(other + 256)},
          {"COMPASS_DEV_ID3", float(other + 512)}, {"COMPASS_OFS_X", 5}},
         false, false, "Compass not calibrated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() wipes the storage once per test, so each case has to clear what the previous one
        // saved.
        wipe_storage();
        on_board([&] {
            saved_before(c.stored);
            Compass &compass = boot_with(1);
            uint8_t priority = 0;
            // Offsets are set by priority, not by slot. When the wanted first compass is missing,
            // the one found is not at priority 0, so its priority is looked up through its slot.
            while (compass.get_state_id(priority) != FakeCompass::find(found)->instance) {
                priority++;
            }
            if (c.calibrate) {
                compass.set_and_save_offsets(priority, Vector3f(10, -5, 3));
                compass.force_save_calibration();
                settle();
            }
            if (c.reorder) {
                // Changed after init(), so the parameter no longer matches the order this boot
                // started with.
                set_param("COMPASS_PRIO1_ID", float(other));
            }
            // Starts empty, so that a passing check which leaves the buffer alone compares equal
            // to the empty text.
            char text[50] = "";
            EXPECT_EQ(compass.configured(text, sizeof(text)), c.failure == nullptr);
            EXPECT_STREQ(text, c.failure == nullptr ? "" : c.failure);
            EXPECT_EQ(get_param("COMPASS_DEV_ID"), float(found)) << "the held id is kept";
        });
    }
}

}  // namespace
}  // namespace compass_test

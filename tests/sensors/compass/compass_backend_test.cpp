// The corrections every driver's samples go through: rotation into the body frame,
// calibration, motor interference, the field-length filter and the accumulation.
#include <gtest/gtest.h>

#include <math.h>

#include <limits>
#include <vector>

#include "tests/core/math/expect_near.h"
#include "tests/sensors/compass/compass_fixture.h"

namespace compass_test {
namespace {

const Vector3f RAW(100, 200, 300);

// Works out the order of the corrections from one raw sample: offsets are added, the scale factor
// multiplies the sum, and the symmetric soft-iron matrix is applied. Scale and matrix commute, so
// the numbers fix only that the offsets come before both.
TEST_F(CompassTest, CalibrationCorrectsTheField)
{
    struct Case {
        const char *what;
        Vector3f offsets, diagonals, offdiagonals;
        float scale;
        Vector3f field;
        bool scale_factor;
    };
    const Vector3f unit(1, 1, 1), none;
    const Vector3f soft_dia(1.1f, 0.9f, 1.0f), soft_odi(0.05f, -0.02f, 0.01f);
    // Soft iron by hand: the offset gives (110, 200, 300), then x = 1.1*110 + 0.05*200 - 0.02*300
    // = 125. With all diagonals zero the matrix is skipped, even though the off-diagonals are 0.5.
    // The scale pairs straddle the accepted range: 1.5 and 2/3 apply, 1.51 and 0.66 leave the
    // field unscaled, as does 0.
    const Case cases[] = {
        {"offsets", Vector3f(10, -20, 30), unit, none, 0, Vector3f(110, 180, 330), false},
        {"soft iron", Vector3f(10, 0, 0), soft_dia, soft_odi, 0, Vector3f(125, 188.5f, 299.8f), false},
        {"no soft iron with the diagonals cleared", Vector3f(10, 0, 0), none, Vector3f(0.5f, 0.5f, 0.5f), 0,
         Vector3f(110, 200, 300), false},
        {"scale factor 1.5", Vector3f(10, 0, 0), unit, none, 1.5f, Vector3f(165, 300, 450), true},
        {"scale factor 1.51", Vector3f(10, 0, 0), unit, none, 1.51f, Vector3f(110, 200, 300), false},
        {"scale factor 2/3", Vector3f(20, 100, 0), unit, none, 0.6666667f, Vector3f(80, 200, 200), true},
        {"scale factor 0.66", Vector3f(10, 0, 0), unit, none, 0.66f, Vector3f(110, 200, 300), false},
        {"offsets, scale, then soft iron", Vector3f(10, 0, 0), soft_dia, soft_odi, 1.2f,
         Vector3f(150, 226.2f, 359.76f), true},
    };
    on_board([&] {
        Compass &compass = boot_with(1);
        for (const Case &c : cases) {
            // Every case writes all ten parameters, so nothing carries over from the case before.
            set_param("COMPASS_OFS_X", c.offsets.x);
            set_param("COMPASS_OFS_Y", c.offsets.y);
            set_param("COMPASS_OFS_Z", c.offsets.z);
            set_param("COMPASS_DIA_X", c.diagonals.x);
            set_param("COMPASS_DIA_Y", c.diagonals.y);
            set_param("COMPASS_DIA_Z", c.diagonals.z);
            set_param("COMPASS_ODI_X", c.offdiagonals.x);
            set_param("COMPASS_ODI_Y", c.offdiagonals.y);
            set_param("COMPASS_ODI_Z", c.offdiagonals.z);
            set_param("COMPASS_SCALE", c.scale);
            SCOPED_TRACE(c.what);
            expect_near(field_of(compass, fake(0), RAW), c.field, 1e-3f);
            EXPECT_EQ(compass.have_scale_factor(0), c.scale_factor);
        }
    });
}

// Both methods are given the same disturbance, 40 * 0.5 = 2 * 10 = 20 times per_unit, or (20, -10,
// 30). The sample is then (200, -50, 450), and a working compensation brings it back to (180, -40,
// 420).
TEST_F(CompassTest, MotorInterferenceIsRemovedByThrottleOrCurrent)
{
    // The motors add 2 mG per ampere (or 40 mG at full throttle) along this direction;
    // the compensation vector is its opposite.
    const Vector3f per_unit(1, -0.5f, 1.5f);
    const Vector3f earth(180, -40, 420);
    struct Case {
        const char *what;
        int type;
        bool current_sensor;
        Vector3f interference;
        bool removed;
    };
    const float throttle = 0.5f, amps = 10;
    const Case cases[] = {
        {"by throttle", Compass::MOT_COMP_THROTTLE, true, per_unit * (40 * throttle), true},
        {"by current", Compass::MOT_COMP_CURRENT, true, per_unit * (2 * amps), true},
        {"by current without a current sensor", Compass::MOT_COMP_CURRENT, false, per_unit * (2 * amps), false},
        {"off", Compass::MOT_COMP_DISABLED, true, per_unit * (2 * amps), false},
    };
    on_board([&] {
        Compass &compass = boot_with(1);
        compass.set_throttle(throttle);
        links().current_amps = amps;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            set_param("COMPASS_MOTCT", float(c.type));
            const float scale = c.type == Compass::MOT_COMP_THROTTLE ? 40.0f : 2.0f;
            // The vector is per ampere or per full throttle and points against the interference.
            // By current it is (-2, 1, -3), which at 10 A adds (-20, 10, -30).
            compass.set_motor_compensation(0, per_unit * -scale);
            links().have_current = c.current_sensor;
            expect_near(field_of(compass, fake(0), earth + c.interference), c.removed ? earth : earth + c.interference,
                        1e-3f);
            NV_LoggerLinks::CompassSample logged{};
            // The log holds the correction that was added, hence the minus sign, and zero when
            // none was applied.
            ASSERT_TRUE(compass.log_sample(0, logged));
            expect_near(logged.motor_compensation, c.removed ? -c.interference : Vector3f(), 1e-3f);
        }
    });
}

// A sample's distance from the running mean is compared with their sum, and a rejected sample
// still pulls the mean towards itself. That lets the filter follow a lasting change of field
// instead of rejecting it for good.
TEST_F(CompassTest, TheLengthFilterRejectsJumpsAwayFromTheMean)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        int range;
        std::vector<float> lengths;  // along x, in this order
        float published;              // the mean of those accepted
        uint32_t rejected;
    };
    // At 20 %, 700 against 500 gives 200/1200 = 0.167 and is rejected. 615 against 512 gives
    // 103/1127 = 0.091 and passes, where against 500 it would be 115/1115 = 0.103. A NaN is
    // dropped without being counted as an error. At 255 nothing positive can fail, as a difference
    // never exceeds the sum.
    const Case cases[] = {
        {"off: any finite field", 0, {500, 1500, nan}, 1000, 0},
        // 700 is more than 10 % of the sum away from 500 but moves the mean to 512,
        // so that 615 passes, which would not pass against 500.
        {"20 %", 20, {500, 700, 615}, 557.5f, 1},
        {"-1 reads as 255", -1, {500, 1500, 100}, 700, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Boots anew for each case: the mean and the error count belong to the driver, and the
        // count is compared as an absolute number.
        on_board([&] {
            Compass &compass = boot_with(1);
            set_param("COMPASS_FLTR_RNG", float(c.range));
            for (const float length : c.lengths) {
                fake(0).sample(Vector3f(length, 0, 0));
            }
            // One read after all the samples, so the published field is the mean of those
            // accepted.
            compass.read();
            EXPECT_FLOAT_EQ(compass.get_field(0).x, c.published);
            EXPECT_EQ(fake(0).get_error_count(), c.rejected);
        });
    }
}

// Halving sum and count together keeps the mean but makes older samples weigh less, so the result
// lies above 13, the plain mean of 1 to 25.
TEST_F(CompassTest, TheSumIsHalvedWhenTheCountReachesTheLimit)
{
    on_board([] {
        Compass &compass = boot_with(1);
        // The sum 55 at 10 samples becomes 27.5 over 5. Adding 11 to 15 gives 92.5, halved to
        // 46.25; 16 to 20 give 136.25, halved to 68.125; 21 to 25 give 183.125, halved to 91.5625.
        for (int k = 1; k <= 25; k++) {
            fake(0).sample(Vector3f(float(k), 0, 0), 10);
        }
        compass.read();
        // Halved at 10, 15, 20 and 25 samples: 5 samples summing 91.5625 are left.
        EXPECT_FLOAT_EQ(compass.get_field(0).x, 18.3125f);
    });
}

// The sensor's own rotation comes first: pitch 180 turns (100, 50, 30) into (-100, 50, -30). Yaw
// 90 then gives (-50, -100, -30), and yaw 180 gives (100, -50, -30).
TEST_F(CompassTest, SamplesTurnIntoTheBodyFrame)
{
    struct Case {
        const char *what;
        int external;
        Vector3f field;
    };
    // The IST8310 is mounted pitched 180 on its board; the flight controller yawed 180,
    // the external compass's mounting is yawed 90.
    const Case cases[] = {
        {"external: the sensor, then the compass's mounting", 1, Vector3f(-50, -100, -30)},
        {"internal: the sensor, then the board's orientation", 0, Vector3f(100, -50, -30)},
    };
    on_board([&] {
        Compass &compass = construct();
        // Set before init, which is when the start-up asks for the orientation.
        links().board_orientation = ROTATION_YAW_180;
        const int32_t id = place("IST8310", 1, 0x0C);
        compass.init();
        EXPECT_EQ(links().orientation_updates, 1u) << "the start-up asks the estimator for the board orientation";
        set_param("COMPASS_ORIENT", ROTATION_YAW_90);
        for (const Case &c : cases) {
            // COMPASS_ORIENT stays at yaw 90 in both cases, so the internal case also shows that
            // it is ignored there.
            set_param("COMPASS_EXTERNAL", float(c.external));
            SCOPED_TRACE(c.what);
            expect_near(field_of(compass, *FakeCompass::find(id), Vector3f(100, 50, 30)), c.field, 1e-3f);
        }
    });
}

}  // namespace
}  // namespace compass_test

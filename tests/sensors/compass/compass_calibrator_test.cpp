// The compass calibrator alone on the core test board: samples of a known field seen
// through known iron at random attitudes, handed to it one by one with the estimator's
// attitude, each followed by a few of the calibration thread's steps.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>

#include "core/math/quaternion.h"
#include "sensors/compass/compass_calibrator.h"
#include "tests/core/support/test_board.h"
#include "tests/sensors/compass/compass_test_support.h"

namespace {

using compass_test::gcs_texts;
using compass_test::links;
using Status = CompassCalibrator::Status;

// The earth's field in the north-east-down frame, milligauss (length 480).
const Vector3f EARTH_FIELD(216.0f, 0.0f, 428.6257f);
constexpr float TOLERANCE = 5.0f;
constexpr uint16_t OFFSET_MAX = 1800;
// The calibration thread steps this many times per sample (samples come at about 100 Hz,
// steps every 1 ms).
constexpr int STEPS_PER_SAMPLE = 10;

Matrix3f identity()
{
    return Matrix3f(Vector3f(1, 0, 0), Vector3f(0, 1, 0), Vector3f(0, 0, 1));
}

// A compass that sees `earth` through its mounting, its soft iron and its hard iron.
struct Magnetometer {
    Vector3f hard_iron;  // in the compass's axes
    Matrix3f soft_iron = identity();
    Rotation mounting = ROTATION_NONE;
    Vector3f earth = EARTH_FIELD;
};

// Attitudes spread uniformly over all rotations, the same for every run.
class Attitudes {
public:
    Matrix3f next()
    {
        const float u1 = uniform(), u2 = uniform(), u3 = uniform();
        const float a = sqrtf(1.0f - u1), b = sqrtf(u1);
        const Quaternion q(a * sinf(2 * NV_PI * u2), a * cosf(2 * NV_PI * u2), b * sinf(2 * NV_PI * u3),
                           b * cosf(2 * NV_PI * u3));
        Matrix3f m;
        q.rotation_matrix(m);
        return m;
    }

private:
    float uniform() { return float(rng()) / 4294967296.0f; }
    std::mt19937 rng{7};
};

bool finished(Status s)
{
    return s == Status::SUCCESS || s == Status::FAILED || s == Status::BAD_ORIENTATION || s == Status::BAD_RADIUS;
}

// Hands samples of `compass` over at random attitudes (or at one attitude when `still`)
// until the calibration ends or `max_samples` were taken.
Status feed(CompassCalibrator &cal, const Magnetometer &compass, uint32_t max_samples, bool still = false)
{
    Attitudes attitudes;
    links().have_attitude = true;
    links().attitude = attitudes.next();
    for (uint32_t k = 0; k < max_samples; k++) {
        if (!still) {
            links().attitude = attitudes.next();
        }
        Vector3f field = links().attitude.mul_transpose(compass.earth);
        field.rotate_inverse(compass.mounting);
        cal.new_sample(compass.soft_iron * field + compass.hard_iron);
        for (int i = 0; i < STEPS_PER_SAMPLE; i++) {
            cal.update();
        }
        if (finished(cal.get_state().status)) {
            break;
        }
    }
    return cal.get_state().status;
}

bool sent(const std::string &text)
{
    for (const std::string &t : gcs_texts()) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::string texts()
{
    std::string all;
    for (const std::string &t : gcs_texts()) {
        all += t + "\n";
    }
    return all;
}

class CalibratorTest : public ::testing::Test {
protected:
    void SetUp() override { compass_test::reset_surroundings(); }
    static void on_board(const std::function<void()> &body)
    {
        ASSERT_TRUE(test_board::run(body, 3600ULL * 1000000ULL));
    }
};

// Hard iron alone, and with soft iron: the offsets undo the hard iron and the matrix the
// soft iron (up to the scale of the fitted radius), with the buffer filled through both
// steps and the report complete.
TEST_F(CalibratorTest, SeededEllipsoidsAreRecovered)
{
    struct Case {
        Vector3f hard_iron;
        Vector3f soft_diagonals;
        float soft_offdiagonal;
    };
    const Case cases[] = {
        {{150.0f, -80.0f, 60.0f}, {1.0f, 1.0f, 1.0f}, 0.0f},
        {{-420.0f, 310.0f, 95.0f}, {1.05f, 0.95f, 1.0f}, 0.02f},
    };
    for (const Case &c : cases) {
        on_board([&] {
            Magnetometer compass;
            compass.hard_iron = c.hard_iron;
            const Vector3f &d = c.soft_diagonals;
            const float o = c.soft_offdiagonal;
            compass.soft_iron = Matrix3f(Vector3f(d.x, o, o), Vector3f(o, d.y, o), Vector3f(o, o, d.z));
            CompassCalibrator cal;
            cal.start(false, 0.0f, OFFSET_MAX, 0, TOLERANCE);
            ASSERT_EQ(feed(cal, compass, 5000), Status::SUCCESS);

            const CompassCalibrator::State state = cal.get_state();
            EXPECT_EQ(state.completion_pct, 100.0f);
            EXPECT_EQ(state.attempt, 1);
            const CompassCalibrator::Report r = cal.get_report();
            EXPECT_LT(r.fitness, 1.0f);
            EXPECT_LT((r.ofs + c.hard_iron).length(), 1.0f) << r.ofs.x << " " << r.ofs.y << " " << r.ofs.z;
            EXPECT_EQ(r.scale_factor, 0.0f) << "no GPS fix";
            const Matrix3f m(Vector3f(r.diag.x, r.offdiag.x, r.offdiag.y), Vector3f(r.offdiag.x, r.diag.y, r.offdiag.z),
                             Vector3f(r.offdiag.y, r.offdiag.z, r.diag.z));
            // M S = k I, k the fitted radius over the field's length.
            const Matrix3f product = m * compass.soft_iron;
            const float k = product.a.x;
            EXPECT_NEAR(k, 1.0f, 0.01f);
            const Matrix3f rest(product.a / k, product.b / k, product.c / k);
            for (const Vector3f *row : {&rest.a, &rest.b, &rest.c}) {
                EXPECT_NEAR(row->length(), 1.0f, 0.002f);
            }
            EXPECT_NEAR(rest.a.y, 0.0f, 0.002f);
            EXPECT_NEAR(rest.a.z, 0.0f, 0.002f);
            EXPECT_NEAR(rest.b.z, 0.0f, 0.002f);
        });
    }
}

// Samples closer together than the spacing of 300 points on the sphere are refused: a
// vehicle that does not turn never fills the buffer.
TEST_F(CalibratorTest, AStillVehicleStaysInStepOne)
{
    on_board([] {
        Magnetometer compass;
        compass.hard_iron = {30.0f, 20.0f, -10.0f};
        CompassCalibrator cal;
        cal.start(false, 0.0f, OFFSET_MAX, 0, TOLERANCE);
        EXPECT_EQ(feed(cal, compass, 2000, true), Status::RUNNING_STEP_ONE);
        EXPECT_LT(cal.get_state().completion_pct, 0.2f) << "one sample kept";
        EXPECT_TRUE(cal.running());
    });
}

// The fitted radius must lie strictly between 150 and 950 mG (a sphere of exactly either
// radius fits a hair to either side).
TEST_F(CalibratorTest, RadiusBoundsAreStrict)
{
    struct Case {
        float radius;
        Status result;
    };
    const Case cases[] = {
        {149.5f, Status::FAILED},
        {151.0f, Status::SUCCESS},
        {949.0f, Status::SUCCESS},
        {950.5f, Status::FAILED},
    };
    for (const Case &c : cases) {
        on_board([&] {
            Magnetometer compass;
            compass.hard_iron = {40.0f, -25.0f, 10.0f};
            compass.earth = EARTH_FIELD * (c.radius / EARTH_FIELD.length());
            CompassCalibrator cal;
            cal.start(false, 0.0f, OFFSET_MAX, 0, TOLERANCE);
            EXPECT_EQ(feed(cal, compass, 20000), c.result) << c.radius;
            EXPECT_FALSE(cal.running());
            EXPECT_EQ(cal.failed(), c.result == Status::FAILED) << c.radius;
        });
    }
}

// The first attempt waits for the start delay; a failed one with retry starts the next
// at once, with the attempt counted.
TEST_F(CalibratorTest, ARetryStartsAtAttemptTwoWithoutTheDelay)
{
    on_board([] {
        Magnetometer beyond;
        beyond.hard_iron = {0.0f, 1900.0f, 0.0f};  // more than the offsets may be
        CompassCalibrator cal;
        cal.start(true, 5.0f, OFFSET_MAX, 0, TOLERANCE);
        EXPECT_EQ(feed(cal, beyond, 100), Status::WAITING_TO_START);
        hal.scheduler->delay(5000);
        cal.update();
        EXPECT_EQ(cal.get_state().status, Status::RUNNING_STEP_ONE);

        Attitudes attitudes;
        for (int k = 0; k < 20000 && cal.get_state().attempt == 1; k++) {
            links().attitude = attitudes.next();
            cal.new_sample(links().attitude.mul_transpose(beyond.earth) + beyond.hard_iron);
            for (int i = 0; i < STEPS_PER_SAMPLE; i++) {
                cal.update();
            }
        }
        const CompassCalibrator::State state = cal.get_state();
        EXPECT_EQ(state.attempt, 2);
        EXPECT_EQ(state.status, Status::RUNNING_STEP_ONE);
        EXPECT_LT(state.completion_pct, 1.0f) << "the buffer starts afresh";
    });
}

// An external compass mounted otherwise than its setting says: the search finds the
// mounting, turns the offsets into it and keeps the fit. One that is where it should be
// is confirmed.
TEST_F(CalibratorTest, TheOrientationSearchFindsEachMounting)
{
    const Rotation mountings[] = {ROTATION_NONE,     ROTATION_YAW_90,  ROTATION_YAW_45,
                                  ROTATION_ROLL_180, ROTATION_PITCH_90, ROTATION_ROLL_90_YAW_135,
                                  ROTATION_ROLL_270_PITCH_180};
    for (Rotation mounting : mountings) {
        on_board([&] {
            gcs_texts().clear();
            Magnetometer compass;
            compass.hard_iron = {120.0f, -60.0f, 45.0f};
            compass.mounting = mounting;
            CompassCalibrator cal;
            cal.set_orientation(ROTATION_NONE, true, true, false);
            cal.start(false, 0.0f, OFFSET_MAX, 0, TOLERANCE);
            ASSERT_EQ(feed(cal, compass, 5000), Status::SUCCESS) << int(mounting) << texts();

            const CompassCalibrator::Report r = cal.get_report();
            EXPECT_TRUE(r.check_orientation);
            EXPECT_EQ(r.original_orientation, ROTATION_NONE);
            EXPECT_EQ(r.orientation, mounting);
            EXPECT_GT(r.orientation_confidence, 4.0f);
            char expected[60];
            if (mounting == ROTATION_NONE) {
                snprintf(expected, sizeof(expected), "6 Mag(0) good orientation: 0 %.1f", double(r.orientation_confidence));
            } else {
                snprintf(expected, sizeof(expected), "6 Mag(0) new orientation: %u was 0 %.1f", unsigned(mounting),
                         double(r.orientation_confidence));
            }
            EXPECT_TRUE(sent(expected)) << expected << "\n" << texts();
            Vector3f offsets = -compass.hard_iron;
            offsets.rotate(mounting);
            EXPECT_LT((r.ofs - offsets).length(), 2.0f) << int(mounting);
        });
    }
}

// What the checks after the fit refuse: another mounting on an internal compass, and a
// radius far from the field expected where the GPS is. Near it, the scale factor brings
// the radius to the expected field.
TEST_F(CalibratorTest, ChecksAfterTheFit)
{
    struct Case {
        const char *name;
        bool internal_rotated;
        float radius;
        Status result;
        const char *text;
    };
    // The field at 40 N 90 W is 523 mG.
    const Case cases[] = {
        {"internal compass turned", true, 480.0f, Status::BAD_ORIENTATION, "2 Mag(0) internal bad orientation: 2 "},
        {"radius too small", false, 300.0f, Status::BAD_RADIUS, "3 Mag(0) bad radius 300 expected 523"},
        {"radius near", false, 480.0f, Status::SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        on_board([&] {
            gcs_texts().clear();
            links().fix_type = NV_CompassLinks::GPS_FIX_3D;
            links().gps_location = Location(400000000, -900000000, 0, Location::AltFrame::ABSOLUTE);
            Magnetometer compass;
            compass.hard_iron = {-35.0f, 80.0f, 12.0f};
            compass.earth = EARTH_FIELD * (c.radius / EARTH_FIELD.length());
            compass.mounting = c.internal_rotated ? ROTATION_YAW_90 : ROTATION_NONE;
            CompassCalibrator cal;
            cal.set_orientation(ROTATION_NONE, false, true, false);
            cal.start(false, 0.0f, OFFSET_MAX, 0, TOLERANCE);
            EXPECT_EQ(feed(cal, compass, 5000), c.result) << c.name;
            const CompassCalibrator::Report r = cal.get_report();
            if (c.text != nullptr) {
                EXPECT_NE(texts().find(c.text), std::string::npos) << c.name << "\n" << texts();
                EXPECT_TRUE(cal.failed());
            } else {
                EXPECT_NEAR(r.scale_factor, 523.0f / c.radius, 0.005f);
            }
            EXPECT_EQ(r.orientation, c.internal_rotated ? ROTATION_YAW_90 : ROTATION_NONE) << c.name;
        });
    }
}

}  // namespace

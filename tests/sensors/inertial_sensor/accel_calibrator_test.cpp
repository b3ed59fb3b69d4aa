// The calibrator of one accelerometer on synthetic samples: a sensor with offsets, scale
// factors and cross-axis terms, read in several orientations, fitted back by the
// axis-aligned and the full ellipsoid; samples that are rejected, a sample that stops
// growing, and a fit beyond the acceptable limits.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/math/matrix3.h"
#include "sensors/inertial_sensor/accel_calibrator.h"
#include "tests/core/support/test_board.h"

namespace {

constexpr float G = 9.80665f;
constexpr float DT = 0.0025f;  // one 400 Hz loop

// The sensor: it reads M^-1 * f - offset for a specific force f, so that the fitted
// correction M (reading + offset) gives f back.
struct Sensor {
    Vector3f offset;
    Matrix3f correction;

    Vector3f reading(const Vector3f &force) const
    {
        Matrix3f inverse;
        EXPECT_TRUE(correction.inverse(inverse));
        return inverse * force - offset;
    }
};

Matrix3f symmetric(const Vector3f &diag, const Vector3f &offdiag)
{
    return Matrix3f(Vector3f(diag.x, offdiag.x, offdiag.y), Vector3f(offdiag.x, diag.y, offdiag.z),
                    Vector3f(offdiag.y, offdiag.z, diag.z));
}

// Gravity as the sensor sees it: the six axis-aligned positions, then four diagonals.
std::vector<Vector3f> orientations(size_t count)
{
    const float d = G / sqrtf(3.0f);
    const std::vector<Vector3f> all = {
        {0, 0, -G}, {0, G, 0}, {0, -G, 0}, {G, 0, 0}, {-G, 0, 0}, {0, 0, G},
        {d, d, d},  {-d, -d, d}, {d, -d, -d}, {-d, d, -d},
    };
    return std::vector<Vector3f>(all.begin(), all.begin() + long(count));
}

// Asks for a sample and feeds the delta velocities of one reading until it is taken.
void collect(AccelCalibrator &cal, const Vector3f &reading)
{
    cal.collect_sample();
    for (int i = 0; i < 250 && cal.get_status() == ACCEL_CAL_COLLECTING_SAMPLE; i++) {
        cal.new_sample(reading * DT, DT);
    }
}

void expect_near(const Vector3f &a, const Vector3f &b, float tolerance, const char *what)
{
    EXPECT_LT((a - b).length(), tolerance) << what << " " << a.x << " " << a.y << " " << a.z;
}

TEST(AccelCalibrator, RecoversTheSixAndNineParameterFits)
{
    struct Case {
        accel_cal_fit_type_t fit;
        size_t samples;
        Vector3f offdiag;
    };
    const Case cases[] = {
        {ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, Vector3f()},
        {ACCEL_CAL_ELLIPSOID, 10, Vector3f(0.01f, -0.015f, 0.02f)},
    };
    for (const Case &c : cases) {
        const Sensor sensor{Vector3f(-0.3f, 0.2f, -0.25f), symmetric(Vector3f(1.02f, 0.98f, 1.01f), c.offdiag)};
        AccelCalibrator cal;
        cal.start(c.fit, uint8_t(c.samples), 0.5f);
        ASSERT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
        for (const Vector3f &force : orientations(c.samples)) {
            EXPECT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
            collect(cal, sensor.reading(force));
        }
        ASSERT_EQ(cal.get_status(), ACCEL_CAL_SUCCESS) << int(c.fit);
        EXPECT_LT(cal.get_fitness(), 0.1f);

        Vector3f offset, diag, offdiag;
        cal.get_calibration(offset, diag, offdiag);
        expect_near(offset, -sensor.offset, 1e-3f, "offset");
        expect_near(diag, Vector3f(1.02f, 0.98f, 1.01f), 1e-3f, "diagonal");
        expect_near(offdiag, c.offdiag, 1e-3f, "off-diagonal");
        Vector3f level;
        ASSERT_TRUE(cal.get_sample_corrected(0, level));
        expect_near(level, Vector3f(0, 0, -G), 1e-2f, "corrected level sample");
    }
}

// A run of six positions that goes wrong at one of them.
TEST(AccelCalibrator, RejectsRepeatedPositionsAndFitsOutOfBounds)
{
    struct Case {
        const char *name;
        std::vector<Vector3f> readings;
        uint8_t collected;  // when it failed
        float diagonal;     // of the fit, 0: none
    };
    const std::vector<Vector3f> six = orientations(6);
    std::vector<Vector3f> repeated = six;
    repeated[1] = six[0] + Vector3f(0.5f, 0.5f, 0.5f);  // 0.87 m/s^2 from the first
    std::vector<Vector3f> low;
    for (const Vector3f &f : six) {
        low.push_back(f * 0.8f);
    }
    const Case cases[] = {
        {"the same position twice", repeated, 1, 0.0f},
        // The fit explains every sample, but its scale factors are out of bounds.
        {"a sensor reading 20 % low", low, 6, 1.25f},
    };
    for (const Case &c : cases) {
        AccelCalibrator cal;
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        EXPECT_NEAR(double(cal.get_min_sample_distance()), 7.5056, 1e-4);
        for (const Vector3f &r : c.readings) {
            collect(cal, r);
            if (cal.get_status() == ACCEL_CAL_FAILED) {
                break;
            }
        }
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED) << c.name;
        EXPECT_EQ(cal.get_num_samples_collected(), c.collected) << c.name;
        Vector3f corrected;
        EXPECT_FALSE(cal.get_sample_corrected(0, corrected)) << c.name;
        if (c.diagonal != 0.0f) {
            Vector3f offset, scale;
            cal.get_calibration(offset, scale);
            expect_near(scale, Vector3f(c.diagonal, c.diagonal, c.diagonal), 1e-3f, c.name);
            EXPECT_LT(cal.get_fitness(), 0.1f) << c.name;
        }

        // A failed calibrator starts again from nothing.
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION) << c.name;
        EXPECT_EQ(cal.get_num_samples_collected(), 0) << c.name;
    }
}

// A sample that has not grown for 1,500 ms (twice the sample time plus 500 ms) fails.
TEST(AccelCalibrator, ASampleThatStopsGrowingTimesOut)
{
    EXPECT_TRUE(test_board::run([] {
        AccelCalibrator cal;
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        cal.collect_sample();
        cal.new_sample(Vector3f(0, 0, -G) * DT, DT);
        const uint32_t last_grown_ms = NV_HAL::millis();
        while (NV_HAL::millis() - last_grown_ms <= 1500) {
            cal.check_for_timeout();
            ASSERT_EQ(cal.get_status(), ACCEL_CAL_COLLECTING_SAMPLE) << NV_HAL::millis() - last_grown_ms;
            hal.scheduler->delay(10);
        }
        cal.check_for_timeout();
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
    }));
}

}  // namespace

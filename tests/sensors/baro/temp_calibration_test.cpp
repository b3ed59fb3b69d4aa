// The first barometer's temperature calibration over test drivers: the correction, where
// it is applied, and the learning of its exponent as the board warms.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <utility>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "tests/sensors/baro/sensor_rig.h"
#include "tests/sensors/baro/test_baro.h"

namespace {

using namespace sensor_rig;

constexpr float GROUND_PA = 95000.0f;

TEST(TempCalibration, TheCorrectionIsZeroUpTo25CAndAPowerAbove)
{
    struct Case {
        float temperature;
        float exponent;
        float correction;
    };
    const Case cases[] = {{20.0f, 1.2f, 0.0f}, {25.0f, 2.0f, 0.0f}, {-10.0f, 0.0f, 0.0f},
                          {26.0f, 0.0f, 1.0f}, {30.0f, 1.2f, 6.8986f}, {45.0f, 2.0f, 400.0f}};
    for (const Case &c : cases) {
        EXPECT_NEAR(NV_TempCalibration::calculate_correction(c.temperature, c.exponent), c.correction, 1e-3f)
            << c.temperature << " " << c.exponent;
    }
}

TEST(TempCalibration, AppliedToTheFirstBarometerOnly)
{
    in_board([](Rig &rig) {
        rig.run_tcal = true;
        TestBaro::add(baro, GROUND_PA, 35.0f);
        TestBaro::add(baro, GROUND_PA, 35.0f);
        baro.init();
        baro.calibrate(true);
        set_param("TCAL_BARO_EXP", 1.2f);
        rig.run(0.5f);
        EXPECT_EQ(baro.get_pressure_correction(0), 0.0f) << "TCAL_ENABLED 0";
        set_param("TCAL_ENABLED", 1);
        rig.run(0.5f);
        EXPECT_NEAR(baro.get_pressure_correction(0), 15.849f, 0.01f);
        EXPECT_EQ(baro.get_pressure_correction(1), 0.0f);
        // The corrected pressure is the higher one.
        EXPECT_NEAR(baro.get_altitude(0) - baro.get_altitude(1),
                    baro.get_altitude_difference(GROUND_PA, GROUND_PA + 15.849f), 0.01f);
    });
}

// A board warming at `rate` C per second from `start_c`, whose first barometer reads
// error(T) Pa low.
struct WarmingBoard {
    TestBaro *sensor;
    float start_c;
    float rate;
    std::function<float(float)> error;
    float elapsed_s = 0.0f;

    float temperature() const { return start_c + rate * elapsed_s; }
    void pass()
    {
        elapsed_s += 0.0025f;
        sensor->temperature = temperature();
        sensor->pressure = GROUND_PA - error(temperature());
    }
};

// The error of a barometer that follows the correction's law with `exponent`.
std::function<float(float)> power_law(float exponent)
{
    return [exponent](float t) { return NV_TempCalibration::calculate_correction(t, exponent); };
}

WarmingBoard start_warming(Rig &rig, float start_c, float rate, std::function<float(float)> error)
{
    rig.run_tcal = true;
    WarmingBoard board{TestBaro::add(baro, GROUND_PA, start_c), start_c, rate, std::move(error)};
    baro.init();
    baro.calibrate(true);
    set_param("TCAL_ENABLED", 2);
    return board;
}

// Runs until the board reaches `until_c`; the exponent seen in each pass.
std::vector<float> warm(Rig &rig, WarmingBoard &board, float until_c)
{
    std::vector<float> exponents;
    while (board.temperature() < until_c) {
        rig.run(0.1f, [&] {
            board.pass();
            exponents.push_back(get_param("TCAL_BARO_EXP"));
        });
    }
    return exponents;
}

// Each change of the exponent a step of 0.01.
void expect_steps_of_one_hundredth(const std::vector<float> &exponents)
{
    for (size_t i = 1; i < exponents.size(); i++) {
        const float step = fabsf(exponents[i] - exponents[i - 1]);
        EXPECT_TRUE(step == 0.0f || fabsf(step - 0.01f) < 0.001f) << i << ": " << step;
    }
}

TEST(TempCalibration, TheExponentIsLearnedInStepsAsTheBoardWarms)
{
    in_board([](Rig &rig) {
        WarmingBoard board = start_warming(rig, 28.0f, 0.2f, power_law(1.2f));
        // Nothing moves before 7 C have been learned.
        std::vector<float> exponents = warm(rig, board, 34.9f);
        EXPECT_EQ(exponents.back(), 0.0f);
        exponents = warm(rig, board, 45.0f);
        expect_steps_of_one_hundredth(exponents);
        EXPECT_NEAR(get_param("TCAL_BARO_EXP"), 1.2f, 0.02f);
        rig.run(1.0f);
        float stored = 0.0f;
        ASSERT_TRUE(stored_param("TCAL_BARO_EXP", stored));
        EXPECT_EQ(stored, get_param("TCAL_BARO_EXP"));
        ASSERT_TRUE(stored_param("TCAL_TEMP_MIN", stored));
        EXPECT_EQ(stored, 28.0f);
        // The range of the last step taken: more than 7 C.
        ASSERT_TRUE(stored_param("TCAL_TEMP_MAX", stored));
        EXPECT_GE(stored, 35.0f);
        EXPECT_LE(stored, 45.0f);
        // Corrected, the sensor reads the ground pressure again.
        EXPECT_NEAR(baro.get_pressure(0) + baro.get_pressure_correction(0), GROUND_PA, 0.5f);
    });
}

// A later run continues only beyond the range learned before: with 30 to 40 C stored,
// learning from 30 C moves nothing until it has covered more than 10 C.
TEST(TempCalibration, AStoredRangeIsCoveredBeforeTheExponentMoves)
{
    in_board([](Rig &rig) {
        set_param("TCAL_TEMP_MIN", 30);
        set_param("TCAL_TEMP_MAX", 40);
        WarmingBoard board = start_warming(rig, 30.0f, 0.3f, power_law(1.2f));
        EXPECT_EQ(warm(rig, board, 39.9f).back(), 0.0f);
        EXPECT_GT(warm(rig, board, 42.0f).back(), 0.0f);
    });
}

TEST(TempCalibration, TheExponentStaysWithinZeroAndTwo)
{
    struct Case {
        float start_exponent;
        std::function<float(float)> error;
        float end_exponent;
    };
    // A true exponent of 3 pulls beyond 2; a reading that rises with warmth below 0.
    const Case cases[] = {{1.95f, power_law(3.0f), 2.0f}, {0.05f, [](float t) { return 25.0f - t; }, 0.0f}};
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            set_param("TCAL_BARO_EXP", c.start_exponent);
            WarmingBoard board = start_warming(rig, 28.0f, 0.3f, c.error);
            const std::vector<float> exponents = warm(rig, board, 45.0f);
            EXPECT_NEAR(exponents.back(), c.end_exponent, 1e-4f);
            for (float e : exponents) {
                EXPECT_LE(e, 2.0001f);
                EXPECT_GE(e, -0.0001f);
            }
        });
    }
}

TEST(TempCalibration, NothingIsLearnedArmedOrBelow25C)
{
    struct Case {
        const char *name;
        bool armed;
        float start_c;
    };
    const Case cases[] = {{"armed", true, 28.0f}, {"below 25 C", false, 10.0f}};
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            WarmingBoard board = start_warming(rig, c.start_c, 0.3f, power_law(1.2f));
            hal.util->set_soft_armed(c.armed);
            EXPECT_EQ(warm(rig, board, c.start_c + 14.0f).back(), 0.0f) << c.name;
        });
    }
}

}  // namespace

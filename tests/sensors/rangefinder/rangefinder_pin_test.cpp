// The pin rangefinders on the host board's pads: an analog voltage on ADC pin 11 or 12
// with each FUNCTION, a PWM sensor's pulses on an output pin set to GPIO with its power
// pin switched by the terrain height, and the HC-SR04's trigger pulses and echoes with
// its glitch filter.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hwdef.h"
#include "platform/mcu/host/gpio_model.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "sim/devices/rangefinder/pin_rangefinders.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/rangefinder/rangefinder_board.h"

namespace rangefinder_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::devices::AnalogRangefinder;
using sim::devices::HcSr04Sonar;
using sim::devices::PwmRangefinder;
using test_board::get_param;
using test_board::set_param;

// Values of RNGFND1_TYPE, kept as floats because the parameter lists carry floats.
constexpr float ANALOG = 1;
constexpr float PWM = 5;
constexpr float HC_SR04 = 30;
// Output 1 and 2 as GPIOs 50 and 51.
constexpr float PIN_OUTPUT1 = 50;
constexpr float PIN_OUTPUT2 = 51;
// An output serves as a GPIO only when its servo function is -1; without this the pre-arm check
// refuses the pin.
const Params OUTPUTS_1_2_AS_GPIOS{{"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}};

// `params` is taken by value, so shared lists such as OUTPUTS_1_2_AS_GPIOS stay unchanged. The
// entries of `more` follow at the end, and a name present in both lists appears twice.
Params with(Params params, const Params &more)
{
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

// Each curve through the model and back through the driver, on pin 11 and pin 12; then
// the hyperbola's edges and a pin that is no analog input.
TEST(RangefinderPins, AnalogFunctions)
{
    // `pin` is the number given to the driver and `line` the pad the model drives. They have to
    // name the same input, or the driver reads a pad without a sensor.
    struct Row {
        const char *name;
        uint8_t pin;
        mcu::Line line;
        AnalogRangefinder::Curve curve;
        float function, scaling, offset;
    };
    // Scaling and offset go both to the model and to the parameters, so 2.5 m comes back only if
    // the driver inverts the model's curve. They differ between rows, so a swapped function or an
    // ignored setting would show.
    const Row rows[] = {
        {"linear", 11, hwdef::LINE_BATT2_CURRENT, AnalogRangefinder::Curve::linear, 0, 3.0f, 0.2f},
        {"inverted", 12, hwdef::LINE_BATT2_VOLTAGE, AnalogRangefinder::Curve::inverted, 1, 4.0f, 3.0f},
        {"hyperbolic", 12, hwdef::LINE_BATT2_VOLTAGE, AnalogRangefinder::Curve::hyperbolic, 2, 2.0f, 0.3f},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            AnalogRangefinder &sensor = board.add<AnalogRangefinder>(row.line, row.curve, row.scaling, row.offset);
            sensor.set_range(2.5);
            board.run({{"RNGFND1_TYPE", ANALOG}, {"RNGFND1_PIN", float(row.pin)}, {"RNGFND1_FUNCTION", row.function},
                       {"RNGFND1_SCALING", row.scaling}, {"RNGFND1_OFFSET", row.offset}, {"RNGFND1_RMETRIC", 0}},
                      [&](RangeFinder &rf) {
                          ASSERT_NE(rf.get_backend(0), nullptr);
                          EXPECT_EQ(rf.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_UNKNOWN);
                          updates(rf, 2);
                          EXPECT_EQ(reading().status, Status::GOOD);
                          EXPECT_NEAR(reading().distance_m, 2.5f, 0.01f);
                          // The voltage is checked apart from the distance, within 2 mV, so a
                          // fault in the ADC path can be told from one in the curve.
                          EXPECT_NEAR(double(rf.get_backend(0)->voltage_mv()), 1000 * sensor.volts_at(2.5), 2.0);
                          // The edges below belong to the hyperbola; the other two curves end
                          // here.
                          if (row.function != 2) {
                              return;
                          }
                          // The model now holds a fixed voltage instead of following its range. At
                          // OFFSET itself the hyperbola has no finite distance, and the driver
                          // reports 0.
                          sensor.hold_volts(double(row.offset));
                          updates(rf, 2);
                          EXPECT_FLOAT_EQ(reading().distance_m, 0.0f) << "at OFFSET";
                          EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_LOW);
                          // 0.31 V against an OFFSET of 0.3 V: so close to the edge the curve runs
                          // far out, and the result is held at MAX_CM, 7 m, with a GOOD status.
                          sensor.hold_volts(double(row.offset) + 0.01);
                          updates(rf, 2);
                          EXPECT_FLOAT_EQ(reading().distance_m, 7.0f) << "just above: MAX_CM";
                          EXPECT_EQ(reading().status, Status::GOOD);
                          // Pin 13 is no analog input.
                          set_param("RNGFND1_PIN", 13);
                          // A pin changed at run time takes effect at the next update, and the
                          // voltage falls to 0 instead of keeping its old value.
                          updates(rf, 1);
                          EXPECT_EQ(rf.get_backend(0)->voltage_mv(), 0);
                          EXPECT_EQ(reading().status, Status::NOT_CONNECTED);
                      });
        })) << row.name;
    }
}

// 1 us a mm on output 1 set to GPIO, powered through output 2: switched off above PWRRNG,
// on again below; OFFSET cm added; no pulses for 200 ms, no data.
TEST(RangefinderPins, PwmPulsesAndPowerSaving)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        // The first line carries the pulses, the second powers the sensor; they match RNGFND1_PIN
        // and RNGFND1_STOP_PIN below.
        PwmRangefinder &sensor = board.add<PwmRangefinder>(hwdef::LINE_OUTPUT1, hwdef::LINE_OUTPUT2);
        sensor.set_range(3.21);
        const Params params{{"RNGFND1_TYPE", PWM}, {"RNGFND1_PIN", PIN_OUTPUT1}, {"RNGFND1_STOP_PIN", PIN_OUTPUT2},
                            {"RNGFND1_PWRRNG", 10}};
        board.run(with(params, OUTPUTS_1_2_AS_GPIOS), [&](RangeFinder &rf) {
            ASSERT_NE(rf.get_backend(0), nullptr);
            // The default scaling of 1 fits the model's 1 us a mm, so a pulse of 3210 us reads as
            // 3.21 m.
            EXPECT_EQ(get_param("RNGFND1_SCALING"), 1.0f);
            updates(rf, 3);
            EXPECT_TRUE(sensor.powered());
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_NEAR(reading().distance_m, 3.21f, 0.0011f);
            EXPECT_EQ(prearm_text(rf), "");
            set_param("RNGFND1_OFFSET", 10);
            updates(rf, 2);
            EXPECT_NEAR(reading().distance_m, 3.31f, 0.0011f);

            // 12 m is above the PWRRNG of 10 m and 9 m below it, so the two heights switch the
            // power off and on again.
            rf.set_estimated_terrain_height(12);
            updates(rf, 1);
            EXPECT_FALSE(sensor.powered()) << "the stop pin low";
            // With the power cut, no data is reported at the very next update, without waiting for
            // the 200 ms timeout.
            EXPECT_EQ(reading().status, Status::NO_DATA);
            EXPECT_FLOAT_EQ(reading().distance_m, 0.0f);
            updates(rf, 1);  // a pulse under way when the power went
            // Counted only after the extra update, because a pulse that had begun before the power
            // went may still end in it.
            const uint64_t pulses = sensor.pulses();
            updates(rf, 4);
            EXPECT_EQ(sensor.pulses(), pulses);
            EXPECT_EQ(reading().status, Status::NO_DATA);
            rf.set_estimated_terrain_height(9);
            updates(rf, 3);
            EXPECT_TRUE(sensor.powered());
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_NEAR(reading().distance_m, 3.31f, 0.0011f);

            // An infinite range stops the pulses while the power stays on, so this loss of data
            // comes from the timeout and not from power saving.
            sensor.set_range(INFINITY);
            ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 1000));
            EXPECT_GT(NV_HAL::millis() - reading().last_reading_ms, 200u);
            // The timeout is seen at an update, so it may be noticed up to one period late.
            EXPECT_LE(NV_HAL::millis() - reading().last_reading_ms, 200u + UPDATE_MS);
        });
    }));
}

// The pin must be a GPIO: an output pin tells which servo function frees it.
TEST(RangefinderPins, PwmPinPrearmTexts)
{
    struct Row {
        Params params;
        std::string text;
    };
    // GPIO 50 is output 1, so the text can name the servo function to change. Pin 70 belongs to no
    // output and gets the plain text. An empty text means the check passes.
    const Row rows[] = {
        {{{"RNGFND1_PIN", PIN_OUTPUT1}}, "RNGFND1_PIN=50, set SERVO1_FUNCTION=-1"},
        {{{"RNGFND1_PIN", 70}}, "RNGFND1_PIN=70 invalid"},
        {{{"RNGFND1_PIN", PIN_OUTPUT1}, {"SERVO1_FUNCTION", -1}}, ""},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            board.add<PwmRangefinder>(hwdef::LINE_OUTPUT1).set_range(1.0);
            board.run(with(row.params, {{"RNGFND1_TYPE", PWM}}), [&](RangeFinder &rf) {
                updates(rf, 3);
                EXPECT_EQ(prearm_text(rf), row.text);
            });
        })) << row.text;
    }
}

// Trigger pulses of 10 us more than 67 ms apart; echoes of 58 us a cm, taken through the
// glitch filter; no echo for 1000 ms, distance 0.
TEST(RangefinderPins, HcSr04TriggersEchoesAndGlitches)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        // The model takes its lines in the opposite order to the parameters: first the output of
        // RNGFND1_STOP_PIN, then that of RNGFND1_PIN.
        HcSr04Sonar &sonar = board.add<HcSr04Sonar>(hwdef::LINE_OUTPUT2, hwdef::LINE_OUTPUT1);
        sonar.set_range(1.5);
        const Params params{{"RNGFND1_TYPE", HC_SR04}, {"RNGFND1_PIN", PIN_OUTPUT1}, {"RNGFND1_STOP_PIN", PIN_OUTPUT2}};
        board.run(with(params, OUTPUTS_1_2_AS_GPIOS), [&](RangeFinder &rf) {
            ASSERT_NE(rf.get_backend(0), nullptr);
            EXPECT_EQ(rf.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_ULTRASOUND);
            updates(rf, 20);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_NEAR(reading().distance_m, 1.5f, 0.001f);
            const std::vector<HcSr04Sonar::Trigger> &triggers = sonar.triggers();
            // One trigger every other update makes about ten in 20 updates; nine leaves room for
            // the start.
            ASSERT_GE(triggers.size(), 9u);
            for (size_t i = 0; i < triggers.size(); i++) {
                EXPECT_GE(triggers[i].width_us, 10u) << i;
                EXPECT_LT(triggers[i].width_us, 20u) << i;
                // The first trigger has none before it to measure the gap from.
                if (i > 0) {
                    EXPECT_GT(triggers[i].time_us - triggers[i - 1].time_us, 67000u) << i;
                }
            }
            // No trigger went unanswered, so the readings so far rest on real echoes.
            EXPECT_EQ(sonar.echoes(), triggers.size());

            // Triggers go out every other update; the update after one reads its echo.
            const size_t sent = triggers.size();
            // `triggers` refers to the model's own list, which grows during updates, so its size
            // can be watched here. Waiting for a new trigger and then running one more update puts
            // the test in step with the driver: each later pair of updates sends one trigger and
            // reads its echo.
            ASSERT_TRUE(updates_until(rf, [&] { return triggers.size() > sent; }, 200));
            updates(rf, 1);
            auto echo_at = [&](double metres) {
                sonar.set_range(metres);
                updates(rf, 2);
                return reading().distance_m;
            };
            std::vector<float> seen;
            // The jump from 1.5 to 2.5 m is taken for a glitch five times, and the old distance
            // stays. The sixth echo in a row is accepted, and the change to 3.6 m right after it
            // passes at once.
            for (int i = 0; i < 6; i++) {
                seen.push_back(echo_at(2.5));
            }
            seen.push_back(echo_at(3.6));
            const std::vector<float> expected{1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 2.5f, 3.6f};
            ASSERT_EQ(seen.size(), expected.size());
            for (size_t i = 0; i < seen.size(); i++) {
                EXPECT_NEAR(seen[i], expected[i], 0.001f) << "echo " << i + 1;
            }

            sonar.set_silent(true);
            const uint32_t last_ms = reading().last_reading_ms;
            // It waits for the distance, not for NO_DATA: this driver reports silence as distance
            // 0, which then counts as below the minimum range.
            ASSERT_TRUE(updates_until(rf, [] { return reading().distance_m == 0.0f; }, 2000));
            EXPECT_GT(NV_HAL::millis() - last_ms, 1000u);
            // Two updates of slack, since the driver completes a trigger and its echo only every
            // other update.
            EXPECT_LE(NV_HAL::millis() - last_ms, 1000u + 2 * UPDATE_MS);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_LOW);
        });
    }));
    // Both pins are needed.
    for (const Params &pins : {Params{{"RNGFND1_PIN", PIN_OUTPUT1}}, Params{{"RNGFND1_STOP_PIN", PIN_OUTPUT2}}}) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            board.run(with(pins, {{"RNGFND1_TYPE", HC_SR04}}), [](RangeFinder &rf) {
                // With either pin missing the instance counts as not detected, and this text comes
                // instead of one about the pin that is set.
                EXPECT_EQ(prearm_text(rf), "Rangefinder 1: Not Detected");
            });
        }));
    }
}

}  // namespace
}  // namespace rangefinder_test

// RPM sensors on the host board: a rotor of the world as pulses on output 5 used as a
// GPIO (pin 54), the harmonic notch's frequency and the ESC telemetry as sources, the
// pre-arm checks, the speed handed to the ESC telemetry store, and the old parameters.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/chibios/gpio.h"
#include "board/hal/hal.h"
#include "board/hwdef.h"
#include "platform/mcu/gpio.h"
#include "sim/pins/pulse_generator.h"
#include "sim/world/world.h"
#include "tests/sensors/baro/sensor_rig.h"
#include "tests/sensors/rpm/rotor_pulses.h"

namespace {

using namespace sensor_rig;

constexpr uint8_t PIN_OUTPUT5 = 54;
constexpr uint8_t PIN_OUTPUT6 = 55;

// The outputs in `mask` (bit 0 output 1) are GPIOs, as SERVOn_FUNCTION -1 makes them.
void outputs_as_gpio(uint32_t mask)
{
    static uint32_t gpio_mask;
    gpio_mask = mask;
    static const ChibiOS::GPIO::Links gpio_links{[](uint8_t ch) { return (gpio_mask & (1U << ch)) != 0; }, nullptr};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(gpio_links);
    hal.gpio->init();
}

// Rotor 0 of the world as pulses on `line`.
std::unique_ptr<RotorPulses> rotor_pulses(Rig &rig, mcu::Line line)
{
    return std::make_unique<RotorPulses>(line, [&rig] { return rig.world().motor(0).rpm(); });
}

// The held vehicle with its rotors at `us`.
void spin_rotors(Rig &rig, uint16_t us)
{
    sim::world::World &w = rig.world();
    w.hold(w.state().attitude);
    for (int m = 0; m < w.rotor_count(); m++) {
        w.outputs().set_pulse_us(m, us);
    }
}

// A source of ESC speeds, as ESC telemetry would be.
struct EscSource : NV_ESC_Telem_Backend {
};

void start_pin_sensor(Rig &rig)
{
    rig.run_baro = false;
    rig.run_rpm = true;
    outputs_as_gpio(1U << 4);
    set_param("RPM1_TYPE", 2);
    set_param("RPM1_PIN", PIN_OUTPUT5);
    rpm.init();
}

TEST(RpmPin, ARotorsSpeedAsPulsesOnPin54)
{
    in_board([](Rig &rig) {
        start_pin_sensor(rig);
        spin_rotors(rig, 1500);
        rig.run(1.0f);  // the rotor settles
        const auto pulses = rotor_pulses(rig, hwdef::LINE_OUTPUT5);

        // The quality climbs by a tenth of the gap at each update once the filter has a
        // speed.
        std::vector<float> qualities;
        rig.run(0.5f, [&] {
            const float q = rpm.get_signal_quality(0);
            if (qualities.empty() || q != qualities.back()) {
                qualities.push_back(q);
            }
        });
        ASSERT_GT(qualities.size(), 10u);
        for (size_t i = 3; i < 10; i++) {
            EXPECT_NEAR(1.0f - qualities[i], 0.9f * (1.0f - qualities[i - 1]), 0.01f) << i;
        }
        const size_t before = rig.records("RPM").size();
        rig.run(4.0f);
        EXPECT_GT(rpm.get_signal_quality(0), 0.99f);
        float value = 0.0f;
        ASSERT_TRUE(rpm.get_rpm(0, value));
        const double truth = rig.world().motor(0).rpm();
        ASSERT_GT(truth, 3000.0);
        EXPECT_NEAR(value, truth, 0.01 * truth);

        const std::vector<logreader::Record> records = rig.records("RPM");
        ASSERT_NEAR(double(records.size() - before), 160.0, 2.0);  // 40 Hz
        for (size_t i = before + 40; i < records.size(); i++) {
            EXPECT_NEAR(records[i]["rpm1"].d, truth, 0.01 * truth);
            EXPECT_EQ(records[i]["rpm2"].d, -1.0) << "no second sensor";
        }
    });
}

TEST(RpmPin, PulsesTooCloseAreIgnoredAndTheSensorGoesUnhealthy)
{
    in_board([](Rig &rig) {
        start_pin_sensor(rig);
        spin_rotors(rig, 1500);
        rig.run(1.0f);
        auto pulses = rotor_pulses(rig, hwdef::LINE_OUTPUT5);
        rig.run(2.0f);
        ASSERT_TRUE(rpm.healthy(0));
        pulses.reset();
        sim::pins::PulseGenerator every_50us(hwdef::LINE_OUTPUT5);
        every_50us.play(sim::pins::square_wave(25, 2000), true);
        rig.run(0.9f);
        EXPECT_TRUE(rpm.healthy(0)) << "the last good reading is less than 1 s old";
        rig.run(0.2f);
        EXPECT_FALSE(rpm.healthy(0));
        EXPECT_EQ(rpm.get_signal_quality(0), 0.0f);
        float value = -5.0f;
        EXPECT_FALSE(rpm.get_rpm(0, value));
        EXPECT_EQ(value, -5.0f);
    });
}

// RPM1_PIN moved to pin 55 at run time: the next update lets go of pin 54 and follows 55.
TEST(RpmPin, APinChangeTakesEffectAtTheNextUpdate)
{
    in_board([](Rig &rig) {
        start_pin_sensor(rig);
        outputs_as_gpio((1U << 4) | (1U << 5));
        spin_rotors(rig, 1500);
        rig.run(1.0f);
        const auto rotor = rotor_pulses(rig, hwdef::LINE_OUTPUT5);
        sim::pins::PulseGenerator slow(hwdef::LINE_OUTPUT6);
        slow.play(sim::pins::square_wave(5000, 1000), true);  // 100 Hz: 6,000 RPM
        rig.run(2.0f);
        EXPECT_TRUE(mcu::line_event_enabled(hwdef::LINE_OUTPUT5));
        EXPECT_FALSE(mcu::line_event_enabled(hwdef::LINE_OUTPUT6));
        set_param("RPM1_PIN", PIN_OUTPUT6);
        rig.run(0.1f);
        EXPECT_FALSE(mcu::line_event_enabled(hwdef::LINE_OUTPUT5));
        EXPECT_TRUE(mcu::line_event_enabled(hwdef::LINE_OUTPUT6));
        rig.run(3.0f);
        float value = 0.0f;
        ASSERT_TRUE(rpm.get_rpm(0, value));
        EXPECT_NEAR(value, 6000.0f, 10.0f);
    });
}

TEST(RpmPin, PreArmChecksOfThePins)
{
    struct Case {
        uint8_t instance;
        int8_t type;
        int8_t pin;
        uint32_t gpio_outputs;
        const char *failure;  // null: passes
    };
    const Case cases[] = {
        {0, 2, -1, 0, "RPM1_PIN not set"},
        {0, 1, 54, 0, "RPM1_PIN=54, set SERVO5_FUNCTION=-1"},
        {0, 2, 60, 0, "RPM1_PIN=60 invalid"},
        {0, 2, 54, 1U << 4, nullptr},
        {0, 2, 0, 0, nullptr},  // the blue LED's pin
        {1, 2, -1, 0, "RPM2_PIN not set"},
        {0, 4, -1, 0, nullptr},
        {0, 0, -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &) {
            outputs_as_gpio(c.gpio_outputs);
            const std::string prefix = c.instance == 0 ? "RPM1_" : "RPM2_";
            set_param((prefix + "TYPE").c_str(), c.type);
            set_param((prefix + "PIN").c_str(), c.pin);
            char text[50] = {};
            const bool passed = rpm.arming_checks(sizeof(text), text);
            EXPECT_EQ(passed, c.failure == nullptr) << int(c.type) << " " << int(c.pin);
            if (c.failure != nullptr) {
                EXPECT_STREQ(text, c.failure);
            }
        });
    }
}

// The notch's frequency (type 4) and the ESC telemetry's motor speed (type 5), each of
// quality 0.5, healthy at the default minimum of 0.5; with only the second sensor
// configured there are two instances and the first is disabled.
TEST(RpmSources, TheHarmonicNotchAndTheEscTelemetry)
{
    in_board([](Rig &rig) {
        rig.run_baro = false;
        rig.run_rpm = true;
        set_param("INS_HNTCH_ENABLE", 1);
        set_param("INS_HNTCH_MODE", 3);
        ins.harmonic_notch(0).calculated_freq_hz[0] = 100.0f;
        set_param("RPM2_TYPE", 4);
        set_param("RPM2_SCALING", 0.5f);
        rpm.init();
        EXPECT_EQ(rpm.num_sensors(), 2);
        EXPECT_FALSE(rpm.enabled(0));
        rig.run(0.2f);
        float value = 0.0f;
        ASSERT_TRUE(rpm.get_rpm(1, value));
        EXPECT_FLOAT_EQ(value, 3000.0f);
        EXPECT_FLOAT_EQ(rpm.get_signal_quality(1), 0.5f);
        const std::vector<logreader::Record> records = rig.records("RPM");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["rpm1"].d, -1.0);
        EXPECT_EQ(records.back()["rpm2"].d, 3000.0);
    });
    in_board([](Rig &rig) {
        rig.run_baro = false;
        rig.run_rpm = true;
        set_param("INS_HNTCH_ENABLE", 1);
        set_param("INS_HNTCH_MODE", 0);  // a fixed notch tracks nothing
        ins.harmonic_notch(0).calculated_freq_hz[0] = 100.0f;
        set_param("RPM1_TYPE", 4);
        rpm.init();
        rig.run(0.2f);
        EXPECT_FALSE(rpm.healthy(0));
    });
    in_board([](Rig &rig) {
        rig.run_baro = false;
        rig.run_rpm = true;
        EscSource escs;
        set_param("RPM1_TYPE", 5);
        set_param("RPM1_ESC_MASK", 15);
        rpm.init();
        // ESCs 1 to 4 average 4300; ESC 5, outside the mask, counts for nothing.
        rig.run(0.2f, [&escs] {
            const float speeds[] = {4000.0f, 4200.0f, 4400.0f, 4600.0f, 9000.0f};
            for (uint8_t esc = 0; esc < 5; esc++) {
                escs.update_rpm(esc, speeds[esc]);
            }
        });
        float value = 0.0f;
        ASSERT_TRUE(rpm.get_rpm(0, value));
        EXPECT_FLOAT_EQ(value, 4300.0f);
        EXPECT_FLOAT_EQ(rpm.get_signal_quality(0), 0.5f);
        // Unhealthy below a higher minimum quality.
        set_param("RPM1_MIN_QUAL", 0.6f);
        EXPECT_FALSE(rpm.healthy(0));
    });
}

// A healthy speed goes into the store for the ESC that RPMn_ESC_INDEX names (1-based);
// none without, nor while unhealthy.
TEST(RpmSources, TheSpeedFeedsTheEscTelemetryStore)
{
    struct Case {
        int8_t esc_index;
        float min_quality;
        bool fed;
    };
    const Case cases[] = {{3, 0.5f, true}, {0, 0.5f, false}, {3, 0.9f, false}};
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            rig.run_baro = false;
            rig.run_rpm = true;
            EscSource escs;
            set_param("RPM1_TYPE", 5);
            set_param("RPM1_ESC_MASK", 1);
            set_param("RPM1_SCALING", 2.0f);
            set_param("RPM1_ESC_INDEX", c.esc_index);
            set_param("RPM1_MIN_QUAL", c.min_quality);
            rpm.init();
            rig.run(0.2f, [&escs] { escs.update_rpm(0, 5100.0f); });
            float value = 0.0f;
            ASSERT_EQ(esc_telem.get_raw_rpm(2, value), c.fed) << int(c.esc_index);
            if (c.fed) {
                EXPECT_FLOAT_EQ(value, 10200.0f);
            }
            EXPECT_FALSE(esc_telem.get_raw_rpm(1, value));
        });
    }
}

// The flat settings of older firmware (RPM group, elements 0-13) move into RPM1_ and
// RPM2_ once, when RPM1_TYPE was never stored and an old type is not zero.
TEST(RpmParameters, OldSettingsMoveIntoTheInstanceGroups)
{
    struct Case {
        const char *name;
        int8_t old_type;
        int8_t old_type2;
        bool new_type_stored;
        bool converted;
    };
    const Case cases[] = {{"old types", 2, 5, false, true},
                          {"an old second type only", 0, 5, false, true},
                          {"old types of 0", 0, 0, false, false},
                          {"a new type already stored", 2, 5, true, false}};
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            const int8_t pin = 54;
            const float scaling = 2.0f, min_qual = 0.3f;
            const int32_t mask2 = 15;
            test_board::store_old_record(250, 0, nv_var_type::INT8, &c.old_type);
            test_board::store_old_record(250, 1, nv_var_type::FLOAT, &scaling);
            test_board::store_old_record(250, 4, nv_var_type::FLOAT, &min_qual);
            test_board::store_old_record(250, 5, nv_var_type::INT8, &pin);
            test_board::store_old_record(250, 10, nv_var_type::INT8, &c.old_type2);
            test_board::store_old_record(250, 13, nv_var_type::INT32, &mask2);
            if (c.new_type_stored) {
                set_param("RPM1_TYPE", 1, true);
                rig.run(1.0f);
            }
            rpm.init();
            rig.run(1.0f);
            if (!c.converted) {
                EXPECT_EQ(get_param("RPM1_SCALING"), 1.0f) << c.name;
                EXPECT_EQ(get_param("RPM2_TYPE"), 0.0f) << c.name;
                return;
            }
            const std::pair<const char *, float> moved[] = {
                {"RPM1_TYPE", float(c.old_type)},     {"RPM1_SCALING", 2.0f}, {"RPM1_MIN_QUAL", 0.3f}, {"RPM1_PIN", 54.0f},
                {"RPM2_TYPE", 5.0f},     {"RPM2_MIN_QUAL", 0.3f}, {"RPM2_ESC_MASK", 15.0f},
                {"RPM1_MAX", 100000.0f}, {"RPM2_PIN", -1.0f},
            };
            for (const auto &m : moved) {
                EXPECT_FLOAT_EQ(get_param(m.first), m.second) << m.first;
            }
            // Stored even when it stays 0, so that the move is not made again.
            float stored = -1.0f;
            EXPECT_TRUE(stored_param("RPM1_TYPE", stored)) << c.name;
            EXPECT_EQ(stored, float(c.old_type)) << c.name;
            EXPECT_EQ(rpm.num_sensors(), 2);
        });
    }
}

}  // namespace

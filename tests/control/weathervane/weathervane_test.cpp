// The weathervane's rule on the core test board, called every 2.5 ms with a steady lean:
// the 2 s delay and what resets it, the directions with their signs, the phases of flight
// and the announcement; and the external-control base, which refuses every command.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "control/weathervane/external_control.h"
#include "control/weathervane/weathervane.h"
#include "core/param/param.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

alignas(SK_WeatherVane) uint8_t vane_storage[sizeof(SK_WeatherVane)];

const NV_Param::Info var_info[] = {
    {"WVANE_", vane_storage, NV_Param::group(SK_WeatherVane::var_info), 0, 59, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> texts;
void capture_text(uint8_t, const char *text) { texts.push_back(text); }

using Settings = std::vector<std::pair<const char *, float>>;

// A fresh weathervane with `settings` on a started board; the speed limits are off, there
// being no reference on this board.
void with_vane(const Settings &settings, const std::function<void(SK_WeatherVane &)> &body)
{
    texts.clear();
    ASSERT_TRUE(test_board::run([&] {
        NV_HAL::set_gcs_text_sender(capture_text);
        SK_WeatherVane *vane = new (vane_storage) SK_WeatherVane();
        NV_Param::setup();
        test_board::set_param("WVANE_SPD_MAX", 0);
        test_board::set_param("WVANE_VELZ_MAX", 0);
        for (const auto &s : settings) {
            test_board::set_param(s.first, s.second);
        }
        // A start time of 0 would read as "not counting yet".
        hal.scheduler->delay(1);
        body(*vane);
        NV_HAL::set_gcs_text_sender(nullptr);
    }));
}

struct Lean {
    float roll_cd = 0.0f;
    float pitch_cd = 0.0f;
    bool takeoff = false;
    bool landing = false;
    int16_t pilot_yaw = 0;
    float hgt = 10.0f;
};

// Calls for `ms` every `step_ms`; the number of calls that answered and the last output.
struct Calls {
    uint32_t answered = 0;
    float output = 0.0f;
};
Calls call_for(SK_WeatherVane &vane, uint32_t ms, const Lean &lean, uint32_t step_ms = 1)
{
    Calls calls;
    for (uint32_t t = 0; t < ms; t += step_ms) {
        float out = 0.0f;
        if (vane.get_yaw_out(out, lean.pilot_yaw, lean.hgt, lean.roll_cd, lean.pitch_cd, lean.takeoff,
                             lean.landing)) {
            calls.answered++;
            calls.output = out;
        }
        hal.scheduler->delay(uint16_t(step_ms));
    }
    return calls;
}

TEST(WeatherVane, DefaultsNeverAnswer)
{
    with_vane({{"WVANE_SPD_MAX", 2}, {"WVANE_VELZ_MAX", 1}}, [](SK_WeatherVane &vane) {
        Lean lean;
        lean.roll_cd = 1500;
        EXPECT_EQ(call_for(vane, 3000, lean, 10).answered, 0u);
        EXPECT_TRUE(texts.empty());
    });
}

TEST(WeatherVane, AnswersAfterTwoSecondsAndFiltersTowardTheLean)
{
    with_vane({{"WVANE_ENABLE", 1}}, [](SK_WeatherVane &vane) {
        Lean lean;
        lean.roll_cd = 1500;
        EXPECT_EQ(call_for(vane, 1980, lean, 10).answered, 0u);
        // The first answer, within a step of the 2 s, is the filter's first step.
        float out = 0.0f;
        uint32_t calls = 0;
        while (!vane.get_yaw_out(out, 0, 10, 1500, 0, false, false) && calls++ < 30) {
            hal.scheduler->delay(1);
        }
        EXPECT_GT(calls, 0u);
        EXPECT_LE(calls, 25u);
        EXPECT_FLOAT_EQ(out, 0.02f * 1400.0f);
        const Calls later = call_for(vane, 5000, lean, 10);
        EXPECT_NEAR(later.output, 1400.0f, 1.0f);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], "Weathervane Active: nose in");

        // The other side gives the other sign; the filter turns over, no new text.
        lean.roll_cd = -1500;
        EXPECT_NEAR(call_for(vane, 5000, lean, 10).output, -1400.0f, 1.0f);
        EXPECT_EQ(texts.size(), 1u);
    });
}

TEST(WeatherVane, PilotYawHeightAndGapsStartTheDelayAgain)
{
    with_vane({{"WVANE_ENABLE", 1}, {"WVANE_HGT_MIN", 5}}, [](SK_WeatherVane &vane) {
        Lean lean;
        lean.roll_cd = 1500;
        EXPECT_GT(call_for(vane, 2100, lean, 10).answered, 0u);
        // Any pilot yaw: inactive, the filter and the delay start again.
        Lean pilot = lean;
        pilot.pilot_yaw = 1;
        EXPECT_EQ(call_for(vane, 10, pilot).answered, 0u);
        EXPECT_EQ(call_for(vane, 1990, lean, 10).answered, 0u);
        EXPECT_GT(call_for(vane, 100, lean, 10).answered, 0u);
        EXPECT_EQ(texts.size(), 2u);
        // At or below the minimum height.
        Lean low = lean;
        low.hgt = 5;
        EXPECT_EQ(call_for(vane, 10, low).answered, 0u);
        // Calls 300 ms apart never pass the delay.
        EXPECT_EQ(call_for(vane, 6000, lean, 300).answered, 0u);
        // 250 ms apart still count.
        EXPECT_GT(call_for(vane, 3000, lean, 250).answered, 0u);
    });
}

TEST(WeatherVane, DirectionsTurnTheRightWay)
{
    const struct {
        int8_t direction;
        float roll_cd;
        float pitch_cd;
        int16_t options;
        float output;  // the filter's target
        const char *text;
    } cases[] = {
        {1, 1500, 0, 0, 1400, "nose in"},
        {1, -1500, 0, 0, -1400, "nose in"},
        // Pitch up beyond the dead zone adds to the nose-in request by option.
        {1, 500, 800, 1, 700 + 500, "nose in"},
        {1, 500, 800, 0, 400, "nose in"},
        {2, 1500, 500, 0, -1400, "nose or tail in"},
        {2, -1500, 500, 0, 1400, "nose or tail in"},
        {2, 1500, -500, 0, 1400, "nose or tail in"},
        {3, 500, 1500, 0, 1400, "side in"},
        {3, -500, 1500, 0, -1400, "side in"},
        {3, -500, -1500, 0, 1400, "side in"},
        {4, 1500, 0, 0, -1400, "tail in"},
        {4, -1500, 0, 0, 1400, "tail in"},
        {4, 500, -800, 1, -(500 + 700), "tail in"},
        // Below the dead zone nothing is asked for.
        {1, 50, 0, 0, 0, "nose in"},
        // An unknown direction asks for nothing and names nothing.
        {7, 1500, 0, 0, 0, ""},
    };
    for (const auto &k : cases) {
        with_vane({{"WVANE_ENABLE", k.direction}, {"WVANE_OPTIONS", k.options}}, [&](SK_WeatherVane &vane) {
            Lean lean;
            lean.roll_cd = k.roll_cd;
            lean.pitch_cd = k.pitch_cd;
            const Calls calls = call_for(vane, 6000, lean, 10);
            EXPECT_GT(calls.answered, 0u);
            EXPECT_NEAR(calls.output, k.output, 1.0f) << int(k.direction) << " " << k.roll_cd << " " << k.pitch_cd;
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], std::string("Weathervane Active: ") + k.text);
        });
    }
}

TEST(WeatherVane, TakeoffAndLandingDirections)
{
    // Side in while taking off (pitch only counts), ENABLE's nose in while landing.
    with_vane({{"WVANE_ENABLE", 1}, {"WVANE_TAKEOFF", 3}, {"WVANE_LAND", -1}}, [](SK_WeatherVane &vane) {
        Lean lean;
        lean.roll_cd = 1500;
        lean.pitch_cd = 600;
        lean.takeoff = true;
        EXPECT_NEAR(call_for(vane, 6000, lean, 10).output, 500.0f, 1.0f);
        lean.takeoff = false;
        lean.landing = true;
        vane.reset();
        EXPECT_NEAR(call_for(vane, 6000, lean, 10).output, 1400.0f, 1.0f);
        EXPECT_EQ(texts.back(), "Weathervane Active: nose in");
    });
    // A phase direction of 0 turns weathervaning off for that phase.
    with_vane({{"WVANE_ENABLE", 1}, {"WVANE_LAND", 0}}, [](SK_WeatherVane &vane) {
        Lean lean;
        lean.roll_cd = 1500;
        lean.landing = true;
        EXPECT_EQ(call_for(vane, 3000, lean, 10).answered, 0u);
    });
}

TEST(WeatherVane, NotAllowedNeverAnswers)
{
    with_vane({{"WVANE_ENABLE", 1}}, [](SK_WeatherVane &vane) {
        vane.allow_weathervaning(false);
        Lean lean;
        lean.roll_cd = 1500;
        EXPECT_EQ(call_for(vane, 3000, lean, 10).answered, 0u);
    });
}

TEST(ExternalControl, TheBaseRefusesEverything)
{
    NV_ExternalControl control;
    EXPECT_EQ(NV_ExternalControl::get_singleton(), &control);
    EXPECT_FALSE(control.set_linear_velocity_and_yaw_rate(Vector3f(1, 0, 0), 0.1f));
    EXPECT_FALSE(control.set_global_position(Location(-353632610, 1491652300, 1000, Location::AltFrame::ABOVE_HOME)));
}

}  // namespace

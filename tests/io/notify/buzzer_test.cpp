// The plain buzzer on a GPIO pin (output 1 as a GPIO): each pattern bit for 100 ms from
// the top, patterns 3.3 s apart but for a failed arming, the pre-arm beep once a boot.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "board/hal/system.h"
#include "io/notify/buzzer.h"
#include "platform/mcu/gpio.h"
#include "tests/io/notify/notify_rig.h"

namespace notify_rig {
namespace {

constexpr float OUTPUT1_PIN = 50;

struct Edge {
    double at_ms;
    bool on;
};

// The changes of the buzzer's sound over `ms`, from now.
std::vector<Edge> listen(Rig &rig, uint32_t ms, bool on_level = true,
                         const std::function<void(uint32_t at_ms)> &at = {})
{
    const mcu::Line pin = sim::outputs::output_line(0);
    const uint64_t start = NV_HAL::millis64();
    std::vector<Edge> edges;
    bool last = (mcu::line_read(pin) != 0) == on_level;
    rig.run_ms(ms, [&] {
        const uint32_t now = uint32_t(NV_HAL::millis64() - start);
        if (at) {
            at(now);
        }
        const bool on = (mcu::line_read(pin) != 0) == on_level;
        if (on != last) {
            edges.push_back({double(now), on});
            last = on;
        }
    });
    return edges;
}

// The edges a pattern makes from `start_ms`.
std::vector<Edge> pattern_edges(uint32_t pattern, double start_ms)
{
    std::vector<Edge> edges;
    bool last = false;
    for (int bit = 0; bit < 32; bit++) {
        const bool on = ((pattern >> (31 - bit)) & 1U) != 0;
        if (on != last) {
            edges.push_back({start_ms + 100.0 * bit, on});
            last = on;
        }
    }
    if (last) {
        edges.push_back({start_ms + 3200.0, false});
    }
    return edges;
}

void expect_edges(const std::vector<Edge> &heard, const std::vector<Edge> &expected, const char *what)
{
    ASSERT_EQ(heard.size(), expected.size()) << what;
    for (size_t i = 0; i < heard.size(); i++) {
        EXPECT_EQ(heard[i].on, expected[i].on) << what << " #" << i;
        // The buzzer moves at the 50 Hz update.
        EXPECT_NEAR(heard[i].at_ms, expected[i].at_ms, 20.0) << what << " #" << i;
    }
}

std::vector<Edge> join(std::vector<Edge> a, const std::vector<Edge> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Options buzzer_options(float on_level)
{
    Options options;
    options.params = {{"NTF_LED_TYPES", 0},          {"NTF_BUZZ_TYPES", 1},
                      {"NTF_BUZZ_PIN", OUTPUT1_PIN}, {"SERVO1_FUNCTION", -1},
                      {"NTF_BUZZ_ON_LVL", on_level}};
    return options;
}

TEST(Buzzer, PatternsSpacedAndInterrupted)
{
    for (const float on_level : {1.0f, 0.0f}) {
        on_board(buzzer_options(on_level), [on_level](Rig &rig) {
            const bool high = on_level != 0;
            Buzzer *buzzer = new Buzzer();
            ASSERT_TRUE(rig.notify.add_device(buzzer));
            EXPECT_EQ(mcu::line_read(sim::outputs::output_line(0)), high ? 0 : 1) << "off at the start";
            memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));

            // Armed: 3 s on. Disarmed 1 s later: the single buzz waits for 3.3 s.
            NV_Notify::flags.armed = true;
            std::vector<Edge> heard = listen(rig, 5000, high, [](uint32_t at) {
                if (at >= 1000) {
                    NV_Notify::flags.armed = false;
                }
            });
            expect_edges(heard, join(pattern_edges(Buzzer::ARMING_BUZZ, 0), pattern_edges(Buzzer::SINGLE_BUZZ, 3300)),
                         "arming then disarming");

            // A failed arming sounds at once, in the middle of another pattern.
            rig.run_ms(3300);
            NV_Notify::flags.gyro_init_done = true;
            uint32_t failed_at = 0;
            heard = listen(rig, 3400, high, [&failed_at](uint32_t at) {
                if (at >= 500 && failed_at == 0) {
                    NV_Notify::events.arm_failed = 1;  // seen by the next update
                    failed_at = at;
                }
            });
            std::vector<Edge> expected = pattern_edges(Buzzer::INIT_GYRO, 0);
            expected.resize(4);  // the first two beeps
            expect_edges(heard, join(expected, pattern_edges(Buzzer::SINGLE_BUZZ, failed_at + 20.0)),
                         "interrupted by arm_failed");
        });
    }
}

TEST(Buzzer, PreArmBeepOnceAndRepeatingAlarms)
{
    on_board(buzzer_options(1), [](Rig &rig) {
        ASSERT_TRUE(rig.notify.add_device(new Buzzer()));
        memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));
        NV_Notify::flags.prearm_passed = true;
        expect_edges(listen(rig, 3300), pattern_edges(Buzzer::PRE_ARM_GOOD, 0), "pre-arm passed");
        NV_Notify::flags.prearm_passed = false;
        rig.run_ms(500);
        NV_Notify::flags.prearm_passed = true;
        EXPECT_TRUE(listen(rig, 4000).empty()) << "once a boot";

        // The filter going bad sounds once; the lost-vehicle alarm every 3.3 s.
        NV_Notify::flags.ekf_unhealthy = true;
        expect_edges(listen(rig, 3300), pattern_edges(Buzzer::EKF_BAD, 0), "filter unhealthy");
        rig.run_ms(100);
        NV_Notify::flags.lost_vehicle_alarm = true;
        NV_Notify::flags.battery_failsafe = true;
        expect_edges(listen(rig, 6500),
                     join(pattern_edges(Buzzer::DOUBLE_BUZZ, 0), pattern_edges(Buzzer::DOUBLE_BUZZ, 3300)),
                     "vehicle lost, over the battery");
        // The battery failsafe takes the next turn, 3.3 s after the last alarm began.
        NV_Notify::flags.lost_vehicle_alarm = false;
        expect_edges(listen(rig, 6500),
                     join(pattern_edges(Buzzer::SINGLE_BUZZ, 100), pattern_edges(Buzzer::SINGLE_BUZZ, 3400)),
                     "battery failsafe");
    });
}

TEST(Buzzer, NeedsTypesAndAPin)
{
    for (const Params &params : {Params{{"NTF_BUZZ_TYPES", 0}, {"NTF_BUZZ_PIN", OUTPUT1_PIN}},
                                 Params{{"NTF_BUZZ_TYPES", 1}, {"NTF_BUZZ_PIN", 0}}}) {
        Options options;
        options.params = params;
        on_board(options, [](Rig &rig) { EXPECT_FALSE(rig.notify.add_device(new Buzzer())); });
    }
}

}  // namespace
}  // namespace notify_rig

// The LEDs on the servo outputs and on the CAN bus: NeoPixel and ProfiLED strings on the
// outputs that carry their functions, DShot ESC LEDs, and the DroneCAN lights command.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "io/notify/rgb_led.h"
#include "io/notify/serial_led.h"
#include "tests/io/notify/notify_rig.h"

namespace notify_rig {
namespace {

using sim::outputs::Device;
using sim::outputs::Rgb;

// Clears every flag before setting these two, so nothing carries over from an earlier step. A test
// that wants a pre-arm flag set has to set it after this call. Armed with fix 3 is expected to
// give green, armed with fix 0 blue.
void show(bool armed, uint8_t fix)
{
    memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));
    NV_Notify::flags.armed = armed;
    NV_Notify::flags.gps_fix_type = fix;
}

TEST(LedOutputs, SerialStringsOnTheOutputsOfTheirFunctions)
{
    struct Case {
        const char *name;
        float type_bits;
        Params functions;
        std::vector<std::pair<int, Device>> strings;  // output (0-7), wire order
        // Counted from 0 like the outputs in `strings`; -1 for NeoPixel, which has no clock wire.
        // ProfiLED has 1, the output SERVO2_FUNCTION gives the clock function 132.
        int clock_output;
    };
    const Case cases[] = {
        {"NeoPixel, green first", 1 << 8, {{"SERVO7_FUNCTION", 120}, {"SERVO8_FUNCTION", 123}},
         {{6, Device::neopixel_grb}, {7, Device::neopixel_grb}}, -1},
        {"NeoPixel, red first", 1 << 18, {{"SERVO8_FUNCTION", 121}}, {{7, Device::neopixel_rgb}}, -1},
        {"ProfiLED", 1 << 9, {{"SERVO1_FUNCTION", 129}, {"SERVO2_FUNCTION", 132}}, {{0, Device::profiled}}, 1},
    };
    for (const Case &c : cases) {
        Options options;
        options.usb = false;
        options.params = c.functions;
        options.params.push_back({"NTF_LED_TYPES", c.type_bits});
        // Three LEDs a string, hence the three equal colours expected below.
        options.params.push_back({"NTF_LED_LEN", 3});
        on_board(options, [&c](Rig &rig) {
            for (const auto &[output, device] : c.strings) {
                rig.probes.attach(output, device, c.clock_output);
            }
            rig.notify.init();
            // One device drives all the strings of a case, even the two of the first NeoPixel
            // case.
            ASSERT_EQ(rig.notify.num_devices(), 1) << c.name;
            show(true, 3);
            rig.run_ms(200);
            for (const auto &[output, device] : c.strings) {
                EXPECT_EQ(rig.probes.led_colours(output), std::vector<Rgb>(3, Rgb{0, 255, 0})) << c.name;
            }
            // Brightness and colour change together, so the old green cannot pass for the new
            // light: blue at 127 instead of 255.
            Rig::set("NTF_LED_BRIGHT", 2);
            show(true, 0);
            rig.run_ms(200);
            for (const auto &[output, device] : c.strings) {
                EXPECT_EQ(rig.probes.led_colours(output), std::vector<Rgb>(3, Rgb{0, 0, 127})) << c.name;
            }
        });
    }
}

// Without an output carrying the ProfiLED clock nothing is sent, and the device stays;
// strings are refused outside channels 1-16 and beyond their lengths.
TEST(LedOutputs, StringLimitsAndTheProfiLedClock)
{
    // Channel 1 carries ProfiLED data with no clock function on any output set here; channel 4
    // carries a NeoPixel function, so the length limits can be tried on it.
    Options options;
    options.params = {{"NTF_LED_TYPES", 1 << 9}, {"SERVO1_FUNCTION", 129}, {"SERVO4_FUNCTION", 120}};
    on_board(options, [](Rig &rig) {
        rig.probes.attach(0, Device::profiled, 1);
        rig.notify.init();
        EXPECT_EQ(rig.notify.num_devices(), 1);
        show(true, 3);
        rig.run_ms(300);
        EXPECT_EQ(rig.probes.led_updates(0), 0u);
        EXPECT_FALSE(NV_SerialLED::set_num_profiled(1, 4));

        // Channels count from 1, so 0 and 17 lie just outside the range. On channel 4 the pair 129
        // and 128 brackets the longest NeoPixel string.
        EXPECT_FALSE(NV_SerialLED::set_num_neopixel(0, 4));
        EXPECT_FALSE(NV_SerialLED::set_num_neopixel(17, 4));
        EXPECT_FALSE(NV_SerialLED::set_num_neopixel(4, 129));
        EXPECT_TRUE(NV_SerialLED::set_num_neopixel(4, 128));
        EXPECT_FALSE(NV_SerialLED::set_RGB(17, -1, 1, 2, 3));
        EXPECT_FALSE(NV_SerialLED::send(0));
        // With the clock function on output 2, channel 1 takes a ProfiLED string, so the refusal
        // of 4 LEDs above came from the clock and not the length. 127 and 126 bracket the limit.
        Rig::set("SERVO2_FUNCTION", 132);
        SRV_Channels::enable_aux_servos();
        EXPECT_FALSE(NV_SerialLED::set_num_profiled(1, 127));
        EXPECT_TRUE(NV_SerialLED::set_num_profiled(1, 126));
    });
}

// The DShot commands on output 1: red, green and blue each on or off, ten frames each.
std::vector<uint16_t> led_commands(Rig &rig)
{
    std::vector<uint16_t> commands;
    for (const sim::outputs::DShotFrame &f : rig.probes.dshot_frames(0)) {
        // DShot commands 22-25 switch the ESC's LEDs 0-3 on and 26-29 switch them off. Other
        // values and frames with a bad checksum are skipped.
        if (f.checksum_ok && f.value >= 22 && f.value <= 29) {
            commands.push_back(f.value);
        }
    }
    // Each call thus returns only the frames sent since the last one, so the order of calls and
    // run times in the test matters.
    rig.probes.clear();
    return commands;
}

std::vector<uint16_t> tens(std::initializer_list<uint16_t> commands)
{
    // {27, 28, 22} becomes ten 27s, ten 28s and ten 22s, so a comparison checks the repeat count
    // as well as the order.
    std::vector<uint16_t> out;
    for (uint16_t c : commands) {
        out.insert(out.end(), 10, c);
    }
    return out;
}

TEST(LedOutputs, DshotLedCommandsDisarmedToEscsThatTakeThem)
{
    struct Case {
        float esc_type;
        bool takes;
    };
    for (const Case c : {Case{1, true}, Case{3, true}, Case{0, false}, Case{2, false}, Case{4, false}}) {
        Options options;
        options.params = {{"NTF_LED_TYPES", 1 << 11}, {"SERVO1_FUNCTION", 33}, {"SERVO_DSHOT_ESC", c.esc_type}};
        on_board(options, [c](Rig &rig) {
            hal.rcout->force_safety_off();
            // Mask 0x01 is output 1, the one led_commands() reads as index 0.
            hal.rcout->set_output_mode(0x01, NV_HAL::RCOutput::MODE_PWM_DSHOT600);
            SRV_Channels::set_digital_outputs(0x01, 0);
            rig.notify.init();
            ASSERT_EQ(rig.notify.num_devices(), 1);
            show(false, 0);
            NV_Notify::flags.prearm_passed = true;  // 5 blue, 5 off
            // Lines up with the start of the one-second pattern of ten 100 ms steps. Clearing the
            // probes then drops the frames of earlier steps, and the next 100 ms cover just the
            // first blue step.
            rig.run_to(1000);
            rig.probes.clear();
            rig.run_ms(100);
            if (!c.takes) {
                // A full second more passes through lit and dark steps alike, so a command at
                // either change would be seen.
                rig.run_ms(1000);
                EXPECT_TRUE(led_commands(rig).empty()) << "ESC type " << c.esc_type;
                return;
            }
            // Blue (the ESC's LED 0) for five steps, sent once, then off.
            EXPECT_EQ(led_commands(rig), tens({27, 28, 22})) << "ESC type " << c.esc_type;
            // The other four blue steps bring no change and so no frames; the 100 ms after them
            // reach the first dark step, where 26 switches blue off.
            rig.run_ms(400);
            EXPECT_TRUE(led_commands(rig).empty());
            rig.run_ms(100);
            EXPECT_EQ(led_commands(rig), tens({27, 28, 26}));
            // Nothing while armed; the colour of the time goes out once disarmed.
            hal.util->set_soft_armed(true);
            NV_Notify::flags.armed = true;
            NV_Notify::flags.gps_fix_type = 3;  // green
            rig.run_ms(1000);
            EXPECT_TRUE(led_commands(rig).empty());
            // Only the HAL's armed state is cleared. flags.armed stays true, so the pattern is
            // still green (24 is green on) and the commands are seen to depend on the HAL state.
            hal.util->set_soft_armed(false);
            rig.run_ms(100);
            EXPECT_EQ(led_commands(rig), tens({27, 24, 26}));
        });
    }
}

TEST(LedOutputs, DroneCanLightsInRgb565)
{
    Options options;
    options.usb = false;
    // The board starts without a CAN driver, so the first green has nowhere to go until one is
    // installed below.
    options.dronecan = false;
    options.params = {{"NTF_LED_TYPES", 1 << 5}, {"NTF_LED_BRIGHT", 1}};
    on_board(options, [](Rig &rig) {
        rig.notify.init();
        ASSERT_EQ(rig.notify.num_devices(), 1);
        show(true, 3);
        rig.run_ms(200);
        // With a driver the colour not taken goes out at the next update, once.
        rig.can.install_first_driver(&rig.dronecan);
        // Long enough for many updates: exactly one message shows that the waiting colour is sent
        // and then not repeated.
        rig.run_ms(500);
        ASSERT_EQ(rig.dronecan.lights.size(), 1u);
        const uavcan_equipment_indication_LightsCommand &lights = rig.dronecan.lights[0];
        ASSERT_EQ(lights.commands.len, 1);
        EXPECT_EQ(lights.commands.data[0].light_id, 0);
        // Low: 102 in 6 bits of green.
        EXPECT_EQ(lights.commands.data[0].color.red, 0);
        EXPECT_EQ(lights.commands.data[0].color.green, 102 >> 2);
        EXPECT_EQ(lights.commands.data[0].color.blue, 0);
        Rig::set("NTF_LED_BRIGHT", 3);
        NV_Notify::flags.armed = false;
        NV_Notify::flags.prearm_passed = false;  // yellow pairs
        NV_Notify::flags.gps_fix_type = 0;
        // Stops 50 ms into the pattern, inside its first lit step. Steps before it may have sent
        // messages too, so the last one is read.
        rig.run_to(1000, 50);
        const uavcan_equipment_indication_RGB565 yellow = rig.dronecan.lights.back().commands.data[0].color;
        // Full brightness 255 fills the fields: 255 >> 3 = 31 in 5 bits of red, 255 >> 2 = 63 in 6
        // bits of green.
        EXPECT_EQ(yellow.red, 31);
        EXPECT_EQ(yellow.green, 63);
        EXPECT_EQ(yellow.blue, 0);
    });
}

}  // namespace
}  // namespace notify_rig

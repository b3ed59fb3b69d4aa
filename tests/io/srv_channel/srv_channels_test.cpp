// The output channels on the host board: SBUS frames on the RC input pin passed through
// to the outputs, fixed pulses, scaling, the function map, digital channels and the
// corked writes of one pass, all read on the outputs' probes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using namespace servo_test;

// Motor n's function (n from 1).
F motor(uint8_t n)
{
    // The motors' enum values are taken as consecutive from k_motor1, so n = 7 gives k_motor1 + 6,
    // the same value the parameter lists below write out by hand.
    return F(F::k_motor1 + n - 1);
}

// RC input n sends 1000 + 50 n us (widths that SBUS carries exactly).
uint16_t rc_pulse(uint8_t n)
{
    // Sixteen distinct widths, from 1050 for input 1 to 1800 for input 16, so an output that
    // follows the wrong input shows a different pulse. Only input 1 lies below the 1100 where the
    // range inputs start.
    return uint16_t(1000 + 50 * n);
}

TEST(ServoOutputs, RcInputsPassThroughToTheOutputs)
{
    // Input 3 gets its own limits because it is read as an angle: 1150 is 350 below the trim out
    // of a span of 500, which is -0.7 of full deflection.
    on_board({{"RC3_MIN", 1000}, {"RC3_MAX", 2000}, {"RC3_TRIM", 1500}}, [](Rig &rig) {
        for (uint8_t n = 1; n <= 16; n++) {
            rig.set_rc(n, rc_pulse(n));
        }
        // RC input 3 is read as a stick (angle), the others as ranges.
        rig.rc_ch(3).set_angle(4500);
        // With a span of exactly 1000 us from 1000, a fraction f of the input's travel comes out
        // as 1000 + 1000 f.
        for (uint8_t out = 1; out <= 8; out++) {
            rig.set(("SERVO" + std::to_string(out) + "_MIN").c_str(), 1000);
            rig.set(("SERVO" + std::to_string(out) + "_MAX").c_str(), 2000);
        }

        struct Case {
            int16_t function;
            uint8_t output;
            double expected;
        };
        // The list holds 8 + 16 + 16 = 40 cases, ordered so that any eight taken from a multiple
        // of eight use outputs 1 to 8 once. The batches below rely on this: two cases for the same
        // output in one batch would overwrite each other's function.
        std::vector<Case> cases;
        // Raw pass-through of the output's own input, and of inputs 1-16.
        for (uint8_t out = 1; out <= 8; out++) {
            cases.push_back({F::k_manual, out, double(rc_pulse(out))});
        }
        for (uint8_t n = 1; n <= 16; n++) {
            cases.push_back({int16_t(F::k_rcin1 + n - 1), uint8_t(1 + (n - 1) % 8), double(rc_pulse(n))});
        }
        // Scaled: a range input over its RC range (1100-1900 by default) onto the output's
        // 1000-2000; the stick input 3 (1150 against its trim 1500) as an angle.
        for (uint8_t n = 1; n <= 16; n++) {
            // Input 1 at 1050 is held at 0 and gives 1000, input 16 at 1800 gives 700 / 800 =
            // 0.875 and so 1875, and the stick gives 0.5 - 0.35 = 0.15 and so 1150.
            const double fraction = n == 3 ? 0.5 - 0.5 * 350.0 / 500.0
                                           : (rc_pulse(n) < 1100 ? 0.0 : rc_pulse(n) > 1900 ? 1.0 : (rc_pulse(n) - 1100) / 800.0);
            cases.push_back({int16_t(F::k_rcin1_mapped + n - 1), uint8_t(1 + (n - 1) % 8), double(int(1000 + 1000 * fraction))});
        }

        // Eight outputs at a time.
        for (size_t first = 0; first < cases.size(); first += 8) {
            for (size_t i = first; i < first + 8 && i < cases.size(); i++) {
                rig.set(("SERVO" + std::to_string(cases[i].output) + "_FUNCTION").c_str(), cases[i].function);
            }
            // The functions were only changed in memory, so this call comes after the whole batch
            // is assigned and before the passes that are measured.
            SRV_Channels::enable_aux_servos();
            // 100 ms is 40 passes of 2500 us, which leaves time for the RC frames to arrive and be
            // read before the widths are compared.
            rig.run_ms(100);
            for (size_t i = first; i < first + 8 && i < cases.size(); i++) {
                // The expected width is truncated to a whole microsecond, as with 1187.5 for input
                // 5, so a difference of up to 1 us is accepted.
                EXPECT_NEAR(rig.width(cases[i].output), cases[i].expected, 1.0)
                    << "function " << cases[i].function << " on output " << int(cases[i].output);
            }
        }
    });
}

TEST(ServoOutputs, FixedFunctionsSendTheirPulseAndUnsetFunctionsSendNone)
{
    // Outputs 7 and 8 are left out on purpose: they keep their default function and are expected
    // to stay silent along with 4, 5 and 6.
    const Params params = {
        {"SERVO1_FUNCTION", F::k_min}, {"SERVO2_FUNCTION", F::k_trim}, {"SERVO3_FUNCTION", F::k_max},
        {"SERVO4_FUNCTION", F::k_throttle}, {"SERVO5_FUNCTION", F::k_motor1}, {"SERVO6_FUNCTION", F::k_none},
    };
    on_board(params, [](Rig &rig) {
        // The three limits differ from one another and from the defaults, so a channel that sent
        // the wrong limit, or a pulse written at the start, would be noticed. They are set before
        // enable_aux_servos for that reason.
        for (const char *n : {"1", "2", "3"}) {
            rig.set((std::string("SERVO") + n + "_MIN").c_str(), 1111);
            rig.set((std::string("SERVO") + n + "_TRIM").c_str(), 1444);
            rig.set((std::string("SERVO") + n + "_MAX").c_str(), 1888);
        }
        SRV_Channels::enable_aux_servos();
        rig.run_ms(50);
        EXPECT_EQ(rig.width(1), 1111);
        EXPECT_EQ(rig.width(2), 1444);
        EXPECT_EQ(rig.width(3), 1888);
        // Functions that were never given a value send no pulses.
        for (uint8_t out = 4; out <= 8; out++) {
            EXPECT_EQ(rig.width(out), 0) << int(out);
        }
        // The throttle has its range of 0-100 from the map; the motor gets one from the mixer.
        SRV_Channels::set_output_scaled(F::k_throttle, 25);
        // The range has to be set for the motor, since a range of 0 would hold the output at MIN.
        // On the default 1100-1900, 25 of 100 gives 1100 + 200 = 1300, and 750 of 1000 gives 1100
        // + 600 = 1700.
        SRV_Channels::set_range(F::k_motor1, 1000);
        SRV_Channels::set_output_scaled(F::k_motor1, 750);
        rig.run_ms(10);
        EXPECT_EQ(rig.width(4), 1300);
        EXPECT_EQ(rig.width(5), 1700);
        uint16_t pulse = 0;
        EXPECT_TRUE(SRV_Channels::get_output_pwm(F::k_throttle, pulse));
        EXPECT_EQ(pulse, 1300);
        // No output carries motor 2, so there is no pulse to report and the call returns false.
        EXPECT_FALSE(SRV_Channels::get_output_pwm(motor(2), pulse));
    });
}

// One output is set up again for each row, switching the same function between range and angle.
// The limits are changed in memory between passes and take effect without another
// enable_aux_servos.
TEST(ServoOutputs, RangeAndAngleScalingWithReversalAndDegenerateSettings)
{
    on_board({{"SERVO1_FUNCTION", F::k_motor1}}, [](Rig &rig) {
        struct Row {
            bool angle;
            uint16_t limit;
            int16_t min, trim, max;
            bool reversed;
            float value;
            uint16_t expected;
        };
        // In the range rows 333 gives 1100 + 266.4, sent as 1366. In the angle rows it is the
        // offset from the trim that loses its fraction: -100 gives 500 * 100 / 4500 = 11.1 us
        // below 1600, cut to 11, hence 1589 and not 1588. Reversal mirrors a range (250 becomes
        // 1900 - 200 = 1700) but flips the sign of an angle, so -2250 lands on the upper side at
        // 1750.
        const Row rows[] = {
            // Range 0..1000 over 1100..1900, clamped, truncated toward zero.
            {false, 1000, 1100, 1500, 1900, false, 500, 1500},
            {false, 1000, 1100, 1500, 1900, false, 0, 1100},
            {false, 1000, 1100, 1500, 1900, false, 1500, 1900},
            {false, 1000, 1100, 1500, 1900, false, -20, 1100},
            {false, 1000, 1100, 1500, 1900, false, 333, 1366},
            {false, 1000, 1100, 1500, 1900, true, 0, 1900},
            {false, 1000, 1100, 1500, 1900, true, 250, 1700},
            // MAX <= MIN, or no range: MIN whatever the value.
            {false, 1000, 1500, 1500, 1500, false, 800, 1500},
            {false, 1000, 1600, 1500, 1400, false, 500, 1600},
            {false, 0, 1100, 1500, 1900, false, 500, 1100},
            // Angle +-4500 around the trim, each side by its own span.
            {true, 4500, 1100, 1600, 1900, false, 4500, 1900},
            {true, 4500, 1100, 1600, 1900, false, -4500, 1100},
            {true, 4500, 1100, 1600, 1900, false, 2250, 1750},
            {true, 4500, 1100, 1600, 1900, false, -2250, 1350},
            {true, 4500, 1100, 1600, 1900, false, 9000, 1900},
            {true, 4500, 1100, 1600, 1900, false, -100, 1589},
            {true, 4500, 1100, 1600, 1900, true, 4500, 1100},
            {true, 4500, 1100, 1600, 1900, true, -2250, 1750},
            // No angle: the trim.
            {true, 0, 1100, 1600, 1900, false, 3000, 1600},
        };
        for (const Row &r : rows) {
            rig.set("SERVO1_MIN", r.min);
            rig.set("SERVO1_TRIM", r.trim);
            rig.set("SERVO1_MAX", r.max);
            rig.set("SERVO1_REVERSED", r.reversed ? 1 : 0);
            if (r.angle) {
                SRV_Channels::set_angle(F::k_motor1, r.limit);
            } else {
                SRV_Channels::set_range(F::k_motor1, r.limit);
            }
            SRV_Channels::set_output_scaled(F::k_motor1, r.value);
            // The value is set between passes, so it needs a following pass, where calc_pwm turns
            // it into a pulse and the push sends it, before the probe is read.
            rig.passes(2);
            EXPECT_EQ(rig.width(1), r.expected) << (r.angle ? "angle " : "range ") << r.limit << " " << r.min << "/"
                                                 << r.trim << "/" << r.max << (r.reversed ? " reversed " : " ")
                                                 << r.value;
        }
    });
}

// A limit names an end of the function's travel, not a pulse width: on a reversed channel MIN
// sends SERVO7_MAX and MAX sends SERVO7_MIN, while TRIM stays put. ZERO_PWM stops the pulses
// altogether, which the probe reports as a width of 0.
TEST(ServoOutputs, LimitsSwapOnReversedChannels)
{
    const Params params = {{"SERVO7_FUNCTION", F::k_landing_gear_control}, {"SERVO7_MIN", 1200},
                           {"SERVO7_TRIM", 1400}, {"SERVO7_MAX", 1700}};
    on_board(params, [](Rig &rig) {
        using Limit = SRV_Channel::Limit;
        struct Row {
            Limit limit;
            bool reversed;
            double expected;
        };
        const Row rows[] = {
            {Limit::MIN, false, 1200}, {Limit::MAX, false, 1700}, {Limit::TRIM, false, 1400},
            {Limit::MIN, true, 1700},  {Limit::MAX, true, 1200},  {Limit::TRIM, true, 1400},
            {Limit::ZERO_PWM, false, 0},
        };
        for (const Row &r : rows) {
            rig.set("SERVO7_REVERSED", r.reversed ? 1 : 0);
            SRV_Channels::set_output_limit(F::k_landing_gear_control, r.limit);
            rig.passes(2);
            EXPECT_EQ(rig.width(7), r.expected) << int(r.limit) << (r.reversed ? " reversed" : "");
        }
    });
}

TEST(ServoOutputs, ChannelsSharingAFunctionFollowItAndDefaultsDoNotOverwrite)
{
    const Params params = {{"SERVO3_FUNCTION", F::k_motor1}, {"SERVO6_FUNCTION", F::k_motor1}};
    on_board(params, [](Rig &rig) {
        SRV_Channels::set_range(F::k_motor1, 1000);
        SRV_Channels::set_output_scaled(F::k_motor1, 250);
        rig.run_ms(10);
        EXPECT_EQ(rig.width(3), 1300);
        EXPECT_EQ(rig.width(6), 1300);
        // Masks and channel arguments count from 0 while parameter names count from 1: outputs 3
        // and 6 are bits 2 and 5, 0x04 + 0x20 = 0x24. find_channel reports the lower of the two,
        // index 2.
        EXPECT_EQ(SRV_Channels::get_output_channel_mask(F::k_motor1), 0x24u);
        uint8_t chan = 0;
        ASSERT_TRUE(SRV_Channels::find_channel(F::k_motor1, chan));
        EXPECT_EQ(chan, 2);

        // A default on a channel that carries another function changes nothing.
        EXPECT_FALSE(SRV_Channels::set_aux_channel_default(motor(2), 2));
        // The message is looked for only after some passes, which give the console time to put it
        // out. It counts the channel from 1, unlike the call.
        rig.run_ms(20);
        EXPECT_NE(console().find("Channel 3 already assigned function 33\n"), std::string::npos) << console();
        EXPECT_EQ(rig.get("SERVO3_FUNCTION"), F::k_motor1);
        // A function already carried needs no default; a free channel takes one.
        EXPECT_TRUE(SRV_Channels::set_aux_channel_default(F::k_motor1, 7));
        EXPECT_EQ(rig.get("SERVO8_FUNCTION"), F::k_none);
        EXPECT_TRUE(SRV_Channels::set_aux_channel_default(motor(2), 4));
        EXPECT_EQ(rig.get("SERVO5_FUNCTION"), F::k_motor1 + 1);
        // The default that the enumeration lists has changed along with the value, so the channel
        // reads as being at its default.
        EXPECT_EQ(Rig::default_of("SERVO5_FUNCTION"), F::k_motor1 + 1);
        EXPECT_TRUE(SRV_Channels::function_assigned(motor(2)));
    });
}

TEST(ServoOutputs, DigitalChannelsTakeTheirLimitsAndLeaveTheRestOfTheirGroupUnwritten)
{
    // Outputs 1-3 share a timer; output 4 is on another.
    const Params params = {
        {"SERVO1_FUNCTION", F::k_motor1}, {"SERVO2_FUNCTION", F::k_motor1 + 1}, {"SERVO3_FUNCTION", F::k_trim},
        {"SERVO4_FUNCTION", F::k_trim},   {"SERVO1_MIN", 1234},  {"SERVO1_MAX", 1789},
        {"SERVO2_TRIM", 1222},           {"SERVO3_MIN", 1234},  {"SERVO3_TRIM", 1456},
        {"SERVO3_MAX", 1789},            {"SERVO4_TRIM", 1456},
    };
    on_board(params, [](Rig &rig) {
        // The start wrote output 3's trim before its group became digital.
        EXPECT_EQ(hal.rcout->read_last_sent(2), 1456);
        // Mask 0x03 selects outputs 1 and 2, and the second mask of set_digital_outputs, 0x02,
        // marks output 2 as reversible.
        hal.rcout->set_output_mode(0x03, NV_HAL::RCOutput::MODE_PWM_DSHOT600);
        SRV_Channels::set_digital_outputs(0x03, 0x02);
        // The trim is changed only after the group has become digital, and enable_aux_servos is
        // called again, so that a write to output 3 would show up as 1600 in the checks further
        // down.
        rig.set("SERVO3_TRIM", 1600);
        SRV_Channels::enable_aux_servos();
        struct Limits {
            const char *channel;
            float min, max, trim;
        };
        const Limits expected[] = {
            {"SERVO1", 1000, 2000, 1000},
            {"SERVO2", 1000, 2000, 1500},  // reversible: stopped in the middle
            {"SERVO3", 1234, 1789, 1600},  // the user's
        };
        for (const Limits &l : expected) {
            const std::string c = l.channel;
            EXPECT_EQ(rig.get((c + "_MIN").c_str()), l.min) << c;
            EXPECT_EQ(rig.get((c + "_MAX").c_str()), l.max) << c;
            EXPECT_EQ(rig.get((c + "_TRIM").c_str()), l.trim) << c;
            // The digital channels have new defaults as well as new values, while SERVO3 keeps the
            // ordinary default MIN of 1100 behind the 1234 the user set.
            EXPECT_EQ(Rig::default_of((c + "_MIN").c_str()), c == "SERVO3" ? 1100 : l.min) << c;
        }
        EXPECT_TRUE(SRV_Channels::have_digital_outputs(0x03));
        // All the outputs in the mask have to be digital, so adding output 3 makes the answer
        // false. An empty mask is false too, not trivially true.
        EXPECT_FALSE(SRV_Channels::have_digital_outputs(0x07));
        EXPECT_FALSE(SRV_Channels::have_digital_outputs(0));
        // Bit 2 is output 3: it shares the timer with the digital outputs without being one of
        // them.
        EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0x04u);

        SRV_Channels::set_range(F::k_motor1, 1000);
        // Half of the range over the new limits 1000-2000 is 1500 us, and the middle of DShot's
        // throttle values 48-2047 is 1048.
        SRV_Channels::set_output_scaled(F::k_motor1, 500);
        // DShot frames go out once the system runs, and carry throttle only while armed.
        hal.scheduler->set_system_initialized();
        hal.util->set_soft_armed(true);
        // Frames captured before arming are dropped here, so the checks below see only what was
        // sent while armed.
        rig.probes.clear();
        rig.run_ms(20);
        ASSERT_FALSE(rig.probes.dshot_frames(0).empty());
        EXPECT_EQ(rig.probes.dshot_frames(0).back().value, 1048);  // 1500 us
        // Output 3 shares the DShot timer: its new trim is never written and it sends nothing.
        EXPECT_EQ(hal.rcout->read_last_sent(2), 1456);
        EXPECT_TRUE(rig.probes.dshot_frames(2).empty());
        EXPECT_EQ(rig.width(4), 1456);
        hal.util->set_soft_armed(false);
    });
}

TEST(ServoOutputs, GpioChannelsAreLeftToThePinsAndOutOfTheOutputs)
{
    // Output 2 is a GPIO by its function and output 5 by the mask, 0x10 being bit 4, although its
    // function is the trim. Output 9 has function 200 and is counted with the GPIOs.
    const Params params = {
        {"SERVO2_FUNCTION", F::k_GPIO}, {"SERVO9_FUNCTION", 200}, {"SERVO5_FUNCTION", F::k_trim},
        {"SERVO_GPIO_MASK", 0x10},      {"SERVO1_FUNCTION", F::k_trim},
    };
    on_board(params, [](Rig &rig) {
        // Bits 1 and 8 are outputs 2 and 9. Output 5 is absent because this mask goes by function
        // alone, whereas is_GPIO(4) also takes SERVO_GPIO_MASK into account. The logger's answer
        // for output 5 follows the function too.
        EXPECT_EQ(SRV_Channels::get_output_channel_mask(F::k_GPIO), 0x102u);
        EXPECT_TRUE(SRV_Channels::is_GPIO(1));
        EXPECT_TRUE(SRV_Channels::is_GPIO(4));
        EXPECT_FALSE(SRV_Channels::is_GPIO(0));
        EXPECT_TRUE(NV_Logger::links().output_is_gpio(1));
        EXPECT_FALSE(NV_Logger::links().output_is_gpio(4));
        // The pins of outputs 2 and 5 are GPIOs; output 1's is not.
        EXPECT_TRUE(hal.gpio->valid_pin(51));
        EXPECT_TRUE(hal.gpio->valid_pin(54));
        EXPECT_FALSE(hal.gpio->valid_pin(50));
        rig.run_ms(20);
        EXPECT_EQ(rig.width(1), 1500);
        EXPECT_EQ(rig.width(5), 0) << "its trim goes to the driver, which left the pin alone";
        EXPECT_EQ(rig.probes.pulse(4).frequency_hz, 0);
    });
}

TEST(ServoOutputs, TheWritesOfOnePassLeaveTogetherAtThePush)
{
    // One output on each timer.
    const Params params = {{"SERVO1_FUNCTION", F::k_motor1}, {"SERVO4_FUNCTION", F::k_motor1 + 3},
                           {"SERVO7_FUNCTION", F::k_motor1 + 6}};
    on_board(params, [](Rig &rig) {
        // All three timers are brought to a known 1200 first, otherwise the widths read while
        // corked could not be told from outputs that had not started.
        for (uint8_t n : {1, 4, 7}) {
            SRV_Channels::set_output_pwm(motor(n), 1200);
        }
        rig.run_ms(10);
        std::vector<double> while_corked;
        // The work runs between the cork and the push of this one pass, so the new widths are
        // written but must not reach the pins until it returns.
        rig.passes(1, [&] {
            for (uint8_t n : {1, 4, 7}) {
                SRV_Channels::set_output_pwm(motor(n), 1800);
            }
            hal.scheduler->delay_microseconds(1500);  // the timers run on meanwhile
            for (uint8_t n : {1, 4, 7}) {
                while_corked.push_back(rig.width(n));
            }
        });
        EXPECT_EQ(while_corked, (std::vector<double>{1200, 1200, 1200}));
        // The three outputs have changed once the pass has ended, although they sit on different
        // timers.
        for (uint8_t n : {1, 4, 7}) {
            EXPECT_EQ(rig.width(n), 1800) << int(n);
        }
    });
}

TEST(ServoOutputs, ThePushFeedsTheFirstCanDriverOfItsProtocol)
{
    on_board({}, [](Rig &rig) {
        // The manager is given pointers to these drivers, so they are static and outlive this
        // function body.
        static DroneCANRecorder dronecan;
        static PiccoloCANRecorder piccolo;
        // These five passes run before a driver is installed and must count for neither.
        // Afterwards the counts equal the passes, one call per push, and the DroneCAN count stays
        // at 5 once the other driver has replaced it.
        rig.passes(5);
        rig.can->install_first_driver(&dronecan);
        rig.passes(5);
        rig.can->install_first_driver(&piccolo);
        rig.passes(3);
        EXPECT_EQ(dronecan.pushes, 5u);
        EXPECT_EQ(piccolo.updates, 3u);
    });
    // This boots a board of its own, so it stands outside the body above.
    expect_push_panics_without_can();
}

// A value stored as INT8 under the same group element stands for a record from before the
// parameter was widened. The token has to be looked up first because it supplies that element.
TEST(ServoOutputs, FunctionsStoredInEightBitsAreCarriedOverToSixteen)
{
    on_board({}, [](Rig &) {
        nv_var_type type;
        NV_Param::ParamToken token{};
        ASSERT_NE(NV_Param::find_by_name("SERVO3_FUNCTION", &type, &token), nullptr);
        const int8_t old_function = 36;
        test_board::store_old_record(6, token.group_element, nv_var_type::INT8, &old_function);
        SRV_Channels::upgrade_parameters();
        EXPECT_EQ(Rig::get("SERVO3_FUNCTION"), 36);
        // The channel itself must report the carried function, not only the parameter. SERVO4 had
        // no old record and stays at 0.
        EXPECT_EQ(SRV_Channels::channel_function(2), 36);
        EXPECT_EQ(Rig::get("SERVO4_FUNCTION"), 0);
    });
}

}  // namespace

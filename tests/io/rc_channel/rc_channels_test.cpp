// RC channels on the host board, with frames through the board's RC input driver: the
// scaled forms, overrides on the simulated clock, 3-position and flight-mode switches,
// the parameters and the singletons.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cmath>

#include <new>

#include "board/hal/system.h"
#include "tests/core/support/test_params.h"
#include "tests/io/rc_channel/rc_test_vehicle.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace rc_test;
using test_board::get_param;
using test_board::set_param;

// Waits until `ms` on the board's millisecond clock.
void wait_until_ms(uint32_t ms)
{
    const uint32_t now = NV_HAL::millis();
    // Fails the test if the moment has already passed, since the unsigned ms - now would otherwise
    // wrap to a wait of weeks. An ASSERT leaves only this function; the calling test goes on.
    ASSERT_LE(now, ms);
    if (ms > now) {
        Vehicle::wait_ms(ms - now);
    }
}

// One pulse and the value expected from each scaled form. norm is measured from the trim, norm_dz
// from the edge of the dead zone and norm_ignore_trim without the trim. norm and norm_ignore_trim
// agree in these cases because the trim of 1500 lies midway between 1100 and 1900.
struct ScaledCase {
    uint8_t channel;  // 1: a stick of +-4500 with DZ 20; 3: a throttle of 0..1000 with DZ 30
    uint16_t pulse;
    bool reversed;
    // Fractions are cut off. Stick: 1700 with DZ 20 gives 4500 * (1700 - 1520) / (1900 - 1520) =
    // 2131. Throttle: 1515 with DZ 30 gives 1000 * (1515 - 1130) / (1900 - 1130) = 500.
    int16_t control;
    float norm;
    // For 1130 on the throttle, the dead zone ends at 1500 - 30 = 1470, so the value is (1130 -
    // 1470) / (1470 - 1100) = -340 / 370. Within the dead zone it is 0.
    float norm_dz;
    float norm_ignore_trim;
    // 1130 is 3.75 % of the way up and is cut to 3. Reversed, 1870 gives 4: its 96.25 % is cut to
    // 96 first and then taken from 100.
    uint8_t percent;
};

TEST(RcChannels, ScaledFormsOfTheReceiversPulses)
{
    on_board([](Vehicle &v) {
        v.ch(1).set_angle(4500);
        set_param("RC1_DZ", 20);
        v.ch(3).set_range(1000);
        // A negative dead zone is taken by its size, so the parameter becomes 30.
        v.ch(3).set_default_dead_zone(-30);
        EXPECT_EQ(get_param("RC3_DZ"), 30);

        const ScaledCase cases[] = {
            {1, 1520, false, 0, 0.05f, 0.0f, 0.05f, 52},
            {1, 1900, false, 4500, 1.0f, 1.0f, 1.0f, 100},
            {1, 1100, false, -4500, -1.0f, -1.0f, -1.0f, 0},
            {1, 1900, true, -4500, -1.0f, -1.0f, -1.0f, 0},
            {1, 1100, true, 4500, 1.0f, 1.0f, 1.0f, 100},
            {1, 1700, false, 2131, 0.5f, 180.0f / 380.0f, 0.5f, 75},
            {1, 1300, false, -2131, -0.5f, -180.0f / 380.0f, -0.5f, 25},
            {1, 1300, true, 2131, 0.5f, 180.0f / 380.0f, 0.5f, 75},
            {1, 2050, false, 4500, 1.0f, 1.0f, 1.0f, 100},  // beyond MAX
            {1, 1000, false, -4500, -1.0f, -1.0f, -1.0f, 0},  // below MIN
            {3, 1130, false, 0, -0.925f, -340.0f / 370.0f, -0.925f, 3},
            {3, 1900, false, 1000, 1.0f, 1.0f, 1.0f, 100},
            {3, 1515, false, 500, 0.0375f, 0.0f, 0.0375f, 51},
            {3, 1100, true, 1000, 1.0f, 1.0f, 1.0f, 100},
            {3, 1870, true, 0, -0.925f, -340.0f / 370.0f, -0.925f, 4},
        };
        for (const ScaledCase &c : cases) {
            SCOPED_TRACE(testing::Message() << "RC" << int(c.channel) << " " << c.pulse << (c.reversed ? " reversed" : ""));
            set_param(c.channel == 1 ? "RC1_REVERSED" : "RC3_REVERSED", c.reversed ? 1 : 0);
            ASSERT_TRUE(v.frame_with({{c.channel, c.pulse}}));
            const RC_Channel &ch = v.ch(c.channel);
            // Reversal acts on the scaled forms only; the raw pulse is reported as received.
            EXPECT_EQ(ch.get_radio_in(), c.pulse);
            EXPECT_EQ(ch.get_control_in(), c.control);
            EXPECT_NEAR(ch.norm_input(), c.norm, 1e-5f);
            EXPECT_NEAR(ch.norm_input_dz(), c.norm_dz, 1e-5f);
            EXPECT_NEAR(ch.norm_input_ignore_trim(), c.norm_ignore_trim, 1e-5f);
            EXPECT_EQ(ch.percent_input(), c.percent);
        }

        // The dead zone left out, and the mid-point of the throttle.
        set_param("RC3_REVERSED", 0);
        ASSERT_TRUE(v.frame_with({{3, 1130}, {1, 1510}}));
        EXPECT_EQ(v.ch(3).get_control_in_zero_dz(), 37);  // 1000 * 30 / 800
        // 1510 lies within the 20 of the stick's dead zone, so the normal form gives 0 where the
        // next line still gives 112.
        EXPECT_EQ(v.ch(1).get_control_in(), 0);
        EXPECT_EQ(v.ch(1).get_control_in_zero_dz(), 112);  // 4500 * 10 / 400
        // 1000 * (1500 - 1130) / (1900 - 1130) = 480, a little under half because the dead zone is
        // taken off at the low end only.
        EXPECT_EQ(v.ch(3).get_control_mid(), 480);          // 1500 with DZ 30
        EXPECT_EQ(v.ch(1).get_control_mid(), 0);
        // The arguments are a dead zone of 0 and a trim of 1400, used in place of the channel's
        // own. The pulse is still the 1510 of the last frame, 110 above that trim.
        EXPECT_EQ(v.ch(1).pwm_to_angle_dz_trim(0, 1400), 990);  // 4500 * 110 / 500

        // Settings a ground station can set that make no range: every form stays defined.
        set_param("RC3_MIN", 1100);
        // MIN is now above MAX and the dead zone is negative, so a scaling that divides by their
        // difference has a negative or zero divisor to cope with.
        set_param("RC3_MAX", 1000);
        set_param("RC3_DZ", -100);
        // The pulses lie below, on, between and above the swapped limits, and include 0, the
        // reading of a channel without a pulse.
        for (uint16_t pulse : {0, 900, 1000, 1050, 1100, 1500, 2500}) {
            for (int reversed : {0, 1}) {
                set_param("RC3_REVERSED", float(reversed));
                ASSERT_TRUE(v.frame_with({{3, pulse}}));
                const RC_Channel &ch = v.ch(3);
                EXPECT_GE(ch.get_control_in(), 0) << pulse;
                EXPECT_LE(ch.get_control_in(), 1000) << pulse;
                // The comparison also fails for a value that is not a number, so it catches a
                // division of zero by zero as well as a result out of range.
                EXPECT_LE(std::abs(ch.norm_input()) + std::abs(ch.norm_input_dz()), 2.0f);
                EXPECT_EQ(ch.norm_input_ignore_trim(), 0.0f);
                EXPECT_LE(ch.percent_input(), 100);
                EXPECT_EQ(ch.get_control_mid(), 0);
            }
        }
    });
}

// v.frame delivers a frame and also reads it, which is why the read_input call straight after it
// finds nothing new.
TEST(RcChannels, RadioReadsTakeFramesOnlyWhenNew)
{
    on_board([](Vehicle &v) {
        EXPECT_FALSE(v.channels.read_input()) << "no receiver yet";
        EXPECT_EQ(v.ch(1).get_radio_in(), 0);
        EXPECT_FALSE(v.channels.has_had_rc_receiver());

        std::vector<uint16_t> eighteen(18, 1500);
        // Index 15 is the last of the 16 channels and index 16 the first beyond them. Their
        // different pulses show where the frame is cut.
        eighteen[15] = 1234;
        eighteen[16] = 1900;
        ASSERT_TRUE(v.frame(eighteen));
        EXPECT_TRUE(v.channels.has_had_rc_receiver());
        EXPECT_EQ(v.channels.last_input_ms(), NV_HAL::millis());
        EXPECT_FALSE(v.channels.read_input()) << "the same frame again";
        EXPECT_EQ(RC_Channels::get_valid_channel_count(), 16);
        uint16_t pulses[20];
        // The return value counts the channels filled in, at most 16, while the rest of a longer
        // array is set to 0. A shorter array limits the count, as the call with 4 shows.
        EXPECT_EQ(RC_Channels::get_radio_in(pulses, 20), 16);
        EXPECT_EQ(pulses[15], 1234);
        EXPECT_EQ(pulses[16], 0) << "zero past the 16 channels";
        EXPECT_EQ(RC_Channels::get_radio_in(pulses, 4), 4);
        EXPECT_EQ(RC_Channels::get_receiver_rssi(), 180);
        EXPECT_EQ(RC_Channels::get_receiver_link_quality(), 95);

        ASSERT_TRUE(v.frame({1600, 1700, 1800, 1900}));
        EXPECT_EQ(RC_Channels::get_valid_channel_count(), 4);
        EXPECT_EQ(v.ch(4).get_radio_in(), 1900);
        // Channel 5 had 1500 from the frame before. Reading 0 now shows that a shorter frame does
        // not leave old pulses behind.
        EXPECT_EQ(v.ch(5).get_radio_in(), 0) << "a channel the frame lacks reads 0";
    });
}

TEST(RcChannels, OverridesHoldForTheOverrideTime)
{
    on_board([](Vehicle &v) {
        ASSERT_TRUE(v.frame_with({}));
        EXPECT_EQ(v.channels.get_override_mask(), 0);
        EXPECT_FALSE(v.channels.has_had_rc_override());

        // RC_OVERRIDE_TIME 3: 3 s after the last refresh.
        RC_Channels::set_override(0, 1800);
        const uint32_t t0 = NV_HAL::millis();
        EXPECT_TRUE(v.channels.read_input()) << "a new override counts as input";
        EXPECT_EQ(v.ch(1).get_radio_in(), 1800);
        EXPECT_TRUE(v.channels.has_had_rc_override());
        EXPECT_EQ(RC_Channels::get_override_mask(), 0x0001);
        wait_until_ms(t0 + 1000);
        // The refresh restarts the time. Had it run on from the first override, it would have
        // ended at about t1 + 2000 and the read at t1 + 2999 would show the receiver's 1500.
        RC_Channels::set_override(0, 1750);
        const uint32_t t1 = NV_HAL::millis();
        // Stops 2 ms short of the wanted read time because v.frame_with itself takes 2 ms on the
        // clock.
        wait_until_ms(t1 + 2997);
        ASSERT_TRUE(v.frame_with({}));  // read at t1 + 2999
        EXPECT_EQ(v.ch(1).get_radio_in(), 1750) << "the receiver yields to the override";
        wait_until_ms(t1 + 3000);
        // At exactly 3000 ms the override has ended; the last millisecond in which it acts is
        // 2999.
        EXPECT_FALSE(v.ch(1).has_override());
        ASSERT_TRUE(v.frame_with({}));
        EXPECT_EQ(v.ch(1).get_radio_in(), 1500);

        // An explicit time stamp, and a channel beyond the 16.
        RC_Channels::set_override(2, 1300, NV_HAL::millis() - 2990);
        Vehicle::wait_ms(10);
        EXPECT_FALSE(v.ch(3).has_override());
        // Indexes run from 0 to 15, so 16 is ignored and leaves no bit in the mask.
        RC_Channels::set_override(16, 1300);
        EXPECT_EQ(RC_Channels::get_override_mask(), 0);

        // 0: overrides never act.
        set_param("RC_OVERRIDE_TIME", 0);
        RC_Channels::set_override(1, 1200);
        EXPECT_FALSE(v.ch(2).has_override());
        // The override that does not act still counts as new input, so the read goes ahead and
        // takes the receiver's 1500.
        EXPECT_TRUE(v.channels.read_input());
        EXPECT_EQ(v.ch(2).get_radio_in(), 1500);

        // Below 0: they never expire.
        set_param("RC_OVERRIDE_TIME", -1);
        // No override was set since the time was 0: the one stored then takes effect now. The time
        // is applied when an override is looked up, not when it is set.
        EXPECT_TRUE(v.ch(2).has_override());
        Vehicle::wait_ms(20000);
        ASSERT_TRUE(v.frame_with({}));
        EXPECT_EQ(v.ch(2).get_radio_in(), 1200);

        // A time that rounds down to 0 ms holds nothing.
        set_param("RC_OVERRIDE_TIME", 0.0005f);
        EXPECT_FALSE(v.ch(2).has_override());

        RC_Channels::clear_overrides();
        // Back to overrides that never expire, so that one left over would show in the mask. With
        // the 0 ms setting the mask would be empty even if nothing had been cleared.
        set_param("RC_OVERRIDE_TIME", -1);
        EXPECT_EQ(RC_Channels::get_override_mask(), 0);
    });
}

TEST(RcChannels, OptionsIgnoreTheReceiverOrTheOverrides)
{
    on_board([](Vehicle &v) {
        ASSERT_TRUE(v.frame_with({{1, 1400}}));
        set_param("RC_OPTIONS", 32 | 1);  // receiver ignored
        // The frame arrives, but the read reports nothing new and channel 1 keeps the 1400 from
        // before the option was set.
        EXPECT_FALSE(v.frame_with({{1, 1600}}));
        EXPECT_EQ(v.ch(1).get_radio_in(), 1400);
        RC_Channels::set_override(0, 1700);
        EXPECT_TRUE(v.channels.read_input());
        EXPECT_EQ(v.ch(1).get_radio_in(), 1700);
        EXPECT_EQ(v.ch(2).get_radio_in(), 1500) << "no override: kept";

        set_param("RC_OPTIONS", 32 | 2);  // overrides ignored
        RC_Channels::set_override(0, 1800);
        // The override of 1800 was set just before, yet the receiver's 1600 is read.
        ASSERT_TRUE(v.frame_with({{1, 1600}}));
        EXPECT_EQ(v.ch(1).get_radio_in(), 1600);

        // The throttle check follows the bit of value 32, which is on in the default options and
        // has stayed on up to here.
        EXPECT_TRUE(v.channels.arming_check_throttle());
        set_param("RC_OPTIONS", 0);
        EXPECT_FALSE(v.channels.arming_check_throttle());
    });
}

TEST(RcChannels, ThreePositionSwitchReads)
{
    on_board([](Vehicle &v) {
        struct Case {
            uint16_t pulse;
            bool valid;
            AuxSwitchPos position;
        };
        const Case cases[] = {
            {0, false, AuxSwitchPos::LOW},      {799, false, AuxSwitchPos::LOW},   {800, false, AuxSwitchPos::LOW},
            {801, true, AuxSwitchPos::LOW},     {1199, true, AuxSwitchPos::LOW},   {1200, true, AuxSwitchPos::MIDDLE},
            {1800, true, AuxSwitchPos::MIDDLE}, {1801, true, AuxSwitchPos::HIGH},  {1850, true, AuxSwitchPos::HIGH},
            {2199, true, AuxSwitchPos::HIGH},   {2200, false, AuxSwitchPos::LOW},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pulse);
            ASSERT_TRUE(v.frame_with({{7, c.pulse}}));
            // Starts at middle and is compared for valid pulses only, because read_3pos_switch
            // reports an invalid pulse through its result. get_aux_switch_pos has no such result
            // and gives low instead.
            AuxSwitchPos position = AuxSwitchPos::MIDDLE;
            EXPECT_EQ(v.ch(7).read_3pos_switch(position), c.valid);
            EXPECT_EQ(v.ch(7).get_aux_switch_pos(), c.position);
            if (c.valid) {
                EXPECT_EQ(position, c.position);
            }
        }

        // A reversed channel reverses its switch only with RC_OPTIONS bit 7.
        struct Reversal {
            bool reversed;
            int32_t options;
            uint16_t pulse;
            AuxSwitchPos position;
        };
        const Reversal reversals[] = {
            {true, 32 | 128, 1900, AuxSwitchPos::LOW},    {true, 32 | 128, 1100, AuxSwitchPos::HIGH},
            {true, 32 | 128, 1500, AuxSwitchPos::MIDDLE}, {true, 32, 1900, AuxSwitchPos::HIGH},
            {false, 32 | 128, 1900, AuxSwitchPos::HIGH},
        };
        // The cases need both the reversed channel and the bit of value 128: with either one
        // missing, 1900 stays high. Middle is its own mirror image and does not change.
        for (const Reversal &r : reversals) {
            SCOPED_TRACE(testing::Message() << r.reversed << " " << r.options << " " << r.pulse);
            set_param("RC7_REVERSED", r.reversed ? 1 : 0);
            set_param("RC_OPTIONS", float(r.options));
            ASSERT_TRUE(v.frame_with({{7, r.pulse}}));
            EXPECT_EQ(v.ch(7).get_aux_switch_pos(), r.position);
        }
    });
}

TEST(RcChannels, SwitchFunctionsRunOnceTheNewPositionHeldFor200Ms)
{
    on_board([](Vehicle &v) {
        using Call = TestChannel::Call;
        // LOST_VEHICLE_SOUND is option 30, the first number in the recorded calls; the second is
        // the position, 0 for low and 2 for high.
        set_param("RC7_OPTION", float(AUX_FUNC::LOST_VEHICLE_SOUND));
        ASSERT_TRUE(v.frame_with({{7, 1100}}));
        v.channels.init();
        // The position at boot is reported once it held.
        v.channels.read_aux_all();
        // The first read notes the position and the second, 200 ms later, finds it held. A single
        // read, however late, would report nothing.
        Vehicle::wait_ms(200);
        v.channels.read_aux_all();
        EXPECT_EQ(v.ch(7).calls, (std::vector<Call>{{30, 0}}));

        // Up to 1850: first read high at t, reported at t + 200 ms, not before.
        ASSERT_TRUE(v.frame_with({{7, 1850}}));
        const uint32_t t = NV_HAL::millis();
        v.channels.read_aux_all();
        wait_until_ms(t + 100);
        v.channels.read_aux_all();
        wait_until_ms(t + 199);
        v.channels.read_aux_all();
        EXPECT_EQ(v.ch(7).calls.size(), 1u);
        wait_until_ms(t + 200);
        v.channels.read_aux_all();
        EXPECT_EQ(v.ch(7).calls, (std::vector<Call>{{30, 0}, {30, 2}}));
        EXPECT_TRUE(NV_Notify::flags.lost_vehicle_alarm);

        // A 100 ms flick to low is ignored, however long the switch then stays high.
        for (uint16_t pulse : {1100, 1100, 1850, 1850, 1850, 1850, 1850}) {
            ASSERT_TRUE(v.frame_with({{7, pulse}}));
            v.channels.read_aux_all();
            Vehicle::wait_ms(48);
        }
        EXPECT_EQ(v.ch(7).calls.size(), 2u);

        // Nothing is read without valid input.
        ASSERT_TRUE(v.frame_with({{7, 1100}}));
        v.channels.failsafe = true;
        // Five reads 100 ms apart would be long enough to report the low position if failsafe did
        // not block them.
        for (int i = 0; i < 5; i++) {
            v.channels.read_aux_all();
            Vehicle::wait_ms(100);
        }
        EXPECT_EQ(v.ch(7).calls.size(), 2u);
        EXPECT_TRUE(NV_Notify::flags.lost_vehicle_alarm);
    });
}

TEST(RcChannels, FlightModeSwitchPositionsAfterAReset)
{
    on_board([](Vehicle &v) {
        // Positions 0 to 3 include their upper limits.
        const std::pair<uint16_t, int8_t> cases[] = {
            {801, 0},  {1230, 0}, {1231, 1}, {1360, 1}, {1361, 2}, {1490, 2}, {1491, 3},
            {1620, 3}, {1621, 4}, {1749, 4}, {1750, 5}, {2199, 5}, {800, -1}, {2200, -1},
        };
        TestChannel &mode_channel = v.ch(5);
        // Neighbouring cases such as 801 and 1230 share a position, yet both expect a report, so
        // the reset has to forget the position reported before. -1 marks a pulse outside the valid
        // 801 to 2199.
        for (const auto &[pulse, position] : cases) {
            SCOPED_TRACE(pulse);
            mode_channel.mode_changes.clear();
            ASSERT_TRUE(v.frame_with({{5, pulse}}));
            // The reset reads the switch: it starts the debounce of the unmoved switch.
            v.channels.reset_mode_switch();
            Vehicle::wait_ms(199);
            // At 199 ms the position has not held long enough; the read 1 ms later reports it. The
            // third read, after another 300 ms, shows that it is not reported again.
            v.channels.read_mode_switch();
            EXPECT_TRUE(mode_channel.mode_changes.empty());
            Vehicle::wait_ms(1);
            v.channels.read_mode_switch();
            Vehicle::wait_ms(300);
            v.channels.read_mode_switch();
            if (position < 0) {
                EXPECT_TRUE(mode_channel.mode_changes.empty());
            } else {
                EXPECT_EQ(mode_channel.mode_changes, std::vector<int8_t>{position}) << "reported once";
            }
        }

        // Read only with valid input, from the channel FLTMODE_CH names (1-15).
        mode_channel.mode_changes.clear();
        ASSERT_TRUE(v.frame_with({{5, 1100}, {8, 1900}}));
        // Failsafe is on before the reset, so neither the reset nor the later read takes the valid
        // pulse on channel 5.
        v.channels.failsafe = true;
        v.channels.reset_mode_switch();
        Vehicle::wait_ms(300);
        v.channels.read_mode_switch();
        EXPECT_TRUE(mode_channel.mode_changes.empty());
        v.channels.failsafe = false;
        v.channels.flight_mode_channel_number_value = 8;
        // The new number applies at once, but the switch still needs the reset and the holding
        // time before channel 8 reports its 1900 as position 5.
        EXPECT_EQ(v.channels.flight_mode_channel(), &v.ch(8));
        v.channels.reset_mode_switch();
        Vehicle::wait_ms(300);
        v.channels.read_mode_switch();
        EXPECT_EQ(v.ch(8).mode_changes, std::vector<int8_t>{5});
        // 16 is refused although channel 16 exists.
        for (int8_t number : {0, 16, -1}) {
            v.channels.flight_mode_channel_number_value = number;
            EXPECT_EQ(v.channels.flight_mode_channel(), nullptr) << int(number);
        }
        v.channels.flight_mode_channel_number_value = 15;
        EXPECT_EQ(v.channels.flight_mode_channel(), &v.ch(15));
    });
}

TEST(RcChannels, ParametersAtTheVehiclesKeys)
{
    on_board([](Vehicle &v) {
        const std::pair<const char *, float> defaults[] = {
            {"RC_OVERRIDE_TIME", 3}, {"RC_OPTIONS", 32},   {"RC_PROTOCOLS", 1},   {"RC_FS_TIMEOUT", 1},
            {"RC1_MIN", 1100},       {"RC1_TRIM", 1500},   {"RC1_MAX", 1900},     {"RC1_REVERSED", 0},
            {"RC1_DZ", 0},           {"RC1_OPTION", 0},    {"RC16_MIN", 1100},    {"RC16_OPTION", 0},
            {"RCMAP_ROLL", 1},       {"RCMAP_PITCH", 2},   {"RCMAP_THROTTLE", 3}, {"RCMAP_YAW", 4},
            {"RCMAP_FORWARD", 6},    {"RCMAP_LATERAL", 7},
        };
        for (const auto &[name, value] : defaults) {
            // RCMAP_FORWARD and RCMAP_LATERAL can be read by name here although the listing below
            // must leave them out.
            EXPECT_EQ(get_param(name), value) << name;
        }
        EXPECT_EQ(NV::rcmap(), &v.rcmap);
        EXPECT_EQ(v.rcmap.throttle(), 3);
        EXPECT_EQ(v.channels.fs_timeout_ms(), 1000u);
        uint16_t key = 0;
        ASSERT_TRUE(NV_Param::find_top_level_key_by_pointer(&v.rcmap, key));
        EXPECT_EQ(key, 199);
        ASSERT_TRUE(NV_Param::find_top_level_key_by_pointer(&v.channels, key));
        EXPECT_EQ(key, 6);

        // The channel map's forward and lateral channels are not listed.
        NV_Param::ParamToken token{};
        nv_var_type type;
        int listed = 0;
        for (NV_Param *p = NV_Param::first(&token, &type); p != nullptr; p = NV_Param::next_scalar(&token, &type)) {
            char name[NV_Param::MAX_NAME_SIZE + 1];
            NV_Param::copy_name_token(token, name, sizeof(name), true);
            EXPECT_STRNE(name, "RCMAP_FORWARD");
            EXPECT_STRNE(name, "RCMAP_LATERAL");
            // Counts names that begin with RC but not with RCMAP, so the channel map does not
            // enter the total.
            listed += strncmp(name, "RC", 2) == 0 && strncmp(name, "RCMAP", 5) != 0 ? 1 : 0;
        }
        // 16 channels with MIN, TRIM, MAX, REVERSED, DZ and OPTION, plus the four RC_ settings at
        // the head of the defaults table: 100 names.
        EXPECT_EQ(listed, 16 * 6 + 4);

        set_param("RC_PROTOCOLS", 4);
        EXPECT_EQ(RC_Channels::enabled_protocols(), 4u);
    });
}

TEST(RcChannels, SavedSettingsCarryOverAReboot)
{
    sim::board::testing::TempDir dir;
    const std::pair<const char *, float> saved[] = {
        {"RC3_MIN", 1010}, {"RC16_OPTION", 300}, {"RC_OPTIONS", 33}, {"RC_OVERRIDE_TIME", -1},
        {"RCMAP_YAW", 2},  {"NTF_LED_LEN", 8},
    };
    on_board(
        [&](Vehicle &) {
            for (const auto &[name, value] : saved) {
                // The third argument asks for the value to be saved; without it the setting would
                // last only for this boot.
                set_param(name, value, true);
            }
            // The saves are written in the background, so ending the first boot straight away
            // could lose them.
            Vehicle::wait_ms(200);  // the io thread stores them
        },
        dir.path());
    // The second boot uses the same directory, which is the one thing the two boots share.
    on_board(
        [&](Vehicle &v) {
            for (const auto &[name, value] : saved) {
                EXPECT_EQ(get_param(name), value) << name;
            }
            // RC3_MAX was not saved, so it has to come up with its default beside the stored
            // RC3_MIN.
            EXPECT_EQ(get_param("RC3_MAX"), 1900);
            EXPECT_EQ(v.ch(16).get_option(), AUX_FUNC(300));
        },
        dir.path());
}

TEST(RcChannels, WithoutChannelsEveryProtocolIsEnabled)
{
    on_bare_board([] {
        EXPECT_EQ(RC_Channels::get_singleton(), nullptr);
        // With no object to ask, the static call falls back to 1, the same value as the default of
        // RC_PROTOCOLS.
        EXPECT_EQ(RC_Channels::enabled_protocols(), 1u);
        EXPECT_EQ(RC_Channels::rc_channel(0), nullptr);
    });
}

TEST(RcChannels, SecondChannelsOrChannelMapStopTheSystem)
{
    // Raw static storage for two objects, built by placement new. No destructor runs, so the first
    // object still exists when the second is constructed. Being static, the arrays can be used in
    // the lambdas without a capture.
    alignas(TestChannels) static uint8_t channels[2][sizeof(TestChannels)];
    alignas(RCMapper) static uint8_t maps[2][sizeof(RCMapper)];
    expect_panic(
        [] {
            new (channels[0]) TestChannels();
            new (channels[1]) TestChannels();
        },
        "RC_Channels must be singleton");
    expect_panic(
        [] {
            new (maps[0]) RCMapper();
            new (maps[1]) RCMapper();
        },
        "RCMapper must be singleton");
}

}  // namespace

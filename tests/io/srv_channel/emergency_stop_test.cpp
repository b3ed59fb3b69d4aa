// The emergency stop and the radio failsafe on the host board: the pilot's switches (SBUS
// frames on the RC input pin) stop the range outputs while fixed pulses stay, the stop is
// logged, and scaled pass-through channels go to their trim in RC failsafe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/srv_channel/srv_channels.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using namespace servo_test;

// The three positions of a switch, well apart from each other.
constexpr uint16_t SWITCH_LOW = 1100;
constexpr uint16_t SWITCH_MIDDLE = 1500;
constexpr uint16_t SWITCH_HIGH = 1900;
// Long enough for a switch to pass its debounce and the 10 Hz read.
constexpr uint32_t SWITCH_SETTLE_MS = 400;

std::vector<uint64_t> logged_events(const Rig &rig)
{
    std::vector<uint64_t> ids;
    // The loop runs over a member of the temporary log, which keeps the whole log alive until the
    // loop ends. The ids come out in the order they were logged.
    for (const logreader::Record &r : rig.log().records) {
        if (r.name == "EV") {
            ids.push_back(r["Id"].u);
        }
    }
    return ids;
}

TEST(EmergencyStop, ASwitchStopsTheRangeOutputsWhileFixedPulsesStay)
{
    const Params params = {
        {"SERVO1_FUNCTION", F::k_motor1},   {"SERVO2_FUNCTION", F::k_motor1 + 1}, {"SERVO3_FUNCTION", F::k_trim},
        {"SERVO4_FUNCTION", F::k_throttle}, {"RC7_OPTION", float(RC_Channel::AUX_FUNC::MOTOR_ESTOP)},
    };
    on_board(params, [](Rig &rig) {
        // Function k_motor1 is given a range of 0-1000, so 600 becomes 1100 + 0.6 * 800 = 1580. In
        // the stop such range outputs fall to their minimum, 1100.
        SRV_Channels::set_range(F::k_motor1, 1000);
        SRV_Channels::set_output_scaled(F::k_motor1, 600);
        SRV_Channels::set_output_scaled(F::k_throttle, 50);
        // Output 2 gets a pulse width directly instead of a scaled value. It is handed to every
        // run below, so it is written during the stop too, and the stop must leave its 1400 alone,
        // like the trim of output 3.
        auto mixer = [] { SRV_Channels::set_output_pwm(F(F::k_motor1 + 1), 1400); };
        const std::vector<double> running = {1580, 1400, 1500, 1500};
        const std::vector<double> stopped = {1100, 1400, 1500, 1100};
        auto widths = [&] { return std::vector<double>{rig.width(1), rig.width(2), rig.width(3), rig.width(4)}; };

        // Starts from a settled low position, so that the later move to high is a real change of
        // the switch.
        rig.set_rc(7, SWITCH_LOW);
        rig.run_ms(SWITCH_SETTLE_MS, mixer);
        EXPECT_EQ(widths(), running);
        EXPECT_FALSE(SRV_Channels::get_emergency_stop());

        rig.set_rc(7, SWITCH_HIGH);
        rig.run_ms(SWITCH_SETTLE_MS, mixer);
        EXPECT_TRUE(SRV_Channels::get_emergency_stop());
        EXPECT_EQ(widths(), stopped);

        // The middle leaves the stop as it is.
        rig.set_rc(7, SWITCH_MIDDLE);
        rig.run_ms(SWITCH_SETTLE_MS, mixer);
        EXPECT_EQ(widths(), stopped);

        rig.set_rc(7, SWITCH_LOW);
        rig.run_ms(SWITCH_SETTLE_MS, mixer);
        EXPECT_EQ(widths(), running);
        // Two events for two changes, the stop and its end. Neither the low position at the start
        // nor the middle one adds an event.
        EXPECT_EQ(logged_events(rig), (std::vector<uint64_t>{54, 55}));
    });
}

TEST(EmergencyStop, TheSwitchHighAtBootStartsInStop)
{
    const Params params = {{"SERVO1_FUNCTION", F::k_motor1}, {"RC7_OPTION", float(RC_Channel::AUX_FUNC::MOTOR_ESTOP)}};
    on_board(params, [](Rig &rig) {
        // The rig's boot has already run the switches' start-up with all inputs at 1500, so the
        // high position has to be set and start-up run a second time.
        rig.set_rc(7, SWITCH_HIGH);
        // Long enough for frames with the new pulse to be read, yet far below the settle time, so
        // the stop seen below comes from `init` and not from the regular switch reading.
        rig.run_ms(50);
        // The switches' start-up, with the switch up.
        rig.rc.init();
        EXPECT_TRUE(SRV_Channels::get_emergency_stop());
        SRV_Channels::set_range(F::k_motor1, 1000);
        // The demand is given after the stop is on: 600 would be 1580 us, but the output stays at
        // 1100.
        SRV_Channels::set_output_scaled(F::k_motor1, 600);
        rig.run_ms(10);
        EXPECT_EQ(rig.width(1), 1100);
    });
}

TEST(EmergencyStop, TheArmingStopSwitchSetsClearsAndArms)
{
    const Params params = {{"RC8_OPTION", float(RC_Channel::AUX_FUNC::ARM_EMERGENCY_STOP)}};
    on_board(params, [](Rig &rig) {
        struct Step {
            uint16_t pulse;
            bool stop;
            size_t arm_calls;
        };
        // Low sets the stop, the middle clears it, and high clears it and arms. `arm_calls` is the
        // total so far, so the rows with 0 also show that setting and clearing the stop do not
        // arm. High comes after a low, so the stop it clears was really on.
        const Step steps[] = {
            {SWITCH_LOW, true, 0},
            {SWITCH_MIDDLE, false, 0},
            {SWITCH_LOW, true, 0},
            {SWITCH_HIGH, false, 1},
        };
        for (const Step &s : steps) {
            rig.set_rc(8, s.pulse);
            rig.run_ms(SWITCH_SETTLE_MS);
            EXPECT_EQ(SRV_Channels::get_emergency_stop(), s.stop) << s.pulse;
            EXPECT_EQ(rig.targets.arming_calls.size(), s.arm_calls) << s.pulse;
        }
        // The recorder writes the method first and then whether checks were asked for: method 2,
        // with checks.
        EXPECT_EQ(rig.targets.arming_calls.back(), "arm(2,1)");
    });
}

TEST(EmergencyStop, MaskedScaledChannelsGoToTrimInRadioFailsafe)
{
    // Mask 0x1 covers output 1 alone. Outputs 1 and 3 share RC input 2, one scaled and one raw,
    // and output 2 is scaled from input 3, so the three differ just in how the failsafe treats
    // them.
    const Params params = {
        {"SERVO1_FUNCTION", F::k_rcin1_mapped + 1}, {"SERVO2_FUNCTION", F::k_rcin1_mapped + 2},
        {"SERVO3_FUNCTION", F::k_rcin1 + 1},        {"SERVO_RC_FS_MSK", 0x1},
        {"SERVO1_TRIM", 1450},
    };
    on_board(params, [](Rig &rig) {
        rig.set_rc(2, 1700);
        rig.set_rc(3, 1700);
        rig.run_ms(50);
        // 1700 and not a value shifted by the trim: the scaled input is laid over minimum to
        // maximum, and the trim of 1450 plays no part until the failsafe.
        EXPECT_EQ(rig.width(1), 1700);
        EXPECT_EQ(rig.width(2), 1700);

        // The flag is set by hand while frames keep coming. The inputs therefore still move to
        // 1300, which separates an output that follows from one that holds.
        rig.rc.failsafe = true;
        rig.set_rc(2, 1300);
        rig.set_rc(3, 1300);
        rig.run_ms(50);
        EXPECT_EQ(rig.width(1), 1450) << "in the mask: its trim";
        EXPECT_EQ(rig.width(2), 1700) << "not in the mask: the last value";
        EXPECT_EQ(rig.width(3), 1300) << "raw pass-through follows the input";

        rig.rc.failsafe = false;
        // No new pulse is sent: the scaled outputs pick up the 1300 that arrived during the
        // failsafe as soon as it ends.
        rig.run_ms(50);
        EXPECT_EQ(rig.width(1), 1300);
        EXPECT_EQ(rig.width(2), 1300);
    });
}

}  // namespace

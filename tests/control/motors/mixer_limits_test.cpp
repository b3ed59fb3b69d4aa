// What the mixers do at their limits: the matrix mixer's priorities when the demands do not
// fit, the lost motor and the boosted limits of the remaining ones in flight, the frames'
// arming texts, the motor test of a frame without a table, and the tri, single and
// coaxial mixers' own edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "control/motors/motors_coax.h"
#include "control/motors/motors_single.h"
#include "control/motors/motors_tri.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/control/motors/motors_rig.h"

namespace {

using namespace motors_test;
using sim::world::Quat;
using sim::world::Vec3;

// --- Priorities of the matrix mixer ------------------------------------------------------

TEST(MatrixMixer, DemandsThatDoNotFitGiveWayByPriority)
{
    struct Case {
        const char *name;
        Demand demand;
        float thrust[4];  // quad X motors 0-3 (front right, rear left, front left, rear right)
        NV_Motors::Limits limits;
    };
    const Case cases[] = {
        // Roll and pitch scaled to the room below hover; yaw and throttle held.
        {"full roll at hover", {1, 0, 0, 0.35f}, {0, 0.7f, 0.7f, 0}, {true, true, true, false, false}},
        // The motors leave yaw no room: it gets its headroom of 0.2 (then scaled with the rest).
        {"yaw headroom", {1, 0, 1, 0.35f}, {0.35f - 0.35f / 0.6f * 0.4f, 0.7f, 0.35f + 0.35f / 0.6f * 0.4f, 0},
         {true, true, true, false, false}},
        // Yaw alone up to the room the motors leave at hover.
        {"yaw room", {0, 0, 1, 0.35f}, {0.7f, 0.7f, 0, 0}, {false, false, true, false, false}},
        {"no throttle", {0.2f, 0, 0, 0}, {0, 0, 0, 0}, {true, true, true, true, false}},
        // Full throttle: the attitude keeps its share, the throttle gives way.
        {"full throttle", {0.2f, 0, 0, 1}, {0.8f, 1, 1, 0.8f}, {false, false, false, false, true}},
    };
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}}, [&](Rig &rig) {
        rig.world().hold(Quat());
        rig.arm();
        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.demand.throttle = 1.0f;
        rig.run_ms(1500);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            rig.demand = c.demand;
            rig.passes(2);
            for (uint8_t i = 0; i < 4; i++) {
                EXPECT_NEAR(rig.matrix->get_thrust(i), c.thrust[i], 1e-5) << "motor " << int(i);
            }
            const NV_Motors::Limits &l = rig.motors.get_limits();
            EXPECT_EQ(l.roll, c.limits.roll);
            EXPECT_EQ(l.pitch, c.limits.pitch);
            EXPECT_EQ(l.yaw, c.limits.yaw);
            EXPECT_EQ(l.throttle_lower, c.limits.throttle_lower);
            EXPECT_EQ(l.throttle_upper, c.limits.throttle_upper);
        }
    });
}

// --- A lost motor in flight --------------------------------------------------------------

// The attitude controller and the flight mode for the tests: level, no yaw rate, no
// vertical speed, from the world's truth (PID on roll and pitch).
struct Stabiliser {
    float hover;
    double roll_i = 0;
    double pitch_i = 0;

    void operator()(Rig &rig)
    {
        const sim::world::BodyState &s = rig.world().state();
        auto clamp = [](double v) { return float(v > 1 ? 1 : (v < -1 ? -1 : v)); };
        roll_i += s.attitude.roll() * double(PASS_S);
        pitch_i += s.attitude.pitch() * double(PASS_S);
        rig.demand.roll = clamp(-1.0 * s.attitude.roll() - 0.5 * roll_i - 0.16 * s.rates_body.x);
        rig.demand.pitch = clamp(-1.0 * s.attitude.pitch() - 0.5 * pitch_i - 0.16 * s.rates_body.y);
        rig.demand.yaw = clamp(-0.3 * s.rates_body.z);
        rig.demand.throttle = float(double(hover) + 0.1 * s.velocity_ned.z);
    }
};

// Spooled up on the test stand, then let go 30 m up, level and still, with the test's
// attitude controller.
Stabiliser hover_in_the_air(Rig &rig)
{
    constexpr float HOVER = 0.42f;
    rig.world().hold(Quat());
    rig.arm();
    rig.spool = Spool::THROTTLE_UNLIMITED;
    rig.demand.throttle = HOVER;
    rig.run_ms(1500);
    rig.world().place_in_air({0, 0, -30}, {}, Quat());
    return Stabiliser{HOVER};
}

TEST(MatrixMixer, LostMotorIsFoundAndTheOthersBoosted)
{
    on_board({{"FRAME_CLASS", 2}, {"FRAME_TYPE", 1}}, [](Rig &rig) {
        Stabiliser stabilise = hover_in_the_air(rig);
        rig.each_pass = [&](uint32_t) { stabilise(rig); };
        rig.run_ms(1000);
        EXPECT_TRUE(rig.motors.get_thrust_balanced());

        // Motor 3 (rear right) dies. The vehicle's thrust-loss check sets the boost once the
        // mixer finds the thrust uneven.
        rig.world().set_motor_health(3, 0.0);
        bool boosted = false;
        bool yaw_given_up = false;
        double worst_tilt = 0;
        rig.each_pass = [&](uint32_t) {
            stabilise(rig);
            if (!rig.motors.get_thrust_balanced() && !boosted) {
                boosted = true;
                rig.motors.set_thrust_boost(true);
            }
            yaw_given_up = yaw_given_up || rig.motors.get_limits().yaw;
            worst_tilt = std::fmax(worst_tilt, rig.world().state().attitude.tilt());
        };
        rig.run_ms(3000);
        EXPECT_TRUE(boosted);
        EXPECT_EQ(rig.motors.get_lost_motor(), 3);
        EXPECT_TRUE(rig.motors.get_thrust_boost());
        EXPECT_FLOAT_EQ(rig.motors.get_thrust_boost_ratio(), 1.0f);
        EXPECT_TRUE(yaw_given_up);
        EXPECT_LT(sim::world::rad_to_deg(worst_tilt), 40.0) << "flies on five motors";
        EXPECT_FALSE(rig.world().crash().crashed());

        // The motor comes back: the thrust evens out and the mixer ends the boost.
        rig.world().set_motor_health(3, 1.0);
        rig.run_ms(3000);
        EXPECT_TRUE(rig.motors.get_thrust_balanced());
        EXPECT_FALSE(rig.motors.get_thrust_boost());

        // The record shows both: boost (bit 0) while unbalanced (bit 1 clear).
        bool seen_boost = false;
        const logreader::Log log = rig.log();
        EXPECT_EQ(log.error, "");
        for (const logreader::Record &r : log.records) {
            seen_boost = seen_boost || (r.name == "MOTB" && r["FailFlags"].u == 1);
        }
        EXPECT_TRUE(seen_boost);
    });
}

TEST(MatrixMixer, FourMotorsNeverCountAsUnbalanced)
{
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}}, [](Rig &rig) {
        Stabiliser stabilise = hover_in_the_air(rig);
        rig.world().set_motor_health(1, 0.0);
        rig.each_pass = [&](uint32_t) {
            stabilise(rig);
            EXPECT_TRUE(rig.motors.get_thrust_balanced());
        };
        rig.run_ms(1000);
        EXPECT_EQ(rig.motors.get_lost_motor(), 1) << "the motor the others could not help";
    });
}

// --- Arming texts ------------------------------------------------------------------------

TEST(MotorChecks, ArmingTextsInTheirOrder)
{
    struct Case {
        Params params;
        const char *text;  // "" when the checks pass
    };
    const Case cases[] = {
        {{{"FRAME_CLASS", 0}}, "Check frame class and type"},
        {{{"FRAME_CLASS", 2}, {"FRAME_TYPE", 2}}, "Check frame class and type"},
        {{{"FRAME_CLASS", 15}}, "Check frame class and type"},
        // Output 3 taken before the mixer could give it motor 3.
        {{{"FRAME_CLASS", 1}, {"SERVO3_FUNCTION", 1}}, "no SERVOx_FUNCTION set to Motor3"},
        {{{"FRAME_CLASS", 1}, {"MOT_SPIN_MIN", 0.35f}, {"MOT_PWM_MIN", 2000}}, "MOT_SPIN_MIN too high 0.35 > 0.3"},
        {{{"FRAME_CLASS", 1}, {"MOT_SPIN_ARM", 0.2f}, {"MOT_PWM_MIN", 2000}}, "MOT_SPIN_ARM > MOT_SPIN_MIN"},
        {{{"FRAME_CLASS", 1}, {"MOT_PWM_MIN", 2000}, {"MOT_PWM_MAX", 1000}}, "Check MOT_PWM_MIN and MOT_PWM_MAX"},
        {{{"FRAME_CLASS", 1}}, ""},
        {{{"FRAME_CLASS", 7}, {"SERVO7_FUNCTION", 1}}, "no SERVOx_FUNCTION set to Motor7 for tail servo"},
        {{{"FRAME_CLASS", 7}}, ""},
        {{{"FRAME_CLASS", 8}, {"MOT_SPIN_MIN", 0.35f}}, ""},  // the single and coaxial frames: the frame only
        {{{"FRAME_CLASS", 10}, {"MOT_SPIN_MIN", 0.35f}}, "MOT_SPIN_MIN too high 0.35 > 0.3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        on_board(c.params, [&](Rig &rig) {
            char text[50] = "";
            EXPECT_EQ(rig.motors.arming_checks(sizeof(text), text), c.text[0] == '\0');
            EXPECT_STREQ(text, c.text);
            // The motor test asks for the frame only.
            char test_text[50] = "";
            EXPECT_EQ(rig.motors.motor_test_checks(sizeof(test_text), test_text), rig.motors.initialised_ok());
        });
    }
}

TEST(MotorChecks, TriWithoutTailServoFailsItsFrameCheckOnTheNextUpdate)
{
    on_board({{"FRAME_CLASS", 7}}, [](Rig &rig) {
        EXPECT_TRUE(rig.motors.initialised_ok());
        rig.set("SERVO7_FUNCTION", 0);
        SRV_Channels::update_aux_servo_function();
        rig.motors.set_frame_class_and_type(NV_Motors::MOTOR_FRAME_TRI, NV_Motors::MOTOR_FRAME_TYPE_X);
        EXPECT_FALSE(rig.motors.initialised_ok());
    });
}

TEST(MotorTest, FrameWithoutTableDrivesEveryMotorOfATestPosition)
{
    on_board({{"FRAME_CLASS", 15}}, [](Rig &rig) {
        ASSERT_NE(rig.matrix, nullptr);
        rig.world().hold(Quat());
        rig.matrix->add_motor_raw(0, -1, 1, 1, 1);
        rig.matrix->add_motor_raw(1, 1, -1, 1, 1);
        rig.matrix->add_motor_raw(2, 1, 1, -1, 2);
        EXPECT_TRUE(rig.matrix->is_motor_enabled(1));
        rig.arm();
        rig.instead_of_output = [&] {
            rig.motors.output_min();
            rig.motors.output_test_seq(1, 1300);
        };
        rig.run_ms(20);
        EXPECT_EQ(rig.pulse(0), 1300);
        EXPECT_EQ(rig.pulse(1), 1300);
        EXPECT_EQ(rig.pulse(2), 1000);
        // Only while armed with the interlock.
        rig.interlock_switch = false;
        rig.instead_of_output = [&] {
            rig.motors.output_min();
            rig.motors.output_test_seq(2, 1400);
        };
        rig.run_ms(20);
        EXPECT_EQ(rig.pulse(2), 1000);
    });
}

TEST(MotorChecks, SecondMatrixMixerOrLandingGearStopsTheSystem)
{
    alignas(NV_MotorsMatrix) static uint8_t mixers[2][sizeof(NV_MotorsMatrix)];
    alignas(NV_LandingGear) static uint8_t gears[2][sizeof(NV_LandingGear)];
    board_test::expect_panic_in_setup(
        [] {
            new (mixers[0]) NV_MotorsMatrix(400);
            new (mixers[1]) NV_MotorsMatrix(400);
        },
        "NV_MotorsMatrix must be singleton");
    board_test::expect_panic_in_setup(
        [] {
            new (gears[0]) NV_LandingGear();
            new (gears[1]) NV_LandingGear();
        },
        "NV_LandingGear must be singleton");
}

// --- The tri, single and coaxial mixers --------------------------------------------------

TEST(TriMixer, TailServoTravelAndLimit)
{
    struct Case {
        float servo_angle;
        float yaw;
        double pivot_deg;
        bool yaw_limit;
    };
    const Case cases[] = {
        {30, 1.0f, 30.0, false},
        {30, 1.2f, 30.0, true},  // asin(0.6) = 36.87 degrees, beyond the travel
        {30, -0.5f, -14.4775, false},
        {90, 1.0f, 80.0, false},  // the stored 90 is used as 80
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.servo_angle << " yaw " << c.yaw);
        on_board({{"FRAME_CLASS", 7}}, [&](Rig &rig) {
            rig.world().hold(Quat());
            rig.arm();
            rig.spool = Spool::THROTTLE_UNLIMITED;
            rig.demand = {0, 0, 0, 0.4f};
            rig.run_ms(1500);
            rig.set("MOT_YAW_SV_ANGLE", c.servo_angle);
            rig.demand.yaw = c.yaw;
            rig.passes(1);
            // The range follows the stored travel on the first pass, then the used one.
            EXPECT_EQ(SRV_Channels::srv_channel(6)->get_limit(), uint16_t(c.servo_angle * 100));
            rig.passes(20);
            auto &tri = static_cast<NV_MotorsTri &>(rig.motors);
            EXPECT_NEAR(sim::world::rad_to_deg(tri.get_pivot_angle()), c.pivot_deg, 1e-3);
            EXPECT_EQ(rig.motors.get_limits().yaw, c.yaw_limit);
            const float used = std::fmin(c.servo_angle, 80.0f);
            EXPECT_EQ(rig.get("MOT_YAW_SV_ANGLE"), used);
            EXPECT_EQ(SRV_Channels::srv_channel(6)->get_limit(), uint16_t(used * 100));
            // The tail servo on output 7: 1500 us plus 400 us at full travel.
            EXPECT_NEAR(rig.pulse(6), 1500 + 400 * c.pivot_deg / double(used), 1.5);
            // The tilted rear rotor (world rotor 2) gives the same lift as the front pair
            // (rotors 0 and 1): its thrust was divided by the tilt's cosine. At 80 degrees
            // the rear motor runs out of thrust first.
            if (c.pivot_deg < 45) {
                rig.run_ms(300);
                const sim::world::World &w = rig.world();
                const double lift = w.rotor_thrust_n(2) * std::cos(double(tri.get_pivot_angle()));
                EXPECT_NEAR(lift, w.rotor_thrust_n(0), 0.03 * w.rotor_thrust_n(0));
                EXPECT_NEAR(lift, w.rotor_thrust_n(1), 0.03 * w.rotor_thrust_n(1));
            }
        });
    }
}

TEST(SingleMixer, FlapsFollowThePilotWhileShutDown)
{
    on_board({{"FRAME_CLASS", 8}}, [](Rig &rig) {
        rig.world().hold(Quat());
        rig.motors.set_radio_passthrough(0.5f, -0.25f, 0, 0);
        rig.run_ms(50);
        // Flaps front, right, rear, left on outputs 1-4; opposite pairs opposite.
        EXPECT_EQ(rig.pulse(0), 1700);
        EXPECT_EQ(rig.pulse(1), 1400);
        EXPECT_EQ(rig.pulse(2), 1300);
        EXPECT_EQ(rig.pulse(3), 1600);
        EXPECT_EQ(rig.pulse(4), 1000) << "the motor stopped";
    });
}

TEST(CoaxMixer, ZeroThrottleLimitsRollAndPitchAndDividesByHalf)
{
    on_board({{"FRAME_CLASS", 9}}, [](Rig &rig) {
        rig.world().hold(Quat());
        rig.arm();
        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.run_ms(1500);
        rig.demand = {0.2f, -0.1f, 0, 0};
        rig.passes(2);
        auto &coax = static_cast<NV_MotorsCoax &>(rig.motors);
        EXPECT_FLOAT_EQ(coax.get_flap(0), 0.4f);
        EXPECT_FLOAT_EQ(coax.get_flap(1), -0.2f);
        EXPECT_FLOAT_EQ(coax.get_flap(2), -0.4f);
        EXPECT_FLOAT_EQ(coax.get_flap(3), 0.2f);
        EXPECT_TRUE(rig.motors.get_limits().roll);
        EXPECT_TRUE(rig.motors.get_limits().pitch);
        EXPECT_TRUE(rig.motors.get_limits().throttle_lower);
    });
}

}  // namespace

// What the multirotor layer learns and compensates on the host board with the world: the
// hover throttle learnt and kept across a reboot, the lift a sagging pack takes away
// given back (the MOTB record showing it), the battery current limit, including a pack
// below its lowest voltage, and the air density ratio.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/control/motors/motors_rig.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace motors_test;
using sim::world::Quat;

// The board's analog battery sense as the battery monitor reads it.
const Params ANALOG_BATTERY = {{"BATT_MONITOR", 4}};
void calibrate_battery_sense(Rig &rig)
{
    rig.set("BATT_VOLT_MULT", 11);
    rig.set("BATT_AMP_PERVLT", 40);
}

Params with(Params params, const Params &more)
{
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

// Armed on the test stand at full authority with `throttle`.
void spool_up(Rig &rig, float throttle)
{
    rig.world().hold(Quat());
    rig.arm();
    rig.spool = Spool::THROTTLE_UNLIMITED;
    rig.demand.throttle = throttle;
    rig.run_ms(1500);
}

// Numbers the boots (child processes) hand back to the test.
double *shared_results(size_t count)
{
    void *p = mmap(nullptr, count * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<double *>(p);
}

double world_thrust(Rig &rig)
{
    double sum = 0;
    sim::world::World &w = rig.world();
    for (int r = 0; r < w.rotor_count(); r++) {
        sum += w.rotor_thrust_n(r);
    }
    return sum;
}

TEST(HoverLearning, LearnsTheHeldThrottleAndKeepsItWhenAsked)
{
    struct Case {
        int learn;
        bool learns;
        bool kept;
    };
    const Case cases[] = {{2, true, true}, {1, true, false}, {0, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MOT_HOVER_LEARN " << c.learn);
        sim::board::testing::TempDir flash;
        Options options;
        options.folder = flash.path();
        const Params params = {{"FRAME_CLASS", 1}, {"MOT_HOVER_LEARN", float(c.learn)}};
        // The vehicle's 100 Hz learning while it hovers steadily, for 10 s: the learnt value
        // moves a first-order step with a 10 s time constant toward the held 0.5.
        double learnt = 0.35;
        for (int i = 0; i < 1000 && c.learns; i++) {
            learnt += 0.01 / 10.01 * (0.5 - learnt);
        }
        EXPECT_NEAR(learnt, c.learns ? 0.35 + 0.15 * (1 - std::exp(-1.0)) : 0.35, 2e-3);
        on_board(params, [&](Rig &rig) {
            spool_up(rig, 0.5f);
            rig.each_pass = [&](uint32_t pass) {
                if (pass % 4 == 0) {
                    rig.motors.update_throttle_hover(0.01f);
                }
            };
            rig.run_ms(10000);
            EXPECT_NEAR(rig.motors.get_throttle_hover_param(), learnt, 1e-4);
            rig.each_pass = {};
            rig.disarm();
            rig.run_ms(3000);  // the save reaches the flash
        }, options);
        on_board(params, [&](Rig &rig) {
            EXPECT_NEAR(rig.get("MOT_THST_HOVER"), c.kept ? learnt : 0.35, 1e-4) << "after the reboot";
        }, options);
    }
}

// The hover throttle is used within 0.125..0.6875, learnt or set.
TEST(HoverLearning, HoverThrottleIsHeldWithinItsRange)
{
    on_board({{"FRAME_CLASS", 1}, {"MOT_THST_HOVER", 0.9f}}, [](Rig &rig) {
        EXPECT_FLOAT_EQ(rig.motors.get_throttle_hover(), 0.6875f);
        rig.set("MOT_THST_HOVER", 0.05f);
        EXPECT_FLOAT_EQ(rig.motors.get_throttle_hover(), 0.125f);
        spool_up(rig, 1.0f);
        for (int i = 0; i < 2000; i++) {
            rig.motors.update_throttle_hover(0.01f);
        }
        EXPECT_FLOAT_EQ(rig.motors.get_throttle_hover_param(), 0.6875f);
    });
}

// A pack that sags under load: the thrust the world's rotors give at a fixed throttle,
// with the compensation against a pack that does not sag.
TEST(VoltageCompensation, GivesBackTheLiftOfASaggingPack)
{
    struct Case {
        const char *name;
        double resistance_ohm;
        double charge;
        bool compensate;
        bool raw_voltage;  // MOT_OPTIONS bit 0
    };
    const Case cases[] = {
        {"stiff full pack", 0.001, 1.0, false, true},
        {"soft pack", 0.15, 1.0, false, true},
        {"soft pack, raw voltage", 0.15, 1.0, true, true},
        {"pack at 20 %", 0.001, 0.2, false, false},
        {"pack at 20 %, resting voltage", 0.001, 0.2, true, false},
    };
    double *thrust = shared_results(5);
    ASSERT_NE(thrust, nullptr);
    for (size_t i = 0; i < 5; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Options options;
        sim::world::VehicleParams vehicle = sim::world::make_vehicle(*sim::world::find_frame("quad-x"));
        vehicle.battery.internal_resistance_ohm = c.resistance_ohm;
        vehicle.battery.initial_charge = c.charge;
        options.vehicle = vehicle;
        Params params = with(ANALOG_BATTERY, {{"FRAME_CLASS", 1}, {"MOT_OPTIONS", c.raw_voltage ? 1.0f : 0.0f}});
        if (c.compensate) {
            params.push_back({"MOT_BAT_VOLT_MAX", 16.8f});
            params.push_back({"MOT_BAT_VOLT_MIN", 13.2f});
        }
        on_board(params, [&](Rig &rig) {
            calibrate_battery_sense(rig);
            spool_up(rig, 0.5f);
            rig.run_ms(c.raw_voltage ? 2000 : 8000);  // the resting voltage's filter: 0.5 Hz
            thrust[i] = world_thrust(rig);

            const Thrust_Linearization &lin = rig.motors.thrust_linearization();
            const float volts = c.raw_voltage ? rig.battery.voltage() : rig.battery.voltage_resting_estimate();
            if (c.compensate) {
                const double ratio = std::fmin(std::fmax(double(volts), 13.2), 16.8) / 16.8;
                EXPECT_NEAR(lin.get_battery_voltage_ratio(), ratio, 0.005);
                const double f = lin.get_battery_voltage_ratio();
                EXPECT_NEAR(lin.get_lift_max(), f * (1 - 0.65) + 0.65 * f * f, 1e-5);
                EXPECT_LT(lin.get_lift_max(), 0.95);
            } else {
                EXPECT_EQ(lin.get_lift_max(), 1.0f);
                EXPECT_EQ(lin.get_battery_voltage_ratio(), 1.0f);
            }
            // The motors' record carries the same.
            const logreader::Record *last = nullptr;
            const logreader::Log log = rig.log();
            for (const logreader::Record &r : log.records) {
                last = r.name == "MOTB" ? &r : last;
            }
            ASSERT_NE(last, nullptr);
            EXPECT_NEAR((*last)["LiftMax"].d, lin.get_lift_max(), 0.01);
            EXPECT_NEAR((*last)["BatVolt"].d, lin.get_battery_voltage_ratio(), 0.01);
            EXPECT_NEAR((*last)["ThrOut"].d, 0.5, 1e-3);
            EXPECT_EQ((*last)["FailFlags"].u, 2u) << "balanced, no boost";
        }, options);
    }
    // Sag and discharge take lift away; the compensation gives most of it back.
    EXPECT_LT(thrust[1], 0.9 * thrust[0]);
    EXPECT_LT(std::fabs(thrust[2] - thrust[0]), 0.3 * std::fabs(thrust[1] - thrust[0]));
    EXPECT_LT(thrust[3], 0.95 * thrust[0]);
    EXPECT_LT(std::fabs(thrust[4] - thrust[0]), 0.3 * std::fabs(thrust[3] - thrust[0]));
    munmap(thrust, 5 * sizeof(double));
}

TEST(CurrentLimit, HoldsTheCurrentAndFullyLimitsAPackBelowItsLowestVoltage)
{
    struct Case {
        const char *name;
        float current_max;
        float volt_min;
        double limit_at_most;
    };
    const Case cases[] = {
        {"above the limit", 20, 0, 0.9},
        // Below MOT_BAT_VOLT_MIN by more than its sag allows: no current is left, so the
        // limit falls to its floor (it must not come back up).
        {"pack below its lowest voltage", 200, 18, 0.2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        sim::world::VehicleParams vehicle = sim::world::make_vehicle(*sim::world::find_frame("quad-x"));
        vehicle.battery.internal_resistance_ohm = 0.1;
        options.vehicle = vehicle;
        const Params params =
            with(ANALOG_BATTERY, {{"FRAME_CLASS", 1}, {"MOT_BAT_CURR_MAX", c.current_max}, {"MOT_BAT_VOLT_MIN", c.volt_min},
                                  {"MOT_BAT_CURR_TC", 1}});
        on_board(params, [&](Rig &rig) {
            calibrate_battery_sense(rig);
            spool_up(rig, 0.3f);
            rig.demand.throttle = 0.9f;
            rig.run_ms(1000);
            ASSERT_GT(rig.battery.get_resistance(), 0.0f) << "the monitor has its estimate";
            std::vector<float> limits;
            rig.each_pass = [&](uint32_t) { limits.push_back(rig.motors.get_throttle_limit()); };
            rig.run_ms(8000);
            EXPECT_LE(rig.motors.get_throttle_limit(), c.limit_at_most + 1e-6);
            EXPECT_GE(rig.motors.get_throttle_limit(), 0.2f);
            const float hover = rig.motors.get_throttle_hover();
            EXPECT_NEAR(rig.motors.get_thrust_ceiling(), hover + (1 - hover) * rig.motors.get_throttle_limit(), 1e-5);
            EXPECT_TRUE(rig.motors.get_limits().throttle_upper);
            if (c.volt_min > 0) {
                for (size_t i = 1; i < limits.size(); i++) {
                    ASSERT_LE(limits[i], limits[i - 1]) << "pass " << i;
                }
            } else {
                EXPECT_LT(rig.world().battery().current_a(), 1.3 * double(c.current_max));
            }
        }, options);
    }
}

TEST(CurrentLimit, OffWithoutACurrentReading)
{
    on_board({{"FRAME_CLASS", 1}, {"MOT_BAT_CURR_MAX", 5}}, [](Rig &rig) {
        spool_up(rig, 0.9f);
        EXPECT_EQ(rig.motors.get_throttle_limit(), 1.0f) << "no battery monitor";
        EXPECT_EQ(rig.motors.get_thrust_ceiling(), 1.0f);
    });
}

TEST(AirDensity, DemandsScaleWithTheThinnerAir)
{
    struct Case {
        float ratio;
        float gain;  // the ratio used, held within 0.5..1.25, or 1 when not trusted
    };
    const Case cases[] = {{1.0f, 1.0f}, {0.8f, 1.25f}, {1.4f, 0.8f}, {0.4f, 2.0f}, {0.2f, 1.0f}, {1.6f, 1.0f}};
    on_board({{"FRAME_CLASS", 1}}, [&](Rig &rig) {
        spool_up(rig, 0.3f);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "ratio " << c.ratio);
            // The pulse at the scaled throttle in standard air...
            Rig::set_air_density_ratio(1.0f);
            rig.demand.throttle = 0.3f * c.gain;
            rig.run_ms(20);
            const double expected = rig.pulse(0);
            // ... is the pulse of the throttle in the thinner air.
            Rig::set_air_density_ratio(c.ratio);
            rig.demand.throttle = 0.3f;
            rig.run_ms(20);
            EXPECT_NEAR(rig.pulse(0), expected, 1.0);
            EXPECT_NEAR(rig.motors.get_throttle_out(), 0.3f, 1e-6) << "the delivered throttle without the gain";
        }
        Rig::set_air_density_ratio(1.0f);
    });
}

}  // namespace

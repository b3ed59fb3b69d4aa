// The compass front end's calibrations on the host board, against the world's compasses:
// the commands and their refusals, the calibration thread, MAG_CAL_PROGRESS in turn
// across the compasses on a port short of room, a calibration that finds an external
// compass's mounting, the fixed-yaw calibration and in-flight learning.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/system_info.h"
#include "board/chibios/rc_output_board_links.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "io/notify/notify.h"
#include "sensors/compass/declination.h"
#include "sim/board/world_driver.h"
#include "sim/devices/ist8308.h"
#include "sim/devices/ist8310.h"
#include "sim/world/geodesy.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/compass/cal_board.h"
#include "tests/sim/board/fresh_process.h"

namespace cal_test {
namespace {

using sim::board::testing::in_fresh_process;
using Status = CompassCalibrator::Status;

constexpr uint16_t START = 42424;
constexpr uint16_t ACCEPT = 42425;
constexpr uint16_t CANCEL = 42426;

// The calibration thread, when it exists.
bool find_thread(const char *name, ChibiOS::ThreadStackInfo &found)
{
    ChibiOS::ThreadStackInfo info;
    for (uint32_t i = 0; ChibiOS::thread_stack_info(i, get_main_thread(), info); i++) {
        if (strcmp(info.name, name) == 0) {
            found = info;
            return true;
        }
    }
    return false;
}

// The stack this board gives a thread asked for with `bytes`: that of a thread asked for
// so, parked for the rest of the test.
uint32_t stack_given_for(uint32_t bytes)
{
    const Functor park(nullptr, [](void *) {
        while (true) {
            hal.scheduler->delay(1000);
        }
    });
    ChibiOS::ThreadStackInfo info;
    if (!hal.scheduler->thread_create(park, "stackref", bytes, NV_HAL::Scheduler::PRIORITY_IO, 0) ||
        !find_thread("stackref", info)) {
        return 0;
    }
    return info.stack_total;
}

std::vector<mavlink_mag_cal_progress_t> progress(Vehicle &v)
{
    return v.peer.all<mavlink_mag_cal_progress_t>(MAVLINK_MSG_ID_MAG_CAL_PROGRESS);
}

// Commands the ground station may send wrong: each refused without starting anything.
TEST(CompassCalibration, CommandsOutOfRangeOrWhileArmedAreRefused)
{
    EXPECT_TRUE(in_fresh_process([] {
        CalBoard board;
        board.run([](Vehicle &v) {
            struct Case {
                uint16_t command;
                float mask;
                bool armed;
            };
            const Case cases[] = {
                {START, 0, true}, {START, -1, false}, {START, 256, false}, {START, NAN, false},
                {START, INFINITY, false}, {ACCEPT, 256, false}, {ACCEPT, -0.5f, false}, {CANCEL, NAN, false},
                {CANCEL, 300, false}, {42427, 1, false},
            };
            for (const Case &c : cases) {
                hal.util->set_soft_armed(c.armed);
                EXPECT_EQ(v.command(c.command, c.mask), MAV_RESULT_FAILED) << c.command << " " << c.mask;
            }
            hal.util->set_soft_armed(false);
            v.run(100);
            EXPECT_TRUE(v.sent("Disarm to allow compass calibration"));
            EXPECT_FALSE(v.compass.is_calibrating());
            EXPECT_FALSE(v.compass.compass_cal_requires_reboot());
            ChibiOS::ThreadStackInfo info;
            EXPECT_FALSE(find_thread("compasscal", info));
        });
    }));
}

// A mask with an unhealthy compass: the healthy one starts (the calibration thread comes,
// learning is switched off), then the whole mask is cancelled and the command fails.
// The thread stays, and with it the need of a reboot.
TEST(CompassCalibration, AMaskWithAnUnhealthyCompassIsCancelledWhole)
{
    sim::world::WorldOptions options;
    options.compasses.push_back(sim::world::CompassParams{{500.0, 200.0, -300.0}, 40.0, {}});
    EXPECT_TRUE(in_fresh_process([&] {
        CalBoard board(options);
        // Found after the board's two, as priority 2.
        board.add<sim::devices::Ist8308>(sim::devices::CompassChip::Placement{
            sim::board::i2c_controller(1), 0x0C, 2, sim::devices::mounting(0, 0, 0)});
        board.run(
            [&](Vehicle &v) {
                ASSERT_EQ(v.compass.get_count(), 3);
                board.world().faults().compass_failed[2] = true;
                v.run(700);
                ASSERT_TRUE(v.compass.healthy(0));
                ASSERT_FALSE(v.compass.healthy(2));

                EXPECT_EQ(v.command(START, 0b101), MAV_RESULT_FAILED);
                ChibiOS::ThreadStackInfo thread;
                ASSERT_TRUE(find_thread("compasscal", thread));
                EXPECT_EQ(thread.priority, 58);
                EXPECT_EQ(thread.stack_total, stack_given_for(2048));
                EXPECT_EQ(v.compass.get_learn_type(), 0) << "compass 0 was started";
                EXPECT_EQ(v.stored("COMPASS_LEARN"), 0.0f);
                EXPECT_TRUE(v.compass.compass_cal_requires_reboot());
                v.run(200);
                EXPECT_FALSE(v.compass.is_calibrating());
                EXPECT_TRUE(v.compass.send_mag_cal_progress(v.link));
                v.run(100);
                EXPECT_TRUE(progress(v).empty());

                // Compasses 0 and 1 alone start; a cancel keeps the need of a reboot.
                EXPECT_EQ(v.command(START, 0b011), MAV_RESULT_ACCEPTED);
                v.run(100);
                EXPECT_TRUE(v.compass.is_calibrating());
                EXPECT_EQ(v.command(CANCEL, 0), MAV_RESULT_ACCEPTED);
                v.run(100);
                EXPECT_FALSE(v.compass.is_calibrating());
                EXPECT_TRUE(v.compass.compass_cal_requires_reboot());
            },
            600 * SECOND, [] { test_board::set_param("COMPASS_LEARN", 1, true); });
    }));
}

// MAG_CAL_PROGRESS goes out for each calibration in turn; a port without room for the
// next one gets nothing more in that call, and the next call starts with that one.
TEST(CompassCalibration, AShortPortResumesWithTheSameCalibrator)
{
    EXPECT_TRUE(in_fresh_process([] {
        CalBoard board;
        board.run([](Vehicle &v) {
            ASSERT_EQ(v.command(START, 0), MAV_RESULT_ACCEPTED);
            v.run(100);
            v.peer.clear();
            const uint16_t refused_before = v.link.out_of_space_count();
            // Room for one frame of 39 bytes at a time.
            v.port.tx_capacity = 60;
            std::vector<bool> results;
            for (int call = 0; call < 3; call++) {
                results.push_back(v.compass.send_mag_cal_progress(v.link));
                v.peer.poll();
            }
            v.port.tx_capacity = 4096;
            results.push_back(v.compass.send_mag_cal_progress(v.link));
            v.peer.poll();
            EXPECT_EQ(results, (std::vector<bool>{false, false, false, true}));
            EXPECT_EQ(v.link.out_of_space_count() - refused_before, 3);

            std::vector<uint8_t> order;
            for (const mavlink_mag_cal_progress_t &p : progress(v)) {
                order.push_back(p.compass_id);
                EXPECT_EQ(p.cal_mask, 0b11);
                EXPECT_EQ(p.cal_status, uint8_t(Status::RUNNING_STEP_ONE));
                EXPECT_EQ(p.attempt, 1);
                EXPECT_LT(p.completion_pct, 33);
            }
            // The turn starts after compass 0; every refused one goes first in the next call.
            EXPECT_EQ(order, (std::vector<uint8_t>{1, 0, 1, 0, 1}));
            v.compass.cancel_calibration_all();
        });
    }));
}

// The world's attitude and place now, as the fixed-yaw calibration is told them.
struct Pose {
    Matrix3f body_to_ned;
    float yaw_deg;
    float lat_deg;
    float lon_deg;
};

Pose pose_now(sim::world::World &world)
{
    sim::board::advance_world(NV_HAL::micros64());
    Pose p;
    Vector3f axes[3];
    for (int i = 0; i < 3; i++) {
        sim::world::Vec3 unit;
        (i == 0 ? unit.x : i == 1 ? unit.y : unit.z) = 1.0;
        const sim::world::Vec3 e = world.state().attitude.rotate(unit);
        axes[i] = Vector3f(float(e.x), float(e.y), float(e.z));
    }
    p.body_to_ned = Matrix3f(Vector3f(axes[0].x, axes[1].x, axes[2].x), Vector3f(axes[0].y, axes[1].y, axes[2].y),
                             Vector3f(axes[0].z, axes[1].z, axes[2].z));
    p.yaw_deg = float(sim::world::rad_to_deg(world.state().attitude.yaw()));
    const sim::world::Geodetic g = world.location();
    p.lat_deg = float(g.lat_deg);
    p.lon_deg = float(g.lon_deg);
    return p;
}

Location location_of(const Pose &p)
{
    return Location(int32_t(lrint(double(p.lat_deg) * 1e7)), int32_t(lrint(double(p.lon_deg) * 1e7)), 0,
                    Location::AltFrame::ABSOLUTE);
}

// The field the tables expect in the body frame at a pose, milligauss.
Vector3f expected_body_field(const Pose &p)
{
    return p.body_to_ned.mul_transpose(NV_Declination::get_earth_field_ga(location_of(p)) * 1000.0f);
}

// World compass `index`'s hard iron, milligauss, body axes.
Vector3f hard_iron(sim::world::World &world, int index)
{
    const sim::world::Vec3 &h = world.options().compasses[size_t(index)].offset_nt;
    return Vector3f(float(h.x / 100.0), float(h.y / 100.0), float(h.z / 100.0));
}

::testing::AssertionResult near(const Vector3f &a, const Vector3f &b, float within)
{
    if ((a - b).length() <= within) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") is not within " << within
                                         << " of (" << b.x << ", " << b.y << ", " << b.z << ")";
}

// At the world's place and true yaw the offsets bring each uncorrected field to the
// field the tables expect (minus the hard iron, give or take the tables' error), and the
// soft iron goes back to none; all saved. What cannot work is refused with its text.
TEST(CompassCalibration, FixedYawSetsOffsetsFromTheExpectedField)
{
    EXPECT_TRUE(in_fresh_process([] {
        CalBoard board;
        board.run([&](Vehicle &v) {
            sim::world::World &world = *sim::board::active_world();
            sim::board::advance_world(NV_HAL::micros64());
            world.hold(sim::world::Quat::from_euler(0.15, -0.1, 1.2));
            v.compass.set_and_save_offsets(0, Vector3f(10, -5, 3));
            v.compass.set_and_save_diagonals(0, Vector3f(1.1f, 0.9f, 1.05f));
            v.compass.set_and_save_offdiagonals(0, Vector3f(0.02f, -0.01f, 0.03f));
            v.run(300);

            const Pose pose = pose_now(world);
            Vector3f uncorrected[2];
            for (uint8_t i = 0; i < 2; i++) {
                ASSERT_TRUE(v.compass.get_uncorrected_field(i, uncorrected[i]));
            }
            ASSERT_EQ(v.compass.mag_cal_fixed_yaw(pose.yaw_deg, 0, pose.lat_deg, pose.lon_deg, false),
                      MAV_RESULT_ACCEPTED);
            const Vector3f expected = expected_body_field(pose);
            EXPECT_TRUE(near(v.compass.get_offsets(0), expected - uncorrected[0], 0.05f));
            EXPECT_TRUE(near(v.compass.get_offsets(1), expected - uncorrected[1], 0.05f));
            EXPECT_TRUE(near(v.compass.get_offsets(0), -hard_iron(world, 0), 15.0f));
            EXPECT_TRUE(near(v.compass.get_offsets(1), -hard_iron(world, 1), 15.0f));
            EXPECT_TRUE(near(v.stored_vector("COMPASS_OFS"), v.compass.get_offsets(0), 1e-4f));
            EXPECT_TRUE(near(v.stored_vector("COMPASS_OFS2"), v.compass.get_offsets(1), 1e-4f));
            EXPECT_EQ(v.stored_vector("COMPASS_DIA"), Vector3f(1, 1, 1));
            EXPECT_EQ(v.stored_vector("COMPASS_ODI"), Vector3f());
            // Corrected, the field is the expected one.
            v.run(300);
            EXPECT_TRUE(near(v.compass.get_field(0), expected_body_field(pose_now(world)), 2.0f));

            struct Refusal {
                float yaw_deg, lat_deg, lon_deg;
                bool compass_1_dead;
                const char *text;
            };
            const Refusal refusals[] = {
                {NAN, pose.lat_deg, pose.lon_deg, false, nullptr},
                {pose.yaw_deg, 0.0f, 0.0f, false, "Mag: no position available"},
                {pose.yaw_deg, 90.0f, pose.lon_deg, false, "Mag: WMM table error"},
                {pose.yaw_deg, pose.lat_deg, pose.lon_deg, true, "Mag[1]: unhealthy\n"},
            };
            for (const Refusal &r : refusals) {
                board.world().faults().compass_failed[1] = r.compass_1_dead;
                v.run(700);
                v.peer.clear();
                EXPECT_EQ(v.compass.mag_cal_fixed_yaw(r.yaw_deg, 0, r.lat_deg, r.lon_deg, false), MAV_RESULT_FAILED);
                v.run(100);
                if (r.text != nullptr) {
                    EXPECT_TRUE(v.sent(r.text)) << r.text;
                }
            }
        });
    }));
}

// COMPASS_LEARN 3 keeps the compasses from yaw until a flight of 3 s in which the yaw
// estimator is sure of the yaw; then the offsets come from the fixed-yaw calibration and
// learning ends.
TEST(CompassCalibration, LearningInFlightSetsTheOffsetsOnceTheYawIsSure)
{
    EXPECT_TRUE(in_fresh_process([] {
        CalBoard board;
        board.run(
            [&](Vehicle &v) {
                sim::world::World &world = *sim::board::active_world();
                sim::board::advance_world(NV_HAL::micros64());
                world.hold(sim::world::Quat::from_euler(0.05, 0.1, -2.0));
                EXPECT_FALSE(v.compass.use_for_yaw(0));
                EXPECT_FALSE(v.compass.use_for_yaw());
                v.run(300);
                EXPECT_TRUE(v.sent("CompassLearn: Initialised"));

                const Pose pose = pose_now(world);
                v.links.fix_type = NV_CompassLinks::GPS_FIX_3D;
                v.links.gps_location = location_of(pose);
                v.links.yaw_estimator = true;
                v.links.yaw_valid = true;
                v.links.yaw_rad = radians(pose.yaw_deg);
                v.links.yaw_variance = 0.001f;
                hal.util->set_soft_armed(true);
                v.links.flying_ms = 2900;
                v.run(500);
                EXPECT_EQ(v.compass.get_learn_type(), 3) << "not flying long enough";
                v.links.flying_ms = 3000;
                v.links.yaw_variance = 0.0f;
                v.run(500);
                EXPECT_EQ(v.compass.get_learn_type(), 3) << "a variance of 0 is no estimate";
                EXPECT_TRUE(NV_Notify::flags.compass_cal_active);

                v.links.yaw_variance = 0.001f;
                v.run(300);
                EXPECT_TRUE(v.sent("CompassLearn: Finished"));
                EXPECT_FALSE(NV_Notify::flags.compass_cal_active);
                EXPECT_EQ(v.compass.get_learn_type(), 0);
                EXPECT_EQ(v.stored("COMPASS_LEARN"), 0.0f);
                EXPECT_TRUE(near(v.stored_vector("COMPASS_OFS"), -hard_iron(world, 0), 15.0f));
                EXPECT_TRUE(near(v.stored_vector("COMPASS_OFS2"), -hard_iron(world, 1), 15.0f));
                EXPECT_TRUE(v.compass.use_for_yaw(0));
                EXPECT_TRUE(v.compass.use_for_yaw());
                hal.util->set_soft_armed(false);
            },
            600 * SECOND, [] { test_board::set_param("COMPASS_LEARN", 3, true); });
    }));
}

// An external compass whose module is turned by 90 degrees about the vertical while
// COMPASS_ORIENT says it is not: the calibration finds the turn and saves it with the
// offsets, after which the compass reads the body's field.
TEST(CompassCalibration, AnExternalCompassTurnedGetsItsOrientationSaved)
{
    EXPECT_TRUE(in_fresh_process([] {
        CalBoard board;
        board.attached().sensors().lis3mdl.reset();
        board.attached().sensors().ist8310.reset();
        board.add<sim::devices::Ist8310>(sim::devices::CompassChip::Placement{
            sim::board::i2c_controller(1), 0x0E, 1, sim::devices::mounting(0, 180, 90)});
        board.run([&](Vehicle &v) {
            ASSERT_EQ(v.compass.get_count(), 1);
            ASSERT_EQ(v.command(START, 0, 0, 1), MAV_RESULT_ACCEPTED);
            EXPECT_TRUE(v.tumble_until([&] { return !v.compass.is_calibrating(); }, 300000));
            v.run(500);
            bool found = false;
            for (const std::string &t : v.texts()) {
                found = found || t.rfind("Mag(0) new orientation: 2 was 0 ", 0) == 0;
            }
            EXPECT_TRUE(found);
            EXPECT_EQ(v.stored("COMPASS_ORIENT"), 2.0f);
            sim::world::World &world = *sim::board::active_world();
            EXPECT_TRUE(near(v.stored_vector("COMPASS_OFS"), -hard_iron(world, 1), 3.0f));
            v.run(300);
            EXPECT_TRUE(near(v.compass.get_field(0), world_field(1) - hard_iron(world, 1), 5.0f));
        });
    }));
}

// Each motor alone while the vehicle is held: its vector points along the world's
// interference of that rotor; then with all four running the compensation takes their
// fields away.
TEST(CompassCalibration, PerMotorCompensationTakesEachMotorsFieldAway)
{
    sim::world::WorldOptions options;
    options.compasses[0].interference_nt_per_rotor_a = {
        {1500.0, 0.0, -1000.0}, {0.0, -1250.0, 750.0}, {-1000.0, 1000.0, 0.0}, {500.0, 600.0, 1500.0}};
    EXPECT_TRUE(in_fresh_process([&] {
        CalBoard board(options);
        board.run([&](Vehicle &v) {
            using F = SRV_Channel::Aux_servo_function_t;
            sim::world::World &world = *sim::board::active_world();
            sim::board::advance_world(NV_HAL::micros64());
            world.hold(sim::world::Quat());
            for (uint8_t m = 0; m < 4; m++) {
                const std::string name = "SERVO" + std::to_string(m + 1) + "_FUNCTION";
                test_board::set_param(name.c_str(), float(F::k_motor1 + m));
            }
            ChibiOS::BoardRCOutputLinks::set_servo_links({SRV_Channels::is_GPIO, SRV_Channels::channel_function});
            hal.rcout->init();
            hal.rcout->force_safety_off();
            // What the motors library sets.
            hal.rcout->set_esc_scaling(1000, 2000);
            SRV_Channels::enable_aux_servos();
            v.servos.init();
            auto motor = [](uint8_t m) { return F(F::k_motor1 + m); };
            auto all_motors = [&](uint16_t pulse) {
                for (uint8_t m = 0; m < 4; m++) {
                    SRV_Channels::set_output_pwm(motor(m), pulse);
                }
            };
            // The vehicle's battery task smooths the voltage at 10 Hz.
            Compass_PerMotor &per_motor = v.compass.per_motor();
            per_motor.set_voltage(float(world.battery().voltage()));
            uint32_t pass = 0;
            auto battery_task = [&] {
                if (pass++ % 10 == 0) {
                    sim::board::advance_world(NV_HAL::micros64());
                    per_motor.set_voltage(0.9f * per_motor.get_voltage() + 0.1f * float(world.battery().voltage()));
                }
            };
            auto with_update = [&] {
                battery_task();
                per_motor.calibration_update();
            };
            constexpr uint16_t IDLE_US = 1000;
            constexpr uint16_t LOAD_US = 1600;
            all_motors(IDLE_US);
            v.run(500, battery_task);

            per_motor.calibration_start();
            for (uint8_t m = 0; m < 4; m++) {
                SRV_Channels::set_output_pwm(motor(m), LOAD_US);
                v.run(1500, with_update);
                SRV_Channels::set_output_pwm(motor(m), IDLE_US);
                v.run(400, with_update);
            }
            per_motor.calibration_end();
            EXPECT_EQ(v.stored("COMPASS_PMOT_EN"), 1.0f);

            const std::vector<sim::world::RotorGeometry> &rotors = world.vehicle().frame.rotors;
            Vector3f total_interference;
            all_motors(LOAD_US);
            v.run(300, battery_task);
            for (uint8_t m = 0; m < 4; m++) {
                const std::string name = "COMPASS_PMOT" + std::to_string(m + 1);
                const Vector3f pmot = v.stored_vector(name.c_str());
                for (size_t r = 0; r < rotors.size(); r++) {
                    if (rotors[r].output != m) {
                        continue;
                    }
                    const sim::world::Vec3 &w = options.compasses[0].interference_nt_per_rotor_a[r];
                    const Vector3f per_amp(float(w.x), float(w.y), float(w.z));
                    EXPECT_LT(degrees(pmot.angle(per_amp)), 3.0f) << name;
                    total_interference += per_amp * float(world.rotor_current_a(int(r)) / 100.0);
                }
            }
            v.run(1000, battery_task);
            const Vector3f loaded = v.compass.get_field(0);
            all_motors(IDLE_US);
            v.run(1000, battery_task);
            const Vector3f idle = v.compass.get_field(0);
            EXPECT_GT(total_interference.length(), 40.0f);
            EXPECT_LT((loaded - idle).length(), 0.1f * total_interference.length())
                << "loaded (" << loaded.x << ", " << loaded.y << ", " << loaded.z << ") idle (" << idle.x << ", "
                << idle.y << ", " << idle.z << ")";
        });
    }));
}

}  // namespace
}  // namespace cal_test

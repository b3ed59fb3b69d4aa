// The ground tools on the host board, against the pulses on the output probes: the
// ground station's motor test with its refusals and the failsafes it suspends; the ESC
// calibration at boot, with the world holding the vehicle; the compass-motor calibration
// measuring the world's interference of the motor current on the compass. The ground
// station starts the tools with its commands over the link.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/commands.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr int MOTORS = 4;
constexpr uint16_t DO_MOTOR_TEST = 209;
constexpr uint16_t PREFLIGHT_CALIBRATION = 241;
// The board boots with its outputs' safety off, as a board without a safety switch.
const std::map<std::string, float> SAFETY_OFF = {{"BRD_SAFETY_DEFLT", 0}};
// The pack's voltage and current measured on the board's pads, as the host board's divider
// and current sensor scale them (the monitor's own parameters exist once BATT_MONITOR is
// stored).
const std::map<std::string, float> CURRENT_SENSOR = {{"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}};

std::map<std::string, float> with(std::map<std::string, float> a, const std::map<std::string, float> &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// The pulse on each motor output's probe, µs.
std::vector<double> motor_pulses(VehicleBoard &board)
{
    std::vector<double> out;
    for (int output = 0; output < MOTORS; output++) {
        out.push_back(board.attached->probes().pulse(output).width_us);
    }
    return out;
}

// DO_MOTOR_TEST: motor `seq` (from 1), the throttle type and value, the timeout (s) and the
// number of motors to test one after another.
mavlink_command_long_t motor_test(float seq, float type, float value, float timeout_s, float count)
{
    return command_long(DO_MOTOR_TEST, {seq, type, value, timeout_s, count});
}

// What the motor outputs did, sampled every 10 ms: for each stretch of time, the output
// that ran at the test's pulse (-1 for none) and how long.
struct Stretch {
    int output;
    double seconds;
};

std::vector<Stretch> record_outputs(VehicleBoard &board, double test_pulse_us, uint64_t us)
{
    std::vector<Stretch> stretches;
    for (uint64_t t = 0; t < us; t += 10 * MS) {
        board.run(10 * MS);
        const std::vector<double> pulses = motor_pulses(board);
        int running = -1;
        int at_test_pulse = 0;
        for (int i = 0; i < MOTORS; i++) {
            if (fabs(pulses[i] - test_pulse_us) < 2.0) {
                running = i;
                at_test_pulse++;
            }
        }
        EXPECT_LE(at_test_pulse, 1) << "at " << t / MS << " ms";
        if (stretches.empty() || stretches.back().output != running) {
            stretches.push_back({running, 0.0});
        }
        stretches.back().seconds += 0.01;
    }
    return stretches;
}

std::vector<uint8_t> results_of(VehicleBoard &board, uint16_t command)
{
    std::vector<uint8_t> out;
    for (const mavlink_command_ack_t &ack : board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK)) {
        if (ack.command == command) {
            out.push_back(ack.result);
        }
    }
    return out;
}

// Four motors at 50 % for 2 s each: one output after another at 1500 µs (the middle of
// the 1000..2000 µs range), each once, 1 s of pause between, the others at their minimum;
// then the test ends by itself, and the failsafes it switched off are back as stored.
TEST(MotorTestCommand, SpinsEachMotorInTurnAndRestoresTheFailsafes)
{
    TempDir dir;
    store_params(dir.path(), with(SAFETY_OFF, {{"FS_THR_ENABLE", 1}, {"FS_GCS_ENABLE", 1}, {"FS_EKF_ACTION", 2}}));
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start();
        f.board.gcs.clear();
        f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_COMMAND_LONG, motor_test(1, 0, 50, 2, 4));
        f.board.run(20 * MS);
        EXPECT_EQ(results_of(f.board, DO_MOTOR_TEST), std::vector<uint8_t>{MAV_RESULT_ACCEPTED});
        EXPECT_TRUE(heard(f.board, "starting motor test"));
        EXPECT_TRUE(raviri.motors->armed());
        EXPECT_EQ(raviri.g.failsafe_throttle.get(), 0);
        EXPECT_EQ(raviri.g.failsafe_gcs.get(), 0);
        EXPECT_EQ(raviri.g.fs_ekf_action.get(), 0);

        const std::vector<Stretch> stretches = record_outputs(f.board, 1500.0, 12 * SECOND);
        std::vector<int> order;
        for (size_t i = 0; i < stretches.size(); i++) {
            const Stretch &s = stretches[i];
            if (s.output >= 0) {
                order.push_back(s.output);
                EXPECT_NEAR(s.seconds, 2.0, i == 0 ? 0.04 : 0.02) << "output " << s.output;
            } else if (!order.empty() && order.size() < size_t(MOTORS)) {
                EXPECT_NEAR(s.seconds, 1.0, 0.02) << "pause after output " << order.back();
            }
        }
        std::vector<int> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_TRUE(heard(f.board, "finished motor test"));
        EXPECT_FALSE(raviri.ap.motor_test);
        EXPECT_FALSE(raviri.motors->armed());
        for (const double pulse : motor_pulses(f.board)) {
            EXPECT_LT(pulse, 1100.0);
        }
        EXPECT_EQ(raviri.g.failsafe_throttle.get(), 1);
        EXPECT_EQ(raviri.g.failsafe_gcs.get(), 1);
        EXPECT_EQ(raviri.g.fs_ekf_action.get(), 2);
    }));
}

// A timeout beyond 600 s is cut to 600 s; a pulse of 700 µs, sent as the new value of the
// running test, stops it at once.
TEST(MotorTestCommand, LongTimeoutIsCutAndAPulseOutOfRangeStops)
{
    TempDir dir;
    store_params(dir.path(), SAFETY_OFF);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start();
        EXPECT_EQ(result_of(f.board, motor_test(1, 1, 1300, 900, 1)), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(raviri.motor_test.timeout_ms(), 600000u);
        f.board.run(SECOND);
        const std::vector<double> pulses = motor_pulses(f.board);
        EXPECT_EQ(std::count_if(pulses.begin(), pulses.end(), [](double p) { return fabs(p - 1300.0) < 2.0; }), 1);
        EXPECT_TRUE(raviri.ap.motor_test);
        EXPECT_FALSE(heard(f.board, "finished motor test"));

        EXPECT_EQ(result_of(f.board, motor_test(1, 1, 700, 2, 1)), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(heard(f.board, "finished motor test"));
        EXPECT_FALSE(raviri.ap.motor_test);
        EXPECT_FALSE(raviri.motors->armed());
        // Values no motor number or count can be are refused before any check.
        EXPECT_EQ(result_of(f.board, motor_test(-1, 0, 50, 2, 1)), MAV_RESULT_DENIED);
        EXPECT_EQ(result_of(f.board, motor_test(1, 0, 50, 2, 300)), MAV_RESULT_DENIED);
        EXPECT_FALSE(raviri.ap.motor_test);
    }));
}

// The test refuses (result 4) in flight, with the outputs' safety on and, for a throttle
// that is not a fixed pulse, with the radio not calibrated; each says why, at severity
// critical.
TEST(MotorTestCommand, Refusals)
{
    struct Row {
        const char *text;
        std::map<std::string, float> stored;
        std::function<void(Flight &)> set_up;
    };
    const Row rows[] = {
        {"Motor Test: vehicle not landed", SAFETY_OFF,
         [](Flight &f) {
             f.arm();
             ASSERT_TRUE(f.take_off_to(3.0));
         }},
        {"Motor Test: Safety switch", {{"BRD_SAFETY_DEFLT", 1}}, [](Flight &) {}},
        {"Motor Test: RC not calibrated", with(SAFETY_OFF, {{"RC1_MIN", 1400}}), [](Flight &) {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        TempDir dir;
        store_params(dir.path(), row.stored);
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start();
            row.set_up(f);
            EXPECT_EQ(result_of(f.board, motor_test(1, 0, 50, 2, 4)), MAV_RESULT_FAILED);
            const std::vector<HeardText> texts = heard_starting(f.board.gcs, "Motor Test:");
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].text, row.text);
            EXPECT_EQ(texts[0].severity, MAV_SEVERITY_CRITICAL);
            EXPECT_FALSE(raviri.ap.motor_test);
        }));
    }
}

// Throttle type 3 runs the per-motor compass calibration: each motor alone, its measured
// vector stored along the world's interference of that rotor (read back after a reboot).
TEST(MotorTestCommand, CompassCalibrationMeasuresEachMotor)
{
    sim::world::WorldOptions world;
    world.compasses[0].interference_nt_per_rotor_a = {
        {1500.0, 0.0, -1000.0}, {0.0, -1250.0, 750.0}, {-1000.0, 1000.0, 0.0}, {500.0, 600.0, 1500.0}};
    TempDir dir;
    store_params(dir.path(), with(SAFETY_OFF, {{"BATT_MONITOR", 4}}));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.world = world;
        Flight f(dir.path(), options);
        f.start();
        f.board.set_params(CURRENT_SENSOR);
        f.world().hold(f.world().state().attitude);
        EXPECT_EQ(result_of(f.board, motor_test(1, 3, 60, 2, 4)), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(f.board.run_until([] { return !raviri.ap.motor_test; }, 15 * SECOND));
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start();
        mavlink_param_value_t enabled{};
        ASSERT_TRUE(f.board.read_param("COMPASS_PMOT_EN", enabled));
        EXPECT_EQ(enabled.param_value, 1.0f);
        const std::vector<sim::world::RotorGeometry> &rotors = f.world().vehicle().frame.rotors;
        for (size_t r = 0; r < rotors.size(); r++) {
            const std::string name = "COMPASS_PMOT" + std::to_string(rotors[r].output + 1);
            double v[3] = {};
            for (int axis = 0; axis < 3; axis++) {
                mavlink_param_value_t value{};
                ASSERT_TRUE(f.board.read_param((name + "_" + "XYZ"[axis]).c_str(), value)) << name;
                v[axis] = value.param_value;
            }
            const sim::world::Vec3 &w = world.compasses[0].interference_nt_per_rotor_a[r];
            const double cosine = (v[0] * w.x + v[1] * w.y + v[2] * w.z) /
                                  (sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * sqrt(w.x * w.x + w.y * w.y + w.z * w.z));
            EXPECT_GT(cosine, cos(5.0 * M_PI / 180)) << name;
        }
    }));
}

// --- ESC calibration ---------------------------------------------------------------------

// A boot that never finishes its start-up: the board runs for `us` with the world holding
// the vehicle, the throttle stick at `throttle` from the start.
void boot_held(Flight &f, double throttle, uint64_t us)
{
    f.world().hold(f.world().state().attitude);
    f.sticks(0, 0, throttle, 0);
    f.board.run(us);
}

// The throttle held high at a normal boot arms the calibration for the next boot; that
// boot passes the pilot's throttle to the ESCs and never starts the vehicle.
TEST(EscCalibration, ThrottleHighAtBootCalibratesAtTheNextBoot)
{
    TempDir dir;
    store_params(dir.path(), SAFETY_OFF);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_held(f, 1.0, 5 * SECOND);
        EXPECT_TRUE(heard(f.board, "ESC calibration: Restart board"));
        EXPECT_FALSE(raviri.ap.initialised);
        EXPECT_EQ(raviri.g.esc_calibrate.get(), 1);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_held(f, 1.0, 5 * SECOND);
        EXPECT_TRUE(heard(f.board, "ESC calibration: Passing pilot throttle to ESCs"));
        EXPECT_FALSE(raviri.ap.initialised);
        EXPECT_EQ(raviri.g.esc_calibrate.get(), 0);
        for (const double throttle : {1.0, 0.5, 0.0}) {
            f.sticks(0, 0, throttle, 0);
            f.board.run(500 * MS);
            const double expected = 1000.0 + double(raviri.channel_throttle->get_control_in());
            for (const double pulse : motor_pulses(f.board)) {
                EXPECT_NEAR(pulse, expected, 2.0) << "throttle " << throttle;
            }
        }
    }));
}

// ESC_CALIBRATION 3: full throttle for 5 s, then zero for good, as soon as the outputs'
// safety is off; the board never starts.
TEST(EscCalibration, AutomaticCalibrationRunsFullThenZeroAndNeverStarts)
{
    TempDir dir;
    store_params(dir.path(), with(SAFETY_OFF, {{"ESC_CALIBRATION", 3}}));
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_held(f, 0.0, 0);
        ASSERT_TRUE(f.board.run_until([&] { return motor_pulses(f.board)[0] > 1990.0; }, 10 * SECOND));
        const uint64_t full_us = f.board.now();
        EXPECT_TRUE(heard(f.board, "ESC calibration: Auto calibration"));
        ASSERT_TRUE(f.board.run_until([&] { return motor_pulses(f.board)[0] < 1010.0; }, 6 * SECOND));
        EXPECT_NEAR(double(f.board.now() - full_us) * 1e-6, 5.0, 0.05);
        f.board.run(5 * SECOND);
        for (const double pulse : motor_pulses(f.board)) {
            EXPECT_NEAR(pulse, 1000.0, 2.0);
        }
        EXPECT_FALSE(raviri.ap.initialised);
        EXPECT_EQ(raviri.g.esc_calibrate.get(), 0);
    }));
}

// With the outputs' safety on, the calibration waits for the safety switch, reminding the
// pilot every 5 s, and drives no ESC meanwhile.
TEST(EscCalibration, WaitsForTheSafetySwitch)
{
    TempDir dir;
    store_params(dir.path(), {{"BRD_SAFETY_DEFLT", 1}, {"ESC_CALIBRATION", 3}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_held(f, 0.0, 12 * SECOND);
        EXPECT_TRUE(heard(f.board, "ESC calibration: Auto calibration"));
        const std::vector<HeardText> reminders = heard_starting(f.board.gcs, "ESC calibration: Push safety switch");
        ASSERT_GE(reminders.size(), 2u);
        EXPECT_NEAR(double(reminders[1].at_us - reminders[0].at_us) * 1e-6, 5.0, 0.1);
        for (const double pulse : motor_pulses(f.board)) {
            EXPECT_LT(pulse, 1010.0);
        }
        EXPECT_FALSE(raviri.motors->armed());
        EXPECT_FALSE(raviri.ap.initialised);
    }));
}

// --- Compass-motor calibration -----------------------------------------------------------

// The world's board compass sees the motor current's field, nT per A in body axes.
const sim::world::Vec3 INTERFERENCE_NT_PER_A = {400.0, -250.0, 600.0};

VehicleBoardOptions interfering_world()
{
    VehicleBoardOptions options;
    options.world.compasses[0].interference_nt_per_a = INTERFERENCE_NT_PER_A;
    return options;
}

const mavlink_command_long_t COMPASSMOT = command_long(PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 0, 1, 0});

// The ground station's acknowledgement that ends the calibration.
void acknowledge(Flight &f)
{
    mavlink_command_ack_t ack{};
    ack.command = PREFLIGHT_CALIBRATION;
    ack.result = MAV_RESULT_ACCEPTED;
    f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_COMMAND_ACK, ack);
}

// In a fresh process on a board in `dir` that measures the battery's current, the world
// holding the vehicle on its stand with the interference on its compass: starts the
// calibration (accepted at once, with its first texts), then runs `body`.
bool on_stand(const TempDir &dir, const std::function<void(Flight &)> &body)
{
    store_params(dir.path(), with(SAFETY_OFF, {{"BATT_MONITOR", 4}}));
    return in_fresh_process([&] {
        Flight f(dir.path(), interfering_world());
        f.start();
        f.board.set_params(CURRENT_SENSOR);
        f.world().hold(f.world().state().attitude);
        EXPECT_EQ(result_of(f.board, COMPASSMOT, 20 * MS), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(heard(f.board, "Starting calibration"));
        EXPECT_TRUE(heard(f.board, "Current"));
        EXPECT_TRUE(raviri.motors->armed());
        body(f);
    });
}

// The ground station's acknowledgement ends the calibration; the motors stop.
void end_by_acknowledging(Flight &f)
{
    acknowledge(f);
    ASSERT_TRUE(f.board.run_until([] { return !raviri.ap.compassmot_running; }, SECOND));
    f.board.run(200 * MS);
    EXPECT_FALSE(raviri.motors->armed());
}

// The pilot's throttle raised on the stand measures the compensation per amp: the status
// comes faster than every 500 ms while the throttle passes to the ESCs, and the ground
// station's acknowledgement stores the compensation that cancels the world's
// interference, read back after a reboot.
TEST(CompassMot, CurrentCompensationMatchesTheWorldsInterference)
{
    TempDir dir;
    EXPECT_TRUE(on_stand(dir, [&](Flight &f) {
        f.sticks(0, 0, 0.6, 0);
        f.board.run(10 * SECOND);
        const std::vector<uint64_t> at = f.board.gcs.times(MAVLINK_MSG_ID_COMPASSMOT_STATUS);
        ASSERT_GT(at.size(), 15u);
        for (size_t i = 1; i < at.size(); i++) {
            EXPECT_LE(at[i] - at[i - 1], 540 * MS);
        }
        const mavlink_compassmot_status_t last =
            f.board.gcs.all<mavlink_compassmot_status_t>(MAVLINK_MSG_ID_COMPASSMOT_STATUS).back();
        EXPECT_NEAR(last.current, f.world().motor_current_a(), 1.5);
        EXPECT_GT(last.current, 3.0f);
        EXPECT_NEAR(last.throttle, 600, 20);
        for (const double pulse : motor_pulses(f.board)) {
            EXPECT_NEAR(pulse, 1000.0 + last.throttle, 5.0);
        }
        f.sticks(0, 0, 0, 0);
        f.board.run(SECOND);
        end_by_acknowledging(f);
        EXPECT_TRUE(heard(f.board, "Calibration successful"));
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start();
        EXPECT_EQ(raviri.compass.get_motor_compensation_type(), 2);
        // The compass reports mG (100 nT); the compensation cancels the interference.
        const char *axes[3] = {"COMPASS_MOT_X", "COMPASS_MOT_Y", "COMPASS_MOT_Z"};
        const double expected[3] = {-INTERFERENCE_NT_PER_A.x / 100, -INTERFERENCE_NT_PER_A.y / 100,
                                    -INTERFERENCE_NT_PER_A.z / 100};
        for (int i = 0; i < 3; i++) {
            mavlink_param_value_t v{};
            ASSERT_TRUE(f.board.read_param(axes[i], v));
            EXPECT_NEAR(v.param_value, expected[i], 0.5) << axes[i];
        }
    }));
}

// In current mode a throttle that never draws 3 A measures nothing: "Failed", and no
// compensation.
TEST(CompassMot, UnderThreeAmpsFails)
{
    TempDir dir;
    EXPECT_TRUE(on_stand(dir, [&](Flight &f) {
        f.sticks(0, 0, 0.35, 0);
        f.board.run(3 * SECOND);
        EXPECT_GT(f.world().motor_current_a(), 0.1);
        EXPECT_LT(f.world().motor_current_a(), 2.5);
        end_by_acknowledging(f);
        const std::vector<HeardText> failed = heard_starting(f.board.gcs, "Failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].severity, MAV_SEVERITY_NOTICE);
        EXPECT_FALSE(heard(f.board, "Calibration successful"));
        EXPECT_EQ(raviri.compass.get_motor_compensation_type(), 0);
    }));
}

// PREFLIGHT_CALIBRATION with param6 1 from the ground station.
MAV_RESULT compassmot_over_link(Flight &f)
{
    return result_of(f.board, COMPASSMOT, 20 * MS);
}

// Without a current sensor the calibration goes by the throttle; it refuses (result 1)
// with the compass off or failed, the radio not calibrated, the throttle up or the vehicle
// not landed, each with its text at severity critical. The link refuses any calibration of
// an armed vehicle, and a disarmed one is always landed, so the last refusal is shown by
// starting the calibration in the main loop just after the landed flag is cleared.
TEST(CompassMot, ThrottleModeAndRefusals)
{
    struct Row {
        const char *text;
        std::map<std::string, float> stored;
        std::function<void(Flight &)> set_up;
        MAV_RESULT result;
        std::function<MAV_RESULT(Flight &)> start = compassmot_over_link;
    };
    const Row rows[] = {
        {"Throttle", SAFETY_OFF, [](Flight &) {}, MAV_RESULT_ACCEPTED},
        {"Compass disabled", with(SAFETY_OFF, {{"COMPASS_ENABLE", 0}}), [](Flight &) {},
         MAV_RESULT_TEMPORARILY_REJECTED},
        {"Check compass", SAFETY_OFF,
         [](Flight &f) {
             f.world().faults().compass_failed[0] = true;
             f.board.run(2 * SECOND);
         },
         MAV_RESULT_TEMPORARILY_REJECTED},
        {"RC not calibrated", with(SAFETY_OFF, {{"RC1_MIN", 1400}}), [](Flight &) {}, MAV_RESULT_TEMPORARILY_REJECTED},
        {"Throttle not zero", SAFETY_OFF,
         [](Flight &f) {
             f.sticks(0, 0, 0.3, 0);
             f.board.run(200 * MS);
         },
         MAV_RESULT_TEMPORARILY_REJECTED},
        {"Not landed", SAFETY_OFF, [](Flight &) {}, MAV_RESULT_TEMPORARILY_REJECTED,
         [](Flight &f) {
             MAV_RESULT result = MAV_RESULT(255);
             f.board.in_loop([&] {
                 raviri.ap.land_complete = false;
                 result = raviri.compassmot.start(*static_cast<GCS_MAVLINK_Raviri *>(raviri._gcs.chan(0)));
             });
             return result;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        TempDir dir;
        store_params(dir.path(), row.stored);
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start();
            row.set_up(f);
            f.board.gcs.clear();
            EXPECT_EQ(int(row.start(f)), int(row.result)) << all_heard(f.board.gcs);
            f.board.run(100 * MS);
            const std::vector<HeardText> texts = heard_starting(f.board.gcs, row.text);
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts[0].severity,
                      row.result == MAV_RESULT_ACCEPTED ? MAV_SEVERITY_INFO : MAV_SEVERITY_CRITICAL);
            EXPECT_EQ(bool(raviri.ap.compassmot_running), row.result == MAV_RESULT_ACCEPTED);
            EXPECT_EQ(raviri.motors->armed(), row.result == MAV_RESULT_ACCEPTED);
        }));
    }
}

}  // namespace

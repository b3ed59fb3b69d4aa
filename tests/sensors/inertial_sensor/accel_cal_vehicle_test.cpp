// The six-position accelerometer calibration of the vehicle on the host board,
// over MAVLink: a ground station starts it and, at each prompt, holds the world's
// vehicle on the test stand in the position asked for and confirms it. The board's two
// IMUs carry biases and scale errors that the calibration must find.
#include <gtest/gtest.h>

#include <math.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "tests/sensors/inertial_sensor/vehicle_ins.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace vehicle_ins;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::world::Quat;
using sim::world::Vec3;

constexpr uint16_t MAV_CMD_PREFLIGHT_CALIBRATION = 241;
constexpr uint16_t MAV_CMD_ACCELCAL_VEHICLE_POS = 42429;
constexpr float G = 9.80665f;
constexpr double DEG = M_PI / 180.0;

const Vec3 ACCEL_BIAS[2] = {{0.3, -0.2, 0.25}, {-0.15, 0.1, -0.3}};
const Vec3 ACCEL_SCALE_ERROR[2] = {{0.02, -0.015, 0.01}, {-0.01, 0.02, 0.015}};

// Both IMUs with their biases and scale errors, at a steady temperature.
sim::world::WorldOptions imus_with_errors()
{
    sim::world::WorldOptions options;
    for (int i = 0; i < 2; i++) {
        options.imus[i] = sim::world::ImuParams{};
        options.imus[i].accel_bias = ACCEL_BIAS[i];
        options.imus[i].accel_scale_error = ACCEL_SCALE_ERROR[i];
    }
    options.board_warmup_k = 0.0;
    return options;
}

Vector3f to_float(const Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

const char *const POSITION_NAMES[6] = {"level", "LEFT", "RIGHT", "DOWN", "UP", "BACK"};

// What the station does: how it confirms a position, where it holds the vehicle for each
// (roll, pitch in degrees), and what happens once it confirmed one.
struct Script {
    enum class Answer { command_ack, vehicle_position };
    Answer answer = Answer::command_ack;
    std::array<std::array<double, 2>, 6> attitude_deg = {{{0, 0}, {-90, 0}, {90, 0}, {0, -90}, {0, 90}, {180, 0}}};
    std::function<void(int position, VehicleBoard &board)> on_confirmed;
    // The station first answers the level prompt with positions not asked for.
    bool wrong_answers_first = false;
};

struct Outcome {
    std::string result;  // the text that ended the run
    uint64_t result_us = 0;
    std::vector<uint64_t> confirmed_us;
    int place_texts = 0;
};

bool is_result(const std::string &text)
{
    return text == "Calibration successful" || text == "Calibration FAILED" || text == "Calibration cancelled";
}

// The vehicle-position codes the vehicle sent since `from`.
std::vector<std::pair<uint64_t, float>> positions_sent(const VehicleBoard &board, size_t from = 0)
{
    std::vector<std::pair<uint64_t, float>> out;
    const std::vector<mavlink_message_t> &received = board.gcs.received;
    for (size_t i = from; i < received.size(); i++) {
        const mavlink_message_t &m = received[i];
        if (m.msgid != MAVLINK_MSG_ID_COMMAND_LONG || m.sysid != VEHICLE_SYSID) {
            continue;
        }
        mavlink_command_long_t c;
        mavlink_msg_command_long_decode(&m, &c);
        if (c.command == MAV_CMD_ACCELCAL_VEHICLE_POS) {
            out.push_back({board.gcs.received_us[i], c.param1});
        }
    }
    return out;
}

// Starts a calibration and plays the station's part until the run ends.
Outcome calibrate(VehicleBoard &board, const Script &script)
{
    Outcome out;
    const size_t first = board.gcs.received.size();
    command_long(board, MAV_CMD_PREFLIGHT_CALIBRATION, 0, 1);
    size_t seen = first;
    int asked = 0;      // the position asked for and not yet confirmed
    int confirmed = 0;  // the last position confirmed
    uint64_t confirm_at = 0;
    const uint64_t end = board.now() + 40 * SECOND;
    while (out.result.empty() && board.now() < end) {
        board.run(10 * MS);
        for (; seen < board.gcs.received.size(); seen++) {
            const mavlink_message_t &m = board.gcs.received[seen];
            if (m.msgid == MAVLINK_MSG_ID_STATUSTEXT) {
                mavlink_statustext_t t;
                mavlink_msg_statustext_decode(&m, &t);
                const std::string text = text_of(t);
                if (is_result(text)) {
                    out.result = text;
                    out.result_us = board.now();
                } else if (text.rfind("Place vehicle ", 0) == 0) {
                    out.place_texts++;
                    for (int k = 0; k < 6 && script.answer == Script::Answer::command_ack; k++) {
                        asked = text.find(POSITION_NAMES[k]) != std::string::npos ? k + 1 : asked;
                    }
                }
            } else if (m.msgid == MAVLINK_MSG_ID_COMMAND_LONG && script.answer == Script::Answer::vehicle_position) {
                mavlink_command_long_t c;
                mavlink_msg_command_long_decode(&m, &c);
                if (c.command == MAV_CMD_ACCELCAL_VEHICLE_POS && c.param1 >= 1 && c.param1 <= 6 &&
                    int(c.param1) != confirmed) {
                    asked = int(c.param1);
                }
            }
        }
        if (asked != 0 && confirm_at == 0) {
            const std::array<double, 2> &a = script.attitude_deg[size_t(asked - 1)];
            board.attached->world_now().hold(Quat::from_euler(a[0] * DEG, a[1] * DEG, 0.0));
            confirm_at = board.now() + 200 * MS;
        }
        if (confirm_at != 0 && board.now() >= confirm_at) {
            if (script.answer == Script::Answer::command_ack) {
                mavlink_command_ack_t ack{};
                ack.command = 0;
                ack.result = 1;
                ack.target_system = VEHICLE_SYSID;
                ack.target_component = 1;
                board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_ACK, ack);
            } else {
                if (script.wrong_answers_first && asked == 1) {
                    command_long(board, MAV_CMD_ACCELCAL_VEHICLE_POS, NAN);
                    command_long(board, MAV_CMD_ACCELCAL_VEHICLE_POS, 2);
                    board.run(100 * MS);
                }
                command_long(board, MAV_CMD_ACCELCAL_VEHICLE_POS, float(asked));
            }
            out.confirmed_us.push_back(board.now());
            confirmed = asked;
            asked = 0;
            confirm_at = 0;
            if (script.on_confirmed) {
                script.on_confirmed(confirmed, board);
            }
        }
    }
    return out;
}

// The published accel averaged over half a second.
Vector3f mean_accel(VehicleBoard &board, uint8_t instance)
{
    Vector3f sum;
    const int steps = 50;
    for (int i = 0; i < steps; i++) {
        board.run(10 * MS);
        sum += raviri.ins.get_accel(instance);
    }
    return sum / float(steps);
}

void expect_near(const Vector3f &a, const Vector3f &b, float tolerance, const std::string &what)
{
    EXPECT_LT((a - b).length(), tolerance) << what << ": " << a.x << " " << a.y << " " << a.z;
}

// What the calibration must have found for IMU i: its bias as offsets, scale factors that
// undo its scale errors.
void expect_calibrated(uint8_t i)
{
    const NV_InertialSensor &ins = raviri.ins;
    const std::string imu = "IMU " + std::to_string(i);
    expect_near(ins.get_accel_offsets(i), to_float(ACCEL_BIAS[i]), 0.02f, imu + " offsets");
    const Vec3 &e = ACCEL_SCALE_ERROR[i];
    expect_near(ins.get_accel_scale(i), Vector3f(float(1 / (1 + e.x)), float(1 / (1 + e.y)), float(1 / (1 + e.z))),
                0.002f, imu + " scales");
}

// A successful run from the station's side: the run ends in success, both IMUs read
// gravity when level, and the end is told again once a second.
void calibrate_successfully(VehicleBoard &board, const Script &script, Outcome &out)
{
    out = calibrate(board, script);
    ASSERT_EQ(out.result, "Calibration successful");
    ASSERT_EQ(out.confirmed_us.size(), 6u);
    for (uint8_t i = 0; i < 2; i++) {
        expect_calibrated(i);
    }
}

TEST(AccelCalOnTheHostBoard, SixPositionsFindTheOffsetsAndScalesOfBothImus)
{
    struct Case {
        const char *name;
        Script::Answer answer;
        int trim_option;
        Vector3f trim_deg;
        int place_texts;  // a station that answers by position ends the texts
    };
    const Case cases[] = {
        {"texts confirmed, trim of the level position", Script::Answer::command_ack, 1, Vector3f(2, -3, 0), 6},
        {"positions confirmed, trim to the body-fixed accel", Script::Answer::vehicle_position, 2, Vector3f(), 1},
    };
    for (const Case &c : cases) {
        TempDir dir;
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoard board(dir.path(), imus_with_errors());
            board.start();
            board.set_params({{"INS_TRIM_OPTION", float(c.trim_option)}});
            Script script;
            script.answer = c.answer;
            script.wrong_answers_first = true;
            script.attitude_deg[0] = {2, -3};  // "level" on a floor that is not
            Outcome out;
            calibrate_successfully(board, script, out);
            NV_InertialSensor &ins = raviri.ins;
            EXPECT_EQ(out.place_texts, c.place_texts);
            const std::vector<mavlink_command_ack_t> acks = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
            ASSERT_FALSE(acks.empty());
            EXPECT_EQ(acks.front().command, MAV_CMD_PREFLIGHT_CALIBRATION);
            EXPECT_EQ(acks.front().result, MAV_RESULT_ACCEPTED);
            // Positions not asked for are refused and change nothing.
            size_t refused = 0, taken = 0;
            for (const mavlink_command_ack_t &a : acks) {
                if (a.command == MAV_CMD_ACCELCAL_VEHICLE_POS) {
                    (a.result == MAV_RESULT_FAILED ? refused : taken)++;
                }
            }
            EXPECT_EQ(refused, c.answer == Script::Answer::vehicle_position ? 2u : 0u);
            EXPECT_EQ(taken, c.answer == Script::Answer::vehicle_position ? 6u : 0u);

            // The vehicle hands the new trim to the attitude reference, once.
            Vector3f trim;
            EXPECT_FALSE(ins.get_new_trim(trim)) << "handed out once";
            expect_near(raviri.ahrs.get_trim() * (180.0f / float(M_PI)), c.trim_deg, 0.2f, c.name);
            EXPECT_TRUE(ins.accel_cal_requires_reboot());

            const size_t after = board.gcs.received.size();
            board.attached->world_now().hold(Quat());
            board.run(200 * MS);
            for (uint8_t i = 0; i < 2; i++) {
                expect_near(mean_accel(board, i), Vector3f(0, 0, -G), 0.02f, "corrected level reading");
            }
            board.run(2500 * MS);
            const auto told = positions_sent(board, after);
            ASSERT_GE(told.size(), 2u) << c.name;
            for (size_t k = 0; k < told.size(); k++) {
                EXPECT_EQ(told[k].second, 16777215.0f);
                if (k > 0) {
                    EXPECT_NEAR(double(told[k].first - told[k - 1].first), 1.05e6, 0.1e6);
                }
            }
        })) << c.name;
    }
}

// While a run waits for a position the accels read as they are, turned by the board's
// orientation, and the calibrators see their samples in the frame of the board as
// mounted. A run that fails puts the accels back to raw until the next boot, which
// brings the saved calibration back; saving calibrators without a result keeps it.
TEST(AccelCalOnTheHostBoard, AFailedRunLeavesTheSavedCalibrationToTheNextBoot)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), imus_with_errors());
        board.start();
        Outcome out;
        calibrate_successfully(board, Script{}, out);
        board.run(2 * SECOND);  // the saves reach the flash

        NV_InertialSensor &ins = raviri.ins;
        // The attitude reference hands its board orientation to the inertial sensors
        // within a second (unsaved here, so the next boot is upright again).
        raviri.ahrs.params.board_orientation.set(ROTATION_ROLL_180);
        board.run(1100 * MS);
        ASSERT_EQ(ins.get_board_orientation(), ROTATION_ROLL_180);
        Script same_twice;
        same_twice.attitude_deg[1] = same_twice.attitude_deg[0];
        Vector3f raw_level, sampled_level;
        bool looked = false;
        same_twice.on_confirmed = [&](int position, VehicleBoard &b) {
            if (position != 2) {
                return;
            }
            looked = true;
            raw_level = ins.get_accel(0);
            b.run(20 * MS);
            EXPECT_TRUE(ins._acal_get_calibrator(0)->get_sample(0, sampled_level));
        };
        out = calibrate(board, same_twice);
        EXPECT_EQ(out.result, "Calibration FAILED");
        EXPECT_EQ(out.confirmed_us.size(), 2u);
        ASSERT_TRUE(looked);
        // The world's raw reading level: bias and scale error on -g, turned by roll 180.
        const Vec3 &b = ACCEL_BIAS[0];
        const Vec3 &e = ACCEL_SCALE_ERROR[0];
        const Vector3f raw(float(b.x), float(b.y), float(b.z - double(G) * (1 + e.z)));
        expect_near(raw_level, Vector3f(raw.x, -raw.y, -raw.z), 0.05f, "published during the run");
        expect_near(sampled_level, raw, 0.02f, "the calibrator's level sample");
        for (uint8_t i = 0; i < 2; i++) {
            EXPECT_TRUE(ins.get_accel_offsets(i).is_zero());
            EXPECT_EQ(ins.get_accel_scale(i), Vector3f(1, 1, 1));
        }
        board.run(2500 * MS);
        const auto told = positions_sent(board);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back().second, 16777216.0f);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), imus_with_errors());
        board.start();
        for (uint8_t i = 0; i < 2; i++) {
            expect_calibrated(i);
        }
        NV_InertialSensor &ins = raviri.ins;
        EXPECT_FALSE(ins.accel_cal_requires_reboot());
        // Saving with calibrators that found nothing keeps what is stored.
        ins.acal_init();
        ins._acal_save_calibrations();
        for (uint8_t i = 0; i < 2; i++) {
            expect_calibrated(i);
        }
    }));
}

// Runs that end early: the same position twice, a chip that stops while a sample is
// collected and an accel whose fit is out of bounds; and one held while the vehicle is
// armed, which asks on once disarmed.
TEST(AccelCalOnTheHostBoard, RunsThatFailOrAreCancelled)
{
    struct Case {
        const char *name;
        std::function<void(sim::world::WorldOptions &, Script &)> setup;
        const char *result;
        size_t confirmed;
        float told_after;  // the position code repeated afterwards, 0: none
        bool timed_out;    // a sample that did not grow
        bool held;         // still running, waiting for the vehicle to disarm
    };
    const Case cases[] = {
        {"the same position twice",
         [](sim::world::WorldOptions &, Script &s) { s.attitude_deg[3] = s.attitude_deg[1]; }, "Calibration FAILED",
         4, 16777216.0f, false, false},
        {"a chip that stops while collecting",
         [](sim::world::WorldOptions &, Script &s) {
             s.on_confirmed = [](int position, VehicleBoard &b) {
                 if (position == 3) {
                     b.attached->sensors().bmi270->set_stalled(true);
                 }
             };
         },
         "Calibration FAILED", 3, 16777216.0f, true, false},
        {"arming", [](sim::world::WorldOptions &, Script &s) {
             s.on_confirmed = [](int position, VehicleBoard &) {
                 if (position == 2) {
                     hal.util->set_soft_armed(true);
                 }
             };
         },
         "", 2, 0.0f, false, true},
        {"an accel reading 20 % low",
         [](sim::world::WorldOptions &o, Script &) { o.imus[0].accel_scale_error = {-0.2, -0.2, -0.2}; },
         "Calibration FAILED", 6, 16777216.0f, false, false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        EXPECT_TRUE(in_fresh_process([&] {
            sim::world::WorldOptions options = imus_with_errors();
            Script script;
            c.setup(options, script);
            VehicleBoard board(dir.path(), options);
            board.start();
            const Outcome out = calibrate(board, script);
            EXPECT_EQ(out.result, c.result) << c.name;
            ASSERT_EQ(out.confirmed_us.size(), c.confirmed) << c.name;
            if (c.timed_out) {
                // The sample began at the step after the confirmation and never grew.
                const double waited_s = double(out.result_us - out.confirmed_us.back()) * 1e-6;
                EXPECT_GT(waited_s, 1.5) << c.name;
                EXPECT_LT(waited_s, 1.75) << c.name;
            }
            const size_t after = board.gcs.received.size();
            board.run(2500 * MS);
            const auto told = positions_sent(board, after);
            if (c.told_after == 0.0f) {
                EXPECT_TRUE(told.empty()) << c.name;
            } else {
                ASSERT_GE(told.size(), 2u) << c.name;
                EXPECT_EQ(told.back().second, c.told_after) << c.name;
            }
            const NV_InertialSensor &ins = raviri.ins;
            EXPECT_FALSE(ins.accel_cal_requires_reboot()) << c.name;
            EXPECT_EQ(ins.calibrating(), c.held) << c.name;
            if (c.held) {
                const size_t disarmed_at = board.gcs.received.size();
                hal.util->set_soft_armed(false);
                board.run(SECOND);
                EXPECT_FALSE(positions_sent(board, disarmed_at).empty()) << c.name;
            }
        })) << c.name;
    }
}

}  // namespace

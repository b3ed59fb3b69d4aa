// A compass calibration of the vehicle on the host board, end to end: the
// world's compass 0 (the board's LIS3MDL) with hard and soft iron, a ground station on
// USB that asks for it with autosave and auto-reboot while the held vehicle tumbles, the
// progress and the report it hears, the reset, and after it the saved calibration that
// undoes the iron with the scale of the field where the GPS says the vehicle is.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "io/notify/notify.h"
#include "sensors/compass/declination.h"
#include "sim/board/world_board.h"
#include "vehicle/compass_links.h"
#include "sim/world/world.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using vehicle_test::MS;
using vehicle_test::SECOND;
using vehicle_test::VEHICLE_SYSID;

constexpr uint16_t SET_MESSAGE_INTERVAL = 511;
constexpr uint16_t FIXED_MAG_CAL_YAW = 42006;
constexpr uint16_t DO_START_MAG_CAL = 42424;
constexpr uint16_t DO_CANCEL_MAG_CAL = 42426;
// The tolerance of an internal compass: twice COMPASS_CAL_FIT.
constexpr float FITNESS_TOLERANCE = 32.0f;

sim::world::WorldOptions iron_world()
{
    sim::world::WorldOptions options;
    sim::world::CompassParams &c = options.compasses[0];
    c.offset_nt = {15000.0, -8000.0, 6000.0};
    c.soft_iron = sim::world::Mat3::diagonal(1.05, 0.95, 1.0);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            c.soft_iron.m[i][j] = i == j ? c.soft_iron.m[i][j] : 0.02;
        }
    }
    return options;
}

// The vehicle's compass links with a GPS fix at the world's home.
struct WithFix : VehicleCompassLinks {
    explicit WithFix(const sim::world::Home &home)
        : at(int32_t(lrint(home.lat_deg * 1e7)), int32_t(lrint(home.lon_deg * 1e7)), 0, Location::AltFrame::ABSOLUTE)
    {
    }
    uint8_t gps_fix(Location &loc) override
    {
        loc = at;
        return GPS_FIX_3D;
    }
    Location at;
};

// The vehicle in the iron world with a ground station on USB and no GPS receiver: the
// test gives the compass its fix.
vehicle_test::VehicleBoardOptions iron_world_without_gps()
{
    vehicle_test::VehicleBoardOptions options;
    options.world = iron_world();
    options.gps_receiver = false;
    return options;
}

struct Board : vehicle_test::VehicleBoard {
    explicit Board(const std::string &folder) : VehicleBoard(folder, iron_world_without_gps()) {}
    // Runs in 10 ms steps, `each_step` before each; false once the board has reset.
    bool run_stepping(uint64_t us, const std::function<void()> &each_step)
    {
        const uint64_t end = now() + us;
        while (now() < end) {
            each_step();
            const bool running = boot->run_for(10 * MS);
            gcs.poll(now());
            if (!running) {
                return false;
            }
        }
        return true;
    }
    // Runs until `done()` or `max_us`; true when done.
    bool run_stepping_until(const std::function<bool()> &done, uint64_t max_us, const std::function<void()> &each_step)
    {
        const uint64_t end = now() + max_us;
        while (!done() && now() < end) {
            if (!run_stepping(10 * MS, each_step)) {
                return false;
            }
        }
        return done();
    }
    void command_long(uint16_t command, float p1, float p2 = 0, float p3 = 0, float p4 = 0, float p5 = 0)
    {
        mavlink_command_long_t c{};
        c.target_system = VEHICLE_SYSID;
        c.target_component = 1;
        c.command = command;
        c.param1 = p1;
        c.param2 = p2;
        c.param3 = p3;
        c.param4 = p4;
        c.param5 = p5;
        gcs.send(now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
    }
    // The result of the last COMMAND_ACK of `command` heard within 1 s.
    int ack(uint16_t command)
    {
        int result = -1;
        run(SECOND);
        for (const mavlink_command_ack_t &a : gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK)) {
            result = a.command == command ? a.result : result;
        }
        return result;
    }
    // The value of parameter `name` as the vehicle answers a read.
    float param(const char *name)
    {
        mavlink_param_value_t value;
        if (!read_param(name, value)) {
            ADD_FAILURE() << "no value of " << name;
            return NAN;
        }
        return value.param_value;
    }
    // Holds the vehicle and turns it about an axis that changes every 0.7 s.
    std::function<void()> tumbling()
    {
        attached->world_now().hold(sim::world::Quat::from_euler(0.3, -0.2, 0.5));
        return [this, step = 0]() mutable {
            if (step++ % 70 == 0) {
                const double k = step / 70.0;
                const sim::world::Vec3 axis{sin(k * 1.3 + 0.4), cos(k * 2.1), sin(k * 0.7 + 2.0)};
                attached->world_now().hold_rates(axis.normalized() * 2.5);
            }
        };
    }
};

// The table's field at the world's home, milligauss.
float expected_intensity(const sim::world::Home &home)
{
    float intensity, declination, inclination;
    NV_Declination::get_mag_field_ef(float(home.lat_deg), float(home.lon_deg), intensity, declination, inclination);
    return intensity * 1000.0f;
}

TEST(CompassCalibrationOnTheVehicle, AutosavedCalibrationUndoesTheIronAndRebootsAfter)
{
    TempDir dir;
    const sim::world::WorldOptions options = iron_world();
    const float expected = expected_intensity(options.home);
    EXPECT_TRUE(in_fresh_process([&] {
        Board board(dir.path());
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, vehicle_test::heartbeat(6));
        // The link sets its streams' intervals at its first send, once started: asked
        // for before that, the intervals below would not hold.
        board.start();
        board.command_long(SET_MESSAGE_INTERVAL, MAVLINK_MSG_ID_MAG_CAL_PROGRESS, 100000);
        board.command_long(SET_MESSAGE_INTERVAL, MAVLINK_MSG_ID_MAG_CAL_REPORT, 100000);
        board.run(SECOND);

        // All compasses, no retry, autosave, no delay; no GPS fix.
        std::function<void()> tumble = board.tumbling();
        board.gcs.clear();
        board.command_long(DO_START_MAG_CAL, 0, 0, 1, 0, 0);
        ASSERT_TRUE(board.run_stepping(SECOND, tumble));
        EXPECT_EQ(board.ack(DO_START_MAG_CAL), 0);
        ASSERT_TRUE(board.run_stepping_until([&] { return board.gcs.count(MAVLINK_MSG_ID_MAG_CAL_REPORT) > 0; },
                                             120 * SECOND, tumble));
        board.run(500 * MS);

        const auto progress = board.gcs.all<mavlink_mag_cal_progress_t>(MAVLINK_MSG_ID_MAG_CAL_PROGRESS);
        ASSERT_GT(progress.size(), 10u);
        uint8_t highest = 0;
        bool step_two = false;
        for (const mavlink_mag_cal_progress_t &p : progress) {
            EXPECT_EQ(p.compass_id, 0);
            EXPECT_EQ(p.cal_mask, 1);
            EXPECT_EQ(p.attempt, 1);
            step_two = step_two || p.cal_status == 3;
            if (p.cal_status == 2) {
                EXPECT_LE(p.completion_pct, 33);
            }
            highest = p.completion_pct > highest ? p.completion_pct : highest;
        }
        EXPECT_TRUE(step_two);
        EXPECT_GE(highest, 98) << "a running calibration shows at most 99";

        const auto reports = board.gcs.all<mavlink_mag_cal_report_t>(MAVLINK_MSG_ID_MAG_CAL_REPORT);
        ASSERT_FALSE(reports.empty());
        const mavlink_mag_cal_report_t &r = reports.back();
        EXPECT_EQ(r.compass_id, 0);
        EXPECT_EQ(r.cal_status, 4);
        EXPECT_EQ(r.autosaved, 1);
        EXPECT_LT(r.fitness, FITNESS_TOLERANCE);
        EXPECT_LT(r.fitness, 2.0f) << "noise of 0.4 mG";
        EXPECT_NEAR(r.ofs_x, -150.0f, 5.0f);
        EXPECT_NEAR(r.ofs_y, 80.0f, 5.0f);
        EXPECT_NEAR(r.ofs_z, -60.0f, 5.0f);
        EXPECT_EQ(r.scale_factor, 0.0f) << "no GPS fix";
        EXPECT_EQ(r.old_orientation, 0);
        EXPECT_EQ(r.new_orientation, 0);

        // Again with a fix, and an auto-reboot 1 s after it ended. The notification flag
        // follows the calibration at every housekeeping pass.
        static WithFix fix(options.home);
        Compass::set_links(&fix);
        board.command_long(DO_START_MAG_CAL, 0, 0, 1, 0, 1);
        uint64_t finished_us = 0;
        bool seen_running = false;
        const bool still_running = board.run_stepping(120 * SECOND, [&] {
            tumble();
            seen_running = seen_running || NV_Notify::flags.compass_cal_active;
            if (finished_us == 0 && seen_running && !NV_Notify::flags.compass_cal_active) {
                finished_us = board.now();
            }
        });
        ASSERT_FALSE(still_running) << "no reset";
        ASSERT_NE(finished_us, 0u);
        // Seen at the 10 ms steps of the run.
        const double reset_after_ms = double(board.now() - finished_us) / 1000.0;
        EXPECT_GE(reset_after_ms, 990.0);
        EXPECT_LE(reset_after_ms, 1030.0);
    }));

    // After the reset: the calibration is what was saved, and the corrected field has the
    // expected length in every attitude.
    EXPECT_TRUE(in_fresh_process([&] {
        Board board(dir.path());
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, vehicle_test::heartbeat(6));
        board.start();
        EXPECT_NEAR(board.param("COMPASS_OFS_X"), -150.0f, 5.0f);
        EXPECT_NEAR(board.param("COMPASS_OFS_Y"), 80.0f, 5.0f);
        EXPECT_NEAR(board.param("COMPASS_OFS_Z"), -60.0f, 5.0f);
        // The matrix times the world's soft iron is the scale of the fitted radius.
        const float dia[3] = {board.param("COMPASS_DIA_X"), board.param("COMPASS_DIA_Y"), board.param("COMPASS_DIA_Z")};
        const float odi[3] = {board.param("COMPASS_ODI_X"), board.param("COMPASS_ODI_Y"), board.param("COMPASS_ODI_Z")};
        const float m[3][3] = {{dia[0], odi[0], odi[1]}, {odi[0], dia[1], odi[2]}, {odi[1], odi[2], dia[2]}};
        const sim::world::Mat3 &s = options.compasses[0].soft_iron;
        double product[3][3] = {};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                for (int k = 0; k < 3; k++) {
                    product[i][j] += double(m[i][k]) * s.m[k][j];
                }
            }
        }
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                EXPECT_NEAR(product[i][j] / product[0][0], i == j ? 1.0 : 0.0, 0.01) << i << j;
            }
        }
        const float scale = board.param("COMPASS_SCALE");
        EXPECT_GT(scale, 0.6666667f);
        EXPECT_LT(scale, 1.5f);

        // Field lengths over attitudes, each held still.
        const double attitudes[][3] = {{0, 0, 0}, {1.2, 0, 0}, {0, 1.0, 2.0}, {-2.5, 0.4, -1.0}, {3.0, -1.2, 0.7},
                                       {0.5, 0.5, 0.5}};
        std::vector<float> lengths;
        for (const auto &a : attitudes) {
            board.attached->world_now().hold(sim::world::Quat::from_euler(a[0], a[1], a[2]));
            board.run(500 * MS);
            lengths.push_back(raviri.compass.get_field(0).length());
        }
        for (float length : lengths) {
            EXPECT_NEAR(length, expected, 0.02f * expected) << "SCALE brings the radius to the expected field";
        }

        // The link hands the other calibration commands over: a fixed-yaw calibration
        // without a position refused, a cancel of nothing accepted (as COMMAND_INT).
        board.gcs.clear();
        mavlink_command_int_t fixed{};
        fixed.target_system = VEHICLE_SYSID;
        fixed.target_component = 1;
        fixed.command = FIXED_MAG_CAL_YAW;
        fixed.param1 = 90.0f;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_INT, fixed);
        EXPECT_EQ(board.ack(FIXED_MAG_CAL_YAW), 4);
        bool told = false;
        for (const mavlink_statustext_t &t : board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
            told = told || gcs_test::text_of(t) == "Mag: no position available";
        }
        EXPECT_TRUE(told);
        mavlink_command_int_t cancel = fixed;
        cancel.command = DO_CANCEL_MAG_CAL;
        cancel.param1 = 0;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_INT, cancel);
        EXPECT_EQ(board.ack(DO_CANCEL_MAG_CAL), 0);
    }));
}

}  // namespace

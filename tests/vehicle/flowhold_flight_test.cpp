// FlowHold flown on the host board over the flow camera on I2C bus 1, without GPS: it holds
// over the ground in wind, brakes after the pitch stick is released, estimates its height
// (FHXY, NAMED_VALUE_FLOAT "HEST") and logs its controller (FHLD); with too little flow
// quality only the pilot's angles fly and the wind carries the vehicle off; without a
// flow sensor the mode is refused.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "sim/board/board_sensors.h"
#include "sim/devices/optical_flow/px4flow.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The flow camera's bus gets its pins with BRD_ALT_CONFIG 1; both apply from the next boot.
const std::map<std::string, float> FLOW_CAMERA = {{"BRD_ALT_CONFIG", 1}, {"FLOW_TYPE", 1}};

double horizontal_distance_m(const sim::world::Vec3 &a, const sim::world::Vec3 &b)
{
    return hypot(a.x - b.x, a.y - b.y);
}

// The last height estimate the ground station heard, or NAN.
double last_hest(const VehicleBoard &board)
{
    const std::vector<mavlink_named_value_float_t> values =
        board.gcs.all<mavlink_named_value_float_t>(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, 1);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (strncmp(it->name, "HEST", sizeof(it->name)) == 0) {
            return double(it->value);
        }
    }
    return NAN;
}

// Without GPS at 2 m in a 2 m/s wind from the west, entered in FlowHold.
void take_off_into_flowhold(Flight &f)
{
    f.board.world.faults().gps_lost = true;
    f.start(false);
    ASSERT_TRUE(f.board.run_until([] { return raviri.optflow.healthy(); }, 10 * SECOND));
    arm_forced(f);
    ASSERT_TRUE(f.take_off_to(2.0));
    ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
    f.board.run(3 * SECOND);
    ASSERT_TRUE(enter(f, Mode::Number::FLOWHOLD));
    f.world().set_wind(sim::world::WindSettings::from(2.0, 270.0));
}

TEST(FlowHoldFlight, HoldsInWindBrakesAfterTheStickAndEstimatesItsHeight)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), FLOW_CAMERA);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        sim::devices::Px4flowChip camera(sim::board::i2c_controller(1));
        take_off_into_flowhold(f);
        f.board.run(8 * SECOND);

        // Held over the ground, the height estimate near the truth.
        const sim::world::Vec3 held = f.world().state().position_ned;
        double drift = 0, worst_height = 0;
        for (int i = 0; i < 40; i++) {
            f.board.run(500 * MS);
            drift = fmax(drift, horizontal_distance_m(f.world().state().position_ned, held));
            worst_height = fmax(worst_height, fabs(last_hest(f.board) - f.height_m()));
        }
        EXPECT_LT(drift, 1.5);
        EXPECT_LT(worst_height, 0.5);

        // Released at speed, the brake stops the vehicle within its 3 s.
        f.sticks(0, -0.5, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() > 1.0; }, 5 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        const uint64_t released_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.3; }, 5 * SECOND));
        EXPECT_LT(f.board.now() - released_us, 3 * SECOND);
        const sim::world::Vec3 stopped = f.world().state().position_ned;
        f.board.run(5 * SECOND);
        EXPECT_LT(horizontal_distance_m(f.world().state().position_ned, stopped), 1.5);
        EXPECT_FALSE(f.world().crash().crashed());
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        const std::vector<const logreader::Record *> fhld = logreader::records_named(log, "FHLD");
        const std::vector<const logreader::Record *> fhxy = logreader::records_named(log, "FHXY");
        // 400 Hz over 20, and a height step per 10 Hz flow sample.
        EXPECT_GT(fhld.size(), 500u);
        EXPECT_GT(fhxy.size(), 200u);
        for (const logreader::Record *r : fhld) {
            EXPECT_GT((*r)["Qual"].d, 10.0);
        }
        const logreader::Record &last = *fhxy.back();
        EXPECT_NEAR(last["Hest"].d, last["InsH"].d + last["Hofs"].d, 1e-3);
        EXPECT_NEAR(last["DTms"].u, 100u, 10u);
    }));
}

// Flow quality 8 under FHLD_QUAL_MIN 10: the pilot's angles alone, so the wind carries
// the vehicle off.
TEST(FlowHoldFlight, PoorQualityLeavesOnlyThePilotsAngles)
{
    TempDir dir;
    store_params(dir.path(), FLOW_CAMERA);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        sim::devices::Px4flowChip camera(sim::board::i2c_controller(1));
        camera.set_quality(8);
        take_off_into_flowhold(f);
        const sim::world::Vec3 entered = f.world().state().position_ned;
        f.board.run(10 * SECOND);
        EXPECT_GT(horizontal_distance_m(f.world().state().position_ned, entered), 4.0);
        EXPECT_GT(f.world().state().velocity_ned.y, 0.5);
    }));
}

TEST(FlowHoldFlight, RefusedWithoutAFlowSensor)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(false);
        arm_forced(f);
        EXPECT_FALSE(enter(f, Mode::Number::FLOWHOLD));
        EXPECT_TRUE(f.board.run_until([&] { return heard(f.board, "Mode change to FLOWHOLD failed: init failed"); },
                                      SECOND));
    }));
}

// The brake's lean grows with the speed, less than in proportion, and with the brake rate.
TEST(FlowHoldSteps, BrakeAngle)
{
    struct Row {
        float speed_ms;
        int8_t brake_rate;
        float angle_cd;
    };
    const Row rows[] = {
        {0.0f, 8, 0.0f},
        {1.0f, 8, (500.0f / 160.0f + 1.0f) * 215.0f},
        {-0.5f, 8, -(500.0f / 110.0f + 1.0f) * 215.0f * 0.5f},
        {1.0f, 0, (500.0f / 160.0f + 1.0f) * 95.0f},
        {3.0f, 8, (500.0f / 360.0f + 1.0f) * 215.0f * 3.0f},
    };
    for (const Row &row : rows) {
        EXPECT_FLOAT_EQ(ModeFlowHold::brake_angle_cd(row.speed_ms, row.brake_rate), row.angle_cd) << row.speed_ms;
    }
}

}  // namespace

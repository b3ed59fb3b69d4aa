// The barometers of the vehicle on the host board, against the world: the
// board's BMP280 and LPS22H found and calibrated at start-up, an external MS5611 on I2C
// bus 1 after a reboot, the altitude following the held vehicle up 100 m, the BARO
// records and the primary's failure on the card, the barometers as the estimator's data
// layer and the motors see them; and the first barometer's temperature calibration
// learned as the board warms.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "control/motors/motors.h"
#include "estimation/dal/dal.h"
#include "vehicle/raviri.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;

// The last value of each parameter the board announced of itself (saves included).
std::map<std::string, float> announced(const VehicleBoard &board)
{
    std::map<std::string, float> out;
    for (const mavlink_param_value_t &v : board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
        out[param_name(v.param_id)] = v.param_value;
    }
    return out;
}

float param_value(VehicleBoard &board, const char *name)
{
    mavlink_param_value_t value{};
    EXPECT_TRUE(board.read_param(name, value)) << name;
    return value.param_value;
}

// Moves the held vehicle up by `metres` at `speed` m/s in steps of 10 ms.
void climb(VehicleBoard &board, double metres, double speed)
{
    sim::world::World &world = board.attached->world_now();
    const sim::world::Vec3 start = world.state().position_ned;
    const sim::world::Quat attitude = world.state().attitude;
    const int steps = int(metres / speed * 100.0 + 0.5);
    for (int k = 1; k <= steps; k++) {
        sim::world::World &w = board.attached->world_now();
        w.place_in_air(start - sim::world::Vec3{0.0, 0.0, metres * k / steps}, {}, attitude);
        w.hold(attitude);
        board.run(10 * MS);
    }
}

class BaroOnTheVehicle : public card_board::FormattedCardTest {
};

TEST_F(BaroOnTheVehicle, TheBoardsBarometersAreFoundCalibratedAndFollowTheHeldVehicle)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        EXPECT_EQ(param_value(board, "BARO1_DEVID"), 197138.0f);  // BMP280, SPI bus 2 device 2
        EXPECT_EQ(param_value(board, "BARO2_DEVID"), 655882.0f);  // LPS2XH, SPI bus 1 device 2
        EXPECT_EQ(param_value(board, "BARO3_DEVID"), 0.0f);
        // The ground pressure, referred to sea level at a field elevation of 0: the
        // pressure at home.
        EXPECT_NEAR(param_value(board, "BARO1_GND_PRESS"), board.attached->world_now().baro(0).pressure_pa, 10.0);
        EXPECT_NEAR(raviri.barometer.get_altitude(), 0.0f, 0.5f);

        board.set_params({{"LOG_DISARMED", 1}, {"BARO_EXT_BUS", 1}, {"BRD_ALT_CONFIG", 1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        const std::unique_ptr<sim::sdcard::SdCard> card = insert_card();
        board.start();
        NV_Baro &baro = raviri.barometer;
        EXPECT_EQ(param_value(board, "BARO3_DEVID"), 751369.0f);
        ASSERT_EQ(baro.num_instances(), 3);
        for (uint8_t i = 0; i < 3; i++) {
            EXPECT_TRUE(baro.healthy(i)) << int(i);
            EXPECT_NEAR(baro.get_altitude(i), 0.0f, 0.5f) << int(i);
        }
        const float ground_density = NV_Motors::links().air_density_ratio();

        // Up 100 m at 5 m/s, then held there.
        const uint64_t climb_start = board.now();
        climb(board, 100.0, 5.0);
        const uint64_t climb_end = board.now();
        EXPECT_NEAR(baro.get_climb_rate(), 5.0f, 0.5f);
        board.run(2 * SECOND);
        for (uint8_t i = 0; i < 3; i++) {
            EXPECT_NEAR(baro.get_altitude(i), 100.0f, 1.0f) << int(i);
        }
        EXPECT_NEAR(baro.get_climb_rate(), 0.0f, 0.5f);
        // The estimator's data layer frames the barometers; the motors' thrust
        // compensation has the thinner air, about 1 % less dense 100 m up.
        const NV_DAL_Baro &framed = NV::dal().baro();
        ASSERT_EQ(framed.num_instances(), 3);
        EXPECT_EQ(framed.get_primary(), baro.get_primary());
        for (uint8_t i = 0; i < 3; i++) {
            EXPECT_TRUE(framed.healthy(i)) << int(i);
            EXPECT_NEAR(framed.get_altitude(i), 100.0f, 1.0f) << int(i);
        }
        const float density = NV_Motors::links().air_density_ratio();
        EXPECT_FLOAT_EQ(density, baro.get_air_density_ratio());
        EXPECT_NEAR(density / ground_density, 0.991f, 0.004f);
        // Without home the attitude reference's height is the barometers'.
        float down = 0.0f;
        raviri.ahrs.get_relative_position_D_home(down);
        EXPECT_NEAR(down, -100.0f, 1.0f);

        // The primary stops (its readings freeze): the next sensor takes over, so the
        // primary stays healthy. Only when every sensor has stopped is the primary
        // unhealthy, and healthy again when they resume.
        sim::board::BoardSensors &chips = board.attached->sensors();
        chips.bmp280->set_frozen(true);
        board.run(3 * SECOND);
        EXPECT_FALSE(baro.healthy(0));
        EXPECT_EQ(baro.get_primary(), 1);
        chips.lps22h->set_frozen(true);
        chips.ms5611->set_frozen(true);
        const uint64_t all_frozen_at = board.now();
        board.run(3 * SECOND);
        EXPECT_FALSE(baro.healthy());
        chips.bmp280->set_frozen(false);
        chips.lps22h->set_frozen(false);
        chips.ms5611->set_frozen(false);
        const uint64_t resumed_at = board.now();
        board.run(SECOND);
        EXPECT_TRUE(baro.all_healthy());
        EXPECT_EQ(baro.get_primary(), 0);
        board.run(2 * SECOND);  // the last records reach the card

        const logreader::Log log = logreader::parse(card_board::read_last_log(image));
        EXPECT_EQ(log.error, "");
        std::vector<const logreader::Record *> climbing, errors;
        for (const logreader::Record &r : log.records) {
            if (r.name == "BARO" && r["I"].u == 0) {
                const uint64_t t = r["TimeUS"].u;
                if (t > climb_start + 2 * SECOND && t < climb_end) {
                    climbing.push_back(&r);
                }
            } else if (r.name == "ERR") {
                errors.push_back(&r);
            }
        }
        ASSERT_GT(climbing.size(), 100u);
        for (const logreader::Record *r : climbing) {
            const double truth = 5.0 * ((*r)["TimeUS"].u - climb_start) * 1e-6;
            EXPECT_NEAR((*r)["Alt"].d, truth, 1.0);
            EXPECT_NEAR((*r)["CRt"].d, 5.0, 1.0);
            EXPECT_EQ((*r)["Health"].u, 1u);
        }
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ((*errors[0])["Subsys"].u, 18u);
        EXPECT_EQ((*errors[0])["ECode"].u, 4u);  // unhealthy
        EXPECT_GT((*errors[0])["TimeUS"].u, all_frozen_at + 1900 * MS);
        EXPECT_EQ((*errors[1])["Subsys"].u, 18u);
        EXPECT_EQ((*errors[1])["ECode"].u, 0u);  // resolved
        EXPECT_LT((*errors[1])["TimeUS"].u, resumed_at + 300 * MS);
    }));
}

// Every value of `name` the board announced, in order.
std::vector<float> announcements(const VehicleBoard &board, const std::string &name)
{
    std::vector<float> out;
    for (const mavlink_param_value_t &v : board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
        if (param_name(v.param_id) == name) {
            out.push_back(v.param_value);
        }
    }
    return out;
}

float tcal_exponent()
{
    float value = -1.0f;
    EXPECT_TRUE(NV_Param::get("TCAL_BARO_EXP", value));
    return value;
}

// Each save of the exponent (announced) is one step of 0.01 from the one before.
void expect_steps_of_one_hundredth(const std::vector<float> &saves, float from)
{
    for (float value : saves) {
        EXPECT_NEAR(fabsf(value - from), 0.01f, 0.002f) << value;
        from = value;
    }
}

// The first barometer reads low by max(T - 25, 0)^1.2 Pa as the board warms from 27 C;
// learning moves the exponent towards 1.2 in steps of 0.01 and saves the range it
// learned over. Vibration (motors running) restarts the learning from the present
// temperature, which has to cover the saved range again before the exponent moves: on
// the same boot, and again after a reboot, where the board starts cool.
TEST_F(BaroOnTheVehicle, TheTemperatureCalibrationIsLearnedAsTheBoardWarms)
{
    sim::world::WorldOptions options;
    options.temperature_offset_k = 16.0;  // 27 C at home
    options.board_warmup_k = 20.0;
    options.board_warmup_time_s = 60.0;
    options.baros[0].warm_error_exponent = 1.2;
    // A chip's temperature resolution: the board's warming shows in every reading.
    for (sim::world::BaroParams &b : options.baros) {
        b.temperature_noise_k = 0.01;
    }
    // No GPS: an estimator origin would set the field elevation, which calibrates the
    // barometers again in the middle of the warming, while the first one's correction is
    // still being learned.
    VehicleBoardOptions board_options;
    board_options.world = options;
    board_options.gps_receiver = false;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), board_options);
        board.start();
        // The test drives the motors' ESCs itself: the board leaves their outputs alone.
        board.set_params({{"TCAL_ENABLED", 2}, {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1},
                          {"SERVO3_FUNCTION", -1}, {"SERVO4_FUNCTION", -1}});
        ASSERT_TRUE(board.run_until([] { return tcal_exponent() >= 0.5f; }, 60 * SECOND));
        expect_steps_of_one_hundredth(announcements(board, "TCAL_BARO_EXP"), 0.0f);
        // The range learned from where learning began, a little above 27 C.
        const std::map<std::string, float> saved = announced(board);
        EXPECT_GE(saved.at("TCAL_TEMP_MIN"), 27.0f);
        EXPECT_LE(saved.at("TCAL_TEMP_MIN"), 29.0f);
        EXPECT_GE(saved.at("TCAL_TEMP_MAX") - saved.at("TCAL_TEMP_MIN"), 7.0f);

        // The motors shake the held board for 3 s.
        sim::world::World &world = board.attached->world_now();
        world.hold(world.state().attitude);
        for (int m = 0; m < 4; m++) {
            board.attached->world_now().outputs().set_pulse_us(m, 1900);
        }
        board.run(3 * SECOND);
        for (int m = 0; m < 4; m++) {
            board.attached->world_now().outputs().set_pulse_us(m, 1000);
        }
        const float reached = tcal_exponent();
        board.run(20 * SECOND);
        EXPECT_EQ(tcal_exponent(), reached) << "learning starts again at the present temperature";
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), board_options);
        board.start();
        const float reached = tcal_exponent();
        EXPECT_GE(reached, 0.5f);
        board.run(70 * SECOND);
        const float exponent = tcal_exponent();
        EXPECT_NEAR(exponent, 1.2f, 0.1f);
        expect_steps_of_one_hundredth(announcements(board, "TCAL_BARO_EXP"), reached);
        // Corrected, the first barometer agrees with the second again.
        const NV_Baro &baro = raviri.barometer;
        EXPECT_NEAR(baro.get_altitude(0), baro.get_altitude(1), 0.5f);
    }));
}

}  // namespace

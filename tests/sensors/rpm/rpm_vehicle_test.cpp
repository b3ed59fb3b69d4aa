// The vehicle's RPM sensor on the host board: output 5 made a GPIO by
// SERVO5_FUNCTION -1, a world rotor's speed as pulses on its pin (54), the RPM records on
// the card against the rotor, and the speed in the ESC telemetry store for the ESC that
// RPM1_ESC_INDEX names.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/hwdef.h"
#include "vehicle/raviri.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sensors/rpm/rotor_pulses.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;

class RpmOnTheVehicle : public card_board::FormattedCardTest {
};

TEST_F(RpmOnTheVehicle, ARotorsSpeedOnPin54IsLoggedWithinOnePercent)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        char text[50] = {};
        board.set_params({{"RPM1_TYPE", 2}, {"RPM1_PIN", 54}, {"RPM1_ESC_INDEX", 1}, {"LOG_DISARMED", 1}});
        EXPECT_FALSE(raviri.rpm_sensor.arming_checks(sizeof(text), text));
        EXPECT_STREQ(text, "RPM1_PIN=54, set SERVO5_FUNCTION=-1");
        // Output 5 a GPIO from the next boot on; the test drives the motors' ESCs itself.
        board.set_params({{"SERVO5_FUNCTION", -1}, {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1},
                          {"SERVO3_FUNCTION", -1}, {"SERVO4_FUNCTION", -1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        const std::unique_ptr<sim::sdcard::SdCard> card = insert_card();
        board.start();
        NV_RPM &rpm = raviri.rpm_sensor;
        char text[50] = {};
        EXPECT_TRUE(rpm.arming_checks(sizeof(text), text)) << text;

        sim::world::World &world = board.attached->world_now();
        world.hold(world.state().attitude);
        for (int m = 0; m < world.rotor_count(); m++) {
            world.outputs().set_pulse_us(m, 1500);
        }
        board.run(SECOND);  // the rotors settle
        const RotorPulses pulses(hwdef::LINE_OUTPUT5, [&board] { return board.attached->world_now().motor(0).rpm(); });
        const uint64_t pulses_from = board.now();
        board.run(5 * SECOND);
        EXPECT_GT(rpm.get_signal_quality(0), 0.99f);
        const double truth = board.attached->world_now().motor(0).rpm();
        ASSERT_GT(truth, 3000.0);
        float esc_rpm = 0.0f;
        ASSERT_TRUE(raviri.esc_telem.get_raw_rpm(0, esc_rpm));
        EXPECT_NEAR(esc_rpm, truth, 0.01 * truth);

        const logreader::Log log = logreader::parse(card_board::read_last_log(image));
        EXPECT_EQ(log.error, "");
        std::vector<const logreader::Record *> records;
        for (const logreader::Record &r : log.records) {
            if (r.name == "RPM" && r["TimeUS"].u > pulses_from + SECOND) {
                records.push_back(&r);
            }
        }
        ASSERT_GT(records.size(), 100u);  // 40 a second
        for (const logreader::Record *r : records) {
            EXPECT_NEAR((*r)["rpm1"].d, truth, 0.01 * truth);
            EXPECT_EQ((*r)["rpm2"].d, -1.0);
        }
    }));
}

}  // namespace

// The vehicle's checks on the ground: the lost-vehicle alarm from the sticks, and the
// takeoff gate that keeps the motors from spooling up until every ESC reports its RPM in
// range.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/notify/notify.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/outputs/dshot_telemetry_escs.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

size_t times_heard(Flight &f, const std::string &text)
{
    const std::vector<std::string> texts = status_texts(f.board.gcs);
    return size_t(std::count(texts.begin(), texts.end(), text));
}

// Disarmed, throttle down, roll and pitch hard over: "Locate Raviri alarm" once after
// about a second and the notification's flag while they stay there; centred, the flag
// drops. Not with the throttle up, nor while a channel carries the lost-vehicle sound.
TEST(FailsafeGround, LostVehicleAlarmFromTheSticks)
{
    const std::string alarm = "Locate Raviri alarm";
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.boot();
        f.board.run(SECOND);

        f.sticks(1, -1, 0, 0);
        const uint64_t held_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return NV_Notify::flags.lost_vehicle_alarm; }, 3 * SECOND));
        EXPECT_NEAR(double(f.board.now() - held_us) / SECOND, 1.1, 0.2);
        f.board.run(3 * SECOND);
        EXPECT_TRUE(NV_Notify::flags.lost_vehicle_alarm);
        EXPECT_EQ(times_heard(f, alarm), 1u);

        f.sticks(0, 0, 0, 0);
        f.board.run(300 * MS);
        EXPECT_FALSE(NV_Notify::flags.lost_vehicle_alarm);

        f.sticks(-1, 1, 0.3, 0);
        f.board.run(2 * SECOND);
        EXPECT_FALSE(NV_Notify::flags.lost_vehicle_alarm) << "throttle up";

        f.sticks(0, 0, 0, 0);
        f.board.set_params({{"RC7_OPTION", 30}});
        f.sticks(1, 1, 0, 0);
        f.board.run(2 * SECOND);
        EXPECT_FALSE(NV_Notify::flags.lost_vehicle_alarm) << "a channel sounds the alarm";
        EXPECT_EQ(times_heard(f, alarm), 1u);
    }));
}

constexpr int POLES = 14;
constexpr uint8_t SERIAL2_USART = 3;

// Four DShot300 ESCs on the motors' outputs, their telemetry on serial 2.
const std::map<std::string, float> DSHOT_ESCS = {
    {"MOT_PWM_TYPE", 5},       {"SERVO_BLH_MASK", 0xF}, {"SERVO_BLH_POLES", POLES},
    {"SERIAL2_PROTOCOL", 16},  {"SERIAL2_BAUD", 115},   {"BRD_SAFETY_DEFLT", 0}};

// TKOFF_RPM_MIN set: armed on the ground with the throttle raised, the motors stay at
// their idle until the ESCs report every motor within TKOFF_RPM_MIN..TKOFF_RPM_MAX;
// otherwise "Takeoff blocked: ..." every 5 s.
TEST(FailsafeGround, TakeoffWaitsForTheEscsRpm)
{
    struct Row {
        const char *name;
        bool telemetry;
        float rpm_min;
        const char *warning;  // nullptr: takes off
    };
    const std::vector<Row> rows = {
        {"no telemetry", false, 100, "Takeoff blocked: waiting for ESC RPM"},
        {"idle below the minimum", true, 9000, "Takeoff blocked: ESC RPM out of range"},
        {"idle in range", true, 100, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::map<std::string, float> params = DSHOT_ESCS;
        params["TKOFF_RPM_MIN"] = row.rpm_min;
        store_params(dir.path(), params);
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            std::unique_ptr<sim::outputs::DShotTelemetryEscs> escs;
            if (row.telemetry) {
                escs = std::make_unique<sim::outputs::DShotTelemetryEscs>(
                    f.board.attached->probes(),
                    sim::outputs::DShotTelemetryEscs::world_source(f.board.world, POLES, 35));
                mcu::host::uart_attach(SERIAL2_USART, &escs->wire());
            }
            f.start();
            f.arm();
            const uint64_t armed_us = f.board.now();
            f.sticks(0, 0, 0.75, 0);
            if (row.warning == nullptr) {
                EXPECT_TRUE(f.board.run_until([&] { return f.height_m() > 2.0; }, 5 * SECOND));
                EXPECT_EQ(times_heard(f, "Takeoff blocked: waiting for ESC RPM"), 0u);
                return;
            }
            ASSERT_TRUE(f.board.run_until([&] { return times_heard(f, row.warning) > 0; }, 7 * SECOND));
            EXPECT_NEAR(double(f.board.now() - armed_us) / SECOND, 5.0, 0.5);
            f.board.run(5500 * MS);
            EXPECT_EQ(times_heard(f, row.warning), 2u) << "every 5 s";
            EXPECT_LT(f.height_m(), 0.3) << "still on the ground";
            EXPECT_TRUE(raviri.motors->armed());
            EXPECT_TRUE(raviri.motors->spool_up_blocked());
        }));
    }
}

}  // namespace

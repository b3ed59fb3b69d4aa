// The raw-CAN rangefinders, fed frames by a CAN thread of the test: each driver's frames
// by table (id matching with RECV_ID, SNR_MIN, the distance read, and whether the frame
// was used), the "used" answer that keeps a frame from later drivers on the list all CAN
// sensor drivers share, and the NRA24's status rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_can_sensors.h"
#include "tests/sensors/rangefinder/can_thread.h"
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

namespace rangefinder_test {
namespace {

using Status = RangeFinder::Status;
using NV_HAL::CANFrame;

constexpr int8_t USD1 = 33;
constexpr int8_t BENEWAKE = 34;
constexpr int8_t TOFSENSEP = 38;
constexpr int8_t NRA24 = 39;

void set_rngfnd(uint8_t instance, const char *name, float value)
{
    set_param(("RNGFND" + std::to_string(instance + 1) + "_" + name).c_str(), value);
}

std::string prearm_text()
{
    char text[60] = "";
    return NV::rangefinder()->prearm_healthy(text, sizeof(text)) ? "" : text;
}

// Every driver sees every frame of the shared list: one driver at a time here.
TEST_F(RangeFinderTest, CanDriversFrameTable)
{
    struct Row {
        const char *name;
        int32_t recv_id, snr_min;
        CANFrame frame;
        bool used;
        bool reading;
        float distance_m;
    };
    struct Driver {
        int8_t type;
        std::vector<Row> rows;
    };
    const Driver drivers[] = {
        {USD1,
         {
             {"any id", 0, 0, can_frame(0x123, {0x01, 0xF4}), true, true, 5.0f},
             {"its id", 0x10, 0, can_frame(0x10, {0x00, 0x96}), true, true, 1.5f},
             {"its id in the low 11 bits", 0x610, 0, can_frame(0x1ABCDE10, {0x00, 0x64}, true), true, true, 1.0f},
             {"another id", 0x10, 0, can_frame(0x11, {0x00, 0x96}), false, false, 0},
         }},
        {BENEWAKE,
         {
             {"extended", 0x12345, 0, can_frame(0x12345, {0x01, 0x2C}, true), true, true, 3.0f},
             {"extended, zero", 0x12345, 0, can_frame(0x12345, {0x00, 0x00}, true), false, false, 0},
             {"extended, another id", 0x12345, 0, can_frame(0x12346, {0x01, 0x2C}, true), false, false, 0},
             {"standard", 3, 500, can_frame(0x03, {0xFA, 0x00, 0xE8, 0x03}), true, true, 2.5f},
             {"standard, weak: dropped, yet used", 3, 500, can_frame(0x03, {0xFA, 0x00, 0x64, 0x00}), true, false, 0},
             {"standard, another id", 3, 0, can_frame(0x04, {0xFA, 0x00}), false, false, 0},
         }},
        {TOFSENSEP,
         {
             {"its sensor", 1, 100, can_frame(0x201, {0xD2, 0x04, 0x00, 0x00, 0xC8, 0x00}), true, true, 1.234f},
             {"negative", 1, 0, can_frame(0x201, {0xF0, 0xFF, 0xFF, 0x00}), true, true, -0.016f},
             {"bad status", 1, 0, can_frame(0x201, {0xD2, 0x04, 0x00, 0x01}), false, false, 0},
             {"weak", 1, 100, can_frame(0x201, {0xD2, 0x04, 0x00, 0x00, 0x32, 0x00}), false, false, 0},
             {"another sensor", 1, 0, can_frame(0x202, {0xD2, 0x04, 0x00, 0x00}), false, false, 0},
         }},
        {NRA24,
         {
             {"target", 1, 100, can_frame(0x71C, {0, 0, 0x01, 0x2C, 0, 0, 0, 0x00}), true, true, 3.0f},
             {"target, weak", 1, 100, can_frame(0x71C, {0, 0, 0x01, 0x2C, 0, 0, 0, 0xC0}), false, false, 0},
             {"status", 1, 0, can_frame(0x71A, {}), true, false, 0},
             {"other message", 1, 0, can_frame(0x71B, {}), true, false, 0},
             {"another sensor", 1, 0, can_frame(0x72C, {0, 0, 0x01, 0x2C}), false, false, 0},
         }},
    };
    for (const Driver &driver : drivers) {
        run([&] {
            set_rngfnd(0, "TYPE", driver.type);
            set_rngfnd(0, "MIN_CM", 0);
            start();
            ASSERT_NE(rangefinder().get_backend(0), nullptr) << int(driver.type);
            EXPECT_EQ(rangefinder().get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_RADAR);
            CanThread can;
            for (const Row &row : driver.rows) {
                set_rngfnd(0, "RECV_ID", float(row.recv_id));
                set_rngfnd(0, "SNR_MIN", float(row.snr_min));
                const uint32_t last_ms = reading().last_reading_ms;
                EXPECT_EQ(can.receive(row.frame), row.used) << int(driver.type) << " " << row.name;
                updates(1);
                EXPECT_EQ(reading().last_reading_ms != last_ms, row.reading) << int(driver.type) << " " << row.name;
                if (row.reading) {
                    EXPECT_FLOAT_EQ(reading().distance_m, row.distance_m) << int(driver.type) << " " << row.name;
                }
            }
        });
        rebuild();
    }
}

// A frame a driver used goes to no later one; one it did not use, the next driver sees.
// The newest driver is offered each frame first.
TEST_F(RangeFinderTest, AFrameUsedGoesToNoLaterDriver)
{
    run([&] {
        set_rngfnd(0, "TYPE", TOFSENSEP);
        set_rngfnd(1, "TYPE", TOFSENSEP);
        start();
        set_rngfnd(1, "RECV_ID", 1);
        set_rngfnd(1, "SNR_MIN", 100);
        CanThread can;
        // The second driver's, strong: only the second reads it.
        EXPECT_TRUE(can.receive(can_frame(0x201, {0xE8, 0x03, 0x00, 0x00, 0xC8, 0x00})));
        // The second driver's, weak: not used, so the first (any id) takes it.
        EXPECT_TRUE(can.receive(can_frame(0x201, {0xD0, 0x07, 0x00, 0x00, 0x32, 0x00})));
        updates(1);
        EXPECT_FLOAT_EQ(reading(1).distance_m, 1.0f);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.0f);
        // Another sensor's: the first.
        EXPECT_TRUE(can.receive(can_frame(0x205, {0xB8, 0x0B, 0x00, 0x00})));
        updates(1);
        EXPECT_EQ(reading(1).status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 3.0f);
        // Nobody's: unused.
        set_rngfnd(0, "RECV_ID", 4);
        EXPECT_FALSE(can.receive(can_frame(0x205, {0xB8, 0x0B, 0x00, 0x00})));
    });
}

// Without targets the radar reports no data while its status frames come, and not
// connected once they stop too; no data passes the pre-arm check.
TEST_F(RangeFinderTest, Nra24StatusRule)
{
    run([&] {
        set_rngfnd(0, "TYPE", NRA24);
        start();
        CanThread can;
        updates(6);
        EXPECT_EQ(reading().status, Status::NOT_CONNECTED) << "never a status frame";
        EXPECT_EQ(prearm_text(), "Rangefinder 1: Not Connected");
        for (int i = 0; i < 10; i++) {
            EXPECT_TRUE(can.receive(can_frame(0x70A, {})));
            updates(1);
        }
        EXPECT_EQ(reading().status, Status::NO_DATA);
        EXPECT_EQ(prearm_text(), "");
        EXPECT_TRUE(can.receive(can_frame(0x70C, {0, 0, 0x02, 0x58})));
        updates(1);
        EXPECT_EQ(reading().status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading().distance_m, 6.0f);
        // Targets stop while the status frames go on: no data; then those stop too.
        const uint32_t last_ms = reading().last_reading_ms;
        for (int i = 0; i < 6; i++) {
            EXPECT_TRUE(can.receive(can_frame(0x70A, {})));
            updates(1);
        }
        EXPECT_EQ(reading().status, Status::NO_DATA);
        EXPECT_GT(NV_HAL::millis() - last_ms, 200u);
        const uint32_t status_ms = NV_HAL::millis() - UPDATE_MS;
        ASSERT_TRUE(updates_until([] { return reading().status == Status::NOT_CONNECTED; }, 500));
        EXPECT_GT(NV_HAL::millis() - status_ms, 200u);
        EXPECT_LE(NV_HAL::millis() - status_ms, 200u + 2 * UPDATE_MS);
    });
}

}  // namespace
}  // namespace rangefinder_test

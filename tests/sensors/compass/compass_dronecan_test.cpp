// DroneCAN compasses: their magnetic-field messages, decoded, handed to the compass by a
// CAN thread as the DroneCAN driver will; the detection table, the binding at start-up
// and the fields.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "board/hal/can_iface.h"
#include "board/hal/device.h"
#include "board/hal/system.h"
#include "platform/kernel/kernel.h"
#include "sensors/compass/compass_dronecan.h"
#include "tests/sensors/compass/chip_board.h"
#include "tests/sim/board/fresh_process.h"

namespace chip_test {
namespace {

using sim::board::testing::in_fresh_process;
using test_board::get_param;

// One node's messages: MagneticFieldStrength, or MagneticFieldStrength2 with its sensor.
struct Node {
    uint8_t id;
    bool field2;
    // Used only when field2 is set. The plain message carries no sensor number, and its node is
    // then identified with sensor 0.
    uint8_t sensor;
    float gauss[3];
    uint32_t first_ms;  // heard from then on, every 10 ms
};

// The CAN thread of the first DroneCAN driver.
class CanThread {
public:
    // The member list is filled before the thread starts, since the thread reads it through the
    // pointer passed here. The object must stay where it is for as long as the thread runs.
    explicit CanThread(std::vector<Node> nodes) : nodes(std::move(nodes))
    {
        kernel::create_thread_from_heap(nullptr, 4096, "can", 178, run, this);
    }

private:
    static void run(void *arg)
    {
        CanThread &t = *static_cast<CanThread *>(arg);
        const uint64_t start = NV_HAL::micros64();
        for (;;) {
            // The sleep is in microseconds: 10000 gives the 10 ms period. Times are counted from
            // the start of this thread, not from boot.
            kernel::sleep(10000);
            const uint64_t ms = (NV_HAL::micros64() - start) / 1000;
            // Nodes due in the same round are sent in list order; the first_ms values decide who
            // is heard first.
            for (const Node &n : t.nodes) {
                if (ms < n.first_ms) {
                    continue;
                }
                if (n.field2) {
                    NV_Compass_DroneCAN::MagneticFieldStrength2 msg{n.sensor, {n.gauss[0], n.gauss[1], n.gauss[2]}};
                    NV_Compass_DroneCAN::handle_magnetic_field_2(0, n.id, msg);
                } else {
                    NV_Compass_DroneCAN::MagneticFieldStrength msg{{n.gauss[0], n.gauss[1], n.gauss[2]}};
                    NV_Compass_DroneCAN::handle_magnetic_field(0, n.id, msg);
                }
            }
        }
    }

    std::vector<Node> nodes;
};

std::string &can_log()
{
    static std::string text;
    return text;
}

// Turns each message into level, tag and text, as in "3 COMPASS ...", and adds no line end of its
// own. The writer is a plain function without a context pointer, so the text is collected in the
// static string of can_log().
void capture_can_log(uint8_t level, const char *tag, const char *fmt, va_list args)
{
    char line[128];
    vsnprintf(line, sizeof(line), fmt, args);
    can_log() += std::to_string(level) + " " + tag + " " + line;
}

uint32_t dronecan_id(uint8_t node, uint8_t sensor)
{
    // The sensor number is stored plus one as the device type: sensor 0 becomes type 1 and sensor
    // 2 becomes type 3.
    return NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_DRONECAN, 0, node, uint8_t(sensor + 1));
}

// The table is sorted on arrival: 10, then 30 10, then 30 20 10. Node 40 has the highest id but
// comes when the table is full, and it pushes nobody out.
TEST(DroneCANCompass, NodesAreHeldByFallingNodeIdAndBoundAtStartUp)
{
    // The handlers and the detection table are reached through static functions and the log is a
    // static string, so each test gets its own process and starts with both empty.
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        board.run([&](Compass &compass) {
            // Installed before init(), as binding the nodes is what writes the expected lines.
            NV_HAL::set_can_log_writer(capture_can_log);
            // Heard in the order 10, 30, 20, then a fourth.
            CanThread can({{10, false, 0, {0.10f, 0.02f, 0.40f}, 0},
                           {30, true, 2, {0.21f, -0.035f, 0.42f}, 30},
                           {20, false, 0, {-0.15f, 0.05f, 0.38f}, 60},
                           {40, false, 0, {0.2f, 0.2f, 0.2f}, 90}});
            // The last node starts at 90 ms, so after 150 ms all four have been heard and the
            // table is settled before init() reads it.
            hal.scheduler->delay(150);
            EXPECT_EQ(NV_Compass_DroneCAN::get_detected_devid(0), dronecan_id(30, 2));
            EXPECT_EQ(NV_Compass_DroneCAN::get_detected_devid(1), dronecan_id(20, 0));
            EXPECT_EQ(NV_Compass_DroneCAN::get_detected_devid(2), dronecan_id(10, 0));

            compass.init();
            ASSERT_EQ(compass.get_count(), 3) << "the fourth is ignored";
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID")), dronecan_id(30, 2)) << "sensor id 2: device type 3";
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID2")), dronecan_id(20, 0));
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID3")), dronecan_id(10, 0));
            EXPECT_EQ(get_param("COMPASS_EXTERNAL"), 1);
            // One pair of lines per bound node, in table order and not in the order heard. There
            // is none for node 40.
            EXPECT_EQ(can_log(),
                      "3 COMPASS NV_Compass_DroneCAN loaded\n\r3 COMPASS Found Mag Node 30 on Bus 0 Sensor ID 2\n"
                      "3 COMPASS NV_Compass_DroneCAN loaded\n\r3 COMPASS Found Mag Node 20 on Bus 0 Sensor ID 0\n"
                      "3 COMPASS NV_Compass_DroneCAN loaded\n\r3 COMPASS Found Mag Node 10 on Bus 0 Sensor ID 0\n");

            read_for(compass, 500);
            for (uint8_t i = 0; i < 3; i++) {
                EXPECT_TRUE(compass.healthy(i)) << int(i);
            }
            // Gauss to milligauss.
            const Vector3f &f = compass.get_field(0);
            // Node 30 sent 0.21, -0.035 and 0.42 gauss; times 1000 that is 210, -35 and 420.
            EXPECT_FLOAT_EQ(f.x, 210.0f);
            EXPECT_FLOAT_EQ(f.y, -35.0f);
            EXPECT_FLOAT_EQ(f.z, 420.0f);
            // 0.40 gauss was sent by node 10 alone, so this also shows that slot 2 gets the data
            // of the node it is bound to.
            EXPECT_FLOAT_EQ(compass.get_field(2).z, 400.0f);
        });
    }));
}

// The CAN thread starts only after init() has found nothing, so the compass can join through
// run-time detection alone. Reading for 1500 ms leaves time for a detection round and for samples
// after it.
TEST(DroneCANCompass, ANodeHeardLaterJoinsWhileDisarmed)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        board.run([&](Compass &compass) {
            compass.init();
            EXPECT_EQ(compass.get_count(), 0);
            CanThread can({{25, false, 0, {0.1f, 0.0f, 0.3f}, 0}});
            read_for(compass, 1500);
            ASSERT_EQ(compass.get_count(), 1);
            EXPECT_TRUE(compass.healthy(0));
            EXPECT_FLOAT_EQ(compass.get_field(0).z, 300.0f);
        });
    }));
}

}  // namespace
}  // namespace chip_test

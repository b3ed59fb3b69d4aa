// Barometers on DroneCAN: the nodes heard on a subscribed driver before the front end's
// start get sensors, later ones are only recorded, in a registry of three.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "board/hal/can_iface.h"
#include "board/hal/device.h"
#include "tests/sensors/baro/can_nodes.h"
#include "tests/sensors/baro/sensor_rig.h"

namespace {

using namespace sensor_rig;

std::vector<std::string> can_log;
void record_can_log(uint8_t level, const char *tag, const char *fmt, va_list args)
{
    char text[100];
    vsnprintf(text, sizeof(text), fmt, args);
    can_log.push_back(std::to_string(level) + " " + tag + ": " + text);
}

TEST(BaroDroneCAN, NodesHeardBeforeInitGetSensorsLaterOnesAreRecorded)
{
    in_board([](Rig &rig) {
        NV_HAL::set_can_log_writer(record_can_log);
        CanNodes can;
        can.nodes[0] = {10, true, 95000.0f, 313.15f, false};  // 40 C
        can.start();
        // Messages of a driver the handlers are not subscribed on are not taken.
        rig.run(0.3f);
        EXPECT_EQ(NV_Baro_DroneCAN::detected_count(), 0);
        NV_Baro_DroneCAN::subscribe_msgs(nullptr);
        can.subscribe();
        rig.run(0.3f);
        baro.init();
        ASSERT_EQ(baro.num_instances(), 1);
        EXPECT_EQ(can_log, std::vector<std::string>{"3 Baro: Registered DroneCAN Baro Node 10 on Bus 0\n"});
        EXPECT_EQ(baro.get_bus_id(0),
                  NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_DRONECAN, 0, 10, 0));
        EXPECT_FLOAT_EQ(get_param("BARO1_DEVID"), 2563.0f);

        // Three more nodes after the start: two are recorded, the registry then is full.
        for (uint8_t n = 1; n < CanNodes::MAX_NODES; n++) {
            can.nodes[n] = {uint8_t(10 + n), true, 94000.0f, 300.0f, false};
        }
        baro.calibrate(true);
        rig.run(1.0f);
        EXPECT_EQ(baro.num_instances(), 1);
        EXPECT_EQ(NV_Baro_DroneCAN::detected_count(), 3);
        EXPECT_TRUE(baro.healthy(0));
        EXPECT_NEAR(baro.get_pressure(0), 95000.0f, 0.15f);
        EXPECT_NEAR(baro.get_temperature(0), 40.0f, 0.01f);
        // The node's temperature is the air's: taken whole, not limited as a board's.
        EXPECT_NEAR(baro.get_external_temperature(), 40.0f, 0.01f);

        // A node that stops goes unhealthy.
        can.nodes[0].sending = false;
        rig.run(0.6f);
        EXPECT_FALSE(baro.healthy(0));
    });
}

}  // namespace

// The sensor backends' DroneCAN messages from a node on the bus that measures the world:
// its barometer registered beside the board's and reading the world's pressure, its
// compass beside the board's, and its rangefinder reading the height above the ground.
#include <gtest/gtest.h>

#include "board/hal/device.h"
#include "sensors/baro/baro.h"
#include "sensors/compass/compass.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sim/board/world_dronecan_nodes.h"
#include "tests/can/dronecan/dronecan_vehicle.h"

namespace {

using namespace dronecan_vehicle_test;

TEST(DroneCanSensors, ABarometerCompassAndRangefinderNodeMeasuresTheWorld)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"RNGFND1_TYPE", float(RangeFinder::Type::DroneCAN)}, {"RNGFND1_ADDR", 1},
                                          {"RNGFND1_ORIENT", 25}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        sim::board::WorldDroneCanSensors sensors(*v.board.attached, v.bus);
        v.start();
        sim::world::World &world = v.board.attached->world_now();
        world.place_in_air({0, 0, -12}, {0, 0, 0}, sim::world::Quat());
        world.hold(sim::world::Quat());
        v.board.run(SECOND);
        v.board.in_loop([&] {
            NV_Baro &baro = *NV::baro();
            bool found = false;
            for (uint8_t i = 0; i < baro.num_instances(); i++) {
                if (NV_HAL::Device::devid_get_bus_type(baro.get_bus_id(i)) != NV_HAL::Device::BUS_TYPE_DRONECAN) {
                    continue;
                }
                found = true;
                EXPECT_NEAR(baro.get_pressure(i), v.board.world.air().pressure_pa, 30);
            }
            EXPECT_TRUE(found) << "a DroneCAN barometer";
            const float range = NV::rangefinder()->distance_orient(ROTATION_PITCH_270);
            EXPECT_NEAR(range, 12.0, 0.3);
            EXPECT_EQ(NV::compass()->get_count(), 2) << "the board's and the node's";
        });
        EXPECT_NE(v.can_log().find("Registered DroneCAN Baro Node 50 on Bus 0"), std::string::npos);
    }));
}

}  // namespace

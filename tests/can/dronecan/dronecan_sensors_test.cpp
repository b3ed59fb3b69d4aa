// The sensor backends' DroneCAN messages from a node on the bus that measures the world:
// its barometer registered beside the board's and reading the world's pressure, its
// compass beside the board's and reading the world's field, and its rangefinder reading
// the height above the ground.
#include <gtest/gtest.h>

#include "board/hal/device.h"
#include "core/param/param.h"
#include "sensors/baro/baro.h"
#include "sensors/compass/compass.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sim/board/world_dronecan_nodes.h"
#include "tests/can/dronecan/dronecan_vehicle.h"

namespace {

using namespace dronecan_vehicle_test;

constexpr double NT_PER_MGAUSS = 100;

// The compass priority (0..2) whose device id is on the DroneCAN bus; -1 for none.
int dronecan_compass_priority()
{
    for (int i = 0; i < 3; i++) {
        const std::string name = "COMPASS_PRIO" + std::to_string(i + 1) + "_ID";
        nv_var_type type;
        NV_Param *p = NV_Param::find(name.c_str(), &type);
        if (p != nullptr && type == nv_var_type::INT32 &&
            NV_HAL::Device::devid_get_bus_type(uint32_t(static_cast<NV_Int32 *>(p)->get())) ==
                NV_HAL::Device::BUS_TYPE_DRONECAN) {
            return i;
        }
    }
    return -1;
}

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
            Compass &compass = *NV::compass();
            EXPECT_EQ(compass.get_count(), 2) << "the board's and the node's";
            // The node measures what the board's compass chip does, without its calibration.
            const int node = dronecan_compass_priority();
            ASSERT_GE(node, 0);
            EXPECT_TRUE(compass.healthy(uint8_t(node)));
            const sim::world::Vec3 truth = world.compass_truth(0);
            const Vector3f &field = compass.get_field(uint8_t(node));
            EXPECT_NEAR(field.x, truth.x / NT_PER_MGAUSS, 2.0);
            EXPECT_NEAR(field.y, truth.y / NT_PER_MGAUSS, 2.0);
            EXPECT_NEAR(field.z, truth.z / NT_PER_MGAUSS, 2.0);
        });
        EXPECT_NE(v.can_log().find("Registered DroneCAN Baro Node 50 on Bus 0"), std::string::npos);
    }));
}

}  // namespace

// The sensor backends' DroneCAN messages from a node on the bus that measures the world:
// its barometer registered beside the board's and reading the world's pressure, its
// compass beside the board's and reading the world's field, and its rangefinder reading
// the height above the ground; and its flow sensor seeing the ground go by.
#include <gtest/gtest.h>

#include "board/hal/device.h"
#include "core/param/param.h"
#include "sensors/baro/baro.h"
#include "sensors/compass/compass.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sim/board/world_dronecan_nodes.h"
#include "sim/devices/optical_flow/flow_truth.h"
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

TEST(DroneCanSensors, AFlowNodeSeesTheGroundGoBy)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"FLOW_TYPE", float(NV_OpticalFlow::Type::DRONECAN)}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        sim::board::WorldDroneCanSensors sensors(*v.board.attached, v.bus);
        sensors.node().set_flow(sim::devices::FlowTruth::world());
        v.start();
        sim::world::World &world = v.board.attached->world_now();
        world.place_in_air({0, 0, -12}, {0, 0, 0}, sim::world::Quat());
        world.hold(sim::world::Quat());
        v.board.run(SECOND);
        // Gliding forward at 3 m/s 20 m up (falling, level): the ground moves back under the
        // sensor at 3/20 rad/s about its y axis, with no rotation.
        v.board.attached->world_now().place_in_air({0, 0, -20}, {3, 0, 0}, sim::world::Quat());
        v.board.run(300 * MS);
        v.board.in_loop([&] {
            const sim::devices::FlowSample truth = sim::devices::FlowTruth::world()();
            ASSERT_TRUE(truth.ground_in_view);
            const NV_OpticalFlow &flow = *NV::opticalflow();
            EXPECT_TRUE(flow.healthy());
            EXPECT_EQ(flow.quality(), sim::can::DroneCanSensorNode::FLOW_QUALITY);
            EXPECT_NEAR(flow.flowRate().x, truth.flow_x, 0.01);
            EXPECT_NEAR(flow.flowRate().y, truth.flow_y, 0.01);
            EXPECT_GT(flow.flowRate().y, 0.1);
            EXPECT_NEAR(flow.bodyRate().x, truth.rate_x, 0.01);
            EXPECT_NEAR(flow.bodyRate().y, truth.rate_y, 0.01);
        });
    }));
}

}  // namespace

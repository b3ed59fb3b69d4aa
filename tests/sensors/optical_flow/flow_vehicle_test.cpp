// The vehicle on the host board with a companion computer on serial 1: its
// OPTICAL_FLOW messages reach the flow library, updated by the vehicle's 200 Hz task,
// and its vision messages reach visual odometry.
#include <gtest/gtest.h>

#include "sensors/optical_flow/optical_flow.h"
#include "sensors/visual_odom/visual_odom.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

TEST(FlowOnTheVehicle, CompanionFlowAndVisionReachTheirLibraries)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"FLOW_TYPE", 5}, {"VISO_TYPE", 1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        NV_OpticalFlow &flow = *NV::opticalflow();
        NV_VisualOdom &visual_odom = *NV::visualodom();
        ASSERT_TRUE(flow.has_backend());
        EXPECT_FALSE(flow.healthy());
        EXPECT_FALSE(visual_odom.healthy());

        mavlink_optical_flow_t of{};
        of.flow_x = 25;
        of.flow_y = -10;
        of.quality = 180;
        mavlink_vision_position_estimate_t pose{};
        pose.x = 1.5f;
        pose.y = -2.0f;
        pose.z = -0.5f;
        for (int i = 0; i < 10; i++) {
            board.companion.send(board.now(), MAVLINK_MSG_ID_OPTICAL_FLOW, of);
            board.companion.send(board.now(), MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, pose);
            board.run(50 * MS);
        }
        EXPECT_TRUE(flow.healthy());
        EXPECT_EQ(flow.quality(), 180);
        // The counts times the 50 ms between messages.
        EXPECT_NEAR(flow.flowRate().x, 25 * 0.05f, 0.1f);
        EXPECT_TRUE(visual_odom.healthy());
        char failure[50] = "";
        EXPECT_TRUE(visual_odom.pre_arm_check(failure, sizeof(failure))) << failure;

        // Silent: flow health lapses after 500 ms, vision after 300 ms.
        board.run(400 * MS);
        EXPECT_FALSE(visual_odom.healthy());
        EXPECT_FALSE(visual_odom.pre_arm_check(failure, sizeof(failure)));
        EXPECT_STREQ(failure, "not healthy");
        board.run(200 * MS);
        EXPECT_FALSE(flow.healthy());
    }));
}

}  // namespace

// Flow that arrives as messages: OPTICAL_FLOW from a companion computer, averaged per
// update with its pixel counts multiplied by the interval between the newest messages
// of two updates (rates only within half a second); and the DroneCAN sensor's
// Measurement, handed over on a CAN thread of the test as the driver's own thread will,
// bound to the first driver and node that send it.
#include <gtest/gtest.h>

#include <math.h>

#include "board/hal/system.h"
#include "can/manager/dronecan.h"
#include "sensors/optical_flow/optical_flow_hereflow.h"
#include "tests/sensors/optical_flow/flow_board.h"
#include "tests/sensors/rangefinder/can_thread.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;

constexpr float MAV = 5;
constexpr float DRONECAN = 6;

mavlink_message_t optical_flow(int16_t x, int16_t y, uint8_t quality)
{
    mavlink_optical_flow_t packet{};
    packet.flow_x = x;
    packet.flow_y = y;
    packet.quality = quality;
    return received_message(MAVLINK_MSG_ID_OPTICAL_FLOW, packet);
}

TEST(MavFlow, AveragesMessagesTimesTheirIntervalWithinHalfASecond)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", MAV}}, [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            estimator().gyro_rad_s = Vector3f(-0.05f, 0.15f, 0.0f);
            // Two messages per 20 ms update cycle: their mean, times 0.02 s.
            for (int i = 0; i < 20; i++) {
                flow.handle_msg(optical_flow(40, -10, 100));
                flow.handle_msg(optical_flow(60, -30, 200));
                updates(flow, 4);
            }
            ASSERT_EQ(estimator().flow_meas.size(), 20u);
            const FakeEstimator::FlowMeas &m = estimator().flow_meas.back();
            EXPECT_NEAR(m.flow_rate.x, 50 * 0.02f, 1e-4f);
            EXPECT_NEAR(m.flow_rate.y, -20 * 0.02f, 1e-4f);
            EXPECT_NEAR(m.body_rate.x, -0.05f, 1e-6f);
            EXPECT_NEAR(m.body_rate.y, 0.15f, 1e-6f);
            EXPECT_EQ(m.quality, 150);
            EXPECT_TRUE(flow.healthy());

            // Half a second without messages: no state; the next has no rates.
            updates(flow, 100);
            EXPECT_EQ(estimator().flow_meas.size(), 20u);
            EXPECT_FALSE(flow.healthy());
            flow.handle_msg(optical_flow(50, 50, 90));
            updates(flow, 1);
            EXPECT_EQ(estimator().flow_meas.back().flow_rate, Vector2f());
            EXPECT_EQ(estimator().flow_meas.back().body_rate, Vector2f());
            EXPECT_TRUE(flow.healthy());
            // Other messages are not flow.
            mavlink_message_t heartbeat{};
            heartbeat.msgid = 0;
            flow.handle_msg(heartbeat);
            updates(flow, 1);
            EXPECT_EQ(estimator().flow_meas.size(), 21u);
        });
    }));
}

class TestDroneCAN : public NV_DroneCAN {
public:
    void SRV_push_servos() override {}
    void broadcast(const uavcan_equipment_hardpoint_Command &) override {}
};

NV_OpticalFlow_HereFlow::Measurement measurement(float interval, Vector2f gyro, Vector2f flow, uint8_t quality)
{
    NV_OpticalFlow_HereFlow::Measurement m{};
    m.integration_interval = interval;
    m.rate_gyro_integral[0] = gyro.x;
    m.rate_gyro_integral[1] = gyro.y;
    m.flow_integral[0] = flow.x;
    m.flow_integral[1] = flow.y;
    m.quality = quality;
    return m;
}

TEST(HereFlow, BindsToTheFirstSenderAndTurnsIntegralsIntoRates)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", DRONECAN}, {"FLOW_FXSCALER", -200}, {"FLOW_ORIENT_YAW", 9000}},
                  [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            static TestDroneCAN driver, other_driver;
            NV_OpticalFlow_HereFlow::subscribe_msgs(&driver);
            NV_OpticalFlow_HereFlow::subscribe_msgs(&other_driver);
            static TestDroneCAN unsubscribed;
            rangefinder_test::CanThread can;
            auto send = [&](NV_DroneCAN *from, uint8_t node, const NV_OpticalFlow_HereFlow::Measurement &m) {
                can.run([&] { NV_OpticalFlow_HereFlow::handle_measurement(from, node, m); });
                updates(flow, 1);
            };

            send(&unsubscribed, 9, measurement(0.1f, {0.01f, 0.02f}, {0.05f, 0.03f}, 10));
            EXPECT_TRUE(estimator().flow_meas.empty()) << "a driver that never subscribed";

            send(&driver, 20, measurement(0.1f, {0.01f, 0.02f}, {0.05f, 0.03f}, 170));
            ASSERT_EQ(estimator().flow_meas.size(), 1u);
            const FakeEstimator::FlowMeas &m = estimator().flow_meas.back();
            // Flow (0.5 x 0.8, 0.3) rad/s and body (0.1, 0.2), each turned by 90 degrees.
            EXPECT_NEAR(m.flow_rate.x, -0.3f, 1e-5f);
            EXPECT_NEAR(m.flow_rate.y, 0.4f, 1e-5f);
            EXPECT_NEAR(m.body_rate.x, -0.2f, 1e-5f);
            EXPECT_NEAR(m.body_rate.y, 0.1f, 1e-5f);
            EXPECT_EQ(m.quality, 170);
            EXPECT_TRUE(flow.healthy());

            // Bound: another node, or another driver, is not this sensor.
            send(&driver, 21, measurement(0.1f, {}, {0.2f, 0.2f}, 1));
            send(&other_driver, 20, measurement(0.1f, {}, {0.2f, 0.2f}, 1));
            EXPECT_EQ(estimator().flow_meas.size(), 1u);
            // One state per message.
            updates(flow, 10);
            EXPECT_EQ(estimator().flow_meas.size(), 1u);

            // An interval of no length gives no rates rather than infinite ones.
            send(&driver, 20, measurement(0.0f, {0.01f, 0.02f}, {0.05f, 0.03f}, 80));
            ASSERT_EQ(estimator().flow_meas.size(), 2u);
            EXPECT_EQ(estimator().flow_meas.back().flow_rate, Vector2f());
            EXPECT_EQ(estimator().flow_meas.back().body_rate, Vector2f());
            EXPECT_EQ(estimator().flow_meas.back().quality, 80);
        });
    }));
}

}  // namespace
}  // namespace flow_test

// The I2C flow camera on the booted host board against its chip model: found on the
// external bus at its address, its integral frames turned into the world's flow and
// rates (scaled and turned by the parameters), each state handed to the estimator and
// logged, the health kept while states come; and the faults of a chip: missing, reads
// not acknowledged, frames that integrated over no time.
#include <gtest/gtest.h>

#include <math.h>

#include "board/hal/system.h"
#include "sim/devices/optical_flow/px4flow.h"
#include "tests/sensors/optical_flow/flow_board.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::devices::Px4flowChip;

constexpr float PX4FLOW = 1;

TEST(Px4flow, ReadsTheHeldRatesScaledAndTurnedAndLogsEachState)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        Px4flowChip &chip = board.add<Px4flowChip>(bus1(), 3);
        board.hold_at(5.0, {0.3, -0.2, 0.1});
        board.run({{"FLOW_TYPE", PX4FLOW}, {"FLOW_ADDR", 3}}, [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            EXPECT_TRUE(console_has("Found PX4Flow on bus 1\n")) << console();
            EXPECT_FALSE(flow.healthy());

            struct Row {
                float fx_scaler, orient_yaw_cd;
                Vector2f flow, body;
            };
            const Row rows[] = {
                {0, 0, {0.3f, -0.2f}, {0.3f, -0.2f}},
                // x flow scaled by 1.1, the body rate not.
                {100, 0, {0.33f, -0.2f}, {0.3f, -0.2f}},
                // Turned by 90 degrees: (x, y) becomes (-y, x).
                {0, 9000, {0.2f, 0.3f}, {0.2f, 0.3f}},
            };
            for (const Row &row : rows) {
                set("FLOW_FXSCALER", row.fx_scaler);
                set("FLOW_ORIENT_YAW", row.orient_yaw_cd);
                updates(flow, 30);  // a frame read with the new setting
                estimator().flow_meas.clear();
                updates(flow, 100);
                ASSERT_GE(estimator().flow_meas.size(), 4u);
                EXPECT_LE(estimator().flow_meas.size(), 6u) << "one state per 100 ms frame";
                for (const FakeEstimator::FlowMeas &m : estimator().flow_meas) {
                    EXPECT_NEAR(m.flow_rate.x, row.flow.x, 0.003f) << row.fx_scaler << " " << row.orient_yaw_cd;
                    EXPECT_NEAR(m.flow_rate.y, row.flow.y, 0.003f) << row.fx_scaler << " " << row.orient_yaw_cd;
                    EXPECT_NEAR(m.body_rate.x, row.body.x, 0.003f);
                    EXPECT_NEAR(m.body_rate.y, row.body.y, 0.003f);
                    EXPECT_EQ(m.quality, 255);
                }
                EXPECT_TRUE(flow.healthy());
                // Each read cleared the integrals: every frame spans one period.
                EXPECT_NEAR(chip.last_frame().seconds, 0.1, 0.002);
            }

            const std::vector<logreader::Record> of = records("OF");
            ASSERT_GE(of.size(), 12u);
            const logreader::Record &last = of.back();
            const FakeEstimator::FlowMeas &m = estimator().flow_meas.back();
            EXPECT_EQ(last["Qual"].u, 255u);
            EXPECT_FLOAT_EQ(float(last["flowX"].d), m.flow_rate.x);
            EXPECT_FLOAT_EQ(float(last["flowY"].d), m.flow_rate.y);
            EXPECT_FLOAT_EQ(float(last["bodyX"].d), m.body_rate.x);
            EXPECT_FLOAT_EQ(float(last["bodyY"].d), m.body_rate.y);

            // Reads that fail hand nothing on; the health lapses 500 ms after the last state.
            chip.set_on_bus(false);
            ASSERT_TRUE(updates_until(flow, [&] { return !estimator().flow_meas.empty() &&
                                                         NV_HAL::millis() - flow.last_update() >= 1; }, 200));
            const uint32_t last_ms = flow.last_update();
            const size_t states = estimator().flow_meas.size();
            ASSERT_TRUE(updates_until(flow, [&] { return !flow.healthy(); }, 1000));
            EXPECT_EQ(estimator().flow_meas.size(), states);
            EXPECT_GE(NV_HAL::millis() - last_ms, NV_OpticalFlow::HEALTH_TIMEOUT_MS);
            EXPECT_LE(NV_HAL::millis() - last_ms, NV_OpticalFlow::HEALTH_TIMEOUT_MS + UPDATE_MS + 1);

            // Back on the bus, then frames of no integration time: all-zero states.
            chip.set_on_bus(true);
            chip.set_zero_integration(true);
            ASSERT_TRUE(updates_until(flow, [&] { return flow.healthy(); }, 300));
            const FakeEstimator::FlowMeas &zero = estimator().flow_meas.back();
            EXPECT_EQ(zero.quality, 0);
            EXPECT_EQ(zero.flow_rate, Vector2f());
            EXPECT_EQ(zero.body_rate, Vector2f());
        });
    }));
}

TEST(Px4flow, FlowOfTheGroundPassingBelow)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.add<Px4flowChip>(bus1());
        board.run({{"FLOW_TYPE", PX4FLOW}}, [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            board.world().place_in_air({0, 0, -8.0}, {1.5, -0.8, 0}, sim::world::Quat());
            updates(flow, 50);
            const sim::world::BodyState truth = board.world().state();
            const double range = board.world().range_to_ground({}, {0, 0, 1});
            const sim::world::Vec3 v = truth.attitude.rotate_inverse(truth.velocity_ned);
            ASSERT_FALSE(estimator().flow_meas.empty());
            const FakeEstimator::FlowMeas &m = estimator().flow_meas.back();
            // Over the last frame the range shrank a little as the vehicle fell.
            EXPECT_NEAR(m.flow_rate.x, truth.rates_body.x - v.y / range, 0.05 * fabs(v.y / range));
            EXPECT_NEAR(m.flow_rate.y, truth.rates_body.y + v.x / range, 0.05 * fabs(v.x / range));
            EXPECT_NEAR(m.body_rate.x, truth.rates_body.x, 0.01);
            EXPECT_NEAR(m.body_rate.y, truth.rates_body.y, 0.01);
        });
    }));
}

TEST(Px4flow, MissingChipLeavesNoBackendAfterTenTries)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", PX4FLOW}}, [&](NV_OpticalFlow &flow) {
            EXPECT_FALSE(flow.has_backend());
            // Ten attempts, 10 ms apart.
            EXPECT_GE(NV_HAL::millis(), 100u);
            updates(flow, 20);
            EXPECT_FALSE(flow.healthy());
            EXPECT_FALSE(console_has("Found PX4Flow"));
        });
    }));
}

// No SPI flow chip is on this board: no backend and no health.
TEST(Pixart, NoChipOnThisBoard)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", 2}}, [&](NV_OpticalFlow &flow) {
            EXPECT_FALSE(flow.has_backend());
            updates(flow, 20);
            EXPECT_FALSE(flow.healthy());
        });
    }));
}

}  // namespace
}  // namespace flow_test

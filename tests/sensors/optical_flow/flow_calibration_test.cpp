// The flow-scale calibration from the estimator fake's fused samples, on the booted host
// board: its texts in order, which samples it takes (little yaw, enough motion on each
// axis), the fits that pass and those that fail, the scalers saved and announced only
// after a success, and the OFCA record of every sample taken.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "sensors/optical_flow/optical_flow_calibrator.h"
#include "tests/sensors/optical_flow/flow_board.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;
using Cal = NV_OpticalFlow_Calibrator;

constexpr float MAV = 5;

// The vehicle rocked about roll (x) and pitch (y): every update a new fused sample whose
// body rate swings between +-0.5 rad/s, the prediction being the body rate plus 2 rad/s
// of line of sight, and a sensor whose flow is off by `scale` per axis.
struct Rocking {
    Vector2f scale{1.0f, 1.0f};
    bool y_moves = true;
    uint32_t n = 0;

    void next()
    {
        const float sign = (n++ % 2 == 0) ? 1.0f : -1.0f;
        FakeEstimator &e = estimator();
        e.have_sample = true;
        e.sample.time_ms = NV_HAL::millis();
        const float body = 0.5f * sign;
        const float los = body + 2.0f * sign;
        e.sample.body_rate = Vector2f(body, y_moves ? body : 0.0f);
        e.sample.los_pred = Vector2f(los, y_moves ? los : 0.0f);
        // The best scalar of a sample is (prediction - body) / flow.
        e.sample.flow_rate = Vector2f(2.0f * sign / scale.x, y_moves ? 2.0f * sign / scale.y : 0.0f);
    }
};

void rock(NV_OpticalFlow &flow, Rocking &rocking, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        rocking.next();
        updates(flow, 1);
    }
}


TEST(FlowCalibration, SuccessSavesAndAnnouncesTheScalers)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", MAV}, {"FLOW_FXSCALER", 100}}, [&](NV_OpticalFlow &flow) {
            Rocking rocking{{1.2f, 0.8f}};
            flow.start_calibration();
            rock(flow, rocking, 20);
            flow.start_calibration();  // already running: no second start
            rock(flow, rocking, 40);
            // (1 + 0.1) x 1.2 - 1 and 0.8 - 1, in parts per thousand.
            const std::vector<std::string> expected{
                "6 FlowCal: Started",
                "6 FlowCal: samples collected",
                "6 FlowCal: scalarx:1.200 fit:0.00",
                "6 FlowCal: scalary:0.800 fit:0.00",
                "6 FlowCal: FLOW_FXSCALER=320, FLOW_FYSCALER=-200",
            };
            EXPECT_EQ(texts_starting("6 FlowCal:"), expected);
            EXPECT_EQ(get("FLOW_FXSCALER"), 320);
            EXPECT_EQ(get("FLOW_FYSCALER"), -200);

            const std::vector<logreader::Record> ofca = records("OFCA");
            ASSERT_EQ(ofca.size(), 100u);
            EXPECT_EQ(ofca[0]["Axis"].u, 0u);
            EXPECT_EQ(ofca[1]["Axis"].u, 1u);
            EXPECT_EQ(ofca[98]["Num"].u, 49u);
            EXPECT_FLOAT_EQ(float(ofca[1]["FRate"].d), 2.0f / 0.8f);
            EXPECT_FLOAT_EQ(float(ofca[1]["BRate"].d), 0.5f);
            EXPECT_FLOAT_EQ(float(ofca[1]["LPred"].d), 2.5f);
        });
    }));
}

TEST(FlowCalibration, FitsThatFailLeaveTheScalers)
{
    struct Row {
        const char *what;
        Vector2f scale;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"a sensor that already matches", {1.0f, 1.0f},
         {"6 FlowCal: perfect scalarx of 1.0", "6 FlowCal: perfect scalary of 1.0",
          "6 FlowCal: FLOW_FXSCALER=50, FLOW_FYSCALER=-30"}},
        {"a best scalar of 0.15", {0.15f, 1.0f},
         {"6 FlowCal: scalarx:0.150 too low (<0.2)", "6 FlowCal: perfect scalary of 1.0"}},
        {"a best scalar of 5", {5.0f, 1.0f},
         {"6 FlowCal: scalarx:5.000 too high (>4.0)", "6 FlowCal: perfect scalary of 1.0"}},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            FlowBoard board;
            board.run({{"FLOW_TYPE", MAV}, {"FLOW_FXSCALER", 50}, {"FLOW_FYSCALER", -30}},
                      [&](NV_OpticalFlow &flow) {
                Rocking rocking{row.scale};
                flow.start_calibration();
                rock(flow, rocking, 53);
                std::vector<std::string> results = texts_starting("6 FlowCal:");
                ASSERT_GE(results.size(), 3u);
                results.erase(results.begin(), results.begin() + 2);  // started, collected
                EXPECT_EQ(results, row.texts) << row.what;
                EXPECT_EQ(get("FLOW_FXSCALER"), 50) << row.what;
                EXPECT_EQ(get("FLOW_FYSCALER"), -30) << row.what;
            });
        }));
    }
}

TEST(FlowCalibration, SamplesNeedLittleYawAndMotionOnTheirAxisAndTimeOut)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"FLOW_TYPE", MAV}}, [&](NV_OpticalFlow &flow) {
            Rocking rocking;
            flow.start_calibration();
            // Yawing at more than 20 degrees per second: nothing is taken.
            estimator().yaw_rate_rad_s = -0.36f;
            rock(flow, rocking, 60);
            EXPECT_TRUE(records("OFCA").empty());
            // Rocked about roll only: x fills, y does not.
            estimator().yaw_rate_rad_s = 0.3f;
            rocking.y_moves = false;
            rock(flow, rocking, 60);
            // 30 samples of y.
            rocking.y_moves = true;
            rock(flow, rocking, 30);
            rocking.y_moves = false;
            const std::vector<logreader::Record> ofca = records("OFCA");
            ASSERT_EQ(ofca.size(), 80u);
            size_t y = 0;
            for (const logreader::Record &r : ofca) {
                y += r["Axis"].u;
            }
            EXPECT_EQ(y, 30u);
            // The progress every 3 s, and at 120 s the calibration fails with no scaler written.
            const uint32_t start_ms = NV_HAL::millis() - 150 * UPDATE_MS;
            while (NV_HAL::millis() - start_ms < 121000) {
                hal.scheduler->delay(100);
                rocking.next();
                flow.update();
            }
            const std::vector<std::string> texts = texts_starting("6 FlowCal:");
            ASSERT_GE(texts.size(), 3u);
            EXPECT_EQ(texts[1], "6 FlowCal: x:100% y:60%");
            EXPECT_EQ(texts.back(), "6 FlowCal: timeout");
            EXPECT_EQ(texts.size(), 2u + 120 / 3) << "started, a progress text every 3 s, the timeout";
            EXPECT_EQ(get("FLOW_FXSCALER"), 0);
            EXPECT_EQ(get("FLOW_FYSCALER"), 0);
            EXPECT_EQ(records("OFCA").size(), 80u) << "a full axis takes no more";

            // A new start begins again with empty samples; a stop is told.
            flow.start_calibration();
            flow.stop_calibration();
            flow.stop_calibration();
            const std::vector<std::string> after = texts_starting("6 FlowCal:");
            EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
                      (std::vector<std::string>{"6 FlowCal: Started", "6 FlowCal: Stopped"}));
        }, 200 * SECOND);
    }));
}

// The fits of samples that the collection never gives: a zero flow rate, and a scalar
// that is no better than none.
class TestCalibrator : public NV_OpticalFlow_Calibrator {
public:
    void put(uint8_t axis, const sample_t &s) { _cal_data[axis].samples[_cal_data[axis].num_samples++] = s; }
    using NV_OpticalFlow_Calibrator::run_calibration;
};

TEST(FlowCalibration, ZeroFlowRateIsAnInternalError)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({}, [&](NV_OpticalFlow &) {
            TestCalibrator cal;
            cal.put(0, {0.0f, 0.5f, 1.5f});
            cal.put(1, {1.0f, 0.5f, 1.5f});
            EXPECT_FALSE(cal.run_calibration());
            EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
            const std::vector<std::string> texts = texts_starting("6 FlowCal:");
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0], "6 FlowCal: failed because of zero flow rate");
            EXPECT_EQ(texts[1], "6 FlowCal: perfect scalary of 1.0");
        });
    }));
}

}  // namespace
}  // namespace flow_test

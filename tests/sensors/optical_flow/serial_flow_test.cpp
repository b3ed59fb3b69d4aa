// The serial flow sensors on serial 1 of the booted host board against their models:
// the motion counts of 9-byte frames turned into rates over the time between frames,
// the quality mapped, a long gap giving no rate while the health holds; the integral
// frames of the other sensor negated and turned into the world's flow; and both
// surviving frames that fail their checks and bursts of garbage.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/system.h"
#include "sensors/optical_flow/optical_flow_upflow.h"
#include "sim/devices/optical_flow/serial_flow.h"
#include "tests/sensors/optical_flow/flow_board.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::devices::CxofModel;
using sim::devices::UpflowModel;

constexpr float CXOF = 4;
constexpr float UPFLOW = 8;
const Params serial1_flow{{"SERIAL1_PROTOCOL", 18}, {"SERIAL1_BAUD", 19}};

Params with(Params params, float type)
{
    params.push_back({"FLOW_TYPE", type});
    return params;
}

TEST(Cxof, CountsOverTheTimeBetweenFramesWithTheGyroAndQuality)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        CxofModel &model = board.add_on_serial1<CxofModel>(50000);
        model.set_counts(std::make_pair(int16_t(100), int16_t(-50)));
        board.run(with(serial1_flow, CXOF), [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            estimator().gyro_rad_s = Vector3f(0.1f, -0.2f, 0.05f);
            updates(flow, 60);
            estimator().flow_meas.clear();
            updates(flow, 200);
            // One state per frame, 50 ms apart: 100 counts of 0.00176 rad in 0.05 s.
            ASSERT_GE(estimator().flow_meas.size(), 19u);
            for (const FakeEstimator::FlowMeas &m : estimator().flow_meas) {
                EXPECT_NEAR(m.flow_rate.x, 3.52f, 0.01f);
                EXPECT_NEAR(m.flow_rate.y, -1.76f, 0.01f);
                EXPECT_NEAR(m.body_rate.x, 0.1f, 1e-5f);
                EXPECT_NEAR(m.body_rate.y, -0.2f, 1e-5f);
                EXPECT_EQ(m.quality, 255);
            }
            EXPECT_TRUE(flow.healthy());

            // Quality bytes 64..78 span 0..255.
            const std::pair<uint8_t, uint8_t> qualities[] = {{50, 0}, {64, 0}, {71, 127}, {78, 255}, {99, 255}};
            for (const auto &[byte, mapped] : qualities) {
                model.set_quality(byte);
                updates(flow, 30);
                EXPECT_EQ(estimator().flow_meas.back().quality, mapped) << int(byte);
            }

            // A 0.35 s gap: the next state has no rates, the health holds throughout.
            model.set_silent(true);
            const size_t before = estimator().flow_meas.size();
            for (int i = 0; i < 66; i++) {
                updates(flow, 1);
                EXPECT_TRUE(flow.healthy());
            }
            model.set_silent(false);
            ASSERT_TRUE(updates_until(flow, [&] { return estimator().flow_meas.size() > before; }, 200));
            EXPECT_EQ(estimator().flow_meas.back().flow_rate, Vector2f());
            EXPECT_EQ(estimator().flow_meas.back().body_rate, Vector2f());
            EXPECT_TRUE(flow.healthy());
            updates(flow, 20);
            EXPECT_NEAR(estimator().flow_meas.back().flow_rate.x, 3.52f, 0.01f);

            // Two frames with a bad end byte are dropped: the next spans three periods.
            model.corrupt_next_frames(2);
            estimator().flow_meas.clear();
            updates(flow, 100);
            std::vector<float> rates;
            for (const FakeEstimator::FlowMeas &m : estimator().flow_meas) {
                rates.push_back(m.flow_rate.x);
            }
            ASSERT_GE(rates.size(), 7u);
            size_t long_spans = 0;
            for (float r : rates) {
                const bool one_period = fabsf(r - 3.52f) < 0.01f;
                const bool three_periods = fabsf(r - 3.52f / 3) < 0.01f;
                EXPECT_TRUE(one_period || three_periods) << r;
                long_spans += three_periods;
            }
            EXPECT_EQ(long_spans, 1u);

            // Bytes outside frames make no state. (The frames carry no check: garbage that
            // happens to frame like one would pass.)
            model.set_silent(true);
            updates(flow, 10);
            std::vector<uint8_t> garbage;
            for (int i = 0; i < 100; i++) {
                garbage.push_back(uint8_t((i * 37) % 0xFE));
            }
            model.inject(garbage);
            updates(flow, 20);
            model.set_silent(false);
            const uint32_t frames_before = model.frames_sent();
            estimator().flow_meas.clear();
            updates(flow, 100);
            EXPECT_EQ(estimator().flow_meas.size(), model.frames_sent() - frames_before);
            EXPECT_NEAR(estimator().flow_meas.back().flow_rate.x, 3.52f, 0.01f);
        });
    }));
}

TEST(Upflow, NegatedIntegralsGiveTheWorldsFlow)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        UpflowModel &model = board.add_on_serial1<UpflowModel>();
        board.hold_at(4.0, {0.3, -0.2, 0.0});
        board.run(with(serial1_flow, UPFLOW), [&](NV_OpticalFlow &flow) {
            ASSERT_TRUE(flow.has_backend());
            estimator().gyro_from_world = true;
            set("FLOW_FYSCALER", -100);
            updates(flow, 40);
            estimator().flow_meas.clear();
            updates(flow, 100);
            ASSERT_GE(estimator().flow_meas.size(), 20u);
            for (const FakeEstimator::FlowMeas &m : estimator().flow_meas) {
                EXPECT_NEAR(m.flow_rate.x, 0.3f, 0.001f);
                EXPECT_NEAR(m.flow_rate.y, -0.2f * 0.9f, 0.001f);
                EXPECT_NEAR(m.body_rate.x, 0.3f, 1e-4f);
                EXPECT_NEAR(m.body_rate.y, -0.2f, 1e-4f);
                EXPECT_EQ(m.quality, 200);
            }
            model.corrupt_next_frames(3);
            model.inject_garbage(500);
            estimator().flow_meas.clear();
            updates(flow, 200);
            ASSERT_GE(estimator().flow_meas.size(), 30u);
            for (const FakeEstimator::FlowMeas &m : estimator().flow_meas) {
                EXPECT_NEAR(m.flow_rate.x, 0.3f, 0.001f);
            }
        });
    }));
}

// The frame parser alone, on byte streams cut and spoiled in the ways a line spoils them.
std::vector<uint8_t> upflow_frame(int16_t x, int16_t y, uint32_t us, uint8_t quality)
{
    std::vector<uint8_t> payload{uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8),
                                 uint8_t(us), uint8_t(us >> 8), uint8_t(us >> 16), uint8_t(us >> 24), quality, 0};
    uint8_t check = 0;
    for (uint8_t b : payload) {
        check ^= b;
    }
    std::vector<uint8_t> frame{0xFE, 0x0A};
    for (uint8_t b : payload) {
        frame.push_back(b);
    }
    frame.push_back(check);
    frame.push_back(0x55);
    return frame;
}

TEST(UpflowParser, KeepsOnlyWholeFramesWithTheirChecks)
{
    const std::vector<uint8_t> good = upflow_frame(-120, 340, 20000, 99);
    auto with_byte = [&](size_t index, uint8_t value) {
        std::vector<uint8_t> f = good;
        f[index] = value;
        return f;
    };
    struct Row {
        const char *what;
        std::vector<uint8_t> before;
        bool taken;
    };
    const Row rows[] = {
        {"a whole frame", {}, true},
        {"garbage first", {0x12, 0x55, 0xAA, 0xFE, 0x01}, true},
        {"a frame cut after its header", {0xFE, 0x0A, 0x01, 0x02}, false},
        {"a wrong length byte", with_byte(1, 0x0B), true},
        {"a wrong check", with_byte(12, uint8_t(good[12] ^ 0x40)), true},
        {"a wrong end byte", with_byte(13, 0x54), true},
    };
    for (const Row &row : rows) {
        UpflowFrameParser parser;
        UpflowFrameParser::Payload payload{};
        int frames = 0;
        for (uint8_t b : row.before) {
            frames += parser.parse(b, payload);
        }
        EXPECT_EQ(frames, 0) << row.what;
        int good_frames = 0;
        for (uint8_t b : good) {
            good_frames += parser.parse(b, payload);
        }
        // A cut frame swallows the start of the next, which is then lost too.
        EXPECT_EQ(good_frames, row.taken ? 1 : 0) << row.what;
        if (row.taken) {
            EXPECT_EQ(payload.flow_x, -120) << row.what;
            EXPECT_EQ(payload.flow_y, 340) << row.what;
            EXPECT_EQ(payload.integration_us, 20000u) << row.what;
            EXPECT_EQ(payload.quality, 99) << row.what;
        }
    }
}

}  // namespace
}  // namespace flow_test

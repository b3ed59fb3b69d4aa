// The IR beacon camera on I2C bus 1 of the booted host board against its model: found at
// 0x54 and read at 50 Hz, a beacon placed in the world seen in its true body-frame
// direction within a pixel, one new target per frame; and the stream's faults: blocks
// with a checksum one off, boxes outside the image, bytes before a frame's start, no
// beacon in view, the camera off the bus, each costing the health 100 ms after the last
// good frame.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/irlock/irlock_i2c.h"
#include "sim/devices/irlock/irlock_camera.h"
#include "tests/sensors/optical_flow/flow_board.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::devices::IrlockCamera;
using sim::world::Quat;
using sim::world::Vec3;

// One radian across this many pixels, about.
constexpr double PIXEL_RAD = 0.0035;

// Main-thread updates every 5 ms for `ms`; the time stamps of the new targets they saw.
std::vector<uint32_t> watch(NV_IRLock_I2C &irlock, uint32_t ms)
{
    std::vector<uint32_t> new_targets;
    for (uint32_t t = 0; t < ms; t += 5) {
        hal.scheduler->delay(5);
        if (irlock.update()) {
            new_targets.push_back(irlock.last_update_ms());
        }
    }
    return new_targets;
}

Vector3f unit_vector(const NV_IRLock_I2C &irlock)
{
    Vector3f v;
    EXPECT_TRUE(irlock.get_unit_vector_body(v));
    return v;
}

TEST(IrLock, SeesTheBeaconInItsTrueDirectionOncePerFrame)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        IrlockCamera &camera = board.add<IrlockCamera>(bus1());
        board.run({}, [&](NV_OpticalFlow &) {
            NV_IRLock_I2C irlock;
            irlock.init(-1);
            EXPECT_TRUE(console_has("Starting IRLock on I2C\n")) << console();
            const Vec3 beacon{2.0, -1.5, 0.0};
            camera.place_beacon(beacon);
            watch(irlock, 100);
            const Quat attitudes[] = {Quat(), Quat::from_euler(0.1, -0.05, 0.6), Quat::from_euler(-0.15, 0.1, -2.0)};
            for (const Quat &attitude : attitudes) {
                sim::world::World &w = board.world();
                w.place_in_air({0.5, 0.3, -8.0}, {}, attitude);
                w.hold(attitude);
                const std::vector<uint32_t> frames = watch(irlock, 500);
                // One new target per 20 ms frame, and repeated calls see none.
                EXPECT_GE(frames.size(), 24u);
                EXPECT_LE(frames.size(), 26u);
                for (size_t i = 1; i < frames.size(); i++) {
                    EXPECT_EQ(frames[i] - frames[i - 1], 20u) << "frame " << i;
                }
                EXPECT_FALSE(irlock.update());
                EXPECT_TRUE(irlock.healthy());
                const sim::world::BodyState &s = board.world().state();
                const Vec3 truth = s.attitude.rotate_inverse(beacon - s.position_ned).normalized();
                const Vector3f seen = unit_vector(irlock);
                const double angle = acos(fmin(1.0, double(seen.x) * truth.x + double(seen.y) * truth.y + double(seen.z) * truth.z));
                EXPECT_LT(angle, PIXEL_RAD) << attitude.yaw();
            }

            // A box centred in the image is straight ahead of the lens.
            camera.send_block(IrlockCamera::Block{1, 160, 100, 10, 10});
            watch(irlock, 60);
            const Vector3f ahead = unit_vector(irlock);
            EXPECT_NEAR(ahead.x, 0.0f, 1e-6f);
            EXPECT_NEAR(ahead.y, 0.0f, 1e-6f);
            EXPECT_NEAR(ahead.z, 1.0f, 1e-6f);
        });
    }));
}

TEST(IrLock, BadFramesAreDroppedAndTheHealthLapses)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        IrlockCamera &camera = board.add<IrlockCamera>(bus1());
        board.hold_at(5.0);
        board.run({}, [&](NV_OpticalFlow &) {
            NV_IRLock_I2C irlock;
            irlock.init(-1);
            EXPECT_FALSE(irlock.update()) << "nothing seen yet";
            EXPECT_FALSE(irlock.healthy());
            Vector3f v;
            EXPECT_FALSE(irlock.get_unit_vector_body(v));
            camera.place_beacon(Vec3{0.5, 0.5, 0.0});

            struct Row {
                const char *what;
                std::function<void()> fault;
            };
            const Row rows[] = {
                {"a checksum one off", [&] { camera.corrupt_checksums(true); }},
                // Its corner at x 323; and one far out, where the lens divisor nears zero.
                {"a box reaching outside the image", [&] { camera.send_block(IrlockCamera::Block{1, 318, 100, 10, 4}); }},
                {"a box far outside the image", [&] { camera.send_block(IrlockCamera::Block{1, 640, 100, 4, 4}); }},
                {"no beacon in view", [&] { camera.place_beacon(std::nullopt); }},
                {"the camera off the bus", [&] { camera.set_on_bus(false); }},
            };
            for (const Row &row : rows) {
                ASSERT_FALSE(watch(irlock, 200).empty()) << row.what;
                EXPECT_TRUE(irlock.healthy()) << row.what;
                const uint32_t last_ms = irlock.last_update_ms();
                row.fault();
                uint32_t lapsed_ms = 0;
                for (uint32_t t = 0; t < 300 && lapsed_ms == 0; t += 5) {
                    hal.scheduler->delay(5);
                    EXPECT_FALSE(irlock.update() && irlock.last_update_ms() > last_ms + 20) << row.what;
                    if (!irlock.healthy()) {
                        lapsed_ms = NV_HAL::millis();
                    }
                }
                EXPECT_GE(lapsed_ms - last_ms, NV_IRLock_I2C::HEALTH_TIMEOUT_MS) << row.what;
                EXPECT_LE(lapsed_ms - last_ms, NV_IRLock_I2C::HEALTH_TIMEOUT_MS + 25) << row.what;
                EXPECT_FALSE(irlock.get_unit_vector_body(v)) << row.what;
                camera.corrupt_checksums(false);
                camera.send_block(std::nullopt);
                camera.place_beacon(Vec3{0.5, 0.5, 0.0});
                camera.set_on_bus(true);
            }
        });
    }));
}

TEST(IrLock, FrameStartFoundWithinFortyBytes)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        IrlockCamera &camera = board.add<IrlockCamera>(bus1());
        board.hold_at(5.0);
        board.run({}, [&](NV_OpticalFlow &) {
            NV_IRLock_I2C irlock;
            irlock.init(-1);
            camera.place_beacon(Vec3{0.0, 0.0, 0.0});
            watch(irlock, 100);
            // Bytes before a frame: 40 are searched through; a 41st loses that frame, and
            // the search runs on into the next frames until it is in step again.
            camera.inject_before_next_frame(std::vector<uint8_t>(40, 0x11));
            EXPECT_EQ(watch(irlock, 200).size(), 10u);
            camera.inject_before_next_frame(std::vector<uint8_t>(41, 0x11));
            const std::vector<uint32_t> frames = watch(irlock, 200);
            EXPECT_LT(frames.size(), 10u);
            EXPECT_GE(frames.size(), 5u);
            EXPECT_EQ(watch(irlock, 200).size(), 10u) << "in step again";
            EXPECT_TRUE(irlock.healthy());
        });
    }));
}

}  // namespace
}  // namespace flow_test

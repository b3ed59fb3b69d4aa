/*
 * Answers I2C reads with the byte stream of a beacon camera looking at the simulated world. Each
 * time the camera is addressed, start calls catch_up, which projects the beacon through the lens
 * model once a frame is due and appends its block to a byte queue. read then empties that queue
 * from the front. No timer runs: frames are made when the bus asks.
 */
#include "sim/devices/irlock/irlock_camera.h"

#include <math.h>

#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::devices {

namespace {

// The driver's lens model: a pixel as a point on the 1 m plane.
void plane_of(double px, double py, double &x, double &y)
{
    const double d = 4.4301355e-6 * (px - 160) * (px - 160) + 4.793314e-6 * (py - 100) * (py - 100) - 1;
    x = (-0.0029387572 * px + 0.47020116) / d;
    y = (-0.003056843 * py + 0.3056843) / d;
}

void put16(std::deque<uint8_t> &q, uint16_t v)
{
    q.push_back(uint8_t(v & 0xFF));
    q.push_back(uint8_t(v >> 8));
}

}  // namespace

IrlockCamera::IrlockCamera(uint8_t controller) : controller_(controller)
{
    mcu::host::i2c_attach(controller_, kAddress, this);
}

IrlockCamera::~IrlockCamera()
{
    mcu::host::i2c_detach(this);
}

bool IrlockCamera::pixel_of(const world::Vec3 &direction_body, double &pixel_x, double &pixel_y)
{
    // At or above the camera's own level nothing is in view, and the divisions below need a
    // positive z.
    if (direction_body.z <= 0) {
        return false;
    }
    // On the 1 m plane, camera axes: x along the body's y, y along the body's -x.
    const double x = direction_body.y / direction_body.z;
    const double y = -direction_body.x / direction_body.z;
    // The lens model inverted by fixed-point iteration from the optical axis.
    double px = 160, py = 100;
    // Each pass takes d from the last pixel and solves plane_of for a new one. With x = 0.1 and y
    // = 0, d starts at -1 and gives px = 194.0; the next d, about -0.995, gives 193.9.
    for (int i = 0; i < 50; i++) {
        const double d = 4.4301355e-6 * (px - 160) * (px - 160) + 4.793314e-6 * (py - 100) * (py - 100) - 1;
        px = (0.47020116 - x * d) / 0.0029387572;
        py = (0.3056843 - y * d) / 0.003056843;
    }
    // Far off the axis the iteration may not settle, so the pixel must map back to the same point.
    double check_x, check_y;
    plane_of(px, py, check_x, check_y);
    pixel_x = px;
    pixel_y = py;
    return fabs(check_x - x) < 1e-6 && fabs(check_y - y) < 1e-6 && px >= 0 && px < kWidth && py >= 0 && py < kHeight;
}

std::optional<IrlockCamera::Block> IrlockCamera::beacon_block()
{
    board::advance_world(kernel::now_us());
    const world::World *w = board::active_world();
    if (!beacon_ || w == nullptr) {
        return std::nullopt;
    }
    const world::BodyState &s = w->state();
    const world::Vec3 direction = s.attitude.rotate_inverse(*beacon_ - s.position_ned);
    double px, py;
    if (!pixel_of(direction, px, py)) {
        return std::nullopt;
    }
    return Block{1, uint16_t(lround(px)), uint16_t(lround(py)), 6, 4};
}

void IrlockCamera::queue_frame()
{
    // Injected bytes go out once, even when no block follows them.
    stream_.insert(stream_.end(), prefix_.begin(), prefix_.end());
    prefix_.clear();
    const std::optional<Block> block = forced_ ? forced_ : beacon_block();
    if (!block) {
        return;
    }
    put16(stream_, 0xAA55);
    put16(stream_, 0xAA55);
    // A beacon at the image centre sums to 1 + 160 + 100 + 6 + 4 = 271, sent as 0x0F, 0x01.
    const uint32_t sum = uint32_t(block->signature) + block->pixel_x + block->pixel_y + block->width + block->height;
    put16(stream_, uint16_t(sum + (corrupt_ ? 1 : 0)));
    put16(stream_, block->signature);
    put16(stream_, block->pixel_x);
    put16(stream_, block->pixel_y);
    put16(stream_, block->width);
    put16(stream_, block->height);
}

void IrlockCamera::catch_up()
{
    const uint64_t now = kernel::now_us();
    if (next_frame_us_ == 0) {
        next_frame_us_ = now;
    }
    if (next_frame_us_ > now) {
        return;
    }
    // Every missed period is counted, but one frame is queued for them all: due at 20000 and asked
    // at 70000, frames_ grows by three and the next is due at 80000.
    while (next_frame_us_ <= now) {
        next_frame_us_ += kFramePeriodUs;
        frames_++;
    }
    // The camera's buffer holds about two frames; what is not read in time goes first.
    queue_frame();
    while (stream_.size() > kBufferBytes) {
        stream_.pop_front();
    }
}

bool IrlockCamera::start(bool)
{
    if (!on_bus_) {
        return false;
    }
    catch_up();
    return true;
}

bool IrlockCamera::write(uint8_t)
{
    return true;
}

uint8_t IrlockCamera::read()
{
    if (stream_.empty()) {
        return 0;
    }
    const uint8_t b = stream_.front();
    stream_.pop_front();
    return b;
}

}  // namespace sim::devices

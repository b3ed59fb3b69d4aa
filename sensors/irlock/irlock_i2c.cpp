#include "sensors/irlock/irlock_i2c.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "sensors/irlock/irlock_frame.h"

namespace {

constexpr uint32_t BUS_CLOCK = 400000;
constexpr int8_t DEFAULT_BUS = 1;

// The camera's stream as bus reads.
class DeviceReader final : public irlock::Reader {
public:
    explicit DeviceReader(NV_HAL::I2CDevice &dev) : dev(dev) {}
    bool read(uint8_t *buffer, uint8_t n) override { return dev.transfer(nullptr, 0, buffer, n); }

private:
    NV_HAL::I2CDevice &dev;
};

}  // namespace

void NV_IRLock_I2C::init(int8_t bus)
{
    if (hal.i2c == nullptr) {
        return;
    }
    dev = hal.i2c->get_device(uint8_t(bus < 0 ? DEFAULT_BUS : bus), ADDRESS, BUS_CLOCK);
    if (!dev) {
        return;
    }
    console_printf("Starting IRLock on I2C\n");
    dev->register_periodic_callback(READ_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_IRLock_I2C::read_frames, NV_IRLock_I2C));
}

// A frame counts, and the camera is heard from, when its start is found and its first
// block read whole with a good checksum; a failed read or a bad block drops the frame.
void NV_IRLock_I2C::read_frames()
{
    DeviceReader reader(*dev);
    if (!irlock::sync_frame_start(reader)) {
        return;
    }
    uint8_t bytes[irlock::BLOCK_SIZE];
    if (!reader.read(bytes, sizeof(bytes))) {
        return;
    }
    irlock::PlanePoint point;
    if (!irlock::target_of(irlock::parse_block(bytes), point)) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    WITH_SEMAPHORE(sem);
    _last_read_ms = now_ms;
    _have_read = true;
    _target_info.timestamp = now_ms;
    _target_info.pos_x = point.x;
    _target_info.pos_y = point.y;
    _target_info.pos_z = 1.0f;
}

bool NV_IRLock_I2C::update()
{
    if (!dev) {
        return false;
    }
    WITH_SEMAPHORE(sem);
    const bool new_data = _target_info.timestamp != _last_update_ms;
    _last_update_ms = _target_info.timestamp;
    _flags.healthy = _have_read && NV_HAL::millis() - _last_read_ms < HEALTH_TIMEOUT_MS;
    return new_data;
}

/*
 * Finds the flow camera on the external I2C buses and turns its integral frames into flow states.
 * After init the periodic timer reads a frame, decodes it and leaves the result in _pending;
 * update takes it from there and passes it on. _sem guards _pending and _new_state, which the two
 * threads share.
 */
#include "sensors/optical_flow/optical_flow_px4flow.h"

#include <string.h>

#include <new>
#include <utility>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {

constexpr uint32_t BUS_CLOCK = 400000;
constexpr uint32_t RETRY_WAIT_MS = 10;
// Integrals are in 1e-4 rad, times in µs.
constexpr float INTEGRAL_TO_RAD = 1.0e-4f;

int16_t le16(const uint8_t *p)
{
    // The bytes are joined unsigned and only then made signed, so 0xFF 0xFF gives -1.
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit when shifted by 24. The bytes A0 86 01 00 give 100000.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Offsets in the integral frame.
constexpr uint8_t FLOW_X = 2;
constexpr uint8_t FLOW_Y = 4;
constexpr uint8_t GYRO_X = 6;
constexpr uint8_t GYRO_Y = 8;
constexpr uint8_t INTEGRATION_TIME = 12;
constexpr uint8_t QUALITY = 24;

}  // namespace

NV_OpticalFlow_PX4Flow::NV_OpticalFlow_PX4Flow(NV_OpticalFlow &frontend_, NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev)
    : OpticalFlow_backend(frontend_), _dev(std::move(dev))
{
}

NV_OpticalFlow_PX4Flow *NV_OpticalFlow_PX4Flow::detect(NV_OpticalFlow &frontend)
{
    if (hal.i2c == nullptr) {
        return nullptr;
    }
    const uint8_t address = uint8_t(BASE_ADDRESS + frontend.address());
    const uint32_t buses = hal.i2c->get_bus_mask_external();
    for (uint8_t attempt = 0; attempt < DETECT_ATTEMPTS; attempt++) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if ((buses & (1UL << bus)) == 0) {
                continue;
            }
            NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = hal.i2c->get_device(bus, address, BUS_CLOCK);
            if (!dev) {
                continue;
            }
            bool found;
            {
                // This inner block gives the semaphore back before dev is moved into the backend
                // or destroyed at the end of the pass.
                WITH_SEMAPHORE(dev->get_semaphore());
                uint8_t frame[INTEGRAL_FRAME_SIZE];
                found = dev->read_registers(REG_INTEGRAL_FRAME, frame, sizeof(frame));
            }
            if (found) {
                console_printf("Found PX4Flow on bus %u\n", unsigned(bus));
                return new (std::nothrow) NV_OpticalFlow_PX4Flow(frontend, std::move(dev));
            }
        }
        // Waits after a whole pass over the buses, not after each one.
        hal.scheduler->delay(RETRY_WAIT_MS);
    }
    return nullptr;
}

void NV_OpticalFlow_PX4Flow::init()
{
    _dev->register_periodic_callback(READ_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_OpticalFlow_PX4Flow::timer, NV_OpticalFlow_PX4Flow));
}

NV_OpticalFlow::OpticalFlow_state NV_OpticalFlow_PX4Flow::decode(const uint8_t *frame, const Vector2f &scaler)
{
    NV_OpticalFlow::OpticalFlow_state state = {};
    const uint32_t integration_us = le32(frame + INTEGRATION_TIME);
    // Avoids a division by zero below, and leaves the quality at zero along with the rates.
    if (integration_us == 0) {
        return state;
    }
    // With 100000 µs this is 1e-4 * 1e6 / 1e5 = 0.001, so an integral of 500 becomes 0.5 rad/s.
    const float per_second = INTEGRAL_TO_RAD * 1.0e6f / float(integration_us);
    state.surface_quality = frame[QUALITY];
    state.flowRate = Vector2f(le16(frame + FLOW_X) * scaler.x, le16(frame + FLOW_Y) * scaler.y) * per_second;
    // The scaler corrects the flow alone; the camera's gyro is taken as it comes.
    state.bodyRate = Vector2f(le16(frame + GYRO_X), le16(frame + GYRO_Y)) * per_second;
    return state;
}

// Bus thread.
void NV_OpticalFlow_PX4Flow::timer()
{
    uint8_t frame[INTEGRAL_FRAME_SIZE];
    // A failed read leaves _pending and _new_state as they were, so a state still waiting is not
    // lost.
    if (!_dev->read_registers(REG_INTEGRAL_FRAME, frame, sizeof(frame))) {
        return;
    }
    NV_OpticalFlow::OpticalFlow_state state = decode(frame, _flowScaler());
    _applyYaw(state.flowRate);
    _applyYaw(state.bodyRate);
    // Taken only after the bus read and the decoding, so update never waits for the bus.
    WITH_SEMAPHORE(_sem);
    _pending = state;
    _new_state = true;
}

void NV_OpticalFlow_PX4Flow::update()
{
    NV_OpticalFlow::OpticalFlow_state state;
    {
        WITH_SEMAPHORE(_sem);
        if (!_new_state) {
            return;
        }
        state = _pending;
        _new_state = false;
    }
    // Works on the local copy with _sem released, so the front end does not hold up the timer.
    _update_frontend(state);
}

/*
 * Drives an IST8310 magnetometer, which converts only when told to. init() resets, identifies and
 * configures the chip, then starts the first conversion before the periodic callback is installed.
 * Each timer() call collects the finished conversion, starts the next one and only then checks and
 * publishes what it read. _ignore_next_sample links start_conversion() to the following timer()
 * call, so that a start that failed is not followed by a read of old data.
 */
#include "sensors/compass/compass_ist8310.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {

constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t WHO_AM_I_VALUE = 0x10;
constexpr uint8_t OUTPUT_X_L = 0x03;
constexpr uint8_t CNTL1 = 0x0A;
constexpr uint8_t CNTL1_SINGLE_MEASUREMENT = 0x01;
constexpr uint8_t CNTL2 = 0x0B;
constexpr uint8_t CNTL2_SOFT_RESET = 0x01;
constexpr uint8_t AVGCNTL = 0x41;
constexpr uint8_t AVGCNTL_16_SAMPLES = 0x24;
constexpr uint8_t PDCNTL = 0x42;
constexpr uint8_t PDCNTL_NORMAL = 0xC0;

constexpr uint8_t RESET_ATTEMPTS = 5;
constexpr uint16_t RESET_WAIT_MS = 10;
constexpr uint32_t SAMPLE_PERIOD_US = 10000;
// Readings beyond the chip's range are noise from a disturbed conversion.
constexpr int16_t XY_LIMIT = 5334;
constexpr int16_t Z_LIMIT = 8334;
// With this scale the limits above are 5334 * 3 = 16002 milligauss on x and y, and 8334 * 3 =
// 25002 on z.
constexpr float MGAUSS_PER_LSB = 3.0f;

}  // namespace

NV_Compass_Backend *NV_Compass_IST8310::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    return probe_driver<NV_Compass_IST8310>(std::move(dev), force_external, rotation);
}

bool NV_Compass_IST8310::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(10);
        // A chip that does not acknowledge the reset is not there: no wait for it.
        if (!_dev->write_register(CNTL2, CNTL2_SOFT_RESET)) {
            return false;
        }
        // Gives the chip time to come out of its reset before its identity is read.
        hal.scheduler->delay(RESET_WAIT_MS);
        uint8_t whoami = 0;
        if (!_dev->read_registers(WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I_VALUE) {
            return false;
        }
        if (!soft_reset(*_dev, CNTL2, CNTL2_SOFT_RESET, RESET_ATTEMPTS, RESET_WAIT_MS, 0)) {
            console_printf("IST8310: failed to reset device\n");
            return false;
        }
        if (!_dev->write_register(AVGCNTL, AVGCNTL_16_SAMPLES) || !_dev->write_register(PDCNTL, PDCNTL_NORMAL)) {
            console_printf("IST8310: found device but could not set it up\n");
            return false;
        }
        _dev->set_retries(3);
        // A failed start does not fail init(): the flag it leaves makes the first timer() call try
        // again.
        start_conversion();
    }

    _dev->set_device_type(DEVTYPE_IST8310);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    announce_found("IST8310", *_dev);
    // The handle is kept because timer() uses it to shift its own schedule.
    _periodic_handle =
        _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_IST8310::timer, NV_Compass_IST8310));
    return true;
}

void NV_Compass_IST8310::start_conversion()
{
    _ignore_next_sample = !_dev->write_register(CNTL1, CNTL1_SINGLE_MEASUREMENT);
}

void NV_Compass_IST8310::timer()
{
    // Costs one period without a sample. start_conversion() sets the flag afresh, so another
    // failure brings the next call back here.
    if (_ignore_next_sample) {
        _ignore_next_sample = false;
        start_conversion();
        return;
    }
    uint8_t raw[6];
    if (!_dev->read_registers(OUTPUT_X_L, raw, sizeof(raw))) {
        return;
    }
    // Started before the range check, so that a rejected reading does not interrupt the cycle.
    start_conversion();
    // The next reading 10 ms after this conversion started.
    _dev->adjust_periodic_callback(_periodic_handle, SAMPLE_PERIOD_US);

    const int16_t x = le16(&raw[0]);
    const int16_t y = le16(&raw[2]);
    const int16_t z = le16(&raw[4]);
    // One axis out of range drops the whole sample: x = 5334 still passes, 5335 does not.
    if (x > XY_LIMIT || x < -XY_LIMIT || y > XY_LIMIT || y < -XY_LIMIT || z > Z_LIMIT || z < -Z_LIMIT) {
        return;
    }
    // The chip's z axis points up.
    Vector3f field(float(x) * MGAUSS_PER_LSB, float(y) * MGAUSS_PER_LSB, float(-z) * MGAUSS_PER_LSB);
    accumulate_sample(field, _instance, 10);
}

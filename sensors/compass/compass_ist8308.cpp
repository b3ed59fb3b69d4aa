/*
 * Drives an IST8308 magnetometer and turns its counts into field samples in milligauss. probe()
 * hands the device to the shared probe_driver template, and init() identifies, resets and
 * configures the chip in that order before it registers the compass and a 10 ms callback. From
 * then on timer() does the work: it fetches six data bytes once the status register shows new
 * data, and passes the scaled vector to accumulate_sample().
 */
#include "sensors/compass/compass_ist8308.h"

#include "board/chibios/raw_console.h"

namespace {

constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t WHO_AM_I_VALUE = 0x08;
constexpr uint8_t STATUS = 0x10;
constexpr uint8_t STATUS_DATA_READY = 0x01;
constexpr uint8_t DATA_X_L = 0x11;
constexpr uint8_t CNTL2 = 0x31;
constexpr uint8_t CNTL2_CONTINUOUS_100HZ = 0x08;
constexpr uint8_t CNTL3 = 0x32;
constexpr uint8_t CNTL3_SOFT_RESET = 0x01;
constexpr uint8_t CNTL3_DATA_READY_ENABLE = 0x08;
constexpr uint8_t CNTL4 = 0x34;
constexpr uint8_t OSRCNTL = 0x41;
constexpr uint8_t OSRCNTL_16_SAMPLES = 0x24;

constexpr uint8_t RESET_ATTEMPTS = 5;
constexpr uint16_t RESET_WAIT_MS = 20;
constexpr uint16_t FAILED_RESET_WAIT_MS = 10;
constexpr uint32_t SAMPLE_PERIOD_US = 10000;
// A count of 200 on an axis becomes 303 milligauss.
constexpr float MGAUSS_PER_LSB = 1.515f;

}  // namespace

NV_Compass_Backend *NV_Compass_IST8308::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    return probe_driver<NV_Compass_IST8308>(std::move(dev), force_external, rotation);
}

bool NV_Compass_IST8308::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        // Set-up is done once and gets ten retries; the periodic reads run with the three set at
        // the end of this block.
        _dev->set_retries(10);
        uint8_t whoami = 0;
        if (!_dev->read_registers(WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I_VALUE) {
            return false;
        }
        // Must come before configure(): a reset afterwards would undo the settings written there.
        if (!soft_reset(*_dev, CNTL3, CNTL3_SOFT_RESET, RESET_ATTEMPTS, RESET_WAIT_MS, FAILED_RESET_WAIT_MS)) {
            console_printf("IST8308: failed to reset device\n");
            return false;
        }
        if (!configure()) {
            console_printf("IST8308: found device but could not set it up\n");
            return false;
        }
        _dev->set_retries(3);
    }

    _dev->set_device_type(DEVTYPE_IST8308);
    // timer() passes _instance with each sample, so the callback is installed only after
    // registration has succeeded.
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    announce_found("IST8308", *_dev);
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_IST8308::timer, NV_Compass_IST8308));
    return true;
}

// The chain stops at the first write that fails. Continuous mode is written last, so that
// conversions begin with the averaging already set.
bool NV_Compass_IST8308::configure()
{
    return _dev->write_register(CNTL3, CNTL3_DATA_READY_ENABLE) && _dev->write_register(CNTL4, 0x00) &&
           _dev->write_register(OSRCNTL, OSRCNTL_16_SAMPLES) && _dev->write_register(CNTL2, CNTL2_CONTINUOUS_100HZ);
}

void NV_Compass_IST8308::timer()
{
    uint8_t raw[6];
    if (!read_when_ready(*_dev, STATUS, STATUS_DATA_READY, DATA_X_L, raw, sizeof(raw))) {
        return;
    }
    // The chip's z axis points up.
    Vector3f field(float(le16(&raw[0])), float(le16(&raw[2])), -float(le16(&raw[4])));
    field *= MGAUSS_PER_LSB;
    accumulate_sample(field, _instance, 10);
}

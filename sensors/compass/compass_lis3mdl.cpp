/*
 * Drives an LIS3MDL magnetometer over SPI or another register bus. init() identifies the chip,
 * writes the configuration table as checked registers and installs a callback at the chip's 80 Hz
 * rate. Each timer() call publishes a sample if one is ready, then has the device check one of the
 * configured registers.
 */
#include "sensors/compass/compass_lis3mdl.h"

#include "board/chibios/raw_console.h"

namespace {

constexpr uint8_t WHO_AM_I = 0x0F;
constexpr uint8_t WHO_AM_I_VALUE = 0x3D;
constexpr uint8_t SPI_READ_FLAG = 0xC0;  // read, and step through the registers
constexpr uint8_t STATUS = 0x27;
constexpr uint8_t STATUS_XYZ_READY = 0x08;
constexpr uint8_t OUT_X_L = 0x28;

// Temperature on, ultra-high performance on x and y at 80 Hz; +-4 gauss; continuous;
// ultra-high performance on z; block data update.
struct Setting {
    uint8_t reg;
    uint8_t value;
};
// Written from first to last by configure(); the size of the checked-register list follows from
// the table, so a new entry needs no other change.
constexpr Setting CONFIGURATION[] = {{0x20, 0xFC}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x0C}, {0x24, 0x40}};
constexpr uint8_t CHECKED_REGISTERS = sizeof(CONFIGURATION) / sizeof(CONFIGURATION[0]);

constexpr uint32_t SAMPLE_PERIOD_US = 12500;
// 6842 counts make one gauss, so a reading of 3421 becomes 500 milligauss.
constexpr float MGAUSS_PER_LSB = 1000.0f / 6842.0f;

}  // namespace

NV_Compass_Backend *NV_Compass_LIS3MDL::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    return probe_driver<NV_Compass_LIS3MDL>(std::move(dev), force_external, rotation);
}

bool NV_Compass_LIS3MDL::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        // Has to precede the first read, the identity check included: on SPI the register address
        // itself carries the read and auto-increment bits.
        if (_dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI) {
            _dev->set_read_flag(SPI_READ_FLAG);
        }
        _dev->set_retries(10);
        uint8_t whoami = 0;
        if (!_dev->read_registers(WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I_VALUE) {
            return false;
        }
        if (!configure()) {
            return false;
        }
        _dev->set_retries(3);
    }

    _dev->set_device_type(DEVTYPE_LIS3MDL);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    console_printf("Found a LIS3MDL on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()), unsigned(_instance));
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_LIS3MDL::timer, NV_Compass_LIS3MDL));
    return true;
}

bool NV_Compass_LIS3MDL::configure()
{
    // The list must exist before the writes below, which enter their registers in it through the
    // last argument.
    if (!_dev->setup_checked_registers(CHECKED_REGISTERS)) {
        return false;
    }
    for (const Setting &s : CONFIGURATION) {
        // One failed write gives up the whole set-up, so the chip is never registered half
        // configured.
        if (!_dev->write_register(s.reg, s.value, true)) {
            return false;
        }
    }
    return true;
}

void NV_Compass_LIS3MDL::timer()
{
    uint8_t raw[6];
    if (read_when_ready(*_dev, STATUS, STATUS_XYZ_READY, OUT_X_L, raw, sizeof(raw))) {
        // Each axis arrives as two bytes, low byte first; no axis needs its sign turned here.
        Vector3f field(float(le16(&raw[0])), float(le16(&raw[2])), float(le16(&raw[4])));
        field *= MGAUSS_PER_LSB;
        accumulate_sample(field, _instance, 10);
    }
    // Also while no data comes: a lost configuration may be what stopped it.
    _dev->check_next_register();
}

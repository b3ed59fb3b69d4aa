#include "sensors/compass/compass_qmc5883l.h"

namespace {

constexpr uint8_t DATA_X_L = 0x00;
constexpr uint8_t STATUS = 0x06;
// The status bit the driver waits for: set with every new sample (the chip's map
// calls it data overrun).
constexpr uint8_t STATUS_NEW_SAMPLE = 0x04;
constexpr uint8_t CONTROL1 = 0x09;
// 512 times oversampling, +-8 gauss, 100 Hz, continuous.
constexpr uint8_t CONTROL1_CONTINUOUS_100HZ_8G = 0x19;
constexpr uint8_t SET_RESET_PERIOD = 0x0B;
constexpr uint8_t ID_1 = 0x0C;
constexpr uint8_t ID_1_VALUE = 0x01;
constexpr uint8_t ID_2_VALUE = 0xFF;

constexpr uint32_t SAMPLE_PERIOD_US = 10000;
constexpr float MGAUSS_PER_LSB = 1.0f / 3.0f;

}  // namespace

NV_Compass_Backend *NV_Compass_QMC5883L::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                             Rotation rotation)
{
    return probe_driver<NV_Compass_QMC5883L>(std::move(dev), force_external, rotation);
}

bool NV_Compass_QMC5883L::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(10);
        if (!check_whoami() || !configure()) {
            return false;
        }
        _dev->set_retries(3);
    }

    _dev->set_device_type(DEVTYPE_QMC5883L);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    announce_found("QMC5883L", *_dev);
    _dev->register_periodic_callback(SAMPLE_PERIOD_US,
                                     FUNCTOR_BIND_MEMBER(&NV_Compass_QMC5883L::timer, NV_Compass_QMC5883L));
    return true;
}

bool NV_Compass_QMC5883L::check_whoami()
{
    // The first read only wakes the chip's interface up; its value means nothing. A chip
    // that does not answer it is not there.
    uint8_t ignored = 0;
    if (!_dev->read_registers(DATA_X_L, &ignored, 1)) {
        return false;
    }
    uint8_t id[2] = {};
    return _dev->read_registers(ID_1, id, sizeof(id)) && id[0] == ID_1_VALUE && id[1] == ID_2_VALUE;
}

bool NV_Compass_QMC5883L::configure()
{
    return _dev->write_register(SET_RESET_PERIOD, 0x01) && _dev->write_register(0x20, 0x40) &&
           _dev->write_register(0x21, 0x01) && _dev->write_register(CONTROL1, CONTROL1_CONTINUOUS_100HZ_8G);
}

void NV_Compass_QMC5883L::timer()
{
    uint8_t raw[6];
    if (!read_when_ready(*_dev, STATUS, STATUS_NEW_SAMPLE, DATA_X_L, raw, sizeof(raw))) {
        return;
    }
    // The chip's x and z axes point backwards and up.
    Vector3f field(-float(le16(&raw[0])), float(le16(&raw[2])), -float(le16(&raw[4])));
    field *= MGAUSS_PER_LSB;
    // A module on its own sits a quarter turn from the board's.
    if (external()) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _instance, 20);
}

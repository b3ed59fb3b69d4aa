#include "sensors/compass/compass_hmc5843.h"

#include <math.h>
#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {

constexpr uint8_t CONFIG_A = 0x00;
// 1 sample averaged, 75 Hz.
constexpr uint8_t CONFIG_A_SAMPLING = 0x98;
// 15 Hz with the positive bias field, and without.
constexpr uint8_t CONFIG_A_POSITIVE_BIAS = 0x11;
constexpr uint8_t CONFIG_A_NORMAL = 0x10;
constexpr uint8_t CONFIG_B = 0x01;
// +-1.3 gauss, 1090 counts a gauss; the self-test runs at +-2.5 gauss.
constexpr uint8_t CONFIG_B_GAIN_1_3 = 0x20;
constexpr uint8_t CONFIG_B_GAIN_2_5 = 0x60;
constexpr uint8_t MODE = 0x02;
constexpr uint8_t MODE_SINGLE = 0x01;
constexpr uint8_t DATA_X_MSB = 0x03;
constexpr uint8_t ID_A = 0x0A;
constexpr uint8_t ID_VALUE[3] = {'H', '4', '3'};
// An axis whose counts overflowed.
constexpr int16_t OVERFLOW = -4096;

constexpr uint32_t SAMPLE_PERIOD_US = 13333;
constexpr float MGAUSS_PER_LSB = 1000.0f / 1090.0f;

// The self-test: at least 5 good samples out of 25 attempts, the first two not counted.
constexpr uint8_t CALIBRATION_ATTEMPTS = 25;
constexpr uint8_t CALIBRATION_GOOD = 5;
constexpr uint8_t CALIBRATION_SKIPPED = 2;
constexpr uint16_t CALIBRATION_WAIT_MS = 50;
// What a chip of nominal gain reads in its bias field at +-2.5 gauss.
const Vector3f BIAS_COUNTS(696.0f, 648.0f, 696.0f);
constexpr float GAIN_MIN = 0.7f;
constexpr float GAIN_MAX = 1.35f;

}  // namespace

NV_Compass_Backend *NV_Compass_HMC5843::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    NV_HAL::OwnPtr<NV_HMC5843_BusDriver_HALDevice> bus(new (std::nothrow)
                                                           NV_HMC5843_BusDriver_HALDevice(std::move(dev)));
    return probe_driver<NV_Compass_HMC5843>(std::move(bus), force_external, rotation);
}

bool NV_Compass_HMC5843::init()
{
    NV_HAL::Semaphore *sem = _bus->get_semaphore();
    if (!sem->take_blocking()) {
        console_printf("HMC5843: Unable to get bus semaphore\n");
        return false;
    }
    _bus->set_retries(10);
    bool ok = check_id();
    if (ok && !calibrate()) {
        console_printf("HMC5843: Could not calibrate sensor\n");
        ok = false;
    }
    ok = ok && setup_sampling();
    if (ok) {
        _bus->set_retries(3);
    }
    sem->give();
    if (!ok) {
        return false;
    }

    _bus->set_device_type(DEVTYPE_HMC5883);
    if (!register_chip(_bus->get_bus_id())) {
        return false;
    }
    console_printf("HMC5843 found on bus 0x%x\n", unsigned(_bus->get_bus_id()));
    _bus->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_HMC5843::timer, NV_Compass_HMC5843));
    return true;
}

bool NV_Compass_HMC5843::check_id()
{
    uint8_t id[sizeof(ID_VALUE)] = {};
    return _bus->block_read(ID_A, id, sizeof(id)) && memcmp(id, ID_VALUE, sizeof(id)) == 0;
}

bool NV_Compass_HMC5843::setup_sampling()
{
    if (!_bus->register_write(CONFIG_A, CONFIG_A_SAMPLING) || !_bus->register_write(CONFIG_B, CONFIG_B_GAIN_1_3)) {
        console_printf("HMC5843: Could not configure the bus\n");
        return false;
    }
    if (!_bus->register_write(MODE, MODE_SINGLE)) {
        console_printf("HMC5843: Could not start measurements on bus\n");
        return false;
    }
    return true;
}

// The gain of each axis from samples in the chip's bias field: the mean of the good
// ones, or unity when there were not enough of them (then the self-test passes only if
// the chip answered more than 5 times).
bool NV_Compass_HMC5843::calibrate()
{
    Vector3f gain_sum;
    uint8_t good = 0;
    uint8_t reads = 0;
    for (uint8_t attempt = 0; attempt < CALIBRATION_ATTEMPTS && good < CALIBRATION_GOOD; attempt++) {
        if (!_bus->register_write(CONFIG_A, CONFIG_A_POSITIVE_BIAS)) {
            continue;
        }
        hal.scheduler->delay(CALIBRATION_WAIT_MS);
        if (!_bus->register_write(CONFIG_B, CONFIG_B_GAIN_2_5) || !_bus->register_write(MODE, MODE_SINGLE)) {
            continue;
        }
        hal.scheduler->delay(CALIBRATION_WAIT_MS);
        Vector3f counts;
        bool overflow = false;
        if (!read_sample(counts, overflow)) {
            continue;
        }
        reads++;
        if (attempt < CALIBRATION_SKIPPED) {
            continue;
        }
        const Vector3f gain(fabsf(BIAS_COUNTS.x / counts.x), fabsf(BIAS_COUNTS.y / counts.y),
                            fabsf(BIAS_COUNTS.z / counts.z));
        if (gain.x > GAIN_MIN && gain.x < GAIN_MAX && gain.y > GAIN_MIN && gain.y < GAIN_MAX && gain.z > GAIN_MIN &&
            gain.z < GAIN_MAX) {
            gain_sum += gain;
            good++;
        }
    }
    _bus->register_write(CONFIG_A, CONFIG_A_NORMAL);
    if (good == CALIBRATION_GOOD) {
        _gain_scale = gain_sum / float(CALIBRATION_GOOD);
        return true;
    }
    _gain_scale = Vector3f(1.0f, 1.0f, 1.0f);
    return reads > CALIBRATION_GOOD;
}

// The chip sends x, z, y, each big-endian.
bool NV_Compass_HMC5843::read_sample(Vector3f &counts, bool &overflow)
{
    uint8_t raw[6];
    if (!_bus->block_read(DATA_X_MSB, raw, sizeof(raw))) {
        return false;
    }
    const int16_t x = be16(&raw[0]);
    const int16_t z = be16(&raw[2]);
    const int16_t y = be16(&raw[4]);
    overflow = x == OVERFLOW || y == OVERFLOW || z == OVERFLOW;
    counts = Vector3f(float(x), float(y), float(z));
    return true;
}

void NV_Compass_HMC5843::timer()
{
    Vector3f counts;
    bool overflow = false;
    if (!read_sample(counts, overflow)) {
        return;
    }
    _bus->register_write(MODE, MODE_SINGLE);
    if (overflow) {
        return;
    }
    // The self-test's gains belong to the chip's own axes: applied before any rotation.
    // The chip's x and z axes point backwards and up.
    Vector3f field(-counts.x * _gain_scale.x, counts.y * _gain_scale.y, -counts.z * _gain_scale.z);
    field *= MGAUSS_PER_LSB;
    // A module on its own sits a quarter turn from the board's.
    if (external()) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _instance, 14);
}

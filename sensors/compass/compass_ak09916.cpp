/*
 * Drives an AK09916, AK09918 or AK09915 magnetometer, either directly on a bus or behind an
 * ICM20948 switched to bypass. Probing wraps the device in a bus driver; init() then identifies
 * the chip, starts continuous conversion and claims a compass slot. Only after that does the
 * periodic timer() run, which turns raw counts into milligauss and passes them to
 * accumulate_sample(). The same reset and mode sequence serves start-up and recovery when
 * conversions stop.
 */
#include "sensors/compass/compass_ak09916.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {

constexpr uint8_t WIA2 = 0x01;
constexpr uint8_t WIA2_AK09916 = 0x09;
constexpr uint8_t WIA2_AK09918 = 0x0C;
constexpr uint8_t WIA2_AK09915 = 0x10;
constexpr uint8_t ST1 = 0x10;
constexpr uint8_t ST1_DATA_READY = 0x01;
constexpr uint8_t ST2_OVERFLOW = 0x08;
constexpr uint8_t CNTL2 = 0x31;
constexpr uint8_t CNTL2_CONTINUOUS_100HZ = 0x08;
constexpr uint8_t CNTL3 = 0x32;
constexpr uint8_t CNTL3_SOFT_RESET = 0x01;

constexpr uint8_t ID_ATTEMPTS = 5;
constexpr uint8_t READS_WITHOUT_DATA_BEFORE_RESET = 5;
// 10000 us is 100 Hz, the conversion rate set through CNTL2.
constexpr uint32_t SAMPLE_PERIOD_US = 10000;
// 0.15 microtesla a count.
constexpr float MGAUSS_PER_LSB = 1.5f;

// The ICM20948 that the compass sits behind.
constexpr uint8_t ICM_WHO_AM_I = 0x00;
constexpr uint8_t ICM_WHO_AM_I_VALUE = 0xEA;
constexpr uint8_t ICM_PWR_MGMT_1 = 0x06;
constexpr uint8_t ICM_PWR_MGMT_1_RESET = 0x80;
constexpr uint8_t ICM_PWR_MGMT_1_SLEEP = 0x40;
constexpr uint8_t ICM_INT_PIN_CFG = 0x0F;
constexpr uint8_t ICM_INT_PIN_CFG_BYPASS = 0x02;
constexpr uint8_t ICM_RESET_ATTEMPTS = 6;
constexpr uint16_t ICM_RESET_WAIT_MS = 10;
constexpr uint16_t ICM_BYPASS_WAIT_MS = 1;

// Resets the ICM20948 until it is awake.
bool wake_icm20948(NV_HAL::Device &icm)
{
    // Each round resets, clears the power register and reads it back; only the sleep bit decides.
    // A failed transfer gives up at once, while a chip still asleep gets up to six rounds, 6 x 20
    // ms = 120 ms of waiting.
    for (uint8_t i = 0; i < ICM_RESET_ATTEMPTS; i++) {
        if (!icm.write_register(ICM_PWR_MGMT_1, ICM_PWR_MGMT_1_RESET)) {
            return false;
        }
        hal.scheduler->delay(ICM_RESET_WAIT_MS);
        if (!icm.write_register(ICM_PWR_MGMT_1, 0x00)) {
            return false;
        }
        hal.scheduler->delay(ICM_RESET_WAIT_MS);
        uint8_t power = 0;
        if (!icm.read_registers(ICM_PWR_MGMT_1, &power, 1)) {
            return false;
        }
        if ((power & ICM_PWR_MGMT_1_SLEEP) == 0) {
            return true;
        }
    }
    return false;
}

// With the ICM20948's bypass off its own compass is off the bus: whatever answers at the
// compass's address is another chip.
bool bypass_to_compass(NV_HAL::Device &compass, NV_HAL::Device &icm)
{
    uint8_t whoami = 0;
    // The identity test comes before wake_icm20948(), so a chip with another id is never reset.
    if (!icm.read_registers(ICM_WHO_AM_I, &whoami, 1) || whoami != ICM_WHO_AM_I_VALUE || !wake_icm20948(icm)) {
        return false;
    }
    if (!icm.write_register(ICM_INT_PIN_CFG, 0x00)) {
        return false;
    }
    hal.scheduler->delay(ICM_BYPASS_WAIT_MS);
    uint8_t other[2];
    // Success is the bad outcome here: with the bypass off, an answer means that another chip
    // holds the address.
    if (compass.read_registers(0x00, other, sizeof(other))) {
        console_printf("ICM20948: AK09916 bus conflict\n");
        return false;
    }
    if (!icm.write_register(ICM_INT_PIN_CFG, ICM_INT_PIN_CFG_BYPASS)) {
        return false;
    }
    hal.scheduler->delay(ICM_BYPASS_WAIT_MS);
    return true;
}

}  // namespace

NV_Compass_Backend *NV_Compass_AK09916::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                            Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    NV_HAL::OwnPtr<NV_AK09916_BusDriver_HALDevice> bus(new (std::nothrow)
                                                           NV_AK09916_BusDriver_HALDevice(std::move(dev)));
    return probe_driver<NV_Compass_AK09916>(std::move(bus), force_external, rotation);
}

NV_Compass_Backend *NV_Compass_AK09916::probe_ICM20948(NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                                     NV_HAL::OwnPtr<NV_HAL::Device> icm, bool force_external,
                                                     Rotation rotation)
{
    if (!dev || !icm) {
        return nullptr;
    }
    {
        // The inner block releases the semaphore before dev is moved into probe().
        WITH_SEMAPHORE(dev->get_semaphore());
        if (!bypass_to_compass(*dev, *icm)) {
            return nullptr;
        }
    }
    return probe(std::move(dev), force_external, rotation);
}

bool NV_Compass_AK09916::init()
{
    uint8_t devtype = 0;
    {
        WITH_SEMAPHORE(_bus->get_semaphore());
        if (!check_id(devtype)) {
            return false;
        }
        if (!_bus->setup_checked_registers(1) || !reset_and_setup_mode()) {
            console_printf("AK09916: Could not setup mode\n");
            return false;
        }
    }

    // The type is set before the bus id is read for registration. The timer comes last, so a
    // driver refused a slot never samples.
    _bus->set_device_type(devtype);
    if (!register_chip(_bus->get_bus_id())) {
        return false;
    }
    _bus->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_AK09916::timer, NV_Compass_AK09916));
    return true;
}

bool NV_Compass_AK09916::check_id(uint8_t &devtype)
{
    // A failed read and an unknown id each use up one attempt; devtype is written only on a match.
    for (uint8_t i = 0; i < ID_ATTEMPTS; i++) {
        uint8_t id = 0;
        if (!_bus->register_read(WIA2, &id)) {
            continue;
        }
        switch (id) {
        case WIA2_AK09916:
            devtype = DEVTYPE_AK09916;
            return true;
        case WIA2_AK09918:
            devtype = DEVTYPE_AK09918;
            return true;
        case WIA2_AK09915:
            devtype = DEVTYPE_AK09915;
            return true;
        default:
            break;
        }
    }
    return false;
}

bool NV_Compass_AK09916::reset_and_setup_mode()
{
    // The reset must come first because it would undo the mode; if it fails, the mode is not
    // written.
    return _bus->register_write(CNTL3, CNTL3_SOFT_RESET) && _bus->register_write(CNTL2, CNTL2_CONTINUOUS_100HZ, true);
}

void NV_Compass_AK09916::timer()
{
    // ST1, x, y, z, temperature, ST2: reading ST2 ends the sample.
    uint8_t raw[9];
    // Nine bytes from 0x10 reach 0x18, so raw[0] is ST1, raw[1] to raw[6] the axes, raw[7] the
    // temperature and raw[8] ST2. A failed read leaves the count of empty reads as it was.
    if (_bus->block_read(ST1, raw, sizeof(raw))) {
        if ((raw[0] & ST1_DATA_READY) == 0) {
            // A chip that stopped converting is set up again.
            if (++_reads_without_data >= READS_WITHOUT_DATA_BEFORE_RESET) {
                // Restarting the count gives the chip five more reads, about 50 ms, before the
                // next set-up, which also retries one that failed.
                _reads_without_data = 0;
                reset_and_setup_mode();
            }
        } else {
            _reads_without_data = 0;
            const int16_t x = le16(&raw[1]);
            const int16_t y = le16(&raw[3]);
            const int16_t z = le16(&raw[5]);
            // Overflowed and all-zero samples are dropped, yet they have already cleared the
            // count, so they never lead to a reset.
            if ((raw[8] & ST2_OVERFLOW) == 0 && (x != 0 || y != 0 || z != 0)) {
                Vector3f field{float(x), float(y), float(z)};
                // A raw count of 200 becomes 300 milligauss.
                field *= MGAUSS_PER_LSB;
                accumulate_sample(field, _instance, 10);
            }
        }
    }
    // Runs on every tick, even when the block read failed.
    _bus->check_next_register();
}

/*
 * Detects, sets up and polls an RM3100. init recognises the chip by its cycle counts, writes the
 * configuration, registers the compass and only then starts the periodic timer. The timer turns
 * ready samples into milligauss and checks the configuration registers as it goes.
 */
#include "sensors/compass/compass_rm3100.h"

#include "board/chibios/raw_console.h"

namespace {

constexpr uint8_t SPI_READ_FLAG = 0x80;
constexpr uint8_t CMM = 0x01;
// Continuous measurement of x, y and z.
constexpr uint8_t CMM_CONTINUOUS_XYZ = 0x71;
constexpr uint8_t CCX_MSB = 0x04;
constexpr uint8_t TMRC = 0x0B;
constexpr uint8_t TMRC_150HZ = 0x94;
constexpr uint8_t MX = 0x24;
constexpr uint8_t STATUS = 0x34;
constexpr uint8_t STATUS_DATA_READY = 0x80;

// The cycle count of each axis: more cycles, more counts per gauss.
constexpr uint8_t CYCLE_COUNT_MSB = 0x00;
// Together with the high byte of 0 this makes a 16-bit count of 200.
constexpr uint8_t CYCLE_COUNT_LSB = 200;
constexpr uint8_t CYCLE_COUNT_REGISTERS = 6;
// TMRC, CMM and the six cycle count registers; another checked write in configure needs a larger
// number here.
constexpr uint8_t CHECKED_REGISTERS = 8;

constexpr uint32_t SAMPLE_PERIOD_US = 12500;
// 75 counts a microtesla at 200 cycles.
constexpr float MGAUSS_PER_LSB = 10.0f / 75.0f;

// Sign-extends a 24-bit big-endian number: the bytes FF FF FE give 0xFFFFFE, and taking away
// 0x1000000 leaves -2.
int32_t be24(const uint8_t *b)
{
    const uint32_t value = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
    return (value & 0x800000u) != 0 ? int32_t(value) - 0x1000000 : int32_t(value);
}

}  // namespace

NV_Compass_Backend *NV_Compass_RM3100::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                           Rotation rotation)
{
    return probe_driver<NV_Compass_RM3100>(std::move(dev), force_external, rotation);
}

bool NV_Compass_RM3100::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        if (_dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI) {
            _dev->set_read_flag(SPI_READ_FLAG);
        }
        _dev->set_retries(10);
        // The identity check comes first, so that a different chip at this address is not written
        // to.
        if (!check_cycle_counts() || !configure()) {
            return false;
        }
        _dev->set_retries(3);
    }

    _dev->set_device_type(DEVTYPE_RM3100);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    console_printf("RM3100: Found at address 0x%x as compass %u\n", unsigned(_dev->get_bus_address()),
                   unsigned(_instance));
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_RM3100::timer, NV_Compass_RM3100));
    return true;
}

// The chip has no identity register: its cycle counts start at 200, read one by one.
bool NV_Compass_RM3100::check_cycle_counts()
{
    for (uint8_t i = 0; i < CYCLE_COUNT_REGISTERS; i++) {
        const uint8_t expected = (i % 2) == 0 ? CYCLE_COUNT_MSB : CYCLE_COUNT_LSB;
        uint8_t value = 0;
        if (!_dev->read_registers(uint8_t(CCX_MSB + i), &value, 1) || value != expected) {
            return false;
        }
    }
    return true;
}

bool NV_Compass_RM3100::configure()
{
    // The list of checked registers must have its size before the first write that passes true to
    // enter it.
    if (!_dev->setup_checked_registers(CHECKED_REGISTERS) || !_dev->write_register(TMRC, TMRC_150HZ, true) ||
        !_dev->write_register(CMM, CMM_CONTINUOUS_XYZ, true)) {
        return false;
    }
    // These registers already hold the same values, as check_cycle_counts has just found; writing
    // them again puts them under the periodic check as well.
    for (uint8_t i = 0; i < CYCLE_COUNT_REGISTERS; i++) {
        const uint8_t value = (i % 2) == 0 ? CYCLE_COUNT_MSB : CYCLE_COUNT_LSB;
        if (!_dev->write_register(uint8_t(CCX_MSB + i), value, true)) {
            return false;
        }
    }
    return true;
}

void NV_Compass_RM3100::timer()
{
    uint8_t raw[9];
    // Without a new sample nothing is accumulated, so an old reading is not counted twice.
    if (read_when_ready(*_dev, STATUS, STATUS_DATA_READY, MX, raw, sizeof(raw))) {
        Vector3f field(float(be24(&raw[0])), float(be24(&raw[3])), float(be24(&raw[6])));
        field *= MGAUSS_PER_LSB;
        accumulate_sample(field, _instance, 10);
    }
    // Also while no data comes: a lost configuration may be what stopped it.
    _dev->check_next_register();
}

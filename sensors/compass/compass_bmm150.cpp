#include "sensors/compass/compass_bmm150.h"

#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"

namespace {

constexpr uint8_t CHIP_ID = 0x40;
constexpr uint8_t CHIP_ID_VALUE = 0x32;
constexpr uint8_t DATA_X_L = 0x42;
constexpr uint8_t RHALL_L = 6;  // in the data block: its bit 0 is data-ready
constexpr uint8_t POWER_CONTROL = 0x4B;
constexpr uint8_t POWER_CONTROL_SOFT_RESET = 0x82;
constexpr uint8_t POWER_CONTROL_ON = 0x01;
constexpr uint8_t OP_MODE = 0x4C;
// 30 Hz, normal mode.
constexpr uint8_t OP_MODE_NORMAL_30HZ = 0x38;
constexpr uint8_t REP_XY = 0x51;
constexpr uint8_t REP_XY_VALUE = 0x17;
constexpr uint8_t REP_Z = 0x52;
constexpr uint8_t REP_Z_VALUE = 0x52;
constexpr uint8_t TRIM_FIRST = 0x5D;
constexpr uint8_t TRIM_LENGTH = 21;

constexpr uint8_t ID_ATTEMPTS = 4;
constexpr uint8_t TRIM_ATTEMPTS = 4;
constexpr uint16_t POWER_WAIT_MS = 2;
constexpr uint8_t CHECKED_REGISTERS = 4;
constexpr uint32_t SAMPLE_PERIOD_US = 16667;
// A chip that gave nothing for this long is reset.
constexpr uint32_t NO_DATA_RESET_MS = 250;
// 1/16 microtesla to milligauss.
constexpr float MGAUSS_PER_LSB = 10.0f / 16.0f;

int64_t quotient(int64_t dividend, int64_t divisor)
{
    return divisor == 0 ? 0 : dividend / divisor;
}

// Trim bytes from 0x5D on; the 16-bit values little-endian.
NV_Compass_BMM150::Trims parse_trims(const uint8_t *b)
{
    const auto at = [b](uint8_t reg) { return b + (reg - TRIM_FIRST); };
    NV_Compass_BMM150::Trims t;
    t.x1 = int8_t(*at(0x5D));
    t.y1 = int8_t(*at(0x5E));
    t.x2 = int8_t(*at(0x64));
    t.y2 = int8_t(*at(0x65));
    t.z4 = le16(at(0x62));
    t.z2 = le16(at(0x68));
    t.z1 = uint16_t(le16(at(0x6A)));
    t.xyz1 = uint16_t(le16(at(0x6C)));
    t.z3 = le16(at(0x6E));
    t.xy2 = int8_t(*at(0x70));
    t.xy1 = *at(0x71);
    return t;
}

// Compensated readings in 1/16 microtesla from the raw ones and the hall resistance, by
// the maker's integer formula. Its values fit 32 bits for any reading of a working chip;
// 64 bits keep a corrupt hall resistance from overflowing.
int16_t compensate_xy(int16_t value, uint16_t rhall, int8_t t1, int8_t t2, const NV_Compass_BMM150::Trims &trims)
{
    const int64_t inter = quotient(int64_t(trims.xyz1) * 16384, rhall) - 16384;
    int64_t s = ((trims.xy2 * ((inter * inter) >> 7) + inter * (int64_t(trims.xy1) * 128)) >> 9) + 1048576;
    s = (((s * (t2 + 160)) >> 12) * value) >> 13;
    return int16_t(s + t1 * 8);
}

int16_t compensate_z(int16_t z, uint16_t rhall, const NV_Compass_BMM150::Trims &trims)
{
    const int64_t dividend = (int64_t(z) - trims.z4) * 32768 - ((int64_t(trims.z3) * (rhall - int64_t(trims.xyz1))) >> 2);
    const int64_t divisor = ((int64_t(trims.z1) * 2 * rhall + 32768) >> 16) + trims.z2;
    // Held within int16: a saturated field must not wrap to the other sign.
    return int16_t(constrain_value<int64_t>(quotient(dividend, divisor), -32768, 32767));
}

}  // namespace

NV_Compass_Backend *NV_Compass_BMM150::probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                           Rotation rotation)
{
    return probe_driver<NV_Compass_BMM150>(std::move(dev), force_external, rotation);
}

bool NV_Compass_BMM150::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(10);
        if (!_dev->setup_checked_registers(CHECKED_REGISTERS) || !power_up_and_check_id()) {
            return false;
        }
        if (!load_trims()) {
            console_printf("BMM150: Failed to load trim registers\n");
            return false;
        }
        if (!_dev->write_register(REP_XY, REP_XY_VALUE) || !_dev->write_register(REP_Z, REP_Z_VALUE) ||
            !_dev->write_register(OP_MODE, OP_MODE_NORMAL_30HZ, true)) {
            return false;
        }
        _dev->set_retries(2);
    }

    _dev->set_device_type(DEVTYPE_BMM150);
    if (!register_chip(_dev->get_bus_id())) {
        return false;
    }
    _last_read_ms = NV_HAL::millis();
    _dev->register_periodic_callback(SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_Compass_BMM150::timer, NV_Compass_BMM150));
    return true;
}

// The chip answers its id only once powered up out of suspend.
bool NV_Compass_BMM150::power_up_and_check_id()
{
    uint8_t id = 0;
    for (uint8_t i = 0; i < ID_ATTEMPTS; i++) {
        // A chip that does not acknowledge the reset is not there: no more attempts.
        if (!_dev->write_register(POWER_CONTROL, POWER_CONTROL_SOFT_RESET)) {
            return false;
        }
        hal.scheduler->delay(POWER_WAIT_MS);
        if (!_dev->write_register(POWER_CONTROL, POWER_CONTROL_ON, true)) {
            continue;
        }
        hal.scheduler->delay(POWER_WAIT_MS);
        if (_dev->read_registers(CHIP_ID, &id, 1) && id == CHIP_ID_VALUE) {
            return true;
        }
    }
    console_printf("BMM150: Wrong chip ID 0x%02x should be 0x%02x\n", unsigned(id), unsigned(CHIP_ID_VALUE));
    return false;
}

// Two equal reads in a row: the trims are not trusted from a single one.
bool NV_Compass_BMM150::load_trims()
{
    for (uint8_t i = 0; i < TRIM_ATTEMPTS; i++) {
        uint8_t first[TRIM_LENGTH];
        uint8_t second[TRIM_LENGTH];
        if (_dev->read_registers(TRIM_FIRST, first, sizeof(first)) &&
            _dev->read_registers(TRIM_FIRST, second, sizeof(second)) && memcmp(first, second, sizeof(first)) == 0) {
            _trims = parse_trims(first);
            return true;
        }
    }
    return false;
}

bool NV_Compass_BMM150::reset()
{
    return _dev->write_register(POWER_CONTROL, POWER_CONTROL_SOFT_RESET) &&
           _dev->write_register(POWER_CONTROL, POWER_CONTROL_ON);
}

void NV_Compass_BMM150::timer()
{
    uint8_t raw[8];
    const uint32_t now_ms = NV_HAL::millis();
    if (_dev->read_registers(DATA_X_L, raw, sizeof(raw))) {
        if ((raw[RHALL_L] & 0x01) != 0) {
            const int16_t x = int16_t(le16(&raw[0]) >> 3);
            const int16_t y = int16_t(le16(&raw[2]) >> 3);
            const int16_t z = int16_t(le16(&raw[4]) >> 1);
            const uint16_t rhall = uint16_t(le16(&raw[6])) >> 2;
            Vector3f field(float(compensate_xy(x, rhall, _trims.x1, _trims.x2, _trims)),
                           float(compensate_xy(y, rhall, _trims.y1, _trims.y2, _trims)),
                           float(compensate_z(z, rhall, _trims)));
            field *= MGAUSS_PER_LSB;
            accumulate_sample(field, _instance, 10);
            _last_read_ms = now_ms;
        } else if (now_ms - _last_read_ms > NO_DATA_RESET_MS) {
            reset();
            _last_read_ms = now_ms;
        }
    }
    // The reset leaves the chip asleep: this puts its mode back.
    _dev->check_next_register();
}

/*
 * Sets up a time-of-flight sensor over I2C and then collects its ranges from a periodic callback.
 * init() checks the sensor's identity, resets and configures it unless a watchdog reset
 * interrupted running ranging, and registers timer() only when all of that has succeeded. From
 * then on timer() waits for a result, reads and acknowledges it, and hands good ranges to
 * add_reading() for update() to work from. The register helpers at the end return false when a
 * transfer fails, and outside the boot poll one such failure ends the set-up.
 */
#include "sensors/rangefinder/rangefinder_vl53l1x.h"

#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_vl53_timeout.h"

namespace {

// The names do not show a register's width, so each address must go with the helper of its width:
// SYSTEM_INTERMEASUREMENT_PERIOD takes write32(), RANGE_CONFIG_TIMEOUT_MACROP_A write16() and
// RANGE_CONFIG_VCSEL_PERIOD_A write8().
constexpr uint16_t SOFT_RESET = 0x0000;
constexpr uint16_t OSC_MEASURED_FAST_OSC_FREQUENCY = 0x0006;
constexpr uint16_t VHV_CONFIG_INIT = 0x000B;
constexpr uint16_t DSS_CONFIG_TARGET_TOTAL_RATE_MCPS = 0x0024;
constexpr uint16_t PAD_I2C_HV_EXTSUP_CONFIG = 0x002E;
constexpr uint16_t GPIO_TIO_HV_STATUS = 0x0031;
constexpr uint16_t SIGMA_ESTIMATOR_EFFECTIVE_PULSE_WIDTH_NS = 0x0036;
constexpr uint16_t SIGMA_ESTIMATOR_EFFECTIVE_AMBIENT_WIDTH_NS = 0x0037;
constexpr uint16_t ALGO_CROSSTALK_COMPENSATION_VALID_HEIGHT_MM = 0x0039;
constexpr uint16_t ALGO_RANGE_IGNORE_VALID_HEIGHT_MM = 0x003E;
constexpr uint16_t ALGO_RANGE_MIN_CLIP = 0x003F;
constexpr uint16_t ALGO_CONSISTENCY_CHECK_TOLERANCE = 0x0040;
constexpr uint16_t CAL_CONFIG_VCSEL_START = 0x0047;
constexpr uint16_t PHASECAL_CONFIG_OVERRIDE = 0x004D;
constexpr uint16_t DSS_CONFIG_ROI_MODE_CONTROL = 0x004F;
constexpr uint16_t SYSTEM_THRESH_RATE_HIGH = 0x0050;
constexpr uint16_t SYSTEM_THRESH_RATE_LOW = 0x0052;
constexpr uint16_t DSS_CONFIG_MANUAL_EFFECTIVE_SPADS_SELECT = 0x0054;
constexpr uint16_t DSS_CONFIG_APERTURE_ATTENUATION = 0x0057;
constexpr uint16_t MM_CONFIG_TIMEOUT_MACROP_A = 0x005A;
constexpr uint16_t MM_CONFIG_TIMEOUT_MACROP_B = 0x005C;
constexpr uint16_t RANGE_CONFIG_TIMEOUT_MACROP_A = 0x005E;
constexpr uint16_t RANGE_CONFIG_VCSEL_PERIOD_A = 0x0060;
constexpr uint16_t RANGE_CONFIG_TIMEOUT_MACROP_B = 0x0061;
constexpr uint16_t RANGE_CONFIG_VCSEL_PERIOD_B = 0x0063;
constexpr uint16_t RANGE_CONFIG_SIGMA_THRESH = 0x0064;
constexpr uint16_t RANGE_CONFIG_MIN_COUNT_RATE_RTN_LIMIT_MCPS = 0x0066;
constexpr uint16_t RANGE_CONFIG_VALID_PHASE_HIGH = 0x0069;
constexpr uint16_t SYSTEM_INTERMEASUREMENT_PERIOD = 0x006C;
constexpr uint16_t SYSTEM_GROUPED_PARAMETER_HOLD_0 = 0x0071;
constexpr uint16_t SYSTEM_SEED_CONFIG = 0x0077;
constexpr uint16_t SD_CONFIG_WOI_SD0 = 0x0078;
constexpr uint16_t SD_CONFIG_WOI_SD1 = 0x0079;
constexpr uint16_t SD_CONFIG_INITIAL_PHASE_SD0 = 0x007A;
constexpr uint16_t SD_CONFIG_INITIAL_PHASE_SD1 = 0x007B;
constexpr uint16_t SYSTEM_GROUPED_PARAMETER_HOLD_1 = 0x007C;
constexpr uint16_t SD_CONFIG_QUANTIFIER = 0x007E;
constexpr uint16_t SYSTEM_SEQUENCE_CONFIG = 0x0081;
constexpr uint16_t SYSTEM_GROUPED_PARAMETER_HOLD = 0x0082;
constexpr uint16_t SYSTEM_INTERRUPT_CLEAR = 0x0086;
constexpr uint16_t SYSTEM_MODE_START = 0x0087;
constexpr uint16_t RESULT_RANGE_STATUS = 0x0089;
constexpr uint16_t RESULT_FINAL_CROSSTALK_CORRECTED_RANGE_MM_SD0 = 0x0096;
constexpr uint16_t PHASECAL_RESULT_VCSEL_START = 0x00D8;
constexpr uint16_t RESULT_OSC_CALIBRATE_VAL = 0x00DE;
constexpr uint16_t FIRMWARE_SYSTEM_STATUS = 0x00E5;
constexpr uint16_t IDENTIFICATION_MODEL_ID = 0x010F;
constexpr uint16_t IDENTIFICATION_MODULE_TYPE = 0x0110;

constexpr uint8_t MODEL_ID = 0xEA;
constexpr uint8_t MODULE_TYPE = 0xCC;
constexpr uint8_t MODE_START_TIMED = 0x40;
constexpr uint8_t RANGE_STATUS_VALID = 9;

constexpr uint32_t RESET_PULSE_US = 100;
// init() holds the bus semaphore through this wait, so anything else that needs it is held up for
// a second.
constexpr uint32_t RESET_BOOT_MS = 1000;
constexpr uint32_t BOOT_TIMEOUT_MS = 100;
// The same 50 ms as INTER_MEASUREMENT_MS, and the two belong together: a slower callback would
// miss ranges, a faster one would often wait in data_ready() for nothing.
constexpr uint32_t SAMPLE_PERIOD_US = 50000;
constexpr uint32_t DATA_READY_WAIT_MS = 10;
constexpr uint16_t MAX_VALID_MM = 4000;
// The sensor's time per measurement beyond its two ranges' timeouts, us.
constexpr uint32_t TIMING_GUARD_US = 4528;
constexpr uint32_t MM_TIMEOUT_US = 2000;

struct Write8 {
    uint16_t reg;
    uint8_t value;
};
struct Write16 {
    uint16_t reg;
    uint16_t value;
};
// The maker's static and general configuration.
constexpr Write16 STATIC_CONFIG_16[] = {
    {DSS_CONFIG_TARGET_TOTAL_RATE_MCPS, 0x0A00},  // 20 MCPS
    {SYSTEM_THRESH_RATE_HIGH, 0x0000},
    {SYSTEM_THRESH_RATE_LOW, 0x0000},
    {RANGE_CONFIG_SIGMA_THRESH, 360},                   // 22.5 mm
    {RANGE_CONFIG_MIN_COUNT_RATE_RTN_LIMIT_MCPS, 192},  // 0.25 MCPS
    {DSS_CONFIG_MANUAL_EFFECTIVE_SPADS_SELECT, 200 << 8},
};
constexpr Write8 STATIC_CONFIG_8[] = {
    {GPIO_TIO_HV_STATUS, 0x02},
    {SIGMA_ESTIMATOR_EFFECTIVE_PULSE_WIDTH_NS, 8},
    {SIGMA_ESTIMATOR_EFFECTIVE_AMBIENT_WIDTH_NS, 16},
    {ALGO_CROSSTALK_COMPENSATION_VALID_HEIGHT_MM, 0x01},
    {ALGO_RANGE_IGNORE_VALID_HEIGHT_MM, 0xFF},
    {ALGO_RANGE_MIN_CLIP, 0},
    {ALGO_CONSISTENCY_CHECK_TOLERANCE, 2},
    {DSS_CONFIG_APERTURE_ATTENUATION, 0x38},
    {SYSTEM_GROUPED_PARAMETER_HOLD_0, 0x01},
    {SYSTEM_GROUPED_PARAMETER_HOLD_1, 0x01},
    {SD_CONFIG_QUANTIFIER, 2},
    {SYSTEM_GROUPED_PARAMETER_HOLD, 0x00},
    {SYSTEM_SEED_CONFIG, 1},
    {SYSTEM_SEQUENCE_CONFIG, 0x8B},  // VHV, phase calibration, DSS, range
    {DSS_CONFIG_ROI_MODE_CONTROL, 2},
};

// The timing of the two distance modes: VCSEL periods A and B, the valid phase and the
// sigma-delta windows and initial phases.
struct ModeTiming {
    uint8_t vcsel_period_a, vcsel_period_b, valid_phase_high, woi_sd0, woi_sd1, initial_phase_sd0, initial_phase_sd1;
};
// In both modes the windows equal the VCSEL periods, woi_sd0 that of A and woi_sd1 that of B.
// macro_period() turns a period register v into (v + 1) * 2 clocks: A and B are 16 and 12 clocks
// here, 32 and 28 in the long mode.
constexpr ModeTiming SHORT_MODE{0x07, 0x05, 0x38, 0x07, 0x05, 6, 6};
constexpr ModeTiming LONG_MODE{0x0F, 0x0D, 0xB8, 0x0F, 0x0D, 14, 14};

}  // namespace

NV_RangeFinder_VL53L1X::NV_RangeFinder_VL53L1X(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_,
                                               NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev, DistanceMode mode)
    : NV_RangeFinder_Backend_I2C(state_, params_, std::move(dev)), _mode(mode)
{
}

bool NV_RangeFinder_VL53L1X::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        if (!check_id()) {
            return false;
        }
        console_printf("Detected VL53L1X on bus 0x%x\n", unsigned(_dev->get_bus_id()));
        // On this path the two oscillator values are not read and stay 0, so macro_period(), which
        // divides by one of them, must not be called without set_up(). Setting _calibrated keeps
        // timer() from fixing the calibration a second time.
        if (watchdog_reset_while_armed()) {
            // Still ranging as set up before the reset: the reset must not stop it in flight.
            _calibrated = true;
        } else if ((_dev->get_bus_address() == DEFAULT_ADDRESS && !soft_reset()) || !set_up()) {
            return false;
        }
    }
    _dev->register_periodic_callback(SAMPLE_PERIOD_US,
                                     FUNCTOR_BIND_MEMBER(&NV_RangeFinder_VL53L1X::timer, NV_RangeFinder_VL53L1X));
    return true;
}

// Both identity bytes must match. A failed read counts as a mismatch, so init() gives up before it
// has written anything to the device.
bool NV_RangeFinder_VL53L1X::check_id()
{
    uint8_t model = 0;
    uint8_t module = 0;
    return read8(IDENTIFICATION_MODEL_ID, model) && model == MODEL_ID && read8(IDENTIFICATION_MODULE_TYPE, module) &&
           module == MODULE_TYPE;
}

// init() calls this only for a sensor at DEFAULT_ADDRESS; one at another address is set up as it
// stands. Writing 0 holds the sensor in reset and writing 1 releases it, with the pulse time
// between them.
bool NV_RangeFinder_VL53L1X::soft_reset()
{
    if (!write8(SOFT_RESET, 0x00)) {
        return false;
    }
    hal.scheduler->delay_microseconds(RESET_PULSE_US);
    if (!write8(SOFT_RESET, 0x01)) {
        return false;
    }
    hal.scheduler->delay(RESET_BOOT_MS);
    return true;
}

bool NV_RangeFinder_VL53L1X::set_up()
{
    const uint32_t start_ms = NV_HAL::millis();
    uint8_t status = 0;
    // A failed read is taken as not booted yet and tried again, since the sensor may not answer
    // while it starts. The unsigned difference stays right when millis() wraps.
    while (!read8(FIRMWARE_SYSTEM_STATUS, status) || (status & 0x01) == 0) {
        if (NV_HAL::millis() - start_ms > BOOT_TIMEOUT_MS) {
            return false;
        }
        hal.scheduler->delay(1);
    }
    uint8_t pad = 0;
    // 2.8 V I/O; the oscillator's measured frequency and calibration for the timings.
    if (!read8(PAD_I2C_HV_EXTSUP_CONFIG, pad) || !write8(PAD_I2C_HV_EXTSUP_CONFIG, uint8_t(pad | 0x01)) ||
        !read16(OSC_MEASURED_FAST_OSC_FREQUENCY, _fast_osc_frequency) ||
        !read16(RESULT_OSC_CALIBRATE_VAL, _osc_calibrate_val) || _fast_osc_frequency == 0) {
        // Also taken for a frequency of 0, by which macro_period() would divide.
        return false;
    }
    for (const Write16 &w : STATIC_CONFIG_16) {
        if (!write16(w.reg, w.value)) {
            return false;
        }
    }
    for (const Write8 &w : STATIC_CONFIG_8) {
        if (!write8(w.reg, w.value)) {
            return false;
        }
    }
    // The order is fixed: set_timing_budget() reads back the VCSEL periods that
    // set_distance_mode() writes, and ranging starts last, when the other registers are complete.
    return set_distance_mode() && set_timing_budget(TIMING_BUDGET_US) && start_continuous(INTER_MEASUREMENT_MS);
}

bool NV_RangeFinder_VL53L1X::set_distance_mode()
{
    const ModeTiming &t = _mode == DistanceMode::Long ? LONG_MODE : SHORT_MODE;
    return write8(RANGE_CONFIG_VCSEL_PERIOD_A, t.vcsel_period_a) &&
           write8(RANGE_CONFIG_VCSEL_PERIOD_B, t.vcsel_period_b) &&
           write8(RANGE_CONFIG_VALID_PHASE_HIGH, t.valid_phase_high) && write8(SD_CONFIG_WOI_SD0, t.woi_sd0) &&
           write8(SD_CONFIG_WOI_SD1, t.woi_sd1) && write8(SD_CONFIG_INITIAL_PHASE_SD0, t.initial_phase_sd0) &&
           write8(SD_CONFIG_INITIAL_PHASE_SD1, t.initial_phase_sd1);
}

// The first shift makes room in 32 bits for the second product. With _fast_osc_frequency = 48000
// (about 11.7 MHz), pll_period is 22369 and the first shift leaves 805284; a period register of
// 0x0F gives 32 clocks and a result of 402642, about 98.3 us.
uint32_t NV_RangeFinder_VL53L1X::macro_period(uint8_t vcsel_period) const
{
    // The oscillator's frequency is in MHz with 12 fractional bits.
    const uint32_t pll_period = (uint32_t(1) << 30) / _fast_osc_frequency;
    const uint32_t vcsel_pclks = (uint32_t(vcsel_period) + 1) << 1;
    return (((2304 * pll_period) >> 6) * vcsel_pclks) >> 6;
}

// Two ranges (A and B) share the budget after the sensor's own overhead.
bool NV_RangeFinder_VL53L1X::set_timing_budget(uint32_t budget_us)
{
    // A smaller budget would wrap the unsigned subtraction below into a huge timeout, and an equal
    // one would leave nothing for the ranges.
    if (budget_us <= TIMING_GUARD_US) {
        return false;
    }
    // With the 40000 us budget each range gets (40000 - 4528) / 2 = 17736 us.
    const uint32_t range_us = (budget_us - TIMING_GUARD_US) / 2;
    uint8_t vcsel_a = 0;
    uint8_t vcsel_b = 0;
    if (!read8(RANGE_CONFIG_VCSEL_PERIOD_A, vcsel_a) || !read8(RANGE_CONFIG_VCSEL_PERIOD_B, vcsel_b)) {
        return false;
    }
    // Turns microseconds into macro periods: the shift gives them the 12 fractional bits of macro,
    // and adding half of macro rounds to the nearest. With macro = 402642, 17736 us become 180
    // periods and 2000 us become 20. The 64-bit product keeps times above 1048575 us from
    // overflowing.
    const auto mclks = [](uint32_t us, uint32_t macro) { return uint32_t(((uint64_t(us) << 12) + macro / 2) / macro); };
    const uint32_t macro_a = macro_period(vcsel_a);
    const uint32_t macro_b = macro_period(vcsel_b);
    return write16(MM_CONFIG_TIMEOUT_MACROP_A, vl53_encode_timeout(mclks(MM_TIMEOUT_US, macro_a))) &&
           write16(RANGE_CONFIG_TIMEOUT_MACROP_A, vl53_encode_timeout(mclks(range_us, macro_a))) &&
           write16(MM_CONFIG_TIMEOUT_MACROP_B, vl53_encode_timeout(mclks(MM_TIMEOUT_US, macro_b))) &&
           write16(RANGE_CONFIG_TIMEOUT_MACROP_B, vl53_encode_timeout(mclks(range_us, macro_b)));
}

// The period counts the oscillator's calibrated clocks per ms.
bool NV_RangeFinder_VL53L1X::start_continuous(uint32_t period_ms)
{
    // The interrupt is cleared before ranging starts, so that a result left from earlier is not
    // taken for a new one. A calibration value of 1000 and 50 ms would give a period of 50000.
    return write32(SYSTEM_INTERMEASUREMENT_PERIOD, period_ms * _osc_calibrate_val) &&
           write8(SYSTEM_INTERRUPT_CLEAR, 0x01) && write8(SYSTEM_MODE_START, MODE_START_TIMED);
}

// After the first range the sensor keeps the calibration it found instead of searching
// again before every range.
bool NV_RangeFinder_VL53L1X::set_up_manual_calibration()
{
    // Needs a finished range, since PHASECAL_RESULT_VCSEL_START holds what that range found; it is
    // copied to be the fixed start of the following ones. If one access fails, timer() runs the
    // whole sequence again at the next valid range.
    uint8_t vcsel_start = 0;
    return write8(VHV_CONFIG_INIT, 0x00) && write8(PHASECAL_CONFIG_OVERRIDE, 0x01) &&
           read8(PHASECAL_RESULT_VCSEL_START, vcsel_start) && write8(CAL_CONFIG_VCSEL_START, vcsel_start);
}

// The interrupt line's status bit is low while a result waits.
bool NV_RangeFinder_VL53L1X::data_ready()
{
    // Reads at most 11 times with 10 delays of 1 ms between them, which takes up drift between the
    // callback and the sensor's own clock. A failed read counts as not ready.
    for (uint32_t waited_ms = 0;; waited_ms++) {
        uint8_t status = 0;
        if (read8(GPIO_TIO_HV_STATUS, status) && (status & 0x01) == 0) {
            return true;
        }
        if (waited_ms == DATA_READY_WAIT_MS) {
            return false;
        }
        hal.scheduler->delay(1);
    }
}

void NV_RangeFinder_VL53L1X::timer()
{
    if (!data_ready()) {
        return;
    }
    uint8_t range_status = 0;
    uint16_t raw = 0;
    const bool read =
        read8(RESULT_RANGE_STATUS, range_status) && read16(RESULT_FINAL_CROSSTALK_CORRECTED_RANGE_MM_SD0, raw);
    // The clear stands first in the condition so that it is sent even when the reads failed or the
    // status is bad; without it the old result would stay flagged as waiting. A failed clear drops
    // the range too.
    if (!write8(SYSTEM_INTERRUPT_CLEAR, 0x01) || !read || range_status != RANGE_STATUS_VALID) {
        return;
    }
    // No range is passed on until the calibration is fixed, but the range that brings this about
    // is itself still used.
    if (!_calibrated) {
        _calibrated = set_up_manual_calibration();
        if (!_calibrated) {
            return;
        }
    }
    // The maker's gain correction of the range.
    const uint16_t mm = uint16_t((uint32_t(raw) * 2011 + 1024) >> 11);
    // The correction above is about 0.982 with rounding, so raw 1000 becomes 982. Ranges over the
    // limit are dropped, not clipped: raw 4074 gives 4000 and passes, raw 4075 gives 4001 and does
    // not.
    if (mm <= MAX_VALID_MM) {
        add_reading(mm);
    }
}

void NV_RangeFinder_VL53L1X::update()
{
    update_from_readings(1000.0f, 200);
}

bool NV_RangeFinder_VL53L1X::read8(uint16_t reg, uint8_t &value)
{
    const uint8_t index[] = {uint8_t(reg >> 8), uint8_t(reg & 0xFF)};
    return _dev->transfer(index, sizeof(index), &value, 1);
}

bool NV_RangeFinder_VL53L1X::read16(uint16_t reg, uint16_t &value)
{
    const uint8_t index[] = {uint8_t(reg >> 8), uint8_t(reg & 0xFF)};
    uint8_t raw[2];
    if (!_dev->transfer(index, sizeof(index), raw, sizeof(raw))) {
        return false;
    }
    value = uint16_t(raw[0] << 8 | raw[1]);
    return true;
}

bool NV_RangeFinder_VL53L1X::write8(uint16_t reg, uint8_t value)
{
    return write_bytes(reg, &value, 1);
}

bool NV_RangeFinder_VL53L1X::write16(uint16_t reg, uint16_t value)
{
    const uint8_t data[] = {uint8_t(value >> 8), uint8_t(value & 0xFF)};
    return write_bytes(reg, data, sizeof(data));
}

bool NV_RangeFinder_VL53L1X::write32(uint16_t reg, uint32_t value)
{
    const uint8_t data[] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value & 0xFF)};
    return write_bytes(reg, data, sizeof(data));
}

// Address and data go out in one transfer, the address high byte first. The room for 4 data bytes
// fits write32(), the widest caller, and the length is tested before the copy so that it cannot
// run past buffer.
bool NV_RangeFinder_VL53L1X::write_bytes(uint16_t reg, const uint8_t *data, uint8_t length)
{
    uint8_t buffer[2 + 4] = {uint8_t(reg >> 8), uint8_t(reg & 0xFF)};
    if (length > sizeof(buffer) - 2) {
        return false;
    }
    memcpy(&buffer[2], data, length);
    return _dev->transfer(buffer, uint32_t(2 + length), nullptr, 0);
}

/*
 * Brings the sensor from its identity check through tuning, timing and two calibrations into
 * continuous ranging, then polls it from a periodic callback. The setup steps build on registers
 * written by earlier ones, and the stop value read early in init() is written back at each start
 * of ranging. timer() passes valid samples in mm to add_reading() and restarts ranging when
 * samples stop coming; update() turns the gathered readings into the backend's distance.
 */
#include "sensors/rangefinder/rangefinder_vl53l0x.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_vl53_timeout.h"

namespace {

constexpr uint8_t SYSRANGE_START = 0x00;
constexpr uint8_t SYSTEM_SEQUENCE_CONFIG = 0x01;
constexpr uint8_t SYSTEM_INTERRUPT_CONFIG_GPIO = 0x0A;
constexpr uint8_t SYSTEM_INTERRUPT_CLEAR = 0x0B;
constexpr uint8_t RESULT_INTERRUPT_STATUS = 0x13;
constexpr uint8_t RESULT_RANGE_MM = 0x1E;
constexpr uint8_t FINAL_RANGE_MIN_COUNT_RATE_RTN_LIMIT = 0x44;
constexpr uint8_t MSRC_CONFIG_TIMEOUT_MACROP = 0x46;
constexpr uint8_t PRE_RANGE_CONFIG_VCSEL_PERIOD = 0x50;
constexpr uint8_t PRE_RANGE_CONFIG_TIMEOUT_MACROP = 0x51;
constexpr uint8_t MSRC_CONFIG_CONTROL = 0x60;
constexpr uint8_t FINAL_RANGE_CONFIG_VCSEL_PERIOD = 0x70;
constexpr uint8_t FINAL_RANGE_CONFIG_TIMEOUT_MACROP = 0x71;
constexpr uint8_t GPIO_HV_MUX_ACTIVE_HIGH = 0x84;
constexpr uint8_t I2C_MODE = 0x88;
constexpr uint8_t VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV = 0x89;
constexpr uint8_t STOP_VARIABLE = 0x91;
constexpr uint8_t SPAD_INFO = 0x92;
constexpr uint8_t GLOBAL_CONFIG_SPAD_ENABLES_REF_0 = 0xB0;
constexpr uint8_t GLOBAL_CONFIG_REF_EN_START_SELECT = 0xB6;
constexpr uint8_t DYNAMIC_SPAD_NUM_REQUESTED_REF_SPAD = 0x4E;
constexpr uint8_t DYNAMIC_SPAD_REF_EN_START_OFFSET = 0x4F;
constexpr uint8_t IDENTIFICATION_MODEL_ID = 0xC0;
constexpr uint8_t IDENTIFICATION_MODEL_ID_2 = 0xC1;
constexpr uint8_t MODEL_ID = 0xEE;
constexpr uint8_t MODEL_ID_2 = 0xAA;
constexpr uint8_t PAGE_SELECT = 0xFF;

constexpr uint8_t RANGE_CONTINUOUS = 0x02;
constexpr uint8_t NEW_SAMPLE_READY = 0x04;
constexpr uint8_t INTERRUPT_STATUS_MASK = 0x07;
// Sequence steps: everything but the MSRC and target-centre checks.
constexpr uint8_t SEQUENCE_RANGING = 0xE8;
constexpr uint8_t SEQUENCE_VHV_CALIBRATION = 0x01;
constexpr uint8_t SEQUENCE_PHASE_CALIBRATION = 0x02;
constexpr uint8_t VHV_INIT = 0x40;
// 0.25 MCPS in 9.7 fixed point.
constexpr uint16_t SIGNAL_RATE_LIMIT = 0x0020;
constexpr uint8_t SPAD_MAP_BYTES = 6;
constexpr uint8_t SPADS_ON_MAP = 48;
// Aperture SPADs start here in the reference map.
constexpr uint8_t FIRST_APERTURE_SPAD = 12;

constexpr uint32_t WAIT_TIMEOUT_MS = 100;
constexpr uint32_t SAMPLE_PERIOD_US = 33000;
// About six sample periods, so a few late samples do not cause a restart.
constexpr uint32_t RESTART_AFTER_MS = 200;
// Readings from here up are the sensor's "nothing in range".
constexpr uint16_t MAX_VALID_MM = 8000;

// Register and value pairs, written in order.
const uint8_t READ_STOP_VARIABLE_BEFORE[] = {0x80, 0x01, PAGE_SELECT, 0x01, SYSRANGE_START, 0x00};
const uint8_t READ_STOP_VARIABLE_AFTER[] = {SYSRANGE_START, 0x01, PAGE_SELECT, 0x00, 0x80, 0x00};
// The request is split in two because bit 2 of register 0x83 has to be set between the parts,
// which needs a read-modify-write and not a plain pair.
const uint8_t SPAD_INFO_REQUEST_PAGE[] = {0x80, 0x01, PAGE_SELECT, 0x01, SYSRANGE_START, 0x00, PAGE_SELECT, 0x06};
const uint8_t SPAD_INFO_REQUEST[] = {PAGE_SELECT, 0x07, 0x81, 0x01, 0x80, 0x01, 0x94, 0x6B, 0x83, 0x00};
const uint8_t SPAD_INFO_END[] = {0x81, 0x00, PAGE_SELECT, 0x06};
const uint8_t SPAD_INFO_RESTORE[] = {PAGE_SELECT, 0x01, SYSRANGE_START, 0x01, PAGE_SELECT, 0x00, 0x80, 0x00};
const uint8_t REFERENCE_SPAD_START[] = {
    PAGE_SELECT, 0x01, DYNAMIC_SPAD_REF_EN_START_OFFSET,  0x00, DYNAMIC_SPAD_NUM_REQUESTED_REF_SPAD, 0x2C,
    PAGE_SELECT, 0x00, GLOBAL_CONFIG_REF_EN_START_SELECT, 0xB4};

// The maker's default tuning: 80 register and value pairs across the register pages.
const uint8_t TUNING[] = {
    0xFF, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x09, 0x00, 0x10, 0x00, 0x11, 0x00, 0x24, 0x01, 0x25, 0xFF, 0x75, 0x00,
    0xFF, 0x01, 0x4E, 0x2C, 0x48, 0x00, 0x30, 0x20, 0xFF, 0x00, 0x30, 0x09, 0x54, 0x00, 0x31, 0x04, 0x32, 0x03,
    0x40, 0x83, 0x46, 0x25, 0x60, 0x00, 0x27, 0x00, 0x50, 0x06, 0x51, 0x00, 0x52, 0x96, 0x56, 0x08, 0x57, 0x30,
    0x61, 0x00, 0x62, 0x00, 0x64, 0x00, 0x65, 0x00, 0x66, 0xA0, 0xFF, 0x01, 0x22, 0x32, 0x47, 0x14, 0x49, 0xFF,
    0x4A, 0x00, 0xFF, 0x00, 0x7A, 0x0A, 0x7B, 0x00, 0x78, 0x21, 0xFF, 0x01, 0x23, 0x34, 0x42, 0x00, 0x44, 0xFF,
    0x45, 0x26, 0x46, 0x05, 0x40, 0x40, 0x0E, 0x06, 0x20, 0x1A, 0x43, 0x40, 0xFF, 0x00, 0x34, 0x03, 0x35, 0x44,
    0xFF, 0x01, 0x31, 0x04, 0x4B, 0x09, 0x4C, 0x05, 0x4D, 0x04, 0xFF, 0x00, 0x44, 0x00, 0x45, 0x20, 0x47, 0x08,
    0x48, 0x28, 0x67, 0x00, 0x70, 0x04, 0x71, 0x01, 0x72, 0xFE, 0x76, 0x00, 0x77, 0x00, 0xFF, 0x01, 0x0D, 0x01,
    0xFF, 0x00, 0x80, 0x01, 0x01, 0xF8, 0xFF, 0x01, 0x8E, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x80, 0x00,
};
// write_sequence() takes a count of pairs, so a byte lost from the table would shift registers and
// values against each other.
static_assert(sizeof(TUNING) == 160, "80 register and value pairs");

// Timing-budget overheads of the sequence steps, us.
constexpr uint32_t START_OVERHEAD_US = 1910;
constexpr uint32_t END_OVERHEAD_US = 960;
constexpr uint32_t MSRC_OVERHEAD_US = 660;
constexpr uint32_t TCC_OVERHEAD_US = 590;
constexpr uint32_t DSS_OVERHEAD_US = 690;
constexpr uint32_t PRE_RANGE_OVERHEAD_US = 660;
constexpr uint32_t FINAL_RANGE_OVERHEAD_US = 550;

// A VCSEL period register as laser pulse clocks.
uint16_t vcsel_period_pclks(uint8_t reg)
{
    // The register holds half the period less one: the tuning's 0x06 for the pre-range gives 14
    // clocks, its 0x04 for the final range gives 10.
    return uint16_t((reg + 1) << 1);
}

// The macro period of a VCSEL period, ns.
uint32_t macro_period_ns(uint16_t vcsel_pclks)
{
    // Adding 500 rounds to the nearest ns: 14 clocks give 53384 ns and 10 give 38131 ns. The
    // largest period a register can yield, 512 clocks, still fits the 32-bit product.
    return (2304U * vcsel_pclks * 1655U + 500U) / 1000U;
}

uint32_t timeout_mclks_to_us(uint16_t mclks, uint16_t vcsel_pclks)
{
    const uint32_t macro_ns = macro_period_ns(vcsel_pclks);
    return (mclks * macro_ns + macro_ns / 2) / 1000U;
}

uint32_t timeout_us_to_mclks(uint32_t us, uint16_t vcsel_pclks)
{
    const uint32_t macro_ns = macro_period_ns(vcsel_pclks);
    // Rounds to the nearest macro clock: 15343 us at 10 pulse clocks is 402. The product is 32
    // bits wide, so `us` has to stay below about 4.29 seconds.
    return (us * 1000U + macro_ns / 2) / macro_ns;
}

}  // namespace

// Runs the whole setup under the bus semaphore, and a failed step returns before the callback is
// registered. The order matters: the ranging steps are written before set_timing_budget(), which
// reads them back along with the timeouts the tuning left. The reference SPADs are set before the
// tuning is written.
bool NV_RangeFinder_VL53L0X::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        if (!check_id()) {
            return false;
        }
        console_printf("Detected VL53L0X on bus 0x%x\n", unsigned(_dev->get_bus_id()));
        // 2.8 V I/O, standard I2C mode.
        if (!update_bits(VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV, 0, 0x01) || !_dev->write_register(I2C_MODE, 0x00) ||
            !read_stop_variable() ||
            // No signal-rate checks on the MSRC and pre-range steps.
            !update_bits(MSRC_CONFIG_CONTROL, 0, 0x12) ||
            !write16(FINAL_RANGE_MIN_COUNT_RATE_RTN_LIMIT, SIGNAL_RATE_LIMIT) ||
            !_dev->write_register(SYSTEM_SEQUENCE_CONFIG, 0xFF) || !set_reference_spads() || !write_tuning() ||
            // New-sample interrupt, active low.
            !_dev->write_register(SYSTEM_INTERRUPT_CONFIG_GPIO, NEW_SAMPLE_READY) ||
            !update_bits(GPIO_HV_MUX_ACTIVE_HIGH, 0x10, 0) || !_dev->write_register(SYSTEM_INTERRUPT_CLEAR, 0x01) ||
            !_dev->write_register(SYSTEM_SEQUENCE_CONFIG, SEQUENCE_RANGING) || !set_timing_budget(TIMING_BUDGET_US)) {
            return false;
        }
        // Each calibration runs with its own step alone selected in the sequence register, which
        // overwrites the ranging selection made above.
        if (!_dev->write_register(SYSTEM_SEQUENCE_CONFIG, SEQUENCE_VHV_CALIBRATION) ||
            !single_ref_calibration(VHV_INIT)) {
            console_printf("VL53L0X: Failed SingleRefCalibration1\n");
            return false;
        }
        if (!_dev->write_register(SYSTEM_SEQUENCE_CONFIG, SEQUENCE_PHASE_CALIBRATION) ||
            !single_ref_calibration(0x00)) {
            console_printf("VL53L0X: Failed SingleRefCalibration2\n");
            return false;
        }
        // Puts the ranging steps back after the calibrations; without this, continuous ranging
        // would start with only the phase calibration selected.
        if (!_dev->write_register(SYSTEM_SEQUENCE_CONFIG, SEQUENCE_RANGING) || !start_continuous()) {
            return false;
        }
    }
    // The callback starts only after ranging has begun and the semaphore's scope has ended.
    _dev->register_periodic_callback(SAMPLE_PERIOD_US,
                                     FUNCTOR_BIND_MEMBER(&NV_RangeFinder_VL53L0X::timer, NV_RangeFinder_VL53L0X));
    return true;
}

bool NV_RangeFinder_VL53L0X::check_id()
{
    uint8_t id = 0;
    uint8_t id2 = 0;
    return _dev->read_registers(IDENTIFICATION_MODEL_ID, &id, 1) && id == MODEL_ID &&
           _dev->read_registers(IDENTIFICATION_MODEL_ID_2, &id2, 1) && id2 == MODEL_ID_2;
}

// `count` is in pairs, hence the sizeof / 2 at the callers. The first failed write ends the
// sequence; earlier writes stay in effect, including a page selection.
bool NV_RangeFinder_VL53L0X::write_sequence(const uint8_t *pairs, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!_dev->write_register(pairs[2 * i], pairs[2 * i + 1])) {
            return false;
        }
    }
    return true;
}

// The value the sensor's internal sequencer stops with, kept for every start.
bool NV_RangeFinder_VL53L0X::read_stop_variable()
{
    // The stop register is read with page 1 selected, and the closing sequence returns to page 0.
    // A failed read skips that closing sequence, and init() then gives up.
    return write_sequence(READ_STOP_VARIABLE_BEFORE, sizeof(READ_STOP_VARIABLE_BEFORE) / 2) &&
           _dev->read_registers(STOP_VARIABLE, &_stop_variable, 1) &&
           write_sequence(READ_STOP_VARIABLE_AFTER, sizeof(READ_STOP_VARIABLE_AFTER) / 2);
}

// Asks the sensor for its reference SPAD count and kind, polls register 0x83 until it is non-zero,
// reads the answer and restores the page. The outputs are written only on success.
bool NV_RangeFinder_VL53L0X::get_spad_info(uint8_t &count, bool &is_aperture)
{
    uint8_t info = 0;
    if (!write_sequence(SPAD_INFO_REQUEST_PAGE, sizeof(SPAD_INFO_REQUEST_PAGE) / 2) || !update_bits(0x83, 0, 0x04) ||
        !write_sequence(SPAD_INFO_REQUEST, sizeof(SPAD_INFO_REQUEST) / 2) ||
        !wait_for_bits(0x83, 0xFF, WAIT_TIMEOUT_MS) || !_dev->write_register(0x83, 0x01) ||
        !_dev->read_registers(SPAD_INFO, &info, 1) || !write_sequence(SPAD_INFO_END, sizeof(SPAD_INFO_END) / 2) ||
        !update_bits(0x83, 0x04, 0) || !write_sequence(SPAD_INFO_RESTORE, sizeof(SPAD_INFO_RESTORE) / 2)) {
        return false;
    }
    // The low seven bits are the count and bit 7 the kind: 0x85 means 5 aperture SPADs.
    count = info & 0x7F;
    is_aperture = (info & 0x80) != 0;
    return true;
}

// Enables the number of reference SPADs the sensor asks for, from the first of its
// kind, among those its map marks good.
bool NV_RangeFinder_VL53L0X::set_reference_spads()
{
    uint8_t count;
    bool is_aperture;
    if (!get_spad_info(count, is_aperture)) {
        console_printf("VL53L0X: Failed to get SPAD info\n");
        return false;
    }
    uint8_t map[SPAD_MAP_BYTES];
    if (!_dev->read_registers(GLOBAL_CONFIG_SPAD_ENABLES_REF_0, map, sizeof(map))) {
        console_printf("VL53L0X: Failed to read SPAD map\n");
        return false;
    }
    if (!write_sequence(REFERENCE_SPAD_START, sizeof(REFERENCE_SPAD_START) / 2)) {
        return false;
    }
    const uint8_t first = is_aperture ? FIRST_APERTURE_SPAD : 0;
    uint8_t enabled = 0;
    for (uint8_t i = 0; i < SPADS_ON_MAP; i++) {
        const uint8_t bit = uint8_t(1U << (i % 8));
        // Clears the SPADs before the wanted kind and those after the count is reached. With 5
        // aperture SPADs wanted, bits 0 to 11 go, the first five set bits from 12 on stay, and the
        // rest go. Bits already clear are passed over without counting, and a map with too few
        // good SPADs keeps those it has.
        if (i < first || enabled == count) {
            map[i / 8] &= uint8_t(~bit);
        } else if ((map[i / 8] & bit) != 0) {
            enabled++;
        }
    }
    // The register address and the six map bytes go out in one transfer, so the map is written as
    // a block.
    uint8_t write[1 + SPAD_MAP_BYTES] = {GLOBAL_CONFIG_SPAD_ENABLES_REF_0};
    for (uint8_t i = 0; i < SPAD_MAP_BYTES; i++) {
        write[1 + i] = map[i];
    }
    return _dev->transfer(write, sizeof(write), nullptr, 0);
}

bool NV_RangeFinder_VL53L0X::write_tuning()
{
    return write_sequence(TUNING, sizeof(TUNING) / 2);
}

// Decodes the step selection from the sensor itself, so the result reflects whatever was last
// written to the sequence register.
bool NV_RangeFinder_VL53L0X::get_sequence_steps(SequenceSteps &steps)
{
    uint8_t config;
    if (!_dev->read_registers(SYSTEM_SEQUENCE_CONFIG, &config, 1)) {
        return false;
    }
    steps.tcc = (config & 0x10) != 0;
    steps.dss = (config & 0x08) != 0;
    steps.msrc = (config & 0x04) != 0;
    steps.pre_range = (config & 0x40) != 0;
    steps.final_range = (config & 0x80) != 0;
    return true;
}

// Reads the timeouts in macro clocks and converts them to us. The MSRC timeout uses the
// pre-range's pulse period, while the final range has its own.
bool NV_RangeFinder_VL53L0X::get_sequence_timeouts(const SequenceSteps &steps, SequenceTimeouts &t)
{
    uint8_t pre_vcsel, msrc, final_vcsel;
    uint16_t pre_range, final_range;
    if (!_dev->read_registers(PRE_RANGE_CONFIG_VCSEL_PERIOD, &pre_vcsel, 1) ||
        !_dev->read_registers(MSRC_CONFIG_TIMEOUT_MACROP, &msrc, 1) ||
        !read16(PRE_RANGE_CONFIG_TIMEOUT_MACROP, pre_range) ||
        !_dev->read_registers(FINAL_RANGE_CONFIG_VCSEL_PERIOD, &final_vcsel, 1) ||
        !read16(FINAL_RANGE_CONFIG_TIMEOUT_MACROP, final_range)) {
        return false;
    }
    t.pre_range_vcsel_pclks = vcsel_period_pclks(pre_vcsel);
    // The register holds one less than the timeout: the tuning's 0x25 means 38 macro clocks, about
    // 2 ms at 14 pulse clocks.
    t.msrc_mclks = uint16_t(msrc + 1);
    t.msrc_us = timeout_mclks_to_us(t.msrc_mclks, t.pre_range_vcsel_pclks);
    t.pre_range_mclks = uint16_t(vl53_decode_timeout(pre_range));
    t.pre_range_us = timeout_mclks_to_us(t.pre_range_mclks, t.pre_range_vcsel_pclks);
    t.final_range_vcsel_pclks = vcsel_period_pclks(final_vcsel);
    // The final range's timeout includes the pre-range's.
    t.final_range_mclks = uint16_t(vl53_decode_timeout(final_range));
    // With the tuning's values the final timeout register 0x01FE decodes to 509 and the
    // pre-range's 0x0096 to 151, leaving 358 for the final range alone.
    if (steps.pre_range) {
        t.final_range_mclks = uint16_t(t.final_range_mclks - t.pre_range_mclks);
    }
    t.final_range_us = timeout_mclks_to_us(t.final_range_mclks, t.final_range_vcsel_pclks);
    return true;
}

// The final range takes what the budget leaves after the other steps' time.
bool NV_RangeFinder_VL53L0X::set_timing_budget(uint32_t budget_us)
{
    SequenceSteps steps;
    SequenceTimeouts t;
    if (!get_sequence_steps(steps) || !get_sequence_timeouts(steps, t)) {
        return false;
    }
    uint32_t used_us = START_OVERHEAD_US + END_OVERHEAD_US;
    if (steps.tcc) {
        used_us += t.msrc_us + TCC_OVERHEAD_US;
    }
    // DSS counts the MSRC time twice and takes the place of the plain MSRC share, so the two are
    // not added together.
    if (steps.dss) {
        used_us += 2 * (t.msrc_us + DSS_OVERHEAD_US);
    } else if (steps.msrc) {
        used_us += t.msrc_us + MSRC_OVERHEAD_US;
    }
    if (steps.pre_range) {
        used_us += t.pre_range_us + PRE_RANGE_OVERHEAD_US;
    }
    if (!steps.final_range) {
        return true;
    }
    used_us += FINAL_RANGE_OVERHEAD_US;
    // Also keeps the unsigned subtraction below from wrapping when the budget is too small.
    if (used_us > budget_us) {
        return false;
    }
    // With the ranging steps and the tuning's timeouts, used_us comes to 17657. A budget of 33000
    // us would leave 15343 us, or 402 macro clocks.
    uint32_t final_mclks = timeout_us_to_mclks(budget_us - used_us, t.final_range_vcsel_pclks);
    if (steps.pre_range) {
        // The register's value includes the pre-range, so its clocks are added back: 402 + 151 =
        // 553, encoded as 0x028A, since 552 is 138 shifted left by 2.
        final_mclks += t.pre_range_mclks;
    }
    return write16(FINAL_RANGE_CONFIG_TIMEOUT_MACROP, vl53_encode_timeout(final_mclks));
}

// Starts one measurement, waits for its interrupt status, then clears the interrupt and stops.
// `vhv_init` is merged into the start bit, so the VHV calibration writes 0x41 and the phase
// calibration 0x01. On a timeout the clear and the stop are skipped.
bool NV_RangeFinder_VL53L0X::single_ref_calibration(uint8_t vhv_init)
{
    return _dev->write_register(SYSRANGE_START, uint8_t(0x01 | vhv_init)) &&
           wait_for_bits(RESULT_INTERRUPT_STATUS, INTERRUPT_STATUS_MASK, WAIT_TIMEOUT_MS) &&
           _dev->write_register(SYSTEM_INTERRUPT_CLEAR, 0x01) && _dev->write_register(SYSRANGE_START, 0x00);
}

bool NV_RangeFinder_VL53L0X::start_continuous()
{
    // Set before the writes, so that when they fail timer() waits another RESTART_AFTER_MS before
    // it tries again.
    _ranging_since_ms = NV_HAL::millis();
    // Built at run time because it carries the stop value read by read_stop_variable(), which has
    // to be written with page 1 selected. The last pair, back on page 0, starts continuous
    // ranging.
    const uint8_t sequence[] = {
        0x80,           0x01, PAGE_SELECT, 0x01, SYSRANGE_START, 0x00, STOP_VARIABLE,  _stop_variable,
        SYSRANGE_START, 0x01, PAGE_SELECT, 0x00, 0x80,           0x00, SYSRANGE_START, RANGE_CONTINUOUS};
    return write_sequence(sequence, sizeof(sequence) / 2);
}

// Polls about once per ms until one of the mask's bits is set. The register is read at least once,
// and a failed read counts as not ready, so a brief bus error costs only a retry.
bool NV_RangeFinder_VL53L0X::wait_for_bits(uint8_t reg, uint8_t mask, uint32_t timeout_ms)
{
    const uint32_t start_ms = NV_HAL::millis();
    do {
        uint8_t value;
        if (_dev->read_registers(reg, &value, 1) && (value & mask) != 0) {
            return true;
        }
        hal.scheduler->delay(1);
    } while (NV_HAL::millis() - start_ms < timeout_ms);
    return false;
}

// The high byte comes first, from the lower register. `value` is left untouched when the read
// fails.
bool NV_RangeFinder_VL53L0X::read16(uint8_t reg, uint16_t &value)
{
    uint8_t raw[2];
    if (!_dev->read_registers(reg, raw, sizeof(raw))) {
        return false;
    }
    value = uint16_t(raw[0] << 8 | raw[1]);
    return true;
}

// Sends the high byte first, in the same transfer as the register: SIGNAL_RATE_LIMIT goes out as
// 0x00, 0x20.
bool NV_RangeFinder_VL53L0X::write16(uint8_t reg, uint16_t value)
{
    const uint8_t write[] = {reg, uint8_t(value >> 8), uint8_t(value & 0xFF)};
    return _dev->transfer(write, sizeof(write), nullptr, 0);
}

// Clears before it sets, so a bit in both masks ends up set. A failed read skips the write, which
// keeps an unread value from reaching the register.
bool NV_RangeFinder_VL53L0X::update_bits(uint8_t reg, uint8_t clear, uint8_t set)
{
    uint8_t value;
    return _dev->read_registers(reg, &value, 1) && _dev->write_register(reg, uint8_t((value & ~clear) | set));
}

// Polls for a finished sample and returns at once if there is none, so a call does not wait for
// the sensor.
void NV_RangeFinder_VL53L0X::timer()
{
    uint8_t status;
    if (!_dev->read_registers(RESULT_INTERRUPT_STATUS, &status, 1)) {
        return;
    }
    if ((status & INTERRUPT_STATUS_MASK) == 0) {
        // start_continuous() renews the timestamp, so restarts are more than 200 ms apart even if
        // the sensor stays silent.
        if (NV_HAL::millis() - _ranging_since_ms > RESTART_AFTER_MS) {
            start_continuous();
        }
        return;
    }
    uint16_t mm;
    // The interrupt is cleared so that the next call does not take the same sample as new. If
    // clearing fails the distance is dropped, because the status may still be set and the sample
    // would then be read again.
    if (!read16(RESULT_RANGE_MM, mm) || !_dev->write_register(SYSTEM_INTERRUPT_CLEAR, 0x01)) {
        return;
    }
    // Renewed before the range check: a sensor that sees no target is still delivering samples and
    // needs no restart.
    _ranging_since_ms = NV_HAL::millis();
    // A sample of 8000 mm or more adds no reading, unlike the TeraRanger drivers, which substitute
    // a distance beyond the maximum.
    if (mm < MAX_VALID_MM) {
        add_reading(mm);
    }
}

void NV_RangeFinder_VL53L0X::update()
{
    // The readings are in mm here, hence the divisor of 1000 for metres.
    update_from_readings(1000.0f, 0);
}

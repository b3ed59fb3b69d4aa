/*
 * Simulates the sensor as a flat array of 64 Ki byte registers with a small state machine for
 * reset, boot and ranging. Bus writes pass through written() to write_reg(), which stores the
 * value and notes the set-up steps, and a timed start is checked by start_ranging(). There is no
 * timer: update() runs at the start of each bus access and ends the boot or delivers a due result
 * according to the clock. Results are placed in the registers by set_result(), from where the
 * board reads them.
 */
#include "sim/devices/rangefinder/vl53l1x.h"

#include <math.h>

namespace sim::devices {

namespace {

constexpr double LONG_RANGE_M = 4.0;
// The base is built with the long limit, so set_result() applies this one itself.
constexpr double SHORT_RANGE_M = 1.3;

constexpr uint16_t SOFT_RESET = 0x0000;
constexpr uint16_t OSC_MEASURED_FAST_OSC_FREQUENCY = 0x0006;
constexpr uint16_t VHV_CONFIG_INIT = 0x000B;
constexpr uint16_t GPIO_TIO_HV_STATUS = 0x0031;
constexpr uint16_t CAL_CONFIG_VCSEL_START = 0x0047;
constexpr uint16_t PHASECAL_CONFIG_OVERRIDE = 0x004D;
constexpr uint16_t RANGE_CONFIG_TIMEOUT_MACROP_A = 0x005E;
constexpr uint16_t RANGE_CONFIG_VCSEL_PERIOD_A = 0x0060;
constexpr uint16_t RANGE_CONFIG_TIMEOUT_MACROP_B = 0x0061;
constexpr uint16_t SYSTEM_INTERMEASUREMENT_PERIOD = 0x006C;
constexpr uint16_t SYSTEM_INTERRUPT_CLEAR = 0x0086;
constexpr uint16_t SYSTEM_MODE_START = 0x0087;
constexpr uint16_t RESULT_RANGE_STATUS = 0x0089;
constexpr uint16_t RESULT_RANGE_MM = 0x0096;
constexpr uint16_t PHASECAL_RESULT_VCSEL_START = 0x00D8;
constexpr uint16_t RESULT_OSC_CALIBRATE_VAL = 0x00DE;
constexpr uint16_t FIRMWARE_SYSTEM_STATUS = 0x00E5;
constexpr uint16_t IDENTIFICATION_MODEL_ID = 0x010F;
constexpr uint16_t IDENTIFICATION_MODULE_TYPE = 0x0110;

constexpr uint8_t LONG_VCSEL_A = 0x0F;
constexpr uint8_t SHORT_VCSEL_A = 0x07;
constexpr uint8_t MODE_TIMED = 0x40;
constexpr uint8_t INTERRUPT_IDLE = 0x01;
constexpr uint8_t STATUS_VALID = 9;
constexpr uint8_t STATUS_OUT_OF_BOUNDS = 4;
// The fast oscillator, MHz with 12 fractional bits.
constexpr uint16_t FAST_OSC_FREQUENCY = 0xBE00;

}  // namespace

// One entry for every 16-bit address, so no register index can fall outside the array.
Vl53l1x::Vl53l1x(uint8_t controller, uint8_t address)
    : I2cRangefinder(controller, address, LONG_RANGE_M), regs_(0x10000, 0)
{
    reset_registers();
    // The model powers up already booted; only a soft reset makes the board wait.
    regs_[FIRMWARE_SYSTEM_STATUS] = 0x01;
}

// Leaves the firmware status at 0, which tells the board that the boot is not over until update()
// sets it. The set-up has to be done again, but the result and reset counts and a forced status
// are kept.
void Vl53l1x::reset_registers()
{
    std::fill(regs_.begin(), regs_.end(), 0);
    regs_[IDENTIFICATION_MODEL_ID] = 0xEA;
    regs_[IDENTIFICATION_MODULE_TYPE] = 0xCC;
    // High byte first: 0xBE00 is 48640, and 48640 / 4096 gives 11.875 MHz.
    regs_[OSC_MEASURED_FAST_OSC_FREQUENCY] = uint8_t(FAST_OSC_FREQUENCY >> 8);
    regs_[OSC_MEASURED_FAST_OSC_FREQUENCY + 1] = uint8_t(FAST_OSC_FREQUENCY & 0xFF);
    regs_[RESULT_OSC_CALIBRATE_VAL] = uint8_t(kOscCalibrateVal >> 8);
    regs_[RESULT_OSC_CALIBRATE_VAL + 1] = uint8_t(kOscCalibrateVal & 0xFF);
    regs_[GPIO_TIO_HV_STATUS] = INTERRUPT_IDLE;
    regs_[VHV_CONFIG_INIT] = 0x20;
    mode_set_ = budget_set_ = ranging_ = false;
    vhv_init_cleared_ = phasecal_override_ = vcsel_start_copied_ = false;
}

bool Vl53l1x::manual_calibration_set() const
{
    return vhv_init_cleared_ && phasecal_override_ && vcsel_start_copied_;
}

// A write of one byte has set only the address's high byte.
void Vl53l1x::written(const Bytes &bytes)
{
    update();
    if (bytes.empty()) {
        return;
    }
    // The bytes 0x00 0x96 select register 0x0096. Data starts at the third byte, which is why the
    // loop takes 2 off its index.
    index_ = uint16_t(bytes[0] << 8 | (bytes.size() > 1 ? bytes[1] : 0));
    for (size_t i = 2; i < bytes.size(); i++) {
        write_reg(uint16_t(index_ + i - 2), bytes[i]);
    }
}

void Vl53l1x::write_reg(uint16_t r, uint8_t value)
{
    // Handled ahead of the boot check, as the release has to get through while the sensor is held
    // in reset. A nonzero value counts only after a 0, so writing 1 alone resets nothing.
    if (r == SOFT_RESET) {
        if (value == 0) {
            in_reset_ = true;
            reset_registers();
        } else if (in_reset_) {
            in_reset_ = false;
            booting_ = true;
            boot_end_us_ = now_us() + kBootUs;
            soft_resets_++;
        }
        return;
    }
    // Such a write is recorded and dropped. Reads stay open, so the board can poll the firmware
    // status.
    if (in_reset_ || booting_) {
        errors_.push_back("register " + std::to_string(r) + " written before the boot ended");
        return;
    }
    switch (r) {
    case GPIO_TIO_HV_STATUS:
        // The line's status bit is the sensor's own.
        regs_[r] = uint8_t((value & ~INTERRUPT_IDLE) | (regs_[r] & INTERRUPT_IDLE));
        return;
    case SYSTEM_INTERRUPT_CLEAR:
        if ((value & 0x01) != 0) {
            // The line is active low, so clearing the interrupt sets the bit.
            regs_[GPIO_TIO_HV_STATUS] |= INTERRUPT_IDLE;
        }
        return;
    case SYSTEM_MODE_START:
        regs_[r] = value;
        if (value == MODE_TIMED) {
            start_ranging();
        } else if (value == 0) {
            ranging_ = false;
        }
        return;
    case RANGE_CONFIG_VCSEL_PERIOD_A:
        // A value that is neither mode's withdraws an earlier choice, and the next start is
        // refused.
        mode_set_ = value == LONG_VCSEL_A || value == SHORT_VCSEL_A;
        long_mode_ = value == LONG_VCSEL_A;
        break;
    case RANGE_CONFIG_TIMEOUT_MACROP_A:
    case RANGE_CONFIG_TIMEOUT_MACROP_B:
        budget_set_ = true;
        break;
    case VHV_CONFIG_INIT:
        // The three manual calibration flags count only after a first result, since the start
        // value to copy is produced along with it. Each follows the latest write to its register,
        // so a wrong value takes the flag back.
        vhv_init_cleared_ = results_ > 0 && value == 0;
        break;
    case PHASECAL_CONFIG_OVERRIDE:
        phasecal_override_ = results_ > 0 && value == 0x01;
        break;
    case CAL_CONFIG_VCSEL_START:
        vcsel_start_copied_ = results_ > 0 && value == regs_[PHASECAL_RESULT_VCSEL_START];
        break;
    default:
        break;
    }
    regs_[r] = value;
}

uint32_t Vl53l1x::reg32(uint16_t r) const
{
    return uint32_t(regs_[r]) << 24 | uint32_t(regs_[r + 1]) << 16 | uint32_t(regs_[r + 2]) << 8 | regs_[r + 3];
}

void Vl53l1x::start_ranging()
{
    const uint16_t calibrate = uint16_t(regs_[RESULT_OSC_CALIBRATE_VAL] << 8 | regs_[RESULT_OSC_CALIBRATE_VAL + 1]);
    // The division drops the remainder. With the default calibration of 448 clocks per ms, a
    // register value of 22400 gives 50 ms, and anything under 448 gives 0, which is refused below.
    period_ms_ = calibrate == 0 ? 0 : reg32(SYSTEM_INTERMEASUREMENT_PERIOD) / calibrate;
    const char *missing = !mode_set_ ? "distance mode not set"
                          : !budget_set_ ? "timing budget not set"
                          : period_ms_ == 0 ? "no inter-measurement period"
                                            : nullptr;
    if (missing != nullptr) {
        errors_.push_back(missing);
        return;
    }
    ranging_ = true;
    // The first result comes one full period after the start, not at once.
    next_result_us_ = now_us() + uint64_t(period_ms_) * 1000;
}

void Vl53l1x::update()
{
    const uint64_t now = now_us();
    if (booting_ && now >= boot_end_us_) {
        booting_ = false;
        regs_[FIRMWARE_SYSTEM_STATUS] = 0x01;
    }
    if (!ranging_ || now < next_result_us_) {
        return;
    }
    const uint64_t period_us = uint64_t(period_ms_) * 1000;
    // Skips to the first due time after now. With a 50 ms period, a result due at 50000 us and now
    // at 170000, 120000 / 50000 + 1 is 3 periods, so the next is due at 200000. A board that polls
    // late gets one result, not a backlog.
    next_result_us_ += ((now - next_result_us_) / period_us + 1) * period_us;
    if (!stuck()) {
        set_result();
    }
}

// The range as the sensor gives it: the board's gain correction (x 2011 / 2048) brings
// it back to mm.
void Vl53l1x::set_result()
{
    results_++;
    bool in_range;
    const double metres = measure_m(in_range);
    // In short mode a target at 2 m is measured by the base but lies beyond 1.3 m, so it is
    // reported as out of bounds with a range of 0.
    const bool in_reach = in_range && metres <= (long_mode_ ? LONG_RANGE_M : SHORT_RANGE_M);
    // The inverse of the board's correction: 1000 mm is stored as 1018, and 1018 x 2011 / 2048 is
    // 999.6. Even 4 m gives only 4074, well within 16 bits.
    const uint16_t raw = in_reach ? uint16_t(lround(metres * 1000.0 * 2048.0 / 2011.0)) : 0;
    // A forced status replaces the status alone; the range bytes still carry the measurement.
    regs_[RESULT_RANGE_STATUS] = forced_status_ ? *forced_status_ : in_reach ? STATUS_VALID : STATUS_OUT_OF_BOUNDS;
    regs_[RESULT_RANGE_MM] = uint8_t(raw >> 8);
    regs_[RESULT_RANGE_MM + 1] = uint8_t(raw & 0xFF);
    regs_[PHASECAL_RESULT_VCSEL_START] = kVcselStart;
    // Pulls the line's status low to announce the result; it stays so until the board clears it.
    regs_[GPIO_TIO_HV_STATUS] &= uint8_t(~INTERRUPT_IDLE);
}

uint8_t Vl53l1x::read_byte(uint32_t offset)
{
    update();
    // The cast wraps a burst past 0xFFFF to 0. The index itself does not move, so the offset alone
    // selects the byte.
    return regs_[uint16_t(index_ + offset)];
}

}  // namespace sim::devices

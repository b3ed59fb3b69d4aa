/*
 * Simulates the sensor as a map of paged byte registers plus flags that remember which start-up
 * steps the board has done. Bus writes arrive in written() and go byte by byte to write_reg(),
 * while reads go through read_byte(), which also notes the two reads the start-up demands. Both
 * first call update(), which brings the registers up to the present time, so nothing changes
 * between bus accesses. start_continuous() checks the flags and either begins ranging or records
 * the first step found missing.
 */
#include "sim/devices/rangefinder/vl53l0x.h"

namespace sim::devices {

namespace {

constexpr double RANGE_M = 2.0;
// Measured distances are capped one below this, so 8190 means no target and nothing else.
constexpr uint16_t NO_TARGET_MM = 8190;

constexpr uint8_t SYSRANGE_START = 0x00;
constexpr uint8_t SYSTEM_SEQUENCE_CONFIG = 0x01;
constexpr uint8_t SYSTEM_INTERRUPT_CLEAR = 0x0B;
constexpr uint8_t RESULT_INTERRUPT_STATUS = 0x13;
constexpr uint8_t RESULT_RANGE_STATUS = 0x14;
constexpr uint8_t RESULT_RANGE_MM = 0x1E;
constexpr uint8_t MSRC_CONFIG_TIMEOUT_MACROP = 0x46;
constexpr uint8_t PRE_RANGE_CONFIG_VCSEL_PERIOD = 0x50;
constexpr uint8_t PRE_RANGE_CONFIG_TIMEOUT_MACROP = 0x51;
constexpr uint8_t FINAL_RANGE_CONFIG_VCSEL_PERIOD = 0x70;
constexpr uint8_t FINAL_RANGE_CONFIG_TIMEOUT_MACROP = 0x71;
constexpr uint8_t SPAD_HANDSHAKE = 0x83;
constexpr uint8_t SPAD_INFO = 0x92;
constexpr uint8_t SPAD_REQUEST = 0x94;
constexpr uint8_t SPAD_REQUEST_VALUE = 0x6B;
constexpr uint8_t STOP_VARIABLE = 0x91;
constexpr uint8_t SPAD_MAP = 0xB0;
constexpr uint8_t SPAD_MAP_BYTES = 6;
constexpr uint8_t FIRST_APERTURE_SPAD = 12;
constexpr uint8_t PAGE_SELECT = 0xFF;
constexpr uint8_t POWER_REGISTER = 0x80;

constexpr uint8_t VHV_CALIBRATION = 0x41;
constexpr uint8_t PHASE_CALIBRATION = 0x01;
constexpr uint8_t CONTINUOUS = 0x02;
constexpr uint8_t NEW_SAMPLE_READY = 0x04;
// The range status sits in the bits from 3 up, so the code 11 is stored as 0x58.
constexpr uint8_t RANGE_VALID = 0x0B << 3;

// Puts the page in the high byte, so register 0x92 of page 7 is entry 0x0792 and equal addresses
// on different pages stay apart.
uint16_t key(uint8_t page, uint8_t reg)
{
    return uint16_t(page << 8 | reg);
}

}  // namespace

Vl53l0x::Vl53l0x(uint8_t controller, uint8_t address) : I2cRangefinder(controller, address, RANGE_M)
{
    regs_[key(0, 0xC0)] = 0xEE;
    regs_[key(0, 0xC1)] = 0xAA;
    regs_[key(0, 0xC2)] = 0x10;
    // Matches neither calibration's sequence, so the board has to write this register before each
    // calibration start is accepted.
    regs_[key(0, SYSTEM_SEQUENCE_CONFIG)] = 0xFF;
    regs_[key(0, MSRC_CONFIG_TIMEOUT_MACROP)] = 0x0B;
    regs_[key(0, PRE_RANGE_CONFIG_VCSEL_PERIOD)] = 0x06;
    regs_[key(0, PRE_RANGE_CONFIG_TIMEOUT_MACROP)] = 0x00;
    regs_[key(0, PRE_RANGE_CONFIG_TIMEOUT_MACROP + 1)] = 0x96;
    regs_[key(0, FINAL_RANGE_CONFIG_VCSEL_PERIOD)] = 0x04;
    regs_[key(0, FINAL_RANGE_CONFIG_TIMEOUT_MACROP)] = 0x01;
    regs_[key(0, FINAL_RANGE_CONFIG_TIMEOUT_MACROP + 1)] = 0xAE;
    regs_[key(1, STOP_VARIABLE)] = kStopVariable;
    // All 48 SPADs start enabled, a map that spad_map_as_asked() refuses, so the board has to
    // write its own.
    for (uint8_t i = 0; i < SPAD_MAP_BYTES; i++) {
        regs_[key(0, uint8_t(SPAD_MAP + i))] = 0xFF;
    }
}

// Works on the page selected now. An entry never written is created as 0, so unknown registers
// read 0.
uint8_t &Vl53l0x::reg(uint8_t r)
{
    return regs_[key(page_, r)];
}

void Vl53l0x::written(const Bytes &bytes)
{
    // Comes before the bytes are applied, so that an event already due is in the registers when,
    // for example, this write clears the interrupt.
    update();
    if (bytes.empty()) {
        return;
    }
    // The first byte only sets the pointer, and a write of that byte alone prepares a read.
    // Further bytes go to successive registers, the address wrapping after 0xFF.
    pointer_ = bytes[0];
    for (size_t i = 1; i < bytes.size(); i++) {
        write_reg(uint8_t(pointer_ + i - 1), bytes[i]);
    }
}

void Vl53l0x::write_reg(uint8_t r, uint8_t value)
{
    // This register and 0x80 are caught before any page test and live outside the map, because
    // they are the same on every page.
    if (r == PAGE_SELECT) {
        page_ = value;
        return;
    }
    if (r == POWER_REGISTER) {
        global_80_ = value;
        return;
    }
    if (page_ == 0 && r == SYSRANGE_START) {
        sysrange_start(value);
        return;
    }
    // A calibration counts as done only if its time had passed when the board cleared the
    // interrupt. An earlier clear abandons it and its flag stays unset. Setting calibration_ to 0
    // also stops update() from raising the interrupt again.
    if (page_ == 0 && r == SYSTEM_INTERRUPT_CLEAR && (value & 0x01) != 0) {
        reg(RESULT_INTERRUPT_STATUS) = 0;
        if (calibration_ == VHV_CALIBRATION && calibration_end_us_ <= now_us()) {
            vhv_done_ = true;
        } else if (calibration_ == PHASE_CALIBRATION && calibration_end_us_ <= now_us()) {
            phase_done_ = true;
        }
        calibration_ = 0;
        return;
    }
    reg(r) = value;
    if (page_ == 0 && r >= SPAD_MAP && r < SPAD_MAP + SPAD_MAP_BYTES) {
        // A map written before the SPAD information was read does not count, and the board must
        // write it again after reading.
        spad_map_written_ = spad_info_read_;
    } else if (page_ == 0 && (r == FINAL_RANGE_CONFIG_TIMEOUT_MACROP || r == FINAL_RANGE_CONFIG_TIMEOUT_MACROP + 1)) {
        timing_budget_set_ = true;
    } else if (page_ == 7 && r == SPAD_HANDSHAKE && value == 0 && reg(SPAD_REQUEST) == SPAD_REQUEST_VALUE) {
        // The 0 just stored in 0x83 is what the board polls; update() turns it to 0x10 once the
        // 1000 us have passed.
        spad_info_requested_ = true;
        spad_info_ready_us_ = now_us() + 1000;
    }
}

// Tells the starts apart by the value together with the sequence register. A calibration value
// with the wrong sequence is therefore an error, not a calibration. The value itself is not
// stored, so 0x00 reads back as 0.
void Vl53l0x::sysrange_start(uint8_t value)
{
    const uint8_t sequence = regs_[key(0, SYSTEM_SEQUENCE_CONFIG)];
    if (value == CONTINUOUS) {
        start_continuous();
    } else if (value == (0x01 | 0x40) && sequence == 0x01) {
        calibration_ = VHV_CALIBRATION;
        calibration_end_us_ = now_us() + kCalibrationUs;
    } else if (value == 0x01 && sequence == 0x02) {
        calibration_ = PHASE_CALIBRATION;
        calibration_end_us_ = now_us() + kCalibrationUs;
    } else if (value == 0x00) {
        ranging_ = false;
    } else {
        errors_.push_back("unexpected start " + std::to_string(value) + " with sequence " + std::to_string(sequence));
    }
}

void Vl53l0x::start_continuous()
{
    // Counts refused starts too.
    continuous_starts_++;
    // The checks run in order and the first failure wins, so one start records at most one error
    // even if several steps are missing.
    const char *missing = !stop_variable_read_                 ? "stop variable not read"
                          : regs_[key(1, STOP_VARIABLE)] != kStopVariable ? "stop variable not restored"
                          : !spad_map_written_                 ? "reference SPADs not set"
                          : !spad_map_as_asked()               ? "reference SPAD map wrong"
                          : !timing_budget_set_                ? "timing budget not set"
                          : !vhv_done_                         ? "VHV calibration not done"
                          : !phase_done_                       ? "phase calibration not done"
                                                               : nullptr;
    if (missing != nullptr) {
        errors_.push_back(missing);
        return;
    }
    ranging_ = true;
    next_result_us_ = now_us() + kRangingPeriodUs;
}

// Exactly kSpadCount SPADs on, none before the first of their kind.
bool Vl53l0x::spad_map_as_asked()
{
    const uint8_t first = kSpadsAreAperture ? FIRST_APERTURE_SPAD : 0;
    uint8_t enabled = 0;
    for (uint8_t i = 0; i < SPAD_MAP_BYTES * 8; i++) {
        // SPAD 0 is bit 0 of 0xB0. The five aperture SPADs 12 to 16 are thus 0xF0 in 0xB1 and 0x01
        // in 0xB2, with the other four bytes 0.
        if ((regs_[key(0, uint8_t(SPAD_MAP + i / 8))] & (1U << (i % 8))) == 0) {
            continue;
        }
        if (i < first) {
            return false;
        }
        enabled++;
    }
    return enabled == kSpadCount;
}

void Vl53l0x::update()
{
    const uint64_t now = now_us();
    if (spad_info_requested_ && now >= spad_info_ready_us_) {
        spad_info_requested_ = false;
        regs_[key(7, SPAD_HANDSHAKE)] = 0x10;
        // The count in the low bits and the aperture flag in bit 7: 5 | 0x80 is 0x85.
        regs_[key(7, SPAD_INFO)] = uint8_t(kSpadCount | (kSpadsAreAperture ? 0x80 : 0));
    }
    if (calibration_ != 0 && now >= calibration_end_us_) {
        regs_[key(0, RESULT_INTERRUPT_STATUS)] = NEW_SAMPLE_READY;
    }
    if (ranging_ && now >= next_result_us_) {
        // Moves to the next due time after now without leaving the 33 ms grid. If a result was due
        // at 33000 us and now is 100000, 67000 / 33000 + 1 is 3 periods, so the next is due at
        // 132000. The missed periods yield one result, not three.
        next_result_us_ += ((now - next_result_us_) / kRangingPeriodUs + 1) * kRangingPeriodUs;
        // A stuck sensor keeps its schedule but leaves the old result in place and raises no new
        // interrupt.
        if (!stuck()) {
            set_result();
        }
    }
}

void Vl53l0x::set_result()
{
    results_++;
    bool in_range;
    const double metres = measure_m(in_range);
    const uint16_t mm = in_range ? uint16_t(to_units(metres, 0.001, NO_TARGET_MM - 1)) : NO_TARGET_MM;
    regs_[key(0, RESULT_INTERRUPT_STATUS)] = NEW_SAMPLE_READY;
    // The status is valid even with no target; only the distance of 8190 tells the board.
    regs_[key(0, RESULT_RANGE_STATUS)] = RANGE_VALID;
    regs_[key(0, RESULT_RANGE_MM)] = uint8_t(mm >> 8);
    regs_[key(0, RESULT_RANGE_MM + 1)] = uint8_t(mm & 0xFF);
}

// Reading changes the start-up state. The stop variable counts only while 0x80 holds 1, and the
// SPAD information only once 0x83 is nonzero; otherwise the byte is still returned but the step
// stays undone.
uint8_t Vl53l0x::read_byte(uint32_t offset)
{
    update();
    const uint8_t r = uint8_t(pointer_ + offset);
    if (r == PAGE_SELECT) {
        return page_;
    }
    if (r == POWER_REGISTER) {
        return global_80_;
    }
    if (page_ == 1 && r == STOP_VARIABLE && global_80_ == 0x01) {
        stop_variable_read_ = true;
    } else if (page_ == 7 && r == SPAD_INFO && reg(SPAD_HANDSHAKE) != 0) {
        spad_info_read_ = true;
    }
    return reg(r);
}

}  // namespace sim::devices

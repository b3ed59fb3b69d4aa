/*
 * Models a laser rangefinder as 128 registers behind a pointer. A write sets the pointer and may
 * store settings or run a command; reads fetch from the pointer. Acquisitions end only in
 * update(), which written() and read_byte() call first, so that busy and distance are current
 * before a byte is stored or returned.
 */
#include "sim/devices/rangefinder/lidar_lite.h"

namespace sim::devices {

namespace {

constexpr double RANGE_M = 40.0;
constexpr uint8_t AUTO_INCREMENT = 0x80;
constexpr uint8_t BUSY = 0x01;
constexpr uint8_t RESET = 0x00;
constexpr uint8_t ACQUIRE_WITH_BIAS_CORRECTION = 0x04;
constexpr uint8_t ACQUIRE = 0x03;
constexpr uint8_t FREE_RUNNING = 0xFF;
constexpr uint16_t NO_TARGET_CM = 1;

}  // namespace

LidarLite::LidarLite(uint8_t controller, uint8_t hw_version, uint8_t sw_version)
    : I2cRangefinder(controller, kAddress, RANGE_M)
{
    regs_[REG_HW_VERSION] = hw_version;
    regs_[REG_SW_VERSION] = sw_version;
    reset_settings();
}

// Also drops an acquisition under way. The versions, the pointer and the last distance are kept.
void LidarLite::reset_settings()
{
    regs_[REG_SIG_COUNT_VAL] = 0x80;
    regs_[REG_ACQ_CONFIG] = 0x08;
    regs_[REG_OUTER_LOOP_COUNT] = 0x01;
    acquiring_ = false;
    regs_[REG_STATUS] = 0;
}

uint8_t LidarLite::burst_register(uint8_t first, uint32_t offset)
{
    // A first byte of 0x8F reaches 0x0F and then 0x10, while 0x0F repeats 0x0F. The mask wraps
    // 0x7F to 0x00 and keeps the index inside regs_.
    const uint8_t reg = first & 0x7F;
    return (first & AUTO_INCREMENT) != 0 ? uint8_t((reg + offset) & 0x7F) : reg;
}

void LidarLite::written(const Bytes &bytes)
{
    // An acquisition that is due ends under the old loop count, before this write can change it.
    update();
    if (bytes.empty()) {
        return;
    }
    pointer_ = bytes[0];
    for (size_t i = 1; i < bytes.size(); i++) {
        const uint8_t reg = burst_register(pointer_, uint32_t(i - 1));
        if (reg == REG_COMMAND) {
            command(bytes[i]);
        } else if (reg != REG_STATUS && reg != REG_HW_VERSION && reg != REG_SW_VERSION) {
            regs_[reg] = bytes[i];
        }
    }
}

void LidarLite::command(uint8_t value)
{
    if (value == RESET) {
        reset_settings();
        return;
    }
    if (value != ACQUIRE_WITH_BIAS_CORRECTION && value != ACQUIRE) {
        return;
    }
    commanded_++;
    acquiring_ = true;
    // A command given during an acquisition restarts its 5 ms.
    acquisition_end_us_ = now_us() + kAcquisitionUs;
    regs_[REG_STATUS] |= BUSY;
}

// A free run measures at the last of its periods due by now; those before it are lost.
void LidarLite::update()
{
    if (!acquiring_ || now_us() < acquisition_end_us_) {
        return;
    }
    if (regs_[REG_OUTER_LOOP_COUNT] == FREE_RUNNING) {
        // With the end at 5000 µs and now at 27000, missed is 2: those two are only counted, the
        // third is measured, and the next end is 35000. Busy stays set throughout.
        const uint64_t missed = (now_us() - acquisition_end_us_) / kFreeRunPeriodUs;
        acquisitions_ += uint32_t(missed);
        acquisition_end_us_ += (missed + 1) * kFreeRunPeriodUs;
    } else {
        acquiring_ = false;
        regs_[REG_STATUS] &= uint8_t(~BUSY);
    }
    finish_acquisition();
}

void LidarLite::finish_acquisition()
{
    acquisitions_++;
    bool in_range;
    const double metres = measure_m(in_range);
    const uint16_t cm = in_range ? uint16_t(to_units(metres, 0.01, 0xFFFF)) : NO_TARGET_CM;
    regs_[REG_DISTANCE_HIGH] = uint8_t(cm >> 8);
    regs_[REG_DISTANCE_HIGH + 1] = uint8_t(cm & 0xFF);
}

uint8_t LidarLite::read_byte(uint32_t offset)
{
    update();
    return regs_[burst_register(pointer_, offset)];
}

}  // namespace sim::devices

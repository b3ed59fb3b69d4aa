/*
 * Models a pressure sensor whose conversions happen on demand: a read of the status register runs
 * catch_up(), which takes at most one reading when the timer is due and loads the output registers
 * and ready bits. Writes to the control registers start the timer or restore the power-on state.
 */
#include "sim/devices/lps22h.h"

#include <cmath>

#include "platform/kernel/kernel.h"

namespace sim::devices {

namespace {

constexpr double kRatesHz[8] = {0.0, 1.0, 10.0, 25.0, 50.0, 75.0, 0.0, 0.0};
constexpr uint8_t CTRL_REG2_DEFAULT = 0x10;
constexpr uint8_t SOFTWARE_RESET = 0x04;
constexpr uint8_t REG_PRESS_OUT_H = Lps22h::REG_PRESS_OUT_XL + 2;
constexpr uint8_t REG_TEMP_OUT_H = Lps22h::REG_TEMP_OUT_L + 1;

}  // namespace

Lps22h::Lps22h(uint8_t controller, mcu::Line chip_select, BaroFeed feed)
    : feed(std::move(feed)), port(*this, controller, chip_select, 0x80)
{
    for (uint8_t reg = REG_STATUS; reg <= REG_TEMP_OUT_H; reg++) {
        set_read_only(reg);
    }
    set_read_only(REG_WHO_AM_I);
    power_on_state();
}

void Lps22h::power_on_state()
{
    set(REG_WHO_AM_I, WHO_AM_I);
    set(REG_CTRL_REG1, 0);
    set(REG_CTRL_REG2, CTRL_REG2_DEFAULT);
    for (uint8_t reg = REG_STATUS; reg <= REG_TEMP_OUT_H; reg++) {
        set(reg, 0);
    }
    timer.stop();
}

double Lps22h::data_rate_hz() const
{
    return timer.running() ? kRatesHz[(get(REG_CTRL_REG1) >> 4) & 0x07] : 0.0;
}

void Lps22h::on_write(uint8_t reg, uint8_t value)
{
    if (reg == REG_CTRL_REG2 && (value & SOFTWARE_RESET) != 0) {
        power_on_state();
    } else if (reg == REG_CTRL_REG1) {
        timer.start(kernel::now_us(), kRatesHz[(value >> 4) & 0x07]);
    }
}

void Lps22h::catch_up()
{
    const uint64_t now = kernel::now_us();
    // A stall returns before the timer moves on, so a reading that fell due meanwhile is taken at
    // the first status read after resuming.
    if (stalled || !timer.running() || timer.next_us() > now) {
        return;
    }
    convert();
    // Periods missed between polls are dropped; a late poll gets one reading, not a burst.
    timer.skip_to(now + 1);
}

uint8_t Lps22h::bus_read(uint8_t reg)
{
    if (reg == REG_STATUS) {
        catch_up();
    }
    const uint8_t value = RegisterFile::bus_read(reg);
    if (reg == REG_PRESS_OUT_H) {
        set(REG_STATUS, uint8_t(get(REG_STATUS) & ~STATUS_P_DA));
    } else if (reg == REG_TEMP_OUT_H) {
        set(REG_STATUS, uint8_t(get(REG_STATUS) & ~STATUS_T_DA));
    }
    return value;
}

void Lps22h::convert()
{
    // Counts attempts: without a sample from the feed the count still rises, while the data and
    // ready bits stay as they were.
    converted++;
    world::BaroSample s;
    if (!frozen) {
        if (!feed || !feed(kernel::now_us(), s)) {
            return;
        }
        const double hpa = s.pressure_pa / 100.0;
        // 101325 Pa is 1013.25 hPa, stored as 1013.25 x 4096 = 4150272. Negative pressure becomes
        // 0 before the unsigned conversion.
        const uint32_t pressure = uint32_t(std::lround(std::fmax(hpa, 0.0) * 4096.0)) & 0xFFFFFFU;
        // Limited to the int16 range before narrowing; 21.5 C is stored as 2150.
        const int16_t temperature = int16_t(std::lround(std::fmax(std::fmin(s.temperature_c * 100.0, 32767.0), -32768.0)));
        set(REG_PRESS_OUT_XL, uint8_t(pressure));
        set(uint8_t(REG_PRESS_OUT_XL + 1), uint8_t(pressure >> 8));
        set(REG_PRESS_OUT_H, uint8_t(pressure >> 16));
        set(REG_TEMP_OUT_L, uint8_t(uint16_t(temperature)));
        set(REG_TEMP_OUT_H, uint8_t(uint16_t(temperature) >> 8));
    }
    set(REG_STATUS, uint8_t(get(REG_STATUS) | STATUS_P_DA | STATUS_T_DA));
}

}  // namespace sim::devices

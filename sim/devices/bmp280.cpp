/*
 * Works the compensation formulas backwards, so that a driver reading the raw registers recovers
 * the feed's temperature and pressure. Writing the control or configuration register restarts a
 * timer; nothing is measured until a later read of the status or first data register finds that
 * timer due. The measurement then searches for the temperature reading first, since the pressure
 * formula depends on it, and stores both at the resolution their oversampling allows.
 */
#include "sim/devices/bmp280.h"

#include <cmath>

#include "platform/kernel/kernel.h"

namespace sim::devices {

namespace {

constexpr int32_t kRawRange = 1 << 20;
constexpr int32_t kSkipped = 0x80000;
constexpr uint8_t STATUS_MEASURING = 0x08;
constexpr uint8_t REG_TEMPERATURE = Bmp280::REG_DATA + 3;

// Standby between measurements in normal mode, by t_sb code (ms).
constexpr double kStandbyMs[8] = {0.5, 62.5, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0};

// Oversampling factor of a code: 0 skipped, then 1, 2, 4, 8 and 16 (codes 5-7).
double oversampling(uint8_t code)
{
    // Code 3 gives 2^2 = 4; codes above 5 are held at 16.
    return code == 0 ? 0.0 : std::ldexp(1.0, (code > 5 ? 5 : code) - 1);
}

}  // namespace

Bmp280::Bmp280(uint8_t controller, mcu::Line chip_select, BaroFeed feed)
    : feed(std::move(feed)), port(*this, controller, chip_select, 0x80)
{
    for (uint8_t reg = REG_CALIBRATION; reg < REG_CALIBRATION + 24; reg++) {
        set_read_only(reg);
    }
    for (uint8_t reg : {REG_CHIP_ID, REG_STATUS}) {
        set_read_only(reg);
    }
    for (uint8_t reg = REG_DATA; reg < REG_DATA + 6; reg++) {
        set_read_only(reg);
    }
    set_calibration(calibration);
    power_on_state();
}

void Bmp280::power_on_state()
{
    set(REG_CHIP_ID, CHIP_ID);
    set(REG_STATUS, 0);
    set(REG_CTRL_MEAS, 0);
    set(REG_CONFIG, 0);
    // A skipped value reads as the bytes 0x80, 0x00, 0x00, which is also what a driver sees before
    // the first measurement.
    put_reading(REG_DATA, kSkipped, 1);
    put_reading(REG_TEMPERATURE, kSkipped, 1);
    timer.stop();
    forced = false;
}

void Bmp280::set_calibration(const Calibration &c)
{
    calibration = c;
    for (int i = 0; i < 12; i++) {
        // The cast keeps the low 16 bits, so -10685 is stored as 0xD643, low byte first, while the
        // formulas go on using the signed word. Words must fit 16 bits for the two to agree.
        const uint16_t word = uint16_t(c.word[i]);
        set(uint8_t(REG_CALIBRATION + 2 * i), uint8_t(word & 0xFF));
        set(uint8_t(REG_CALIBRATION + 2 * i + 1), uint8_t(word >> 8));
    }
}

void Bmp280::on_write(uint8_t reg, uint8_t value)
{
    if (reg == REG_RESET && value == RESET_WORD) {
        power_on_state();
    } else if (reg == REG_CTRL_MEAS || reg == REG_CONFIG) {
        // A change of either register drops the measurement in progress and times a new one from
        // now, with the new settings.
        start_measuring();
    }
}

double Bmp280::measurement_period_us() const
{
    const uint8_t ctrl = get(REG_CTRL_MEAS);
    const double osrs_t = oversampling(uint8_t(ctrl >> 5));
    const double osrs_p = oversampling(uint8_t((ctrl >> 2) & 0x07));
    // For ctrl_meas 0x57 (temperature x2, pressure x16, normal mode) and standby code 0 this is 1
    // + 4 + 32.5 + 0.5 = 38 ms. Skipping the pressure also drops its fixed 0.5 ms.
    double ms = 1.0 + 2.0 * osrs_t + (osrs_p > 0.0 ? 2.0 * osrs_p + 0.5 : 0.0);
    if (mode() == MODE_NORMAL) {
        ms += kStandbyMs[get(REG_CONFIG) >> 5];
    }
    return ms * 1000.0;
}

// Normal mode measures at its period from now; a forced mode once, one measurement
// time from now.
void Bmp280::start_measuring()
{
    forced = mode() == 1 || mode() == 2;
    if (mode() == 0) {
        timer.stop();
        return;
    }
    timer.start(kernel::now_us(), 1e6 / measurement_period_us());
}

void Bmp280::catch_up()
{
    const uint64_t now = kernel::now_us();
    if (!timer.running() || timer.next_us() > now) {
        return;
    }
    // However many periods have passed, one measurement is taken, with the feed's values at the
    // time of the read.
    measure();
    timer.skip_to(now + 1);
    // A forced measurement ends in sleep: the mode bits are cleared and the oversampling bits
    // stay, so the driver must write a mode again to get another one.
    if (forced) {
        timer.stop();
        set(REG_CTRL_MEAS, uint8_t(get(REG_CTRL_MEAS) & ~0x03));
    }
}

uint8_t Bmp280::bus_read(uint8_t reg)
{
    // Catching up only at the first data byte keeps a six-byte burst within one measurement; a
    // read that starts at the temperature bytes gets the values already stored.
    if (reg == REG_DATA || reg == REG_STATUS) {
        catch_up();
        set(REG_STATUS, timer.running() ? STATUS_MEASURING : 0);
    }
    return RegisterFile::bus_read(reg);
}

void Bmp280::measure()
{
    // Counted before the feed is asked, so frozen or failed measurements count too, though they
    // leave the old readings in place.
    measured++;
    world::BaroSample s;
    if (frozen || !feed || !feed(kernel::now_us(), s)) {
        return;
    }
    const uint8_t ctrl = get(REG_CTRL_MEAS);
    const uint8_t osrs_t = uint8_t(ctrl >> 5);
    const uint8_t osrs_p = uint8_t((ctrl >> 2) & 0x07);
    // Without a temperature the pressure cannot be compensated, so both are skipped.
    if (osrs_t == 0) {
        put_reading(REG_TEMPERATURE, kSkipped, 1);
        put_reading(REG_DATA, kSkipped, 1);
        return;
    }
    const int32_t adc_t = int32_t(last_at_most([&](int64_t raw) { return temperature_c(int32_t(raw)); },
                                               s.temperature_c, 0, kRawRange - 1));
    put_reading(REG_TEMPERATURE, adc_t, osrs_t);
    if (osrs_p == 0) {
        put_reading(REG_DATA, kSkipped, 1);
        return;
    }
    // The pressure falls as the raw reading rises.
    const int32_t adc_p = int32_t(last_at_most([&](int64_t raw) { return -pressure_pa(int32_t(raw), adc_t); },
                                               -s.pressure_pa, 0, kRawRange - 1));
    put_reading(REG_DATA, adc_p, osrs_p);
}

// A 20-bit reading at 15 bits plus the oversampling code.
void Bmp280::put_reading(uint8_t reg, int32_t raw, uint8_t code)
{
    // Code 2 keeps 17 of the 20 bits: 0x7EEDB becomes 0x7EED8 and is stored as 0x7E, 0xED, 0x80.
    const int bits = 15 + (code > 5 ? 5 : code);
    const uint32_t kept = uint32_t(raw) & ~((1U << (20 - bits)) - 1U) & 0xFFFFFU;
    set(reg, uint8_t(kept >> 12));
    set(uint8_t(reg + 1), uint8_t(kept >> 4));
    set(uint8_t(reg + 2), uint8_t((kept & 0x0F) << 4));
}

double Bmp280::t_fine(int32_t adc_t) const
{
    // With the example calibration a raw 519888 gives about 128422, which temperature_c divides by
    // 5120 to get 25.08 C.
    const int32_t *w = calibration.word;
    const double a = double(adc_t) / 16384.0 - double(w[0]) / 1024.0;
    const double b = double(adc_t) / 131072.0 - double(w[0]) / 8192.0;
    return a * double(w[1]) + b * b * double(w[2]);
}

double Bmp280::temperature_c(int32_t adc_t) const
{
    return t_fine(adc_t) / 5120.0;
}

double Bmp280::pressure_pa(int32_t adc_p, int32_t adc_t) const
{
    const int32_t *w = calibration.word;
    double var1 = t_fine(adc_t) / 2.0 - 64000.0;
    double var2 = var1 * var1 * double(w[8]) / 32768.0;
    var2 = var2 + var1 * double(w[7]) * 2.0;
    var2 = var2 / 4.0 + double(w[6]) * 65536.0;
    var1 = (double(w[5]) * var1 * var1 / 524288.0 + double(w[4]) * var1) / 524288.0;
    var1 = (1.0 + var1 / 32768.0) * double(w[3]);
    // Happens when P1 is 0, for one; returning here avoids the division by var1 below.
    if (var1 == 0.0) {
        return 0.0;
    }
    // With the example calibration, raw readings 415148 and 519888 give about 100653 Pa.
    double p = 1048576.0 - double(adc_p);
    p = (p - var2 / 4096.0) * 6250.0 / var1;
    var1 = double(w[11]) * p * p / 2147483648.0;
    var2 = p * double(w[10]) / 32768.0;
    return p + (var1 + var2 + double(w[9])) / 16.0;
}

}  // namespace sim::devices

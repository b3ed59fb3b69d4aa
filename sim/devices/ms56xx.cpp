/*
 * Answers one-byte I2C commands as a barometer does. command() prepares the bytes that later
 * read() calls hand out; a convert command only notes its kind and finish time, and the value is
 * worked out when an ADC read finds that time past. convert() runs the compensation backwards by
 * searching for the raw readings, so a driver applying the same formulas and PROM words gets close
 * to the feed's pressure and the die's temperature.
 */
#include "sim/devices/ms56xx.h"

#include <cmath>

#include "platform/kernel/kernel.h"

namespace sim::devices {

namespace {

constexpr uint8_t CMD_ADC_READ = 0x00;
constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_CONVERT_D1 = 0x40;
constexpr uint8_t CMD_CONVERT_D2 = 0x50;
constexpr uint8_t CMD_PROM_READ = 0xA0;
// One more than the largest 24-bit reading.
constexpr int64_t kReadingRange = 1 << 24;
constexpr size_t kLogLength = 200;
constexpr double kDieTimeConstantS = 1.0;

// Conversion time by oversampling code (256 to 4096), the data sheet's maxima.
constexpr uint64_t kConversionUs[5] = {600, 1170, 2280, 4540, 9040};

// The second-order terms and scales of one variant.
struct Form {
    double off_c2;      // OFF = C2 x off_c2 + C4 x dT / off_c4
    double off_c4;
    double sens_c1;     // SENS = C1 x sens_c1 + C3 x dT / sens_c3
    double sens_c3;
    double t2_scale;    // T2 = t2_scale x dT^2 below 20 C
    double off2;        // OFF2 = off2 x (TEMP - 2000)^2
    double sens2;       // SENS2 = sens2 x (TEMP - 2000)^2
    double off2_cold;   // below -15 C, added x (TEMP + 1500)^2
    double sens2_cold;
    double p_divisor;   // P = (D1 x SENS / 2^21 - OFF) / p_divisor x p_unit Pa
    double p_unit;
};

const Form &form_of(Ms56xx::Variant variant)
{
    static const Form ms5611{65536.0, 128.0, 32768.0, 256.0, 1.0 / 2147483648.0, 2.5, 1.25, 7.0, 5.5, 32768.0, 1.0};
    static const Form ms5607{131072.0, 64.0, 65536.0, 128.0, 1.0 / 2147483648.0, 61.0 / 16.0, 2.0, 15.0, 8.0,
                             32768.0, 1.0};
    static const Form ms5637{131072.0, 64.0, 65536.0, 128.0, 3.0 / 8589934592.0, 61.0 / 16.0, 29.0 / 16.0, 17.0, 9.0,
                             32768.0, 1.0};
    static const Form ms5837{65536.0, 128.0, 32768.0, 256.0, 3.0 / 8589934592.0, 1.5, 5.0 / 8.0, 0.0, 0.0, 8192.0,
                             10.0};
    switch (variant) {
    case Ms56xx::Variant::ms5607:
        return ms5607;
    case Ms56xx::Variant::ms5637:
        return ms5637;
    case Ms56xx::Variant::ms5837:
        return ms5837;
    case Ms56xx::Variant::ms5611:
        break;
    }
    // The ms5611 case breaks out of the switch to here.
    return ms5611;
}

}  // namespace

Ms56xx::Ms56xx(Variant variant, uint8_t controller, BaroFeed feed, uint8_t address)
    : variant(variant), feed(std::move(feed))
{
    static const uint16_t ms5607_family[6] = {46372, 43981, 29059, 27842, 31553, 28165};
    static const uint16_t ms5837[6] = {34982, 36352, 20328, 22354, 26646, 26146};
    switch (variant) {
    case Variant::ms5611:
        set_calibration(kMs5611Example);
        break;
    case Variant::ms5607:
    case Variant::ms5637:
        set_calibration(ms5607_family);
        break;
    case Variant::ms5837:
        set_calibration(ms5837);
        break;
    }
    // Attached last, when the PROM already holds its calibration and CRC.
    mcu::host::i2c_attach(controller, address, this);
}

Ms56xx::~Ms56xx()
{
    mcu::host::i2c_detach(this);
}

// Words 0 and 7 carry factory bits beside the CRC.
void Ms56xx::set_calibration(const Calibration &c)
{
    prom_words[0] = seven_word_prom() ? 0x0A7C : 0x0085;
    for (int i = 0; i < 6; i++) {
        prom_words[i + 1] = c[i];
    }
    prom_words[7] = seven_word_prom() ? 0 : 0x4B30;
    uint16_t words[8];
    for (int i = 0; i < 8; i++) {
        words[i] = prom_words[i];
    }
    // The CRC is computed with its own place cleared, then put there. In the seven-word variants
    // that is the top nibble of word 0; in the others the whole low byte of word 7 is cleared, so
    // 0x4B30 counts as 0x4B00 and a CRC of 0xC makes it 0x4B0C.
    if (seven_word_prom()) {
        words[0] &= 0x0FFF;
        prom_words[0] = uint16_t((crc4(words) << 12) | words[0]);
    } else {
        words[7] &= 0xFF00;
        prom_words[7] = uint16_t(words[7] | crc4(words));
    }
}

// The CRC of the data sheet's application note: the 16 bytes, high byte of each word
// first, through a 16-bit register with polynomial 0x3000; the result is its top nibble.
uint16_t Ms56xx::crc4(const uint16_t words[8]) const
{
    uint32_t remainder = 0;
    for (int n = 0; n < 16; n++) {
        const uint16_t w = words[n >> 1];
        remainder ^= (n & 1) != 0 ? (w & 0xFFu) : (w >> 8);
        for (int b = 0; b < 8; b++) {
            // The wider type keeps the bit shifted out of the 16-bit register, so it can be tested
            // at bit 16 before the mask drops it.
            remainder <<= 1;
            if ((remainder & 0x10000u) != 0) {
                remainder ^= 0x3000u;
            }
            remainder &= 0xFFFFu;
        }
    }
    return uint16_t(remainder >> 12);
}

bool Ms56xx::start(bool reading)
{
    // A refused address phase changes nothing else: the prepared answer and the read position
    // stay.
    if (nacks_to_give > 0) {
        nacks_to_give--;
        return false;
    }
    first_byte = !reading;
    if (reading) {
        // Every acknowledged read begins at the first answer byte, so reading twice after one
        // command gives the same bytes.
        answer_at = 0;
    }
    return true;
}

bool Ms56xx::write(uint8_t byte)
{
    // Only the first byte after a write address is a command; further bytes are acknowledged and
    // ignored.
    if (first_byte) {
        first_byte = false;
        command(byte);
    }
    return true;
}

uint8_t Ms56xx::read()
{
    return answer_at < answer_length ? answer[answer_at++] : 0;
}

void Ms56xx::command(uint8_t byte)
{
    // Cleared first, so after a reset, a convert or an unknown command reads return 0 rather than
    // an old answer.
    answer_length = 0;
    if (byte == CMD_RESET) {
        reset_count++;
        converting = false;
        have_result = false;
    } else if (byte == CMD_ADC_READ) {
        const uint32_t value = finished_result();
        answer[0] = uint8_t(value >> 16);
        answer[1] = uint8_t(value >> 8);
        answer[2] = uint8_t(value);
        answer_length = 3;
    } else if ((byte & 0xF0) == CMD_PROM_READ && (byte & 1) == 0) {
        // The word number sits in bits 3-1: 0xA6 gives (0xA6 >> 1) & 7 = 3, the word holding C3.
        const uint16_t word = prom_words[(byte >> 1) & 7];
        answer[0] = uint8_t(word >> 8);
        answer[1] = uint8_t(word);
        answer_length = 2;
    } else if (((byte & 0xF0) == CMD_CONVERT_D1 || (byte & 0xF0) == CMD_CONVERT_D2) && (byte & 0x0F) <= 8 &&
               (byte & 1) == 0) {
        // The low nibble is twice the oversampling code: 0x48 asks for pressure with code 4, which
        // takes 9040 us.
        start_conversion((byte & 0xF0) == CMD_CONVERT_D1, uint8_t((byte & 0x0F) / 2));
    }
}

void Ms56xx::start_conversion(bool pressure, uint8_t code)
{
    if (conversion_log.size() == kLogLength) {
        conversion_log.erase(0, 1);
    }
    conversion_log.push_back(pressure ? 'P' : 'T');
    // A new command replaces a conversion still under way and discards a finished result that was
    // not read.
    converting = true;
    converting_pressure = pressure;
    have_result = false;
    done_at_us = kernel::now_us() + kConversionUs[code];
}

// The result of a finished conversion, once; 0 otherwise.
uint32_t Ms56xx::finished_result()
{
    // The feed is sampled at the time of this read, not at the time the conversion finished. An
    // early read returns 0 and leaves the conversion running.
    if (converting && kernel::now_us() >= done_at_us) {
        converting = false;
        convert(converting_pressure, result);
        have_result = true;
    }
    if (!have_result) {
        return 0;
    }
    have_result = false;
    // An injected value replaces only what the driver reads; the conversion behind it has still
    // updated the stored readings and the die temperature.
    if (!injected.empty()) {
        const uint32_t value = injected.front();
        injected.pop_front();
        return value;
    }
    return result;
}

void Ms56xx::convert(bool pressure, uint32_t &out)
{
    world::BaroSample s;
    const uint64_t now = kernel::now_us();
    // When frozen, or without a sample, the last pair of readings stands; it is 0 until a first
    // sample arrives.
    if (!frozen && feed && feed(now, s)) {
        // The first sample sets the die temperature directly, so the smoothing does not start from
        // 0 C.
        if (!have_die_temperature) {
            die_temperature_c = s.temperature_c;
            have_die_temperature = true;
        }
        const double dt = double(now - die_temperature_us) * 1e-6;
        // The step follows the elapsed time, not the number of conversions: after one second the
        // die has closed 1 - 1/e, about 63 percent, of the gap.
        die_temperature_c += (s.temperature_c - die_temperature_c) * (1.0 - std::exp(-dt / kDieTimeConstantS));
        die_temperature_us = now;
        double t = 0.0, p = 0.0;
        // D2 comes first because the pressure formula needs it. The temperature does not depend on
        // D1, so 0 serves here.
        last_d2 = uint32_t(last_at_most(
            [&](int64_t d2) {
                compensate(0.0, double(d2), t, p);
                return t;
            },
            die_temperature_c, 0, kReadingRange - 1));
        // Uses the whole-number D2 just found rather than the exact die temperature, so D1 fits
        // the pair the driver will combine. Both readings are renewed whichever kind was asked
        // for.
        last_d1 = uint32_t(last_at_most(
            [&](int64_t d1) {
                compensate(double(d1), double(last_d2), t, p);
                return p;
            },
            s.pressure_pa, 0, kReadingRange - 1));
    }
    out = pressure ? last_d1 : last_d2;
}

void Ms56xx::compensate(double d1, double d2, double &temperature_c, double &pressure_pa) const
{
    const Form &f = form_of(variant);
    // Word 0 is not a coefficient, so c[1] to c[6] are C1 to C6. These are the live PROM words: a
    // corrupted coefficient changes the model's own compensation too.
    const uint16_t *c = prom_words;
    const double dt = d2 - double(c[5]) * 256.0;
    // In hundredths of a degree. With the example calibration, D2 = 8569150 gives dt = 8569150 -
    // 33464 x 256 = 2366 and temp = 2000 + 2366 x 28312 / 8388608, about 2007.99, or 20.08 C.
    double temp = 2000.0 + dt * double(c[6]) / 8388608.0;
    double off = double(c[2]) * f.off_c2 + double(c[4]) * dt / f.off_c4;
    double sens = double(c[1]) * f.sens_c1 + double(c[3]) * dt / f.sens_c3;
    if (temp < 2000.0) {
        // Both squares use the first-order temperature, so they must be taken before temp is
        // corrected below. At -20 C, temp is -2000: warm is 4000 squared, 16000000, and cold is
        // 500 squared, 250000.
        const double warm = (temp - 2000.0) * (temp - 2000.0);
        const double cold = temp < -1500.0 ? (temp + 1500.0) * (temp + 1500.0) : 0.0;
        temp -= f.t2_scale * dt * dt;
        off -= f.off2 * warm + f.off2_cold * cold;
        sens -= f.sens2 * warm + f.sens2_cold * cold;
    }
    temperature_c = temp / 100.0;
    pressure_pa = (d1 * sens / 2097152.0 - off) / f.p_divisor * f.p_unit;
}

}  // namespace sim::devices

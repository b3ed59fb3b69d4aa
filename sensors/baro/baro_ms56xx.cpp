/*
 * Reads four related chips that convert on command and are compensated in software. _init resets
 * the chip, checks its PROM, keeps six coefficients and starts a temperature conversion; each
 * _timer run then collects one result and starts the next, feeding raw counts into sums under
 * _sem. update averages the raw counts and only then applies the compensation for the variant.
 * _state names the kind of conversion in progress, so the command sent and the state stored must
 * always agree.
 */
#include "sensors/baro/baro_ms56xx.h"

#include <new>
#include <utility>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/crc/crc.h"

namespace {

constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_ADC_READ = 0x00;
constexpr uint8_t CMD_PROM_READ = 0xA0;
// Oversampling 1024.
constexpr uint8_t CMD_CONVERT_PRESSURE = 0x44;
constexpr uint8_t CMD_CONVERT_TEMPERATURE = 0x54;

constexpr uint8_t PROBE_RETRIES = 10;
constexpr uint8_t RUN_RETRIES = 3;
constexpr uint32_t TIMER_PERIOD_US = 10000;
// One temperature, then four pressures.
constexpr uint8_t STATES = 5;
// An accumulator that reaches its limit is halved.
constexpr uint8_t TEMPERATURE_SAMPLES_MAX = 32;
constexpr uint8_t PRESSURE_SAMPLES_MAX = 128;
// What a chip answers without a finished conversion, or a bus without a chip.
constexpr uint32_t READING_NONE = 0;
constexpr uint32_t READING_ALL_ONES = 0xFFFFFF;

// NAMES, DEVTYPES and FORMS are all indexed by the type value, so their rows must keep the same
// order as its enumerators.
const char *const NAMES[] = {"MS5611", "MS5607", "MS5637", "MS5837"};
const uint8_t DEVTYPES[] = {NV_Baro_Backend::DEVTYPE_BARO_MS5611, NV_Baro_Backend::DEVTYPE_BARO_MS5607,
                            NV_Baro_Backend::DEVTYPE_BARO_MS5637, NV_Baro_Backend::DEVTYPE_BARO_MS5837};

// The scales and second-order terms of one variant: OFF = C2 x 2^off_c2 + C4 x dT /
// 2^off_c4, SENS = C1 x 2^sens_c1 + C3 x dT / 2^sens_c3; below 20 C T2 = t2_num x dT^2 /
// 2^t2_shift and the offsets are fractions of (TEMP - 2000)^2, below -15 C also of
// (TEMP + 1500)^2; P = (D1 x SENS / 2^21 - OFF) / 2^p_shift x p_unit Pa.
struct Form {
    uint8_t off_c2, off_c4, sens_c1, sens_c3;
    int64_t t2_num;
    uint8_t t2_shift;
    int64_t off2_num, off2_den, sens2_num, sens2_den;
    int64_t cold_off2_num, cold_off2_den, cold_sens2_num, cold_sens2_den;
    uint8_t p_shift;
    float p_unit;
    bool integer;
};

const Form FORMS[] = {
    {16, 7, 15, 8, 1, 31, 5, 2, 5, 4, 7, 1, 11, 2, 15, 1.0f, false},       // MS5611
    {17, 6, 16, 7, 1, 31, 61, 16, 2, 1, 15, 1, 8, 1, 15, 1.0f, false},     // MS5607
    {17, 6, 16, 7, 3, 33, 61, 16, 29, 16, 17, 1, 9, 1, 15, 1.0f, true},    // MS5637
    {16, 7, 15, 8, 3, 33, 3, 2, 5, 8, 0, 1, 0, 1, 13, 10.0f, true},        // MS5837
};

template <typename T>
T pow2(uint8_t shift)
{
    // Shifting in 64 bits and converting afterwards lets the same code serve float and integer
    // arithmetic; a shift of 0 gives 1.
    return T(int64_t(1) << shift);
}

template <typename T>
void compensate_in(const Form &f, const uint16_t c[6], T d1, T d2, float &pressure, float &temperature)
{
    // The coefficient array starts at C1, so c[4] is C5. When dt is 0 the temperature is exactly
    // 2000, in hundredths of a degree.
    const T dt = d2 - T(c[4]) * T(256);
    T temp = T(2000) + dt * T(c[5]) / pow2<T>(23);
    T off = T(c[1]) * pow2<T>(f.off_c2) + T(c[3]) * dt / pow2<T>(f.off_c4);
    T sens = T(c[0]) * pow2<T>(f.sens_c1) + T(c[2]) * dt / pow2<T>(f.sens_c3);
    // Second-order correction. At temp = 1000 (10 C) warm is 1000000, and on the MS5611 off2 is
    // 2500000 and sens2 is 1250000.
    if (temp < T(2000)) {
        const T warm = (temp - T(2000)) * (temp - T(2000));
        T off2 = T(f.off2_num) * warm / T(f.off2_den);
        T sens2 = T(f.sens2_num) * warm / T(f.sens2_den);
        // Both thresholds test the first-order temperature, which is why temp is lowered only
        // after this block. The MS5837 row has zero numerators here, over denominators of 1, so
        // the step adds nothing for it.
        if (temp < T(-1500)) {
            const T cold = (temp + T(1500)) * (temp + T(1500));
            off2 += T(f.cold_off2_num) * cold / T(f.cold_off2_den);
            sens2 += T(f.cold_sens2_num) * cold / T(f.cold_sens2_den);
        }
        temp -= T(f.t2_num) * dt * dt / pow2<T>(f.t2_shift);
        off -= off2;
        sens -= sens2;
    }
    pressure = float((d1 * sens / pow2<T>(21) - off) / pow2<T>(f.p_shift)) * f.p_unit;
    temperature = float(temp) * 0.01f;
}

// The mean of `count` integer readings, exact when they are all equal.
float average(uint32_t sum, uint8_t count)
{
    // A sum of up to 128 readings of 24 bits can need 31 bits, more than a float holds exactly,
    // while a single reading fits. Splitting off the remainder keeps the whole part exact: a sum
    // of 10 over 4 gives 2 + 0.5.
    return float(sum / count) + float(sum % count) / float(count);
}

}  // namespace

NV_Baro_MS56XX::NV_Baro_MS56XX(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev, MS56XX_TYPE type)
    : NV_Baro_Backend(baro), _dev(std::move(dev)), _type(type)
{
}

NV_Baro_Backend *NV_Baro_MS56XX::probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev, MS56XX_TYPE type)
{
    if (!dev) {
        return nullptr;
    }
    auto *sensor = new (std::nothrow) NV_Baro_MS56XX(baro, std::move(dev), type);
    if (sensor == nullptr || !sensor->_init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool NV_Baro_MS56XX::command(uint8_t cmd)
{
    return _dev->transfer(&cmd, 1, nullptr, 0);
}

bool NV_Baro_MS56XX::read_prom(uint16_t words[8])
{
    // The seven-word chips leave words[7] untouched.
    const uint8_t count = _type == BARO_MS5611 || _type == BARO_MS5607 ? 8 : 7;
    for (uint8_t w = 0; w < count; w++) {
        // Words lie two addresses apart: word 0 is read with 0xA0, word 7 with 0xAE.
        const uint8_t cmd = uint8_t(CMD_PROM_READ + 2 * w);
        uint8_t b[2];
        if (!_dev->transfer(&cmd, 1, b, sizeof(b))) {
            return false;
        }
        words[w] = uint16_t(b[0] << 8 | b[1]);
    }
    return prom_ok(_type, words);
}

bool NV_Baro_MS56XX::prom_ok(MS56XX_TYPE type, const uint16_t words[8])
{
    const bool eight_words = type == BARO_MS5611 || type == BARO_MS5607;
    // A copy, because the checksum bits have to be masked out before the CRC is computed. For
    // seven-word chips the last word stays zero.
    uint16_t w[8] = {};
    bool all_zero = true;
    for (uint8_t i = 0; i < (eight_words ? 8 : 7); i++) {
        w[i] = words[i];
        all_zero = all_zero && w[i] == 0;
    }
    // An all-zero PROM also holds a stored checksum of 0, so it is refused before the checksums
    // are compared.
    if (all_zero) {
        return false;
    }
    if (eight_words) {
        // Eight-word chips keep the checksum in the low four bits of the last word, and that
        // word's whole low byte is cleared for the calculation.
        const uint16_t stored = w[7] & 0x0F;
        w[7] &= 0xFF00;
        return crc_crc4(w) == stored;
    }
    // Here the checksum is the top four bits of word 0: 0x5123 splits into a checksum of 5 and the
    // word 0x0123.
    const uint16_t stored = w[0] >> 12;
    w[0] &= 0x0FFF;
    return crc_crc4(w) == stored;
}

bool NV_Baro_MS56XX::_init()
{
    WITH_SEMAPHORE(_dev->get_semaphore());
    _dev->set_retries(PROBE_RETRIES);
    command(CMD_RESET);
    // Gives the chip time to finish its reset before the PROM is read. The reset's result is not
    // looked at, as the PROM check decides whether a chip is there.
    hal.scheduler->delay(4);
    // Changed before anything is looked up by type, so the name, device type and formulas all
    // follow the override. Both types have eight PROM words.
    if (_type == BARO_MS5611 && (_frontend.get_options() & NV_Baro::OPTION_MS5611_AS_MS5607) != 0) {
        _type = BARO_MS5607;
    }
    uint16_t prom[8] = {};
    if (!read_prom(prom)) {
        return false;
    }
    console_printf("%s found on bus %u address 0x%02x\n", NAMES[_type], unsigned(_dev->bus_num()),
                   unsigned(_dev->get_bus_address()));
    // Word 0 is no coefficient, so _cal[0] holds C1 from prom[1].
    for (uint8_t i = 0; i < 6; i++) {
        _cal[i] = prom[i + 1];
    }
    // Puts a temperature conversion in progress, matching state 0, for the first _timer run to
    // collect.
    command(CMD_CONVERT_TEMPERATURE);
    _state = 0;
    _pressure_sum = _temperature_sum = 0;
    _pressure_count = _temperature_count = 0;

    _instance = _frontend.register_sensor();
    _dev->set_device_type(DEVTYPES[_type]);
    _frontend.set_bus_id(_instance, _dev->get_bus_id());
    if (_type == BARO_MS5837) {
        _frontend.set_type(_instance, NV_Baro::BARO_TYPE_WATER);
    }
    _dev->set_retries(RUN_RETRIES);
    _dev->register_periodic_callback(TIMER_PERIOD_US, Functor::bind<NV_Baro_MS56XX, &NV_Baro_MS56XX::_timer>(this));
    return true;
}

// Reads the finished conversion and starts the next state's, so that every reading is
// of the kind its state names: state 0 a temperature, states 1-4 pressures. A reading
// that failed repeats the state; a reading of 0 or all ones is dropped with the one
// after it.
void NV_Baro_MS56XX::_timer()
{
    uint8_t b[3] = {};
    const uint8_t read = CMD_ADC_READ;
    const bool have_reading = _dev->transfer(&read, 1, b, sizeof(b));
    // A failed transfer counts as an empty reading and so takes the discard path below.
    const uint32_t value = have_reading ? uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2] : READING_NONE;
    const uint8_t next_state = have_reading ? uint8_t((_state + 1) % STATES) : _state;
    // If the next conversion cannot be started, the reading just taken is dropped and _state stays
    // as it was.
    if (!command(next_state == 0 ? CMD_CONVERT_TEMPERATURE : CMD_CONVERT_PRESSURE)) {
        return;
    }
    if (value == READING_NONE || value == READING_ALL_ONES) {
        _discard_next = true;
    } else if (_discard_next) {
        _discard_next = false;
    } else {
        accumulate_reading(value);
    }
    // Advanced last, because accumulate_reading uses the old state to tell which kind of value it
    // was given.
    _state = next_state;
}

void NV_Baro_MS56XX::accumulate_reading(uint32_t value)
{
    WITH_SEMAPHORE(_sem);
    // Raw counts are stored, so the range filter's running mean is in counts here, not pascals.
    if (_state == 0) {
        _temperature_sum += value;
        if (++_temperature_count == TEMPERATURE_SAMPLES_MAX) {
            _temperature_sum /= 2;
            _temperature_count /= 2;
        }
    } else if (pressure_ok(float(value))) {
        _pressure_sum += value;
        // Halving both at 128 leaves a count of 64 with the mean nearly unchanged, which bounds
        // the sum and favours newer readings.
        if (++_pressure_count == PRESSURE_SAMPLES_MAX) {
            _pressure_sum /= 2;
            _pressure_count /= 2;
        }
    }
}

void NV_Baro_MS56XX::update()
{
    {
        WITH_SEMAPHORE(_sem);
        // Temperatures gathered so far are kept until a pressure arrives to go with them.
        if (_pressure_count == 0) {
            return;
        }
        _D1 = average(_pressure_sum, _pressure_count);
        // Without a new temperature the previous _D2 is used again.
        if (_temperature_count != 0) {
            _D2 = average(_temperature_sum, _temperature_count);
        }
        _pressure_sum = _temperature_sum = 0;
        _pressure_count = _temperature_count = 0;
    }
    // The compensation runs after the semaphore is released, so the bus thread is not held up by
    // the arithmetic.
    float pressure = 0.0f;
    float temperature = 0.0f;
    compensate(_type, _cal, _D1, _D2, pressure, temperature);
    _copy_to_frontend(_instance, pressure, temperature);
}

void NV_Baro_MS56XX::compensate(MS56XX_TYPE type, const uint16_t c[6], float d1, float d2, float &pressure,
                                float &temperature)
{
    const Form &f = FORMS[type];
    if (f.integer) {
        // The conversion drops the fraction of the averaged counts, and divisions in this form
        // round towards zero.
        compensate_in<int64_t>(f, c, int64_t(d1), int64_t(d2), pressure, temperature);
    } else {
        compensate_in<float>(f, c, d1, d2, pressure, temperature);
    }
}

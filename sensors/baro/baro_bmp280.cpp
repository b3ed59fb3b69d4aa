/*
 * Drives the chip in two halves that meet in an accumulator guarded by _sem. probe identifies and
 * configures the chip, then registers a periodic callback; each _timer run reads one raw pair,
 * compensates it and adds the pressure to an integer sum. update, called from the front end,
 * publishes the mean and empties the sum. Compensation runs temperature first, because the
 * pressure formula needs the fine temperature of the same sample.
 */
#include "sensors/baro/baro_bmp280.h"

#include <new>
#include <utility>

namespace {

constexpr uint8_t REG_CALIBRATION = 0x88;
constexpr uint8_t REG_ID = 0xD0;
constexpr uint8_t REG_CTRL_MEAS = 0xF4;
constexpr uint8_t REG_CONFIG = 0xF5;
constexpr uint8_t REG_DATA = 0xF7;
constexpr uint8_t ID_BMP280 = 0x58;
constexpr uint8_t ID_BME280 = 0x60;
// On SPI bit 7 of the first byte marks a read: every read carries it, and a write names
// the register with it cleared.
constexpr uint8_t SPI_READ_FLAG = 0x80;

// Temperature x2 and pressure x16 oversampling, normal mode; IIR filter coefficient 4.
constexpr uint8_t CTRL_MEAS = 0x57;
constexpr uint8_t CONFIG = 0x08;
constexpr uint8_t CHECK_FREQUENCY = 20;
constexpr uint32_t TIMER_PERIOD_US = 20000;

uint16_t u16_le(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

int16_t s16_le(const uint8_t *p)
{
    return int16_t(u16_le(p));
}

}  // namespace

NV_Baro_BMP280::NV_Baro_BMP280(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev)
    : NV_Baro_Backend(baro), _dev(std::move(dev))
{
}

NV_Baro_Backend *NV_Baro_BMP280::probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev)
{
    if (!dev) {
        return nullptr;
    }
    auto *sensor = new (std::nothrow) NV_Baro_BMP280(baro, std::move(dev));
    if (sensor == nullptr || !sensor->_init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool NV_Baro_BMP280::_init()
{
    WITH_SEMAPHORE(_dev->get_semaphore());
    _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
    const bool spi = _dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI;
    // Without the flag the background check of a checked register would send its write
    // address as a read, which the chip takes as a write.
    if (spi) {
        _dev->set_read_flag(SPI_READ_FLAG);
    }

    uint8_t id = 0;
    if (!_dev->read_registers(REG_ID, &id, 1) || (id != ID_BMP280 && id != ID_BME280)) {
        return false;
    }
    // Twelve 16-bit words, low byte first, taken in the order of the Calibration fields.
    uint8_t c[24];
    if (!_dev->read_registers(REG_CALIBRATION, c, sizeof(c))) {
        return false;
    }
    _cal = Calibration{u16_le(c),      s16_le(c + 2),  s16_le(c + 4),  u16_le(c + 6),
                       s16_le(c + 8),  s16_le(c + 10), s16_le(c + 12), s16_le(c + 14),
                       s16_le(c + 16), s16_le(c + 18), s16_le(c + 20), s16_le(c + 22)};

    // On SPI the mask turns register 0xF4 into write address 0x74; on I2C the address goes out
    // unchanged.
    const uint8_t write_mask = spi ? uint8_t(~SPI_READ_FLAG) : 0xFF;
    if (!_dev->setup_checked_registers(2, CHECK_FREQUENCY) ||
        !_dev->write_register(uint8_t(REG_CTRL_MEAS & write_mask), CTRL_MEAS, true) ||
        !_dev->write_register(uint8_t(REG_CONFIG & write_mask), CONFIG, true)) {
        return false;
    }

    // The front end gets a sensor only once the chip has answered and taken its settings, so a
    // failed probe leaves no entry behind.
    _instance = _frontend.register_sensor();
    _dev->set_device_type(DEVTYPE_BARO_BMP280);
    _frontend.set_bus_id(_instance, _dev->get_bus_id());
    // Registered last, because _timer depends on the calibration loaded above.
    _dev->register_periodic_callback(TIMER_PERIOD_US, Functor::bind<NV_Baro_BMP280, &NV_Baro_BMP280::_timer>(this));
    return true;
}

void NV_Baro_BMP280::_timer()
{
    uint8_t b[6];
    if (!_dev->read_registers(REG_DATA, b, sizeof(b))) {
        return;
    }
    // Each raw value is 20 bits, left-aligned in three bytes: 0x12, 0x34, 0x50 give 0x12345.
    const int32_t adc_p = int32_t(b[0]) << 12 | int32_t(b[1]) << 4 | b[2] >> 4;
    const int32_t adc_t = int32_t(b[3]) << 12 | int32_t(b[4]) << 4 | b[5] >> 4;
    const int32_t t_fine = fine_temperature(_cal, adc_t);
    uint32_t pressure_q8 = 0;
    const bool have_pressure = compensate_pressure(_cal, adc_p, t_fine, pressure_q8);
    _dev->check_next_register();

    // Taken only after the bus transfers and the arithmetic, so update waits for no more than the
    // additions.
    WITH_SEMAPHORE(_sem);
    _temperature = temperature_c(t_fine);
    // The filter sees pascals while the sum stays in 1/256 Pa. A refused pressure still leaves the
    // new temperature in place.
    if (have_pressure && pressure_ok(float(pressure_q8) / 256.0f)) {
        _pressure_sum_q8 += pressure_q8;
        _pressure_count++;
    }
}

void NV_Baro_BMP280::update()
{
    WITH_SEMAPHORE(_sem);
    // Besides avoiding a division by zero, returning here leaves last_update_ms alone, so a silent
    // chip becomes unhealthy.
    if (_pressure_count == 0) {
        return;
    }
    const uint32_t average_q8 = uint32_t(_pressure_sum_q8 / _pressure_count);
    _copy_to_frontend(_instance, float(average_q8) / 256.0f, _temperature);
    _pressure_sum_q8 = 0;
    _pressure_count = 0;
}

// The data sheet's integer forms. Its left shifts of signed values are written as
// multiplications, which mean the same without relying on how negatives shift.
int32_t NV_Baro_BMP280::fine_temperature(const Calibration &cal, int32_t adc_t)
{
    const int32_t var1 = (((adc_t >> 3) - int32_t(cal.t1) * 2) * int32_t(cal.t2)) >> 11;
    const int64_t d = (adc_t >> 4) - int32_t(cal.t1);
    const int32_t var2 = int32_t((((d * d) >> 12) * int64_t(cal.t3)) >> 14);
    return var1 + var2;
}

float NV_Baro_BMP280::temperature_c(int32_t t_fine)
{
    // Adding 128 rounds to the nearest hundredth of a degree before the shift: a fine temperature
    // of 127960 gives 639928 >> 8 = 2499, thus 24.99 C.
    return float((t_fine * 5 + 128) >> 8) * 0.01f;
}

bool NV_Baro_BMP280::compensate_pressure(const Calibration &cal, int32_t adc_p, int32_t t_fine, uint32_t &pressure_q8)
{
    // The fine temperature is taken relative to 128000, which is 25 C, so the terms in var1 vanish
    // at that temperature.
    int64_t var1 = int64_t(t_fine) - 128000;
    int64_t var2 = var1 * var1 * int64_t(cal.p6);
    var2 = var2 + var1 * int64_t(cal.p5) * 131072;
    var2 = var2 + int64_t(cal.p4) * 34359738368LL;
    var1 = ((var1 * var1 * int64_t(cal.p3)) >> 8) + var1 * int64_t(cal.p2) * 4096;
    var1 = ((int64_t(1) << 47) + var1) * int64_t(cal.p1) >> 33;
    // var1 is the divisor below; a p1 of zero is enough to make it zero.
    if (var1 == 0) {
        return false;
    }
    // 1048576 is 2^20, so a 20-bit reading leaves p between 1 and 2^20, and a larger raw value
    // means a lower pressure.
    int64_t p = 1048576 - adc_p;
    p = ((p * 2147483648LL - var2) * 3125) / var1;
    var1 = (int64_t(cal.p9) * (p >> 13) * (p >> 13)) >> 25;
    var2 = (int64_t(cal.p8) * p) >> 19;
    p = ((p + var1 + var2) >> 8) + int64_t(cal.p7) * 16;
    // The result counts 1/256 Pa: 25600000 stands for 100000 Pa.
    pressure_q8 = uint32_t(p);
    return true;
}

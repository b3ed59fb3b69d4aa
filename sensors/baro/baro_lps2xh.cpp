/*
 * Runs two related pressure chips through one driver. _init picks the chip by its identity byte,
 * and that choice fixes the register setup, the polling period and the temperature scale. _timer
 * then polls the status register and adds new pressures to a sum under _sem, which update
 * averages, publishes and clears. Configuration must come before the callback is registered, since
 * it sets the period.
 */
#include "sensors/baro/baro_lps2xh.h"

#include <new>
#include <utility>

#include "board/chibios/raw_console.h"

namespace {

constexpr uint8_t REG_WHO_AM_I = 0x0F;
constexpr uint8_t REG_STATUS = 0x27;
constexpr uint8_t REG_PRESS_OUT_XL = 0x28;
constexpr uint8_t REG_TEMP_OUT_L = 0x2B;
constexpr uint8_t WHO_AM_I_LPS22H = 0xB1;
constexpr uint8_t WHO_AM_I_LPS25H = 0xBD;
constexpr uint8_t STATUS_PRESSURE = 0x01;
constexpr uint8_t STATUS_TEMPERATURE = 0x02;
constexpr uint8_t SPI_READ_FLAG = 0x80;

// LPS22H: CTRL_REG1 75 Hz with the low-pass filter and block update; CTRL_REG2 address
// increment, with the I2C interface off on SPI.
constexpr uint8_t LPS22H_CTRL_REG1 = 0x10;
constexpr uint8_t LPS22H_CTRL_REG2 = 0x11;
constexpr uint8_t LPS22H_ODR_75HZ = 0x5E;
constexpr uint8_t LPS22H_CTRL2_SPI = 0x18;
constexpr uint8_t LPS22H_CTRL2_I2C = 0x10;
constexpr uint32_t LPS22H_PERIOD_US = 13333;

// LPS25H: powered down, averaging and FIFO set, then on at 25 Hz with block update.
constexpr uint8_t LPS25H_CTRL_REG1 = 0x20;
constexpr uint8_t LPS25H_CTRL_REG2 = 0x21;
constexpr uint8_t LPS25H_FIFO_CTRL = 0x2E;
constexpr uint32_t LPS25H_PERIOD_US = 40000;

}  // namespace

NV_Baro_LPS2XH::NV_Baro_LPS2XH(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev)
    : NV_Baro_Backend(baro), _dev(std::move(dev))
{
}

NV_Baro_Backend *NV_Baro_LPS2XH::probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev)
{
    if (!dev) {
        return nullptr;
    }
    auto *sensor = new (std::nothrow) NV_Baro_LPS2XH(baro, std::move(dev));
    if (sensor == nullptr || !sensor->_init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool NV_Baro_LPS2XH::_init()
{
    WITH_SEMAPHORE(_dev->get_semaphore());
    _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
    const bool spi = _dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI;
    if (spi) {
        _dev->set_read_flag(SPI_READ_FLAG);
    }
    // Starts at 0, which matches neither identity, so a bus that delivers nothing into it ends in
    // the refusal below.
    uint8_t whoami = 0;
    _dev->read_registers(REG_WHO_AM_I, &whoami, 1);
    console_printf("LPS2XH whoami 0x%02x\n", unsigned(whoami));
    if (whoami == WHO_AM_I_LPS22H) {
        _chip = Chip::LPS22H;
    } else if (whoami == WHO_AM_I_LPS25H) {
        _chip = Chip::LPS25H;
    } else {
        return false;
    }
    if (!configure(spi)) {
        return false;
    }
    _instance = _frontend.register_sensor();
    _dev->set_device_type(DEVTYPE_BARO_LPS2XH);
    _frontend.set_bus_id(_instance, _dev->get_bus_id());
    _dev->register_periodic_callback(_period_us, Functor::bind<NV_Baro_LPS2XH, &NV_Baro_LPS2XH::_timer>(this));
    return true;
}

bool NV_Baro_LPS2XH::configure(bool spi)
{
    if (_chip == Chip::LPS25H) {
        _period_us = LPS25H_PERIOD_US;
        // The chain stops at the first write that fails, and the probe then fails as a whole. The
        // first write clears CTRL_REG1, so the other settings are made while the chip is powered
        // down.
        return _dev->write_register(LPS25H_CTRL_REG1, 0x00) && _dev->write_register(LPS25H_CTRL_REG2, 0x00) &&
               _dev->write_register(LPS25H_FIFO_CTRL, 0x01) && _dev->write_register(LPS25H_CTRL_REG1, 0xC0);
    }
    _period_us = LPS22H_PERIOD_US;
    return _dev->write_register(LPS22H_CTRL_REG1, 0x00) && _dev->write_register(LPS22H_CTRL_REG1, LPS22H_ODR_75HZ) &&
           _dev->write_register(LPS22H_CTRL_REG2, spi ? LPS22H_CTRL2_SPI : LPS22H_CTRL2_I2C);
}

void NV_Baro_LPS2XH::_timer()
{
    uint8_t status = 0;
    if (!_dev->read_registers(REG_STATUS, &status, 1)) {
        return;
    }
    uint8_t t[2];
    // Temperature and pressure are handled apart, so one can be taken when the other is not ready
    // or fails to read. Each takes the semaphore only after its transfer, so update does not wait
    // for the bus.
    if ((status & STATUS_TEMPERATURE) != 0 && _dev->read_registers(REG_TEMP_OUT_L, t, sizeof(t))) {
        // Signed, low byte first. A raw 2500 is 25 C on the LPS22H; on the LPS25H a raw 0 is 42.5
        // C and -4800 is 32.5 C.
        const int16_t raw = int16_t(t[0] | t[1] << 8);
        WITH_SEMAPHORE(_sem);
        _temperature = _chip == Chip::LPS25H ? 42.5f + float(raw) / 480.0f : float(raw) * 0.01f;
    }
    uint8_t p[3];
    if ((status & STATUS_PRESSURE) != 0 && _dev->read_registers(REG_PRESS_OUT_XL, p, sizeof(p))) {
        // The 24-bit value times 100 is at most 1677721500, which fits in 32 bits. 4096000 counts
        // give 100000 Pa.
        const uint32_t raw = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        // 4096 counts per hPa, in whole pascals.
        const int32_t pressure = int32_t(raw * 100U / 4096U);
        WITH_SEMAPHORE(_sem);
        // Whole pascals add up exactly in a float while the sum stays below 2^24, about 160
        // samples near 100000 Pa, so equal readings average back to the same value.
        _pressure_sum += float(pressure);
        _pressure_count++;
    }
}

void NV_Baro_LPS2XH::update()
{
    WITH_SEMAPHORE(_sem);
    // With no new sample nothing is published and the front end's timestamps keep ageing; it also
    // keeps the division below from having a zero count.
    if (_pressure_count == 0) {
        return;
    }
    _copy_to_frontend(_instance, _pressure_sum / float(_pressure_count), _temperature);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
}

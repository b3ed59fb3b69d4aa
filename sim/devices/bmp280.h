// The Bosch BMP280 pressure sensor on SPI, as its driver sees it. On SPI the chip's
// registers (0x80 to 0xFF) are reached by 7-bit addresses: the first byte of an access is
// the register with bit 7 set for a read, or with bit 7 clear for a write, so writing
// register 0xF4 sends 0x74 and a "read" sent as 0x74 writes instead. The register file
// holds the 7-bit addresses:
//
//   0x08-0x1F (0x88-0x9F) calibration: T1 (uint16), T2, T3, P1 (uint16), P2..P9, each
//             little-endian
//   0x50 (0xD0) chip id 0x58        0x60 (0xE0) reset: 0xB6 resets the chip
//   0x73 (0xF3) status: bit 3 measuring
//   0x74 (0xF4) ctrl_meas: osrs_t bits 7-5, osrs_p bits 4-2, mode bits 1-0 (0 sleep,
//               1 or 2 forced, 3 normal)
//   0x75 (0xF5) config: t_sb bits 7-5 (standby), filter bits 4-2
//   0x77-0x79 (0xF7-0xF9) pressure, 0x7A-0x7C (0xFA-0xFC) temperature: 20-bit readings,
//             most significant byte first, the last byte's low four bits zero
//
// In normal mode it measures once per measurement time plus standby; a forced mode
// measures once and sleeps. Each measurement takes the feed's pressure and temperature
// and finds the raw readings whose compensation, by the data sheet's floating-point
// formulas with the chip's calibration, gives them back (the IIR filter is not modelled:
// at rest it changes nothing). A reading's resolution is 15 bits plus its oversampling
// code; oversampling 0 skips it (0x80000).
#pragma once

#include <stdint.h>

#include "sim/devices/baro_feed.h"
#include "sim/devices/imu_sampling.h"
#include "sim/devices/register_file.h"
#include "sim/devices/spi_register_port.h"

namespace sim::devices {

class Bmp280 : public RegisterFile {
public:
    static constexpr uint8_t REG_CALIBRATION = 0x08;
    static constexpr uint8_t REG_CHIP_ID = 0x50;
    static constexpr uint8_t REG_RESET = 0x60;
    static constexpr uint8_t REG_STATUS = 0x73;
    static constexpr uint8_t REG_CTRL_MEAS = 0x74;
    static constexpr uint8_t REG_CONFIG = 0x75;
    static constexpr uint8_t REG_DATA = 0x77;
    static constexpr uint8_t CHIP_ID = 0x58;
    static constexpr uint8_t RESET_WORD = 0xB6;
    static constexpr uint8_t MODE_NORMAL = 3;

    // The calibration words in register order: T1, T2, T3, P1, P2 .. P9 (T1 and P1 are
    // unsigned).
    struct Calibration {
        int32_t word[12];
    };
    // The data sheet's worked example.
    static constexpr Calibration kExampleCalibration = {
        {27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000}};

    // On `controller` behind `chip_select`, measuring `feed`.
    Bmp280(uint8_t controller, mcu::Line chip_select, BaroFeed feed);

    uint8_t bus_read(uint8_t reg) override;

    // The compensation of the data sheet's floating-point form: temperature (C) and
    // pressure (Pa) of raw readings; the pressure is 0 where the calibration gives none.
    double temperature_c(int32_t adc_t) const;
    double pressure_pa(int32_t adc_p, int32_t adc_t) const;

    // Faults.
    void set_chip_id(uint8_t id) { set(REG_CHIP_ID, id); }
    void set_calibration(const Calibration &calibration);
    // The readings stay as they are while frozen; the chip goes on measuring.
    void set_frozen(bool frozen) { this->frozen = frozen; }

    uint8_t mode() const { return get(REG_CTRL_MEAS) & 0x03; }
    // Measurements taken since power-up.
    uint32_t measurements() const { return measured; }

protected:
    void on_write(uint8_t reg, uint8_t value) override;

private:
    void power_on_state();
    double measurement_period_us() const;
    void start_measuring();
    void catch_up();
    void measure();
    void put_reading(uint8_t reg, int32_t raw, uint8_t oversampling);
    double t_fine(int32_t adc_t) const;

    BaroFeed feed;
    Calibration calibration = kExampleCalibration;
    OutputTimer timer;
    bool frozen = false;
    bool forced = false;
    uint32_t measured = 0;
    // Last, so that the chip leaves the bus before it goes.
    SpiRegisterPort port;
};

}  // namespace sim::devices

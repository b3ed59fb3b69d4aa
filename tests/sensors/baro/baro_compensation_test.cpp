// The drivers' compensation against the data sheets' worked examples, and against the
// chip models' own compensation (written apart, in double precision), for every chip
// and variant; the PROM checks of both MS56XX layouts.
#include <gtest/gtest.h>

#include "sensors/baro/baro_bmp280.h"
#include "sensors/baro/baro_ms56xx.h"
#include "sim/devices/bmp280.h"
#include "sim/devices/ms56xx.h"

namespace {

using sim::devices::Bmp280;
using sim::devices::Ms56xx;
using Type = NV_Baro_MS56XX::MS56XX_TYPE;

NV_Baro_BMP280::Calibration bmp280_calibration(const Bmp280::Calibration &c)
{
    const int32_t *w = c.word;
    return {uint16_t(w[0]), int16_t(w[1]), int16_t(w[2]),  uint16_t(w[3]), int16_t(w[4]),  int16_t(w[5]),
            int16_t(w[6]),  int16_t(w[7]), int16_t(w[8]), int16_t(w[9]),  int16_t(w[10]), int16_t(w[11])};
}

TEST(BaroCompensation, Bmp280DataSheetExample)
{
    const NV_Baro_BMP280::Calibration cal = bmp280_calibration(Bmp280::kExampleCalibration);
    const int32_t t_fine = NV_Baro_BMP280::fine_temperature(cal, 519888);
    EXPECT_EQ(t_fine, 128422);
    EXPECT_FLOAT_EQ(NV_Baro_BMP280::temperature_c(t_fine), 25.08f);
    uint32_t pressure_q8 = 0;
    ASSERT_TRUE(NV_Baro_BMP280::compensate_pressure(cal, 415148, t_fine, pressure_q8));
    EXPECT_NEAR(pressure_q8 / 256.0, 100653.27, 0.05);

    // A calibration that makes the divisor zero gives no pressure.
    NV_Baro_BMP280::Calibration broken = cal;
    broken.p1 = 0;
    EXPECT_FALSE(NV_Baro_BMP280::compensate_pressure(broken, 415148, t_fine, pressure_q8));
}

TEST(BaroCompensation, Bmp280DriverAgreesWithTheModelAcrossItsRange)
{
    const Bmp280 chip(2, mcu::line(mcu::PORT_B, 12), {});
    const NV_Baro_BMP280::Calibration cal = bmp280_calibration(Bmp280::kExampleCalibration);
    for (int32_t adc_t : {380000, 450000, 519888, 600000}) {
        for (int32_t adc_p : {250000, 415148, 600000}) {
            const int32_t t_fine = NV_Baro_BMP280::fine_temperature(cal, adc_t);
            uint32_t q8 = 0;
            ASSERT_TRUE(NV_Baro_BMP280::compensate_pressure(cal, adc_p, t_fine, q8));
            EXPECT_NEAR(NV_Baro_BMP280::temperature_c(t_fine), chip.temperature_c(adc_t), 0.011);
            EXPECT_NEAR(q8 / 256.0, chip.pressure_pa(adc_p, adc_t), 1.0) << adc_t << " " << adc_p;
        }
    }
}

TEST(BaroCompensation, Ms5611DataSheetExample)
{
    float pressure = 0.0f;
    float temperature = 0.0f;
    NV_Baro_MS56XX::compensate(NV_Baro_MS56XX::BARO_MS5611, Ms56xx::kMs5611Example, 9085466.0f, 8569150.0f, pressure,
                               temperature);
    EXPECT_NEAR(temperature, 20.07f, 0.01f);
    EXPECT_NEAR(pressure, 100009.0f, 1.0f);
}

// Every variant's driver and model agree over cold, mild and warm readings, with the
// second-order terms below 20 C and -15 C: within rounding where the driver computes in
// floats, within its truncations where it computes in integers (the MS5837 counts in
// 10 Pa).
TEST(BaroCompensation, Ms56xxDriversAgreeWithTheModels)
{
    struct Case {
        Type type;
        Ms56xx::Variant variant;
        double temperature_tolerance;
        double pressure_tolerance;
    };
    const Case cases[] = {{NV_Baro_MS56XX::BARO_MS5611, Ms56xx::Variant::ms5611, 0.011, 1.0},
                          {NV_Baro_MS56XX::BARO_MS5607, Ms56xx::Variant::ms5607, 0.011, 1.0},
                          {NV_Baro_MS56XX::BARO_MS5637, Ms56xx::Variant::ms5637, 0.02, 4.0},
                          {NV_Baro_MS56XX::BARO_MS5837, Ms56xx::Variant::ms5837, 0.02, 20.0}};
    for (const Case &c : cases) {
        const Ms56xx chip(c.variant, 1, {});
        uint16_t cal[6];
        for (int i = 0; i < 6; i++) {
            cal[i] = chip.prom(uint8_t(i + 1));
        }
        const double d5 = cal[4] * 256.0;
        for (double dt : {-2.2e6, -6.0e5, 2366.0, 1.0e6}) {
            for (double d1 : {4.5e6, 6.5e6, 9.0e6}) {
                double t_model = 0.0, p_model = 0.0;
                chip.compensate(d1, d5 + dt, t_model, p_model);
                float p = 0.0f, t = 0.0f;
                NV_Baro_MS56XX::compensate(c.type, cal, float(d1), float(d5 + dt), p, t);
                EXPECT_NEAR(t, t_model, c.temperature_tolerance) << int(c.type) << " dT " << dt;
                EXPECT_NEAR(p, p_model, c.pressure_tolerance) << int(c.type) << " dT " << dt << " D1 " << d1;
            }
        }
    }
}

// The model computes each PROM's CRC into its layout's place; a changed word fails.
TEST(BaroCompensation, PromCrcInBothLayouts)
{
    struct Case {
        Type type;
        Ms56xx::Variant variant;
    };
    const Case cases[] = {{NV_Baro_MS56XX::BARO_MS5611, Ms56xx::Variant::ms5611},
                          {NV_Baro_MS56XX::BARO_MS5607, Ms56xx::Variant::ms5607},
                          {NV_Baro_MS56XX::BARO_MS5637, Ms56xx::Variant::ms5637},
                          {NV_Baro_MS56XX::BARO_MS5837, Ms56xx::Variant::ms5837}};
    for (const Case &c : cases) {
        Ms56xx chip(c.variant, 1, {});
        uint16_t words[8];
        for (uint8_t w = 0; w < 8; w++) {
            words[w] = chip.prom(w);
        }
        EXPECT_TRUE(NV_Baro_MS56XX::prom_ok(c.type, words)) << int(c.type);
        words[3] ^= 0x0100;
        EXPECT_FALSE(NV_Baro_MS56XX::prom_ok(c.type, words)) << int(c.type);
        const uint16_t zeros[8] = {};
        EXPECT_FALSE(NV_Baro_MS56XX::prom_ok(c.type, zeros)) << int(c.type);
    }
    // The seven-word layout does not read word 7.
    Ms56xx ms5637(Ms56xx::Variant::ms5637, 1, {});
    uint16_t words[8];
    for (uint8_t w = 0; w < 8; w++) {
        words[w] = ms5637.prom(w);
    }
    words[7] = 0x1234;
    EXPECT_TRUE(NV_Baro_MS56XX::prom_ok(NV_Baro_MS56XX::BARO_MS5637, words));
}

}  // namespace

// The barometer front end on the host board over test drivers: registration and its
// limits, ground calibration and its failures, altitude with its offset and field
// elevation, health and the primary, the range filter, wind correction, the arming check
// and the BARO, BARD and ERR records.
#include <gtest/gtest.h>

#include <math.h>

#include "board/hal/functor.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "tests/sensors/baro/sensor_rig.h"
#include "tests/sensors/baro/test_baro.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace sensor_rig;

// Used as both the ground reference and the default reading, so a calibrated test sensor starts at
// altitude 0.
constexpr float SEA_LEVEL_PA = 101325.0f;

// One test sensor at sea-level pressure, started and calibrated.
TestBaro *calibrated_sensor(Rig &rig, float pressure = SEA_LEVEL_PA)
{
    // The sensor has to be registered before init(), which ends in a configuration error when
    // there is none. Tests steer the sensor through the returned pointer.
    TestBaro *b = TestBaro::add(baro, pressure, 15.0f);
    baro.init();
    baro.calibrate(true);
    // A few updates have to pass after the calibration before altitude and health can be read.
    rig.run(0.2f);
    return b;
}

TEST(BaroAtmosphere, AltitudeAndSeaLevelPressure)
{
    in_board([](Rig &) {
        // 15 C at the ground, no field elevation.
        set_param("BARO_GND_TEMP", 15.0f);
        EXPECT_FLOAT_EQ(baro.get_altitude_difference(SEA_LEVEL_PA, SEA_LEVEL_PA), 0.0f);
        // The base pressure comes first, and a lower second pressure gives a positive height. In
        // the standard atmosphere 100000 Pa lies about 111 m up and 89874.6 Pa 1000 m up.
        EXPECT_NEAR(baro.get_altitude_difference(SEA_LEVEL_PA, 100000.0f), 111.0f, 0.5f);
        EXPECT_NEAR(baro.get_altitude_difference(SEA_LEVEL_PA, 89874.6f), 1000.0f, 2.0f);
        // The constants leave 3 ppm at the field's own level.
        EXPECT_NEAR(baro.get_sealevel_pressure(95000.0f), 95000.0f, 0.3f);
        // Without a sensor the airspeed factors are neutral.
        EXPECT_FLOAT_EQ(baro.get_EAS2TAS(), 1.0f);
        EXPECT_FLOAT_EQ(baro.get_air_density_ratio(), 1.0f);
    });
}

TEST(BaroAtmosphere, AirspeedFactorsFollowTheDensity)
{
    in_board([](Rig &rig) {
        set_param("BARO_GND_TEMP", 15.0f);
        TestBaro *b = calibrated_sensor(rig);
        EXPECT_NEAR(baro.get_EAS2TAS(), 1.0f, 0.002f);
        EXPECT_NEAR(baro.get_air_density_ratio(), 1.0f, 0.004f);
        // 2,000 m up the air is a fifth thinner.
        b->pressure = 79495.2f;
        // The altitude and the factors follow a changed reading only through the front end's
        // updates, so time has to run first.
        rig.run(0.2f);
        EXPECT_NEAR(baro.get_altitude(), 2000.0f, 10.0f);
        // The two factors are tied together: EAS2TAS is one over the square root of the density
        // ratio, here 1 / sqrt(0.822) = 1.103.
        EXPECT_NEAR(baro.get_EAS2TAS(), 1.103f, 0.003f);
        EXPECT_NEAR(baro.get_air_density_ratio(), 0.822f, 0.004f);
    });
}

// Start-up texts and the saved ground pressure; after a watchdog reset the saved value
// is kept, without a calibration.
TEST(BaroCalibration, SavesTheGroundPressureAndIsSkippedAfterAWatchdogReset)
{
    // The folder has to outlive both boots, since the second one reads the ground pressures that
    // the first one stored there.
    sim::board::testing::TempDir dir;
    Boot first;
    first.folder = dir.path();
    in_board(
        [](Rig &rig) {
            // The sensors differ by 10 Pa, so a ground pressure saved under the wrong instance
            // would fail the 0.3 Pa tolerance.
            TestBaro::add(baro, 95000.0f);
            TestBaro::add(baro, 95010.0f);
            baro.init();
            baro.calibrate(true);
            EXPECT_TRUE(rig.has_text("6 Calibrating barometer"));
            EXPECT_TRUE(rig.has_text("6 Barometer 1 calibration complete"));
            EXPECT_TRUE(rig.has_text("6 Barometer 2 calibration complete"));
            EXPECT_NEAR(baro.get_ground_pressure(0), 95000.0f, 0.3f);
            EXPECT_NEAR(baro.get_ground_pressure(1), 95010.0f, 0.3f);
            // The stored value is read back only after 3 s of running, which leaves time for the
            // parameter to be saved.
            rig.run(3.0f);
            float stored = 0.0f;
            EXPECT_TRUE(stored_param("BARO1_GND_PRESS", stored));
            EXPECT_EQ(stored, baro.get_ground_pressure(0));
        },
        first);
    // Only the reset flag differs from the first boot; the folder is the same.
    Boot after_reset = first;
    after_reset.after_watchdog_reset = true;
    in_board(
        [](Rig &rig) {
            TestBaro::add(baro, 95012.0f);  // the same sensor, 1 m lower
            TestBaro::add(baro, 95010.0f);
            baro.init();
            baro.calibrate(true);
            EXPECT_TRUE(rig.has_text("6 Baro: skipping calibration after WDG reset"));
            EXPECT_FALSE(rig.has_text("6 Calibrating barometer"));
            rig.run(0.5f);
            EXPECT_NEAR(baro.get_ground_pressure(0), 95000.0f, 0.3f);
            // The reading is 12 Pa above the saved 95000 Pa, and at roughly 12 Pa per metre that
            // is 1 m down. A new calibration would have given 0 m instead.
            EXPECT_NEAR(baro.get_altitude(0), -1.0f, 0.1f);
            // A restored ground pressure counts as a calibration; a sensor that was never
            // calibrated is not healthy.
            EXPECT_TRUE(baro.healthy(0));
        },
        after_reset);
}

TEST(BaroCalibration, StartUpFailuresAreConfigurationErrors)
{
    struct Case {
        const char *name;
        std::function<void()> start;
        const char *console;
    };
    const Case cases[] = {
        {"no sensor", [] { baro.init(); }, "Config Error: Baro: unable to initialise driver\n"},
        {"no reading within 500 ms",
         [] {
             // The sensor is registered, so init() succeeds, and the failure comes from
             // calibrate() waiting for a reading.
             TestBaro::add(baro)->publishing = false;
             baro.init();
             baro.calibrate(true);
         },
         "Config Error: Baro: unable to calibrate\n"},
        {"a fourth sensor",
         [] {
             // Neither init() nor calibrate() is called, because registering the fourth sensor is
             // itself the failure; three are accepted.
             for (int i = 0; i < 4; i++) {
                 TestBaro::add(baro);
             }
         },
         "Too many barometers"},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            rig.run_baro = false;
            const std::function<void()> start = c.start;
            bool returned = false;
            // The error loops never return; the body's thread is left in it.
            static const std::function<void()> *pending;
            // The thread's body captures nothing, so it reaches the case and the flag through
            // statics. They are assigned apart from their declarations because a static's
            // initialiser would run only once, not for every case.
            pending = &start;
            static bool *done;
            done = &returned;
            // The start runs on a thread of its own, so this body can go on and observe it while
            // it is stuck.
            hal.scheduler->thread_create(
                Functor(nullptr,
                        [](void *) {
                            (*pending)();
                            *done = true;
                        }),
                "start", 8192, NV_HAL::Scheduler::PRIORITY_MAIN, 0);
            rig.run(6.0f);
            // The flag is set only after start returns, so false means that the call is still held
            // in its error loop.
            EXPECT_FALSE(returned) << c.name;
            EXPECT_NE(rig.console().find(c.console), std::string::npos) << c.name << ": " << rig.console();
        });
    }
}

TEST(BaroAltitude, AnOffsetIsTakenTwoPercentPerUpdate)
{
    in_board([](Rig &rig) {
        calibrated_sensor(rig);
        const float start = baro.get_altitude();
        EXPECT_NEAR(start, 0.0f, 0.05f);
        set_param("BARO_ALT_OFFSET", 10.0f);
        // Each 0.1 s step is one update, which takes 2 % of the gap that is left. After n updates
        // 10 * (1 - 0.98^n) m are in: 0.2 m after the first and about 6.4 m after the fiftieth.
        for (int n = 1; n <= 50; n++) {
            rig.run(0.1f);
            EXPECT_NEAR(baro.get_altitude() - start, 10.0f * (1.0f - powf(0.98f, float(n))), 0.002f) << n;
        }
        // Within a centimetre it is taken whole.
        rig.run(30.0f);
        // The 2 % steps alone would never reach 10 exactly. The gap falls below 1 cm after about
        // 342 updates, and 350 have run by now, so the exact comparison holds.
        EXPECT_EQ(baro.get_baro_drift_offset(), 10.0f);
    });
}

TEST(BaroAltitude, AnUncalibratedSensorStartsAtZero)
{
    in_board([](Rig &rig) {
        TestBaro::add(baro, 90000.0f);
        baro.init();
        rig.run(0.1f);
        // Without calibrate(), the sensor's own reading becomes its ground pressure. That gives a
        // usable altitude of 0 but does not make the sensor healthy.
        EXPECT_NEAR(baro.get_ground_pressure(0), 90000.0f, 0.02f);
        EXPECT_NEAR(baro.get_altitude(0), 0.0f, 0.01f);
        EXPECT_FALSE(baro.healthy(0)) << "not calibrated";
    });
}

// The estimator's origin gives the field elevation while disarmed; a BARO_FIELD_ELV set
// while armed is put back with an alert.
TEST(BaroFieldElevation, FromTheOriginAndRefusedWhileArmed)
{
    in_board([](Rig &rig) {
        // 94740 Pa is about the standard pressure at 563 m, the elevation set below, which is why
        // the ground pressure reduced to sea level comes out near 101325 Pa.
        calibrated_sensor(rig, 94740.0f);
        rig.run(2.0f);
        EXPECT_FLOAT_EQ(baro.get_field_elevation(), 0.0f);
        estimator.have_origin = true;
        // The altitude is in centimetres: 56300 is 563 m.
        estimator.origin = Location(398283000, -985795000, 56300, Location::AltFrame::ABSOLUTE);
        rig.run(1.2f);
        EXPECT_FLOAT_EQ(baro.get_field_elevation(), 563.0f);
        EXPECT_EQ(estimator.datum_resets, 1u);
        EXPECT_TRUE(rig.has_text("6 Field Elevation Set: 563m"));
        // Re-zeroed at the elevation: still 0 m up, the ground pressure at sea level.
        EXPECT_NEAR(baro.get_altitude(), 0.0f, 0.05f);
        EXPECT_NEAR(baro.get_ground_pressure(0), 101325.0f, 120.0f);

        hal.util->set_soft_armed(true);
        set_param("BARO_FIELD_ELV", 600.0f);
        rig.run(1.2f);
        // The refusal restores the parameter itself as well as the value in use, so the two cannot
        // drift apart.
        EXPECT_FLOAT_EQ(get_param("BARO_FIELD_ELV"), 563.0f);
        EXPECT_FLOAT_EQ(baro.get_field_elevation(), 563.0f);
        EXPECT_TRUE(rig.has_text("1 Failed to Set Field Elevation: Armed"));
        hal.util->set_soft_armed(false);
        // The same value is accepted once disarmed, and it holds although the estimator's origin
        // still says 563 m.
        set_param("BARO_FIELD_ELV", 600.0f);
        rig.run(1.2f);
        EXPECT_FLOAT_EQ(baro.get_field_elevation(), 600.0f);
        // One reset for the origin and one for the accepted 600 m; the refused change caused none.
        EXPECT_EQ(estimator.datum_resets, 2u);
    });
}

TEST(BaroHealth, PrimaryFallsBackToTheFirstHealthySensor)
{
    struct Case {
        int8_t preferred;
        bool second_stops;
        uint8_t primary;
    };
    // Only two sensors exist, so a preference of 2 names none and gives 0, as does -1. A
    // preference of 1 holds while that sensor is healthy and falls back to 0 once it stops.
    const Case cases[] = {{0, false, 0}, {1, false, 1}, {2, false, 0}, {1, true, 0}, {-1, false, 0}};
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            set_param("BARO_PRIMARY", c.preferred);
            TestBaro::add(baro);
            TestBaro *second = TestBaro::add(baro);
            baro.init();
            baro.calibrate(true);
            // The sensor stops only after the calibration, so it loses its health through age
            // alone; the 1 s run is well past the 500 ms limit.
            second->publishing = !c.second_stops;
            rig.run(1.0f);
            EXPECT_EQ(baro.get_primary(), c.primary) << int(c.preferred);
        });
    }
}

// The health rules: a reading older than 500 ms, one unchanged for 2 s, a pressure of 0
// or a temperature beyond 200 C; and the error records of the primary's health.
TEST(BaroHealth, StaleFrozenAndImplausibleReadings)
{
    in_board([](Rig &rig) {
        TestBaro *b = calibrated_sensor(rig);
        rig.run(1.0f);
        ASSERT_TRUE(baro.healthy());
        b->publishing = false;
        // The two runs straddle the 500 ms limit: 0.4 s is still healthy, 0.6 s is not.
        rig.run(0.4f);
        EXPECT_TRUE(baro.healthy());
        rig.run(0.2f);
        EXPECT_FALSE(baro.healthy()) << "no reading for 500 ms";
        b->publishing = true;
        rig.run(0.2f);
        EXPECT_TRUE(baro.healthy());
        b->frozen = true;
        // The same straddling for the 2 s limit: 1.8 s, then 2.2 s. Readings keep coming while
        // frozen, so the 500 ms rule does not act here.
        rig.run(1.8f);
        EXPECT_TRUE(baro.healthy());
        rig.run(0.4f);
        EXPECT_FALSE(baro.healthy()) << "unchanged for 2 s";
        // The freeze ends in the same step as the temperature goes bad, so the sensor stays
        // unhealthy without a recovery in between.
        b->frozen = false;
        b->temperature = 201.0f;
        rig.run(0.2f);
        EXPECT_FALSE(baro.healthy()) << "201 C";
        b->temperature = 15.0f;
        rig.run(0.2f);
        EXPECT_TRUE(baro.healthy());

        std::vector<uint64_t> codes;
        for (const logreader::Record &r : rig.records("ERR")) {
            EXPECT_EQ(r["Subsys"].u, 18u);
            codes.push_back(r["ECode"].u);
        }
        // Three faults give only two pairs of records, since a record marks a change of health:
        // the missing readings are one spell, and the freeze running into the 201 C is the other.
        // Code 4 opens a spell and 0 closes it.
        EXPECT_EQ(codes, (std::vector<uint64_t>{4, 0, 4, 0}));
    });
}

TEST(BaroRangeFilter, RefusesASampleFartherThanTheRangeFromTheMean)
{
    in_board([](Rig &) {
        TestBaro *b = TestBaro::add(baro);
        EXPECT_TRUE(b->offer(100000.0f)) << "no filter";
        // Values that are not finite are refused even with the filter off.
        EXPECT_FALSE(b->offer(NAN));
        EXPECT_FALSE(b->offer(INFINITY));
        set_param("BARO_FLTR_RNG", 5);
        // A new sensor has no mean yet, so the samples offered to the first one cannot affect this
        // part.
        TestBaro *filtered = TestBaro::add(baro);
        EXPECT_TRUE(filtered->offer(100000.0f));  // the first sets the mean
        EXPECT_TRUE(filtered->offer(104000.0f));  // 4 % off
        EXPECT_EQ(filtered->get_error_count(), 0u);
        // The mean moves only partly towards each accepted sample. Had it jumped to 104000, this
        // sample would be just 2.4 % off and would pass.
        EXPECT_FALSE(filtered->offer(106500.0f));  // 6 % off the mean
        EXPECT_EQ(filtered->get_error_count(), 1u);
        // A refusal does not lock the filter: the next sample near the mean is taken.
        EXPECT_TRUE(filtered->offer(100400.0f));
    });
}

TEST(BaroWind, ThePortsDynamicPressureIsRemovedAndLogged)
{
    in_board([](Rig &rig) {
        set_param("BARO_GND_TEMP", 15.0f);
        set_param("BARO1_WCF_ENABLE", 1);
        // The coefficients are the share of the dynamic pressure that the port picks up, with
        // separate values for forward and backward flow.
        set_param("BARO1_WCF_FWD", 1.0f);
        set_param("BARO1_WCF_BCK", 0.5f);
        TestBaro *b = calibrated_sensor(rig);
        estimator.have_airspeed = true;
        // Flying forward at 10 m/s the port reads the whole dynamic pressure high (61 Pa,
        // half a metre); the correction removes it.
        estimator.airspeed = Vector3f(10.0f, 0.0f, 0.0f);
        b->pressure = SEA_LEVEL_PA + 61.25f;
        rig.run(0.2f);
        // At about 12 Pa per metre, an uncorrected 61.25 Pa would read some 5 m low, far outside
        // this tolerance.
        EXPECT_NEAR(baro.get_altitude(), 0.0f, 0.05f);
        // Backwards, half of it.
        estimator.airspeed = Vector3f(-10.0f, 0.0f, 0.0f);
        b->pressure = SEA_LEVEL_PA + 30.6f;
        rig.run(0.2f);
        EXPECT_NEAR(baro.get_altitude(), 0.0f, 0.05f);

        const std::vector<logreader::Record> bard = rig.records("BARD");
        ASSERT_FALSE(bard.empty());
        // The last record is from the backward flight. It holds the dynamic pressure with the sign
        // of the airspeed, before the coefficient of 0.5 is applied: 0.5 * 1.225 * 10^2 = 61.25
        // Pa, negative.
        EXPECT_NEAR(bard.back()["DynPrX"].d, -61.25, 0.2);
        EXPECT_EQ(bard.back()["DynPrY"].d, 0.0);
    });
}

TEST(BaroArming, UnhealthyOrFarFromTheGpsAltitude)
{
    in_board([](Rig &rig) {
        char text[50] = {};
        EXPECT_FALSE(baro.arming_checks(sizeof(text), text)) << "no sensor";
        EXPECT_STREQ(text, "not healthy");
        set_param("BARO_GND_TEMP", 15.0f);
        calibrated_sensor(rig);
        // Without a GPS altitude there is nothing to compare with, so health alone decides.
        EXPECT_TRUE(baro.arming_checks(sizeof(text), text));
        // The sensor says sea level; the GPS says 2,100 m.
        estimator.have_gps = true;
        estimator.gps_altitude = 2100.0f;
        EXPECT_FALSE(baro.arming_checks(sizeof(text), text));
        EXPECT_STREQ(text, "GPS alt error 2100m (see BARO_ALTERR_MAX)");
        // 1900 m passes and 2100 m fails, which places the default limit between them. The error
        // is the distance from the sensor's altitude, here about 0.
        estimator.gps_altitude = 1900.0f;
        EXPECT_TRUE(baro.arming_checks(sizeof(text), text));
        estimator.gps_altitude = 2100.0f;
        // A limit of 0 turns the comparison off rather than demanding an exact match.
        set_param("BARO_ALTERR_MAX", 0.0f);
        EXPECT_TRUE(baro.arming_checks(sizeof(text), text)) << "check off";
    });
}

TEST(BaroLog, OneRecordPerSensorAndUpdate)
{
    in_board([](Rig &rig) {
        // The temperatures differ, so a record can be matched to its sensor.
        TestBaro::add(baro, SEA_LEVEL_PA, 21.5f);
        TestBaro::add(baro, SEA_LEVEL_PA, 22.0f);
        baro.init();
        baro.calibrate(true);
        rig.run(1.0f);  // the log's start-up records first
        const size_t before = rig.records("BARO").size();
        rig.run(1.0f);
        const std::vector<logreader::Record> records = rig.records("BARO");
        // Two sensors at ten updates a second give 20 records in 1 s.
        EXPECT_EQ(records.size() - before, 20u);
        const logreader::Record &last = records.back();
        // Records are written in sensor order within an update, so the last one belongs to sensor
        // 1. Its temperature is in hundredths of a degree: 22.0 C is 2200.
        EXPECT_EQ(last["I"].u, 1u);
        EXPECT_EQ(last["Temp"].i, 2200);
        EXPECT_NEAR(last["Press"].d, SEA_LEVEL_PA, 0.02);
        EXPECT_EQ(last["Health"].u, 1u);
        EXPECT_EQ(last["SMS"].u, baro.get_last_update(1));
        // BARD records belong to the wind correction, which is not enabled here.
        EXPECT_TRUE(rig.records("BARD").empty());
    });
}

}  // namespace

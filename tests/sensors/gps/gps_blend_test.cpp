// The primary receiver and the blend of two.
#include <gtest/gtest.h>

#include "tests/sensors/gps/gps_fixture.h"

namespace gps_test {
namespace {

using Fields = std::vector<std::pair<std::string, double>>;

class GpsBlend : public GpsTest {
protected:
    void start_two(int8_t type0 = 1, int8_t type1 = 1)
    {
        set_param("GPS_AUTO_CONFIG", 0);
        set_param("SERIAL2_PROTOCOL", 5);
        set_param("GPS_TYPE", type0);
        set_param("GPS_TYPE2", type1);
        start();
        ASSERT_NE(detect(0), nullptr);
        ASSERT_NE(detect(1), nullptr);
    }
    // One update with a fix from each receiver (none where the fields are empty).
    void fixes(const Fields &f0, const Fields &f1)
    {
        if (!f0.empty()) {
            fix(0, f0);
        }
        if (!f1.empty()) {
            fix(1, f1);
        }
        gps().update();
    }
    // Updates at 5 Hz with the same fixes for `ms`.
    void hold(uint32_t ms, const Fields &f0, const Fields &f1)
    {
        for (uint32_t t = 0; t < ms; t += 200) {
            fixes(f0, f1);
            sleep_ms(200);
        }
    }
    // Until the blend health counter, which climbed while a receiver was still being
    // found, is below 50 again: 51 good weightings.
    void settle(const Fields &f0, const Fields &f1)
    {
        for (int i = 0; i < 60; i++) {
            fixes(f0, f1);
            sleep_ms(20);
        }
    }
    static Fields fix_of(int status, int sats) { return {{"status", status}, {"sats", sats}}; }
};

TEST_F(GpsBlend, EqualStatusMovesThePrimaryForMoreSatellitesOnlyAfterAWhile)
{
    run([&] {
        start_two();
        hold(1000, fix_of(3, 10), fix_of(3, 10));
        EXPECT_EQ(gps().primary_sensor(), 0);
        // A better fix moves it at once.
        fixes(fix_of(3, 10), fix_of(4, 10));
        EXPECT_EQ(gps().primary_sensor(), 1);
        // One more satellite: more than 19999 ms after that swap.
        hold(19800, fix_of(3, 11), fix_of(3, 10));
        EXPECT_EQ(gps().primary_sensor(), 1);
        hold(400, fix_of(3, 11), fix_of(3, 10));
        EXPECT_EQ(gps().primary_sensor(), 0);
        // Two more: more than 4999 ms after.
        hold(4800, fix_of(3, 11), fix_of(3, 13));
        EXPECT_EQ(gps().primary_sensor(), 0);
        hold(400, fix_of(3, 11), fix_of(3, 13));
        EXPECT_EQ(gps().primary_sensor(), 1);
    });
}

TEST_F(GpsBlend, TheSwitchModeAndAMovingBaselinePairChooseThePrimary)
{
    struct Row {
        int8_t auto_switch;
        int8_t primary;
        int8_t type0;
        int8_t type1;
        int status0;
        int status1;
        uint8_t expected;
    };
    const Row rows[] = {
        // Fixed: the wanted receiver whatever its fix; a wanted one of type 0 is 0.
        {0, 1, 1, 1, 4, 2, 1},
        {0, 0, 1, 1, 2, 4, 0},
        // The wanted one while it has a 3D fix, else the best.
        {4, 1, 1, 1, 6, 3, 1},
        {4, 1, 1, 1, 6, 2, 0},
        {1, 1, 1, 1, 6, 3, 0},
        // The base leads with a 3D fix or one at least as good as the rover's.
        {1, 0, 18, 17, 6, 3, 1},
        {1, 0, 17, 18, 2, 2, 0},
        {1, 0, 17, 18, 2, 6, 1},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_SWITCH", row.auto_switch);
            set_param("GPS_PRIMARY", row.primary);
            start_two(row.type0, row.type1);
            hold(1000, fix_of(row.status0, 10), fix_of(row.status1, 10));
            EXPECT_EQ(gps().primary_sensor(), row.expected)
                << int(row.auto_switch) << " " << int(row.primary) << " " << int(row.type0) << "/" << int(row.type1)
                << " " << row.status0 << "/" << row.status1;
        });
    }
}

TEST_F(GpsBlend, WeightsFollowTheBlendMaskAndA2DReceiverHasNoSpeedWeight)
{
    struct Row {
        int8_t mask;
        double hacc1;
        double expected_w1;
    };
    // Receiver 0 is 2D, receiver 1 3D; both horizontally 1 m, speed 0.5 m/s.
    const Row rows[] = {
        {5, 1.0, 0.75},  // horizontal 0.5 each, speed 1 for receiver 1 alone
        {1, 1.0, 0.5},   // horizontal only
        {1, 0.5, 0.8},   // inverse variances 1 : 4
        {4, 1.0, 1.0},   // speed only
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_SWITCH", 2);
            set_param("GPS_BLEND_MASK", row.mask);
            start_two();
            const Fields f0 = {{"status", 2}, {"hacc", 1}, {"sacc", 0.5}, {"vn", 0}, {"alt", 1000}};
            const Fields f1 = {{"status", 3}, {"hacc", row.hacc1}, {"sacc", 0.5}, {"vn", 1}, {"alt", 2000}};
            settle(f0, f1);
            ASSERT_EQ(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE) << int(row.mask);
            EXPECT_EQ(gps().num_sensors(), 3);
            const NV_GPS::GPS_State &blend = gps().get_state(NV_GPS::GPS_BLENDED_INSTANCE);
            EXPECT_NEAR(blend.velocity.x, row.expected_w1, 1e-5) << int(row.mask) << " " << row.hacc1;
            EXPECT_EQ(blend.status, NV_GPS::FIX_3D);
            EXPECT_NEAR(blend.location.alt, 1000 + 1000 * row.expected_w1, 1.01);
            EXPECT_TRUE(gps().is_healthy(NV_GPS::GPS_BLENDED_INSTANCE));
        });
    }
}

TEST_F(GpsBlend, ReceiversTooFarApartStopTheBlendUntilTheHealthCounterRecovers)
{
    run([&] {
        set_param("GPS_AUTO_SWITCH", 2);
        start_two();
        const Fields good = {{"status", 3}, {"hacc", 1}, {"sacc", 0.5}};
        settle(good, good);
        ASSERT_EQ(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE);
        float lag;
        EXPECT_TRUE(gps().get_lag(NV_GPS::GPS_BLENDED_INSTANCE, lag));
        EXPECT_NEAR(lag, 0.2f, 1e-6f);

        // Receiver 1 falls silent: once its last fix is 400 ms older than receiver 0's
        // (twice the 200 ms rate) the weighting fails and the counter climbs by 10.
        fixes(good, {});
        sleep_ms(200);
        fixes(good, {});
        EXPECT_EQ(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE) << "200 ms apart";
        sleep_ms(200);
        fixes(good, {});
        EXPECT_NE(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE) << "400 ms apart";
        EXPECT_TRUE(gps().blend_health_check());
        for (int i = 0; i < 4; i++) {
            fixes(good, {});
        }
        EXPECT_FALSE(gps().blend_health_check()) << "at 50";
        EXPECT_FALSE(gps().is_healthy(NV_GPS::GPS_BLENDED_INSTANCE));
        for (int i = 0; i < 5; i++) {
            fixes(good, {});
        }
        // At 100, good data must bring it below 50 again: 51 weightings.
        for (int i = 0; i < 50; i++) {
            fixes(good, good);
            ASSERT_NE(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE) << i;
        }
        fixes(good, good);
        EXPECT_EQ(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE);
        EXPECT_TRUE(gps().blend_health_check());
    });
}

TEST_F(GpsBlend, LeavingTheBlendTakesTheFreshReceiverWithTheBetterFix)
{
    struct Row {
        bool fresh0;
        bool fresh1;
        int status1;
        uint8_t expected;
    };
    const Row rows[] = {
        {true, true, 4, 1}, {true, true, 3, 0}, {false, true, 3, 1}, {true, true, 2, 0}, {true, false, 4, 0},
        {false, false, 4, 1},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_SWITCH", 2);
            start_two();
            const Fields f0 = {{"status", 3}, {"hacc", 1}, {"sats", 10}};
            const Fields f1 = {{"status", row.status1}, {"hacc", 1}, {"sats", 10}};
            settle(f0, f1);
            ASSERT_EQ(gps().primary_sensor(), NV_GPS::GPS_BLENDED_INSTANCE);
            // Blending off; the stale receivers' last fixes are 600 ms old.
            set_param("GPS_AUTO_SWITCH", 1);
            sleep_ms(600);
            fixes(row.fresh0 ? f0 : Fields{}, row.fresh1 ? f1 : Fields{});
            EXPECT_EQ(gps().primary_sensor(), row.expected)
                << row.fresh0 << " " << row.fresh1 << " " << row.status1;
        });
    }
}

}  // namespace
}  // namespace gps_test

// Per-receiver timing and health, the lag the estimator reads, and the receiver's time of
// week turned into a jitter-corrected system time.
#include <gtest/gtest.h>

#include <math.h>

#include "board/hal/system.h"
#include "tests/sensors/gps/gps_fixture.h"

namespace gps_test {
namespace {

class GpsTiming : public GpsTest {
protected:
    // A 3D fix every `interval_ms`, `count` times, each read at once.
    void stream(uint32_t interval_ms, int count = 1)
    {
        for (int i = 0; i < count; i++) {
            sleep_ms(interval_ms);
            fix(0, {{"status", 3}, {"sats", 10}});
            gps().update();
        }
    }
    // One fix carrying `itow`, received now.
    void itow_fix(uint32_t itow)
    {
        GpsPort &p = *static_cast<GpsPort *>(recogniser.backend[0]->uart());
        p.arrival_us = NV_HAL::micros64();
        fix(0, {{"status", 3}, {"itow", double(itow)}});
        gps().update();
    }
    const NV_GPS::GPS_State &state0() { return gps().get_state(0); }
};

TEST_F(GpsTiming, TwoDelayedIntervalsInARowOrAHighAverageMakeAReceiverUnhealthy)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ASSERT_NE(detect(0), nullptr);
        // The average follows slowly: 0.98 of the old, 0.02 of the new interval.
        stream(200, 100);
        EXPECT_TRUE(gps().is_healthy(0));
        stream(246);
        EXPECT_TRUE(gps().is_healthy(0)) << "one delayed interval";
        stream(246);
        EXPECT_FALSE(gps().is_healthy(0)) << "two in a row";
        stream(200);
        EXPECT_TRUE(gps().is_healthy(0));
        stream(245, 2);
        EXPECT_TRUE(gps().is_healthy(0)) << "245 ms is not delayed";

        // A gap of 2000 ms or more is delayed but stays out of the average; 1999 ms does not.
        stream(2500);
        stream(200);
        EXPECT_TRUE(gps().is_healthy(0));
        stream(200, 30);
        stream(1999);
        stream(200);
        EXPECT_FALSE(gps().is_healthy(0)) << "the average is above 215 ms";

        // An unhealthy backend, or none, is unhealthy.
        stream(200, 200);
        EXPECT_TRUE(gps().is_healthy(0));
        recogniser.backend[0]->healthy = false;
        EXPECT_FALSE(gps().is_healthy(0));
        EXPECT_FALSE(gps().is_healthy(1));
        EXPECT_FALSE(gps().is_healthy(3));
    });
}

// The time from the detection to the first fix is the receiver's start-up, not its rate:
// a receiver that takes 1.5 s to send it and then sends at 5 Hz is healthy at once.
TEST_F(GpsTiming, TheWaitForTheFirstFixAfterTheDetectionIsNotAnInterval)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ASSERT_NE(detect(0), nullptr);
        stream(1500);
        stream(200, 2);
        EXPECT_TRUE(gps().is_healthy(0));
        // Measured intervals still count: one of 1999 ms lifts the average above 215 ms.
        stream(1999);
        stream(200);
        EXPECT_FALSE(gps().is_healthy(0));
    });
}

TEST_F(GpsTiming, TheAverageMustStayBelow215MsOr333MsForARover)
{
    struct Row {
        int8_t type;
        uint32_t first_ms;  // intervals alternate between these
        uint32_t second_ms;
        bool healthy;
    };
    const Row rows[] = {
        {1, 214, 214, true}, {1, 216, 216, false}, {1, 400, 200, false}, {18, 400, 200, true},
        // A rover is delayed like any other receiver.
        {18, 300, 300, false},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_CONFIG", 0);
            set_param("GPS_TYPE", row.type);
            start();
            ASSERT_NE(detect(0), nullptr);
            for (int i = 0; i < 150; i++) {
                stream(row.first_ms);
                stream(row.second_ms);
            }
            EXPECT_EQ(gps().is_healthy(0), row.healthy) << int(row.type) << " " << row.first_ms << "/" << row.second_ms;
        });
    }
}

TEST_F(GpsTiming, GetLagComesFromTheDelayParameterTheBackendOrTheType)
{
    struct Row {
        int8_t type;
        int16_t delay_ms;
        bool with_backend;
        bool backend_lag_known;
        bool result;
        float lag_sec;
    };
    const Row rows[] = {
        {1, 0, false, false, true, 0.1f},   {2, 0, false, false, false, 0.1f},  {0, 0, false, false, true, 0.0f},
        {2, 120, false, false, true, 0.12f}, {1, 0, true, true, true, 0.3f},    {1, 0, true, false, false, 0.3f},
        {1, 50, true, false, true, 0.05f},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_CONFIG", 0);
            set_param("GPS_TYPE", row.type);
            set_param("GPS_DELAY_MS", row.delay_ms);
            start();
            if (row.with_backend) {
                ScriptedBackend *b = detect(0);
                ASSERT_NE(b, nullptr);
                b->use_base_lag = false;
                b->lag_sec = 0.3f;
                b->lag_known = row.backend_lag_known;
            } else {
                updates(100);
            }
            float lag = -1;
            EXPECT_EQ(gps().get_lag(0, lag), row.result) << int(row.type) << " " << row.delay_ms;
            EXPECT_NEAR(lag, row.lag_sec, 1e-6f) << int(row.type) << " " << row.delay_ms;
        });
    }
    float lag = -1;
    EXPECT_FALSE(gps().get_lag(3, lag));
}

TEST_F(GpsTiming, TheTimeOfWeekBecomesAJitterCorrectedReceiveTime)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ScriptedBackend *b = detect(0);
        ASSERT_NE(b, nullptr);
        GpsPort &p = *static_cast<GpsPort *>(b->uart());

        // Messages 210 ms apart round to the 200 ms period: the corrected times step by
        // exactly 200 ms from the first arrival while the arrivals drift later.
        itow_fix(100000);
        EXPECT_EQ(p.arrival_queries.back(), line({{"status", 3}, {"itow", 100000}}).size());
        const uint64_t first_us = state0().last_corrected_time_us;
        EXPECT_EQ(first_us, p.arrival_us);
        EXPECT_EQ(gps().last_message_time_ms(0), uint32_t(first_us / 1000));
        for (uint32_t k = 1; k <= 30; k++) {
            sleep_ms(210);
            itow_fix(100000 + 200 * k);
            EXPECT_EQ(state0().last_corrected_time_us, first_us + 200000ULL * k) << k;
            EXPECT_EQ(gps().last_message_time_ms(0), uint32_t((first_us + 200000ULL * k) / 1000)) << k;
            // Behind by 10 ms per message: lagged beyond 0.2 s + 50 ms from the 26th on.
            EXPECT_EQ(state0().lagged_sample_count, k > 25 ? k - 25 : 0u) << k;
            EXPECT_EQ(gps().is_healthy(0), k < 30) << k;
        }

        // The same time of week again is not a new time.
        const size_t queries = p.arrival_queries.size();
        const uint64_t corrected = state0().last_corrected_time_us;
        sleep_ms(200);
        itow_fix(100000 + 200 * 30);
        EXPECT_EQ(p.arrival_queries.size(), queries);
        EXPECT_EQ(state0().last_corrected_time_us, corrected);
    });
}

TEST_F(GpsTiming, ANewPeriodIsAdoptedOnItsSeventhOccurrence)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ScriptedBackend *b = detect(0);
        ASSERT_NE(b, nullptr);
        uint32_t itow = 50000;
        auto period = [&](uint32_t ms, int count) {
            for (int i = 0; i < count; i++) {
                sleep_ms(ms);
                itow += ms;
                itow_fix(itow);
            }
        };
        // Each change of period asks for the pulse rate of the rate known until then.
        period(200, 10);
        b->pps_requests.clear();
        period(100, 6);  // the first starts the count, five more raise it to five
        period(200, 1);
        EXPECT_EQ(b->pps_requests, (std::vector<uint8_t>{5, 5})) << "six are not enough";
        b->pps_requests.clear();
        period(100, 7);
        period(200, 1);
        EXPECT_EQ(b->pps_requests, (std::vector<uint8_t>{5, 10})) << "the seventh is adopted";
    });
}

TEST_F(GpsTiming, GpsYawIsDatedBackByTheLag)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        set_param("GPS_DELAY_MS", 120);
        set_param("GPS_POS2", 0);
        start();
        ASSERT_NE(detect(0), nullptr);
        // Antennas 1 m apart along the body's x axis, level: a base straight ahead.
        gps()._antenna_offset[1].set(Vector3f(1, 0, 0));
        fix(0, {{"status", 3}, {"yawcfg", 1}, {"rhd", 180}, {"rdist", 1}, {"rdown", 0}});
        gps().update();
        float yaw;
        float accuracy;
        uint32_t time_ms;
        ASSERT_TRUE(gps().gps_yaw_deg(0, yaw, accuracy, time_ms));
        EXPECT_NEAR(yaw, 0, 1e-4f);
        EXPECT_EQ(time_ms, state0().yaw_time_ms - 120);
        EXPECT_EQ(accuracy, 10.0f);
        gps().set_force_disable_yaw(true);
        EXPECT_FALSE(gps().gps_yaw_deg(0, yaw, accuracy, time_ms));
    });
}

}  // namespace
}  // namespace gps_test

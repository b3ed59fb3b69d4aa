// The backend's sample path on the host board: integration against the world's rotation
// and a coning motion, the gap rule, values that are not numbers, the rate estimate, the
// notches, vibration and clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using namespace ins_test;
using sim::board::testing::in_fresh_process;
using sim::world::Quat;
using sim::world::Vec3;

// The rotation vector that turns attitude a into attitude b, in a's body axes.
Vec3 rotation_between(const Quat &a, const Quat &b)
{
    Quat q = a.conjugate() * b;
    if (q.w < 0) {
        q = Quat(-q.w, -q.x, -q.y, -q.z);
    }
    const Vec3 v{q.x, q.y, q.z};
    const double s = v.norm();
    return s < 1e-15 ? Vec3{} : v * (2.0 * std::atan2(s, q.w) / s);
}

Vec3 to_vec(const Vector3f &v)
{
    return Vec3{v.x, v.y, v.z};
}

// The loop of these tests: one update a pass, then the pass's own check.
void each_pass(Rig &rig, std::function<void(uint32_t pass)> after_update)
{
    rig.on_loop = [after_update](uint32_t pass) {
        ins.update();
        after_update(pass);
        hal.scheduler->boost_end();
    };
}

TestImu *start_one_imu(const TestImuConfig &config, ImuSource source)
{
    set_param("INS_GYR_CAL", 0);
    TestImu *imu = TestImu::add(ins, config, std::move(source));
    ins.init(400);
    return imu;
}

// An IMU registered at 2 kHz whose readings the test pushes.
TestImu *start_pushed_imu()
{
    TestImuConfig config;
    config.rate_hz = 2000;
    config.period_us = 0;
    return start_one_imu(config, ImuSource());
}

// Each pass's delta angle is the world's rotation between the last samples of two
// publishes; after a gap of more than 100 ms the first sample adds nothing.
TEST(InsBackend, DeltaAnglesFollowTheWorldsRotation)
{
    EXPECT_TRUE(in_fresh_process([] {
        sim::world::WorldOptions options = quiet_world();
        options.imus[0].gyro_noise = 0.0;
        Rig rig(options);
        rig.world().place_in_air({0, 0, -300}, {}, Quat::from_euler(0.1, -0.2, 0.5), {0.8, -0.5, 1.5});
        static std::vector<Quat> attitudes;  // one per sample
        struct Pass {
            uint32_t samples;
            Vector3f angle;
            float dt;
        };
        static std::vector<Pass> passes;
        static TestImu *imu;
        rig.on_setup = [] {
            const ImuSource world = world_imu(0);
            imu = start_one_imu(TestImuConfig{}, [world](uint64_t now_us, ImuReading &reading) {
                world(now_us, reading);
                attitudes.push_back(sim::board::active_world()->state().attitude);
                return true;
            });
        };
        each_pass(rig, [](uint32_t) {
            Pass p{imu->samples_at_publish(), {}, 0.0f};
            ins.get_delta_angle(0, p.angle, p.dt);
            passes.push_back(p);
        });
        ASSERT_TRUE(rig.run_for(2 * SECOND));
        imu->set_stopped(true);
        ASSERT_TRUE(rig.run_for(150 * MS));
        const size_t gap_pass = passes.size();
        // As a driver that flushed its stalled FIFO: the rate estimate starts again.
        imu->fifo_reset();
        imu->set_stopped(false);
        ASSERT_TRUE(rig.run_for(SECOND));

        int checked = 0;
        bool after_gap = false;
        for (size_t p = 1; p < passes.size(); p++) {
            const uint32_t first = passes[p - 1].samples;
            const uint32_t last = passes[p].samples;
            if (first == 0 || last == first) {
                continue;  // the first publish, or no sample in this pass
            }
            // Integration starts at the last sample before this publish, or at the
            // first one when it came after the gap.
            const bool restarted = p >= gap_pass && !after_gap;
            after_gap = after_gap || restarted;
            const uint32_t from = restarted ? first : first - 1;
            const Vec3 expected = rotation_between(attitudes[from], attitudes[last - 1]);
            const Vec3 error = to_vec(passes[p].angle) - expected;
            EXPECT_LT(error.norm(), 2e-6 + 1e-3 * expected.norm()) << "pass " << p;
            if (last - 1 > from) {
                EXPECT_NEAR(passes[p].dt, (last - 1 - from) * 1e-3, 1e-6) << "pass " << p;
            }
            checked++;
        }
        EXPECT_GT(checked, 800);
        EXPECT_TRUE(after_gap);
    }));
}

// A coning motion: the body axis circles at 20 Hz on a cone of 0.1 rad. Summing the
// trapezoidal increments drifts about the cone's axis (z); the coning correction removes
// most of that drift. (Across the cone the error is the trapezoid's own, alike in both.)
struct Coning {
    static constexpr double alpha = 0.1;
    static constexpr double omega = 2 * sim::world::kPi * 20.0;
    static Quat attitude(double t)
    {
        return Quat(std::cos(alpha / 2), std::sin(alpha / 2) * std::cos(omega * t),
                    std::sin(alpha / 2) * std::sin(omega * t), 0.0);
    }
    // Body rates: twice the vector part of q* dq/dt.
    static Vec3 rates(double t)
    {
        const double h = 1e-6;
        const Quat a = attitude(t - h);
        const Quat b = attitude(t + h);
        const Quat dq((b.w - a.w) / (2 * h), (b.x - a.x) / (2 * h), (b.y - a.y) / (2 * h), (b.z - a.z) / (2 * h));
        const Quat w = attitude(t).conjugate() * dq;
        return Vec3{2 * w.x, 2 * w.y, 2 * w.z};
    }
};

TEST(InsBackend, ConingCorrection)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        constexpr uint64_t SAMPLE_US = 500;
        constexpr int PER_PASS = 5;
        static TestImu *imu;
        static uint64_t start_us = 0;
        static int sample = 0;
        static std::vector<double> corrected_error;
        static std::vector<double> plain_error;
        static Vec3 last_rate;
        rig.on_setup = [] { imu = start_pushed_imu(); };
        rig.on_loop = [](uint32_t pass) {
            if (start_us == 0) {
                // Sample times lie in the past, as a FIFO's do: each pass pushes the
                // samples of the period before the one it waits for.
                start_us = NV_HAL::micros64() - 5000;
            }
            const int first = sample;
            Vec3 plain;
            for (int k = 0; k < PER_PASS; k++, sample++) {
                const Vec3 w = Coning::rates(sample * SAMPLE_US * 1e-6);
                const Vector3f rate(float(w.x), float(w.y), float(w.z));
                imu->push({rate, Vector3f(0, 0, -GRAVITY_MSS)}, start_us + sample * SAMPLE_US);
                plain += (Vec3{rate.x, rate.y, rate.z} + last_rate) * (0.5 * SAMPLE_US * 1e-6);
                last_rate = Vec3{rate.x, rate.y, rate.z};
            }
            ins.update();
            Vector3f angle;
            float dt;
            ins.get_delta_angle(0, angle, dt);
            if (pass > 2) {
                const Vec3 truth = rotation_between(Coning::attitude((first - 1) * SAMPLE_US * 1e-6),
                                                    Coning::attitude((sample - 1) * SAMPLE_US * 1e-6));
                corrected_error.push_back(std::fabs(double(angle.z) - truth.z));
                plain_error.push_back(std::fabs(plain.z - truth.z));
                EXPECT_NEAR(dt, PER_PASS * SAMPLE_US * 1e-6, 1e-7);
            }
            hal.scheduler->boost_end();
        };
        ASSERT_TRUE(rig.run_for(1500 * MS));
        ASSERT_GT(corrected_error.size(), 200u);
        double corrected = 0;
        double plain = 0;
        for (size_t i = 0; i < corrected_error.size(); i++) {
            corrected += corrected_error[i] / corrected_error.size();
            plain += plain_error[i] / plain_error.size();
        }
        EXPECT_GT(plain, 1e-5) << "the motion cones";
        // About 2.6e-5 rad a pass without the correction, 2e-8 with it.
        EXPECT_LT(corrected, 0.01 * plain) << "corrected " << corrected << " plain " << plain;
    }));
}

// A sample that is not a number restarts the filters; the published value stays the last
// good one, the integration skips it, and later readings come through again.
TEST(InsBackend, SamplesThatAreNotNumbers)
{
    struct Case {
        const char *name;
        ImuReading bad;
        bool gyro;
    };
    const float nan = std::nanf("");
    const float inf = INFINITY;
    const Case cases[] = {
        {"gyro NaN", {Vector3f(nan, 0.1f, 0.2f), Vector3f(1, 2, -9)}, true},
        {"accel infinite", {Vector3f(0.1f, 0.2f, 0.3f), Vector3f(1, inf, -9)}, false},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static TestImu *imu;
            static std::vector<Vector3f> published;
            static std::vector<Vector3f> deltas;
            static const Case *current;
            current = &c;
            rig.on_setup = [] { imu = start_pushed_imu(); };
            rig.on_loop = [](uint32_t pass) {
                const ImuReading good = pass < 120 ? ImuReading{Vector3f(0.1f, 0.2f, 0.3f), Vector3f(1, 2, -9)}
                                                   : ImuReading{Vector3f(0.3f, 0.1f, 0.2f), Vector3f(2, 1, -8)};
                for (int k = 0; k < 5; k++) {
                    imu->push(pass == 100 && k == 4 ? current->bad : good);
                }
                ins.update();
                published.push_back(current->gyro ? ins.get_gyro(0) : ins.get_accel(0));
                Vector3f delta;
                float dt;
                if (current->gyro) {
                    ins.get_delta_angle(0, delta, dt);
                } else {
                    ins.get_delta_velocity(0, delta, dt);
                }
                deltas.push_back(delta / dt);
                hal.scheduler->boost_end();
            };
            ASSERT_TRUE(rig.run_for(SECOND));
            ASSERT_GT(published.size(), 120u);
            const Vector3f good = c.gyro ? Vector3f(0.1f, 0.2f, 0.3f) : Vector3f(1, 2, -9);
            for (size_t p = 90; p < 120; p++) {
                EXPECT_LT((published[p] - good).length(), 1e-3f) << "pass " << p;
                EXPECT_LT((deltas[p] - good).length(), 1e-3f) << "pass " << p;
            }
            // The filters run again: a new value comes through.
            const Vector3f next = c.gyro ? Vector3f(0.3f, 0.1f, 0.2f) : Vector3f(2, 1, -8);
            EXPECT_LT((published.back() - next).length(), 1e-3f);
        })) << c.name;
    }
}

// The raw rate is estimated once a second from the arrival of the samples: within the
// first 30 s each window may move it by a factor of 0.5 to 2 with weight 0.2, afterwards
// by 5 % with weight 0.02.
TEST(InsBackend, RateEstimateLimitsAndWeights)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        static TestImu *imu;
        static std::vector<float> estimates;  // each new value
        rig.on_setup = [] {
            TestImuConfig config;
            config.rate_hz = 2500;  // the samples come at 1 kHz
            imu = start_one_imu(config, world_imu(0));
        };
        each_pass(rig, [](uint32_t) {
            const float rate = ins.get_gyro_rate_hz(0);
            EXPECT_EQ(rate, ins.get_accel_rate_hz(0));
            if (estimates.empty() || rate != estimates.back()) {
                estimates.push_back(rate);
            }
        });
        ASSERT_TRUE(rig.run_for(3 * SECOND));
        ASSERT_GE(estimates.size(), 3u);
        EXPECT_EQ(estimates[0], 2500.0f);
        EXPECT_NEAR(estimates[1], 0.2f * 1250.0f + 0.8f * 2500.0f, 0.01f) << "held at half the rate";
        EXPECT_NEAR(estimates[2], 0.2f * 1125.0f + 0.8f * 2250.0f, 0.5f);

        ASSERT_TRUE(rig.run_for(29 * SECOND));
        EXPECT_NEAR(ins.get_gyro_rate_hz(0), 1000.0f, 3.0f) << "converged in 30 s";
        imu->set_period_us(500);
        ASSERT_TRUE(rig.run_for(1500 * MS));
        const size_t changed = estimates.size();
        ASSERT_TRUE(rig.run_for(3 * SECOND));
        ASSERT_GE(estimates.size(), changed + 2);
        for (size_t i = changed; i < estimates.size(); i++) {
            EXPECT_NEAR(estimates[i] / estimates[i - 1], 0.02f * 1.05f + 0.98f, 1e-5f) << "window " << i;
        }
    }));
}

// A fixed notch on the fundamental at 80 Hz (40 Hz wide, 40 dB), the low-pass filter off:
// a line at 80 Hz is removed from the gyro it filters and passes elsewhere.
TEST(InsBackend, FixedNotchRemovesItsLine)
{
    struct Case {
        const char *name;
        double line_hz;
        float enable;
        float options;
        uint8_t gyro;  // 1 is not the estimator's primary
        bool attenuated;
    };
    const Case cases[] = {
        {"at the notch", 80, 1, 0, 0, true},
        {"away from it", 170, 1, 0, 0, false},
        {"notch off", 80, 0, 0, 0, false},
        {"not the primary gyro", 80, 1, 0, 1, false},
        {"every gyro with option 8", 80, 1, 8, 1, true},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static const Case *current;
            static double sum_squares = 0;
            static int count = 0;
            current = &c;
            rig.on_setup = [] {
                set_param("INS_GYR_CAL", 0);
                set_param("INS_GYRO_FILTER", 0);
                set_param("INS_HNTCH_ENABLE", current->enable);
                set_param("INS_HNTCH_FREQ", 80);
                set_param("INS_HNTCH_BW", 40);
                set_param("INS_HNTCH_ATT", 40);
                set_param("INS_HNTCH_HMNCS", 1);
                set_param("INS_HNTCH_MODE", 0);
                set_param("INS_HNTCH_OPTS", current->options);
                const ImuSource line = [](uint64_t now_us, ImuReading &reading) {
                    const double t = now_us * 1e-6;
                    reading.gyro = Vector3f(float(std::sin(2 * sim::world::kPi * current->line_hz * t)), 0, 0);
                    reading.accel = Vector3f(0, 0, -GRAVITY_MSS);
                    return true;
                };
                TestImuConfig config;
                config.rate_hz = 2000;
                config.period_us = 500;
                TestImu::add(ins, config, line);
                config.device = "icm42688";
                config.devtype = 0x34;
                TestImu::add(ins, config, line);
                ins.init(400);
            };
            each_pass(rig, [](uint32_t) {
                if (NV_HAL::millis() > 1500) {
                    const float x = ins.get_gyro(current->gyro).x;
                    sum_squares += double(x) * double(x);
                    count++;
                }
            });
            ASSERT_TRUE(rig.run_for(2500 * MS));
            ASSERT_GT(count, 300);
            const double rms_ratio = std::sqrt(sum_squares / count) / std::sqrt(0.5);
            if (c.attenuated) {
                EXPECT_LT(rms_ratio, 0.05);
            } else {
                EXPECT_GT(rms_ratio, 0.9);
            }
        })) << c.name;
    }
}

// A tracking set follows the frequencies the vehicle computes: one at first (the first
// 30 s re-initialise the filters on it), then one per motor with option 2.
TEST(InsBackend, TrackingNotchFollowsTheVehiclesFrequencies)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        static double sum_squares = 0;
        static int count = 0;
        static bool two_lines = false;
        rig.on_setup = [] {
            links.motors = 0x3;
            set_param("INS_GYR_CAL", 0);
            set_param("INS_GYRO_FILTER", 0);
            set_param("INS_HNTCH_ENABLE", 1);
            set_param("INS_HNTCH_FREQ", 80);
            set_param("INS_HNTCH_HMNCS", 1);
            set_param("INS_HNTCH_MODE", 1);
            set_param("INS_HNTCH_OPTS", 2);
            TestImuConfig config;
            config.rate_hz = 2000;
            config.period_us = 500;
            start_one_imu(config, [](uint64_t now_us, ImuReading &reading) {
                const double t = now_us * 1e-6;
                double x = std::sin(2 * sim::world::kPi * 150.0 * t);
                if (two_lines) {
                    x += std::sin(2 * sim::world::kPi * 100.0 * t);
                }
                reading.gyro = Vector3f(float(x), 0, 0);
                reading.accel = Vector3f(0, 0, -GRAVITY_MSS);
                return true;
            });
        };
        each_pass(rig, [](uint32_t) {
            NV_InertialSensor::HarmonicNotch &notch = ins.harmonic_notch(0);
            if (two_lines) {
                const float freqs[] = {100.0f, 150.0f};
                notch.update_frequencies_hz(2, freqs);
            } else {
                notch.update_freq_hz(150.0f);
            }
            const float x = ins.get_gyro(0).x;
            sum_squares += double(x) * double(x);
            count++;
        });
        const auto rms_ratio = [](double lines) { return std::sqrt(sum_squares / count) / std::sqrt(0.5 * lines); };

        ASSERT_TRUE(rig.run_for(2 * SECOND));
        sum_squares = 0;
        count = 0;
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_EQ(ins.harmonic_notch(0).num_sources, 2);
        EXPECT_LT(rms_ratio(1), 0.05) << "the line the vehicle tracks";

        two_lines = true;
        ASSERT_TRUE(rig.run_for(30 * SECOND));
        sum_squares = 0;
        count = 0;
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_EQ(ins.harmonic_notch(0).filter[0].num_notches_enabled(), 2);
        EXPECT_LT(rms_ratio(2), 0.05) << "both motors' lines";
    }));
}

// Accel 0 shaking along z: the vibration level is the shaking's rms; readings beyond
// 15.5 g count as clipped.
TEST(InsBackend, VibrationAndClipping)
{
    struct Case {
        double amplitude;
        bool still;
    };
    for (const Case c : {Case{3.0, true}, Case{5.0, false}}) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static double amplitude;
            static TestImu *imu;
            amplitude = c.amplitude;
            rig.on_setup = [] {
                imu = start_one_imu(TestImuConfig{}, [](uint64_t now_us, ImuReading &reading) {
                    const double shake = amplitude * std::sin(2 * sim::world::kPi * 90.0 * now_us * 1e-6);
                    reading.accel = Vector3f(0, 0, float(-double(GRAVITY_MSS) + shake));
                    reading.gyro = Vector3f();
                    return true;
                });
            };
            ASSERT_TRUE(rig.run_for(5 * SECOND));
            const Vector3f vibe = ins.get_vibration_levels(0);
            EXPECT_NEAR(vibe.z, c.amplitude / std::sqrt(2.0), 0.1 * c.amplitude);
            EXPECT_LT(vibe.x, 0.01f);
            EXPECT_EQ(ins.is_still(), c.still);
            EXPECT_EQ(ins.get_accel_clip_count(0), 0u);

            imu->set_source([](uint64_t, ImuReading &reading) {
                reading.accel = Vector3f(0, 0, -16.0f * GRAVITY_MSS);
                return true;
            });
            ASSERT_TRUE(rig.run_for(10 * MS));
            EXPECT_NEAR(double(ins.get_accel_clip_count(0)), 10.0, 1.0);
        })) << c.amplitude;
    }
}

}  // namespace

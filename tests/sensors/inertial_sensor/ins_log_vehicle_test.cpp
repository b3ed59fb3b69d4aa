// The vehicle's inertial records on the host board's SD card, read back by the
// tests' own log reader: the front end's state and vibration, the notch frequencies, a
// changed register, raw samples before and after the notch, and the batch sampler's
// bursts, against the world's IMUs and the shaking of its rotors.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/esc_telem/esc_telem_backend.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sensors/inertial_sensor/vehicle_ins.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace vehicle_ins;
using logreader::Record;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr int MOTORS = 4;
// The rotors turning fast enough to shake the board, held on the test stand.
constexpr uint16_t SPINNING_US = 1500;
// The default LOG_BITMASK with the raw-sample bit.
constexpr float LOG_BITMASK_WITH_RAW = 176126 + 0x80000;

// The board's card, formatted by the host's tools; skipped without them.
class InsLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
        start_over();
    }

    // A new board: nothing stored, a freshly formatted card.
    void start_over()
    {
        dir = std::make_unique<TempDir>();
        image = dir->path() + "/sdcard.img";
        ASSERT_TRUE(card_board::format_image(image));
    }

    // A boot that only sets parameters (they apply from the next boot).
    void configure(const std::map<std::string, float> &values)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoard board(dir->path());
            board.start();
            board.set_params(values);
            board.run(3 * SECOND);  // the saves reach the flash
        }));
    }

    // A boot with the card: `body` runs the board, then the log is read back.
    void with_card(const std::function<void(VehicleBoard &)> &body, const std::function<void(const logreader::Log &)> &check)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            vehicle_test::VehicleBoardOptions options;
            options.memory_factor = memory_factor;
            VehicleBoard board(dir->path(), options);
            sim::sdcard::SdCard sd(image, card_board::CARD_BLOCKS);
            ASSERT_TRUE(sd.open());
            sd.attach(3, mcu::line(mcu::PORT_C, 13));
            // The ground station hears the texts of the start-up.
            board.peer_heartbeats = true;
            board.start();
            body(board);
            const logreader::Log log = logreader::parse(card_board::read_last_log(image));
            EXPECT_EQ(log.error, "");
            check(log);
        }));
    }

    std::unique_ptr<TempDir> dir;
    std::string image;
    uint32_t memory_factor = kernel::host::Config{}.memory_factor;
};

void spin_rotors(VehicleBoard &board, uint16_t pulse_us)
{
    board.attached->world_now().hold(sim::world::Quat());
    for (int m = 0; m < MOTORS; m++) {
        board.attached->world_now().outputs().set_pulse_us(m, pulse_us);
    }
}

// The rotors' shaking frequency, all turning alike.
double rotor_hz(VehicleBoard &board)
{
    return board.attached->world_now().motor(0).rpm() / 60.0;
}

std::vector<const Record *> records(const logreader::Log &log, const std::string &name,
                                    const std::function<bool(const Record &)> &where = {})
{
    std::vector<const Record *> out;
    for (const Record &r : log.records) {
        if (r.name == name && (!where || where(r))) {
            out.push_back(&r);
        }
    }
    return out;
}

bool between(const Record &r, uint64_t from_us, uint64_t to_us)
{
    return r["TimeUS"].u >= from_us && r["TimeUS"].u < to_us;
}

// The amplitude of the line at `hz` in samples taken at `t` (s).
double amplitude_at(const std::vector<double> &t, const std::vector<double> &x, double hz)
{
    double mean = 0;
    for (double v : x) {
        mean += v / double(x.size());
    }
    double c = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        c += (x[i] - mean) * cos(2 * M_PI * hz * t[i]);
        s += (x[i] - mean) * sin(2 * M_PI * hz * t[i]);
    }
    return 2 * sqrt(c * c + s * s) / double(x.size());
}

TEST_F(InsLog, TheFrontEndsRecords)
{
    // The notch follows the motors' frequencies in their ESCs' telemetry.
    configure({{"LOG_DISARMED", 1}, {"INS_HNTCH_ENABLE", 1}, {"INS_HNTCH_MODE", 3}, {"INS_HNTCH_OPTS", 2},
               {"INS_HNTCH_REF", 1}, {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
               {"SERVO4_FUNCTION", -1}});
    uint64_t stalled_us = 0, resumed_us = 0, spinning_us = 0, tuned_us = 0, changed_us = 0;
    uint32_t icm_bus_id = 0;
    double board_c = 0;
    with_card(
        [&](VehicleBoard &board) {
            board.run(2 * SECOND);
            board_c = board.attached->world_now().imu_truth(0).temperature_c;
            stalled_us = board.now();
            board.attached->sensors().bmi270->set_stalled(true);
            board.run(SECOND);
            board.attached->sensors().bmi270->set_stalled(false);
            resumed_us = board.now();
            board.run(SECOND);
            spin_rotors(board, SPINNING_US);
            spinning_us = board.now();
            board.run(3 * SECOND);
            // Two motors report their speeds every 10 ms: the vehicle's notch tracking takes
            // a frequency from each.
            struct Escs : NV_ESC_Telem_Backend {
            } escs;
            tuned_us = board.now();
            for (int i = 0; i < 100; i++) {
                escs.update_rpm(0, 6000.0f);
                escs.update_rpm(1, 6600.0f);
                board.run(10 * MS);
            }
            // A checked register of the ICM-42688 changed in the chip.
            changed_us = board.now();
            board.attached->sensors().icm42688->set(0x4D, 0x00);
            // Long enough for the records after the change to reach the card.
            board.run(2 * SECOND);
            // The chip's device: the sensor's id without its device type.
            float sensor_id = 0;
            ASSERT_TRUE(NV_Param::get("INS_ACC2_ID", sensor_id));
            icm_bus_id = uint32_t(sensor_id) & 0xFF00FFFFU;
            EXPECT_FALSE(sent_text(board, "for ISB")) << "no batch sampling configured";
            EXPECT_FALSE(raviri.ins.batch_sampling_requires_reboot());
        },
        [&](const logreader::Log &log) {
            // IMU at 25 Hz per instance with the chips' rates.
            for (uint64_t i = 0; i < 2; i++) {
                const auto imu = records(log, "IMU", [&](const Record &r) { return r["I"].u == i; });
                ASSERT_GT(imu.size(), 200u) << i;
                // Estimated from the samples' arrival: within 1 %.
                const Record &r = **std::prev(std::lower_bound(
                    imu.begin(), imu.end(), stalled_us,
                    [](const Record *rec, uint64_t t) { return rec->fields[0].u < t; }));
                const double rate_hz = i == 0 ? 1600.0 : 1000.0;
                EXPECT_NEAR(double(r["GHz"].u), rate_hz, rate_hz * 0.01) << i;
                EXPECT_NEAR(double(r["AHz"].u), rate_hz, rate_hz * 0.01) << i;
                EXPECT_NEAR(r["AccZ"].d, -9.8, 0.3) << i;
                EXPECT_NEAR(r["T"].d, board_c, 0.5) << i;
                EXPECT_EQ(r["GH"].u, 1u);
            }
            // The stopped BMI270 unhealthy, the other IMU healthy.
            for (const Record *r : records(log, "IMU", [&](const Record &r) {
                     return between(r, stalled_us + 100 * MS, resumed_us);
                 })) {
                EXPECT_EQ((*r)["GH"].u, (*r)["I"].u == 0 ? 0u : 1u);
                EXPECT_EQ((*r)["AH"].u, (*r)["I"].u == 0 ? 0u : 1u);
            }
            // Vibration of IMU 0 rises with the rotors.
            double still = 0, shaking = 0;
            for (const Record *r : records(log, "VIBE", [](const Record &r) { return r["IMU"].u == 0; })) {
                const double v = (*r)["VibeZ"].d + (*r)["VibeX"].d + (*r)["VibeY"].d;
                if (between(*r, resumed_us + 500 * MS, spinning_us)) {
                    still = fmax(still, v);
                } else if (between(*r, spinning_us + 2 * SECOND, tuned_us)) {
                    shaking = fmax(shaking, v);
                }
            }
            EXPECT_GT(shaking, 0.5);
            EXPECT_GT(shaking, 5 * still);
            EXPECT_FALSE(records(log, "VIBE", [](const Record &r) { return r["IMU"].u == 1; }).empty());
            // The notch set: one frequency (FTNS) until the tracking gave two (FTN).
            const auto ftns = records(log, "FTNS", [&](const Record &r) { return r["TimeUS"].u < tuned_us; });
            ASSERT_FALSE(ftns.empty());
            EXPECT_EQ((*ftns.back())["I"].u, 0u);
            EXPECT_FLOAT_EQ(float((*ftns.back())["NF"].d), 80.0f);
            const auto ftn = records(log, "FTN");
            ASSERT_FALSE(ftn.empty());
            EXPECT_GE((*ftn.front())["TimeUS"].u, tuned_us);
            EXPECT_EQ((*ftn.front())["NDn"].u, 2u);
            EXPECT_FLOAT_EQ(float((*ftn.front())["NF1"].d), 100.0f);
            EXPECT_FLOAT_EQ(float((*ftn.front())["NF2"].d), 110.0f);
            EXPECT_FLOAT_EQ(float((*ftn.front())["NF12"].d), 80.0f);
            // The changed register, with the value read, and one error on each sensor.
            const auto ireg = records(log, "IREG");
            ASSERT_EQ(ireg.size(), 1u);
            EXPECT_GE((*ireg[0])["TimeUS"].u, changed_us);
            EXPECT_EQ((*ireg[0])["DevID"].u, icm_bus_id);
            EXPECT_EQ((*ireg[0])["Reg"].u, 0x4Du);
            EXPECT_EQ((*ireg[0])["Val"].u, 0u);
            const auto after = records(log, "IMU", [&](const Record &r) {
                return r["I"].u == 1 && r["TimeUS"].u > changed_us + 200 * MS;
            });
            ASSERT_FALSE(after.empty());
            EXPECT_EQ((*after.back())["EG"].u, 1u);
            EXPECT_EQ((*after.back())["EA"].u, 1u);
            // Nothing raw or batched without their settings.
            EXPECT_TRUE(records(log, "GYR").empty());
            EXPECT_TRUE(records(log, "ACC").empty());
            EXPECT_TRUE(records(log, "ISBH").empty());
        });

    // With fast sampling the ICM-42688 runs at 4 kHz.
    configure({{"INS_FAST_SAMPLE", 3}, {"INS_GYRO_RATE", 2}});
    with_card([](VehicleBoard &board) { board.run(2 * SECOND); },
              [](const logreader::Log &log) {
                  const auto imu = records(log, "IMU", [](const Record &r) { return r["I"].u == 1; });
                  ASSERT_FALSE(imu.empty());
                  EXPECT_NEAR(double((*imu.back())["GHz"].u), 4000.0, 40.0);
                  EXPECT_NEAR(double((*imu.back())["AHz"].u), 4000.0, 40.0);
              });
}

// One IMU with INS_RAW_LOG_OPT 9: every gyro sample raw (instance 0) and after its
// filters (instance 1), where a notch at the rotors' frequency takes their line out;
// accel samples once the raw-sample bit of LOG_BITMASK is set.
TEST_F(InsLog, RawSamplesBeforeAndAfterTheNotch)
{
    configure({{"LOG_DISARMED", 1}, {"INS_ENABLE_MASK", 1}, {"INS_RAW_LOG_OPT", 9}, {"INS_GYRO_FILTER", 400},
               {"INS_HNTCH_ENABLE", 1}, {"INS_HNTCH_HMNCS", 1}, {"INS_HNTCH_BW", 20}, {"SERVO1_FUNCTION", -1},
               {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1}, {"SERVO4_FUNCTION", -1}});
    double shaking_hz = 0;
    uint64_t from_us = 0, raw_bit_us = 0;
    with_card(
        [&](VehicleBoard &board) {
            spin_rotors(board, SPINNING_US);
            board.run(2 * SECOND);
            // The notch's frequency set to the rotors'.
            shaking_hz = rotor_hz(board);
            ASSERT_GT(shaking_hz, 50.0);
            board.set_params({{"INS_HNTCH_FREQ", float(shaking_hz)}});
            board.run(500 * MS);
            from_us = board.now();
            board.run(SECOND);
            board.set_params({{"LOG_BITMASK", LOG_BITMASK_WITH_RAW}});
            raw_bit_us = board.now();
            board.run(SECOND);
        },
        [&](const logreader::Log &log) {
            double amplitude[2][3] = {};
            for (uint64_t i = 0; i < 2; i++) {
                const auto gyr = records(log, "GYR", [&](const Record &r) {
                    return r["I"].u == i && between(r, from_us, from_us + SECOND);
                });
                ASSERT_GT(gyr.size(), 1400u) << i;
                std::vector<double> t;
                std::vector<double> axis[3];
                for (const Record *r : gyr) {
                    t.push_back(double((*r)["SampleUS"].u) * 1e-6);
                    axis[0].push_back((*r)["GyrX"].d);
                    axis[1].push_back((*r)["GyrY"].d);
                    axis[2].push_back((*r)["GyrZ"].d);
                }
                for (int a = 0; a < 3; a++) {
                    amplitude[i][a] = amplitude_at(t, axis[a], shaking_hz);
                }
            }
            const double pre = amplitude[0][0] + amplitude[0][1] + amplitude[0][2];
            const double post = amplitude[1][0] + amplitude[1][1] + amplitude[1][2];
            EXPECT_GT(pre, 0.005) << "the rotors' line in the raw gyro";
            EXPECT_LT(post, 0.1 * pre) << "after the notch";
            EXPECT_TRUE(records(log, "GYR", [](const Record &r) { return r["I"].u > 1; }).empty());
            // Accel samples only with the raw-sample bit.
            const auto acc = records(log, "ACC");
            ASSERT_GT(acc.size(), 1000u);
            EXPECT_GE((*acc.front())["TimeUS"].u, raw_bit_us - 100 * MS);
            EXPECT_EQ((*acc.front())["I"].u, 0u);
            EXPECT_NEAR((*acc.back())["AccZ"].d, -9.8, 3.0);
        });
}

// One batch: its header and its data records in the order of their numbers.
struct Batch {
    const Record *header;
    std::vector<const Record *> data;

    uint64_t type() const { return (*header)["type"].u; }
    uint64_t instance() const { return (*header)["instance"].u; }
    // The values of one axis ("x", "y", "z") as captured: `step` apart in the records.
    std::vector<double> values(const char *axis, size_t step = 32) const
    {
        std::vector<double> out;
        const size_t count = (*header)["smp_cnt"].u;
        for (size_t k = 0; k < data.size(); k++) {
            const std::vector<int16_t> &a = (*data[k])[axis].array;
            for (size_t j = 0; j < step && k * step + j < count; j++) {
                out.push_back(a[j]);
            }
        }
        return out;
    }
};

// The batches whose header is in the log, each with the data records of its number.
std::vector<Batch> batches(const logreader::Log &log)
{
    std::vector<Batch> out;
    for (const Record &r : log.records) {
        if (r.name == "ISBH") {
            out.push_back({&r, {}});
        } else if (r.name == "ISBD" && !out.empty() && r["N"].u == (*out.back().header)["N"].u) {
            out.back().data.push_back(&r);
        }
    }
    return out;
}

// The frequency of the strongest line of a batch's axis, 20-700 Hz.
double peak_hz(const std::vector<double> &x, double rate_hz)
{
    std::vector<double> t;
    for (size_t i = 0; i < x.size(); i++) {
        t.push_back(double(i) / rate_hz);
    }
    double best_hz = 0, best = 0;
    for (double hz = 20; hz < 700; hz += 0.25) {
        const double a = amplitude_at(t, x, hz);
        if (a > best) {
            best = a;
            best_hz = hz;
        }
    }
    return best_hz;
}

// The amplitude of the line at `hz` in a batch's axis, and the share of the axis's
// variance it explains (1 for a clean sine of consecutive samples).
double line_at(const std::vector<double> &x, double rate_hz, double hz, double *explained = nullptr)
{
    std::vector<double> t;
    double mean = 0, variance = 0;
    for (size_t i = 0; i < x.size(); i++) {
        t.push_back(double(i) / rate_hz);
        mean += x[i] / double(x.size());
    }
    for (double v : x) {
        variance += (v - mean) * (v - mean) / double(x.size());
    }
    const double a = amplitude_at(t, x, hz);
    if (explained != nullptr) {
        *explained = a * a / 2 / variance;
    }
    return a;
}

// Mask 3 with both IMUs, raw and filtered batches in turn, the rotors shaking the board:
// the sensors in their order, each batch a burst of consecutive samples showing the
// rotors' line, captured faster than it is written out.
TEST_F(InsLog, TheBatchSamplerTakesEachSensorInTurn)
{
    configure({{"LOG_DISARMED", 1}, {"INS_LOG_BAT_MASK", 3}, {"INS_LOG_BAT_CNT", 1000}, {"INS_LOG_BAT_OPT", 4},
               {"INS_LOG_BAT_LGIN", 50}, {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
               {"SERVO4_FUNCTION", -1}});
    double shaking_hz = 0;
    with_card(
        [&](VehicleBoard &board) {
            EXPECT_TRUE(sent_text(board, "INS: alloc 5952 bytes for ISB (free="));
            EXPECT_FALSE(raviri.ins.batch_sampling_requires_reboot());
            spin_rotors(board, SPINNING_US);
            board.run(2 * SECOND);
            shaking_hz = rotor_hz(board);
            board.run(12 * SECOND);
        },
        [&](const logreader::Log &log) {
            const std::vector<Batch> all = batches(log);
            ASSERT_GE(all.size(), 8u);
            // Accel then gyro of each IMU; filtered batches at instance + 2.
            const uint64_t order[8][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 0}};
            const uint64_t first = (*all[0].header)["N"].u;
            std::map<std::pair<uint64_t, uint64_t>, const Batch *> by_sensor;
            for (size_t k = 0; k < all.size(); k++) {
                const Batch &b = all[k];
                const Record &h = *b.header;
                const uint64_t *expected = order[(h["N"].u) % 8];
                EXPECT_EQ(h["N"].u, first + k);
                EXPECT_EQ(b.type(), expected[0]) << k;
                EXPECT_EQ(b.instance(), expected[1]) << k;
                const bool bmi = b.instance() % 2 == 0;
                EXPECT_EQ(h["smp_cnt"].u, 992u);
                EXPECT_EQ(h["mul"].u, b.type() == 1 ? 938u : (bmi ? 208u : 104u)) << k;
                EXPECT_NEAR(h["smp_rate"].d, bmi ? 1600 : 1000, bmi ? 16 : 10) << k;
                if (k + 1 == all.size()) {
                    break;  // may still be written
                }
                ASSERT_EQ(b.data.size(), 31u) << k;
                for (size_t d = 0; d < b.data.size(); d++) {
                    EXPECT_EQ((*b.data[d])["seqno"].u, d);
                }
                // Captured in 0.62 s (1 s at 1 kHz), written out in 1.55 s: the samples
                // that came while the buffer was full were dropped.
                const double captured_s = 992.0 / h["smp_rate"].d;
                const double written_s = double((*b.data.back())["TimeUS"].u - h["SampleUS"].u) * 1e-6;
                EXPECT_GT(written_s, captured_s + 0.4) << k;
                by_sensor[{b.type(), b.instance()}] = &b;
            }
            ASSERT_GT(shaking_hz, 50.0);
            // Raw batches show the rotors' line as one sine over the whole batch; the
            // filtered batches of the same sensors hardly.
            const std::pair<uint64_t, uint64_t> raw_and_filtered[][2] = {{{1, 0}, {1, 2}}, {{0, 1}, {0, 3}}};
            for (const auto &pair : raw_and_filtered) {
                ASSERT_TRUE(by_sensor.count(pair[0]) && by_sensor.count(pair[1]));
                const Batch &raw = *by_sensor[pair[0]];
                const Batch &filtered = *by_sensor[pair[1]];
                const double rate_hz = (*raw.header)["smp_rate"].d;
                for (const char *axis : {"x", "y", "z"}) {
                    const std::vector<double> values = raw.values(axis);
                    const double line_hz = peak_hz(values, rate_hz);
                    double explained = 0;
                    const double amplitude = line_at(values, rate_hz, line_hz, &explained);
                    if (amplitude < 10) {
                        continue;  // an axis the shaking does not reach
                    }
                    // At the sampler's estimate of the sample rate, within 1 %.
                    EXPECT_NEAR(line_hz, shaking_hz, 0.01 * shaking_hz + 1.0) << raw.type() << " " << axis;
                    EXPECT_GT(explained, 0.8) << raw.type() << " " << axis;
                    EXPECT_LT(line_at(filtered.values(axis), rate_hz, line_hz), 0.2 * amplitude)
                        << raw.type() << " " << axis;
                }
            }
        });
}

// The sampler's limits, with IMU 0 alone: read steps other than 32, values that do not
// fit an int16, and a batch too big for the memory.
TEST_F(InsLog, TheBatchSamplerWithinItsLimits)
{
    struct Case {
        const char *name;
        std::map<std::string, float> params;
        std::function<void(const logreader::Log &, VehicleBoard &)> check;
        uint32_t memory_factor;
    };
    // The accel batch, whose z values are never 0, with the step its records moved by.
    const auto accel_batch = [](const logreader::Log &log, size_t records, size_t step) {
        for (const Batch &b : batches(log)) {
            if (b.type() != 0 || b.data.size() != records) {
                continue;
            }
            for (size_t k = 0; k + 1 < b.data.size(); k++) {
                const std::vector<int16_t> &z = (*b.data[k])["z"].array;
                const std::vector<int16_t> &next = (*b.data[k + 1])["z"].array;
                EXPECT_EQ((*b.data[k])["seqno"].u, k);
                for (size_t j = step; j < 32; j++) {
                    EXPECT_EQ(z[j], next[j - step]) << k << " " << j;
                }
            }
            // The last record: the values left, then zeros.
            const size_t left = 992 - step * (records - 1);
            const std::vector<int16_t> &last = (*b.data.back())["z"].array;
            for (size_t j = 0; j < 32; j++) {
                EXPECT_EQ(last[j] == 0, j >= left) << j;
            }
            return;
        }
        ADD_FAILURE() << "no whole accel batch of " << records << " records";
    };
    const Case cases[] = {
        {"a read step of 0 moves by 32",
         {{"INS_LOG_BAT_LGCT", 0}},
         [&](const logreader::Log &log, VehicleBoard &) { accel_batch(log, 31, 32); }, 4},
        {"a read step of 16",
         {{"INS_LOG_BAT_LGCT", 16}},
         [&](const logreader::Log &log, VehicleBoard &) { accel_batch(log, 62, 16); }, 4},
        {"a read step of 24, which does not divide the batch",
         {{"INS_LOG_BAT_LGCT", 24}},
         [&](const logreader::Log &log, VehicleBoard &) { accel_batch(log, 42, 24); }, 4},
        {"accels beyond the int16 saturate",
         {{"INS_ACCOFFS_Z", 150}},  // -9.8 - 150 m/s^2, x 208
         [](const logreader::Log &log, VehicleBoard &) {
             size_t checked = 0;
             for (const Batch &b : batches(log)) {
                 if (b.type() == 0 && !b.data.empty()) {
                     for (double v : b.values("z")) {
                         EXPECT_EQ(v, -32768.0);
                     }
                     checked++;
                 }
             }
             EXPECT_GT(checked, 0u);
         },
         4},
        {"a batch too big for the board's memory",
         {{"INS_LOG_BAT_CNT", 32767}},
         [](const logreader::Log &log, VehicleBoard &board) {
             EXPECT_TRUE(sent_text(board, "Failed to allocate 196416 bytes for IMU batch sampling"));
             EXPECT_TRUE(raviri.ins.batch_sampling_requires_reboot());
             EXPECT_TRUE(records(log, "ISBH").empty());
         },
         1},
    };
    for (const Case &c : cases) {
        std::map<std::string, float> params = {{"LOG_DISARMED", 1}, {"INS_LOG_BAT_MASK", 1}, {"INS_LOG_BAT_CNT", 1000}};
        for (const auto &p : c.params) {
            params[p.first] = p.second;
        }
        configure(params);
        memory_factor = c.memory_factor;
        VehicleBoard *running = nullptr;
        with_card([&](VehicleBoard &board) {
                      board.run(5 * SECOND);
                      running = &board;
                  },
                  [&](const logreader::Log &log) { c.check(log, *running); });
        if (HasFailure()) {
            ADD_FAILURE() << c.name;
            return;
        }
        start_over();
    }
}

}  // namespace

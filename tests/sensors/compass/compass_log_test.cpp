// The compass in the binary log, on the booted host board: its MAG records through the
// logger's links and an error record whenever the primary's health changes; and the
// board's own compasses, through their drivers and chips, in held attitudes of the
// simulated vehicle.
#include <gtest/gtest.h>

#include <math.h>

#include <new>
#include <vector>

#include "board/hal/scheduler.h"
#include "core/scheduler/scheduler.h"
#include "core/logger/logger.h"
#include "sim/board/world_board.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/sensors/compass/bus_pins.h"
#include "tests/sensors/compass/compass_test_support.h"
#include "tests/sensors/compass/world_truth.h"

namespace compass_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The vehicle's LOG_BITMASK bit of compass records.
constexpr uint32_t LOG_COMPASS_BIT = 1U << 13;

NV_Int32 log_bitmask;
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(Compass) uint8_t compass_storage[sizeof(Compass)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];

const NV_Param::Info var_info[] = {
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 0, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"COMPASS_", compass_storage, NV_Param::group(Compass::var_info), 0, 147, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

const LogStructure log_table[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC,   LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,     LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS, LOG_STRUCTURE_SRTL,      LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,     LOG_STRUCTURE_FNCE_DSF_RALY,           LOG_STRUCTURE_EV,        LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,     LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,
};

// The vehicle's links as far as the logger reads compasses.
struct CompassLinks : NV_LoggerLinks {
    uint8_t compass_count() override { return NV::compass()->get_count(); }
    bool compass_sample(uint8_t instance, CompassSample &sample) override
    {
        return NV::compass()->log_sample(instance, sample);
    }
};
CompassLinks logger_links;

// Main-loop passes for `ms`: the logger's task, and the compass read at 10 Hz.
void run_for(logtest::MainLoop &loop, uint32_t ms)
{
    uint32_t pass = 0;
    loop.passes(ms * 1000 / logtest::MainLoop::PERIOD_US, [&pass] {
        if (pass++ % 40 == 0) {
            NV::compass()->read();
        }
    });
}

// The logger with a backend in memory, logging while disarmed.
logtest::MemoryBackend *start_logging()
{
    NV_Param::setup_sketch_defaults();
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    logger->_params.backend_types.set(0);
    logger->_params.log_disarmed.set(NV_Logger::LOG_DISARMED_ALWAYS);
    NV_Logger::set_links(&logger_links);
    logtest::MemoryBackend *memory = new logtest::MemoryBackend(*logger);
    logger->add_backend(memory);
    return memory;
}

void log_a_compass_that_stops_and_comes_back(std::vector<uint8_t> &log)
{
    logtest::MemoryBackend *memory = start_logging();
    logtest::MainLoop loop(*new (scheduler_storage) NV_Scheduler());
    NV::logger()->Init(log_table, sizeof(log_table) / sizeof(log_table[0]));

    reset_surroundings();
    bus_threads = hal.i2c;
    Compass *compass = new (compass_storage) Compass();
    compass->set_log_bit(LOG_COMPASS_BIT);
    probing().dronecan[0].dev_id = int32_t(dronecan_id(10));
    compass->init();
    loop.passes(1, [] { NV::logger()->Write_Event(1); });  // opens the log
    ASSERT_TRUE(loop.passes_until([memory] { return memory->allow_start_ekf(); }, 400));

    FakeCompass &fake = *FakeCompass::find(int32_t(dronecan_id(10)));
    fake.stream(Vector3f(210, -35, 420));
    run_for(loop, 1000);
    fake.stop();
    run_for(loop, 1000);
    fake.stream(Vector3f(210, -35, 420));
    run_for(loop, 500);
    log = memory->bytes;
}

void expect_records(const std::vector<uint8_t> &bytes)
{
    const logreader::Log log = logreader::parse(bytes);
    ASSERT_EQ(log.error, "");
    std::vector<int64_t> error_codes;
    size_t mag = 0, healthy = 0;
    for (const logreader::Record &r : log.records) {
        if (r.name == "ERR") {
            EXPECT_EQ(r["Subsys"].u, 3u);
            error_codes.push_back(int64_t(r["ECode"].u));
        } else if (r.name == "MAG") {
            mag++;
            EXPECT_EQ(r["I"].u, 0u);
            EXPECT_EQ(r["MagX"].i, 210);
            EXPECT_EQ(r["MagY"].i, -35);
            EXPECT_EQ(r["MagZ"].i, 420);
            healthy += r["Health"].u;
        }
    }
    EXPECT_EQ(error_codes, (std::vector<int64_t>{0, 4, 0})) << "healthy, unhealthy, healthy again";
    // Records only while some compass is healthy: about 10 per second of the 2 s.
    EXPECT_GE(mag, 18u);
    EXPECT_LE(mag, 22u);
    EXPECT_EQ(healthy, mag);
}

TEST(CompassLog, MagRecordsAndHealthErrors)
{
    EXPECT_TRUE(in_fresh_process([] {
        TempDir dir;
        static std::vector<uint8_t> bytes;
        static bool finished;
        board_test::vehicle.on_setup = [] {
            log_a_compass_that_stops_and_comes_back(bytes);
            finished = true;
        };
        board_test::BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_until([] { return finished; }, 120ULL * 1000000ULL));
        expect_records(bytes);
    }));
}

// The vehicle held on the world's test stand at one attitude, the compass read at 10 Hz.
void hold(logtest::MainLoop &loop, const sim::world::Quat &attitude, uint32_t ms)
{
    sim::board::advance_world(NV_HAL::micros64());
    sim::board::active_world()->hold(attitude);
    uint32_t pass = 0;
    loop.passes(ms * 1000 / logtest::MainLoop::PERIOD_US, [&] {
        if (pass++ % 40 == 0) {
            NV::compass()->read();
        }
    });
}

sim::world::Quat attitude_deg(double roll, double pitch, double yaw)
{
    using sim::world::deg_to_rad;
    return sim::world::Quat::from_euler(deg_to_rad(roll), deg_to_rad(pitch), deg_to_rad(yaw));
}

// The body-to-earth rotation as the compass front end takes it.
Matrix3f dcm(const sim::world::Quat &q)
{
    const sim::world::Vec3 x = q.rotate({1, 0, 0});
    const sim::world::Vec3 y = q.rotate({0, 1, 0});
    const sim::world::Vec3 z = q.rotate({0, 0, 1});
    return Matrix3f(Vector3f(float(x.x), float(y.x), float(z.x)), Vector3f(float(x.y), float(y.y), float(z.y)),
                    Vector3f(float(x.z), float(y.z), float(z.z)));
}

float wrap_pi(float angle)
{
    while (angle > float(M_PI)) {
        angle -= 2.0f * float(M_PI);
    }
    while (angle <= -float(M_PI)) {
        angle += 2.0f * float(M_PI);
    }
    return angle;
}

struct Held {
    Vector3f truth[2];  // of world compasses 0 and 1
    size_t log_end;     // bytes of the log at the end of the hold
};

// The board's LIS3MDL (priority 0) and IST8310 (priority 1) in each held attitude, the
// front end's fields against the world's; then, with their hard iron calibrated away,
// the heading through a held turn.
void hold_attitudes(std::vector<Held> &held, std::vector<uint8_t> &log)
{
    logtest::MemoryBackend *memory = start_logging();
    logtest::MainLoop loop(*new (scheduler_storage) NV_Scheduler());
    NV::logger()->Init(log_table, sizeof(log_table) / sizeof(log_table[0]));
    NV_Compass_Probes::set_table(nullptr);
    give_i2c_bus_1_its_pins();
    Compass *compass = new (compass_storage) Compass();
    compass->set_log_bit(LOG_COMPASS_BIT);
    compass->init();
    ASSERT_EQ(compass->get_count(), 2);
    loop.passes(1, [] { NV::logger()->Write_Event(1); });  // opens the log

    const sim::world::Quat attitudes[] = {
        attitude_deg(0, 0, 0),     attitude_deg(30, 0, 45),  attitude_deg(0, -25, 135),
        attitude_deg(-40, 15, -100), attitude_deg(15, 20, 200), attitude_deg(170, 10, 30),
    };
    for (const sim::world::Quat &a : attitudes) {
        hold(loop, a, 500);
        Held h{{truth_mgauss(0), truth_mgauss(1)}, memory->bytes.size()};
        for (uint8_t i = 0; i < 2; i++) {
            const float error = (compass->get_field(i) - h.truth[i]).length();
            EXPECT_LT(error, 0.02f * h.truth[i].length()) << "compass " << int(i) << " roll " << a.roll();
        }
        held.push_back(h);
    }
    log = memory->bytes;

    // Offsets that take the hard iron out: the heading then is the magnetic one.
    const sim::world::World &w = *sim::board::active_world();
    for (uint8_t i = 0; i < 2; i++) {
        const sim::world::Vec3 &iron = w.options().compasses[i].offset_nt;
        compass->set_and_save_offsets(i, Vector3f(float(-iron.x / 100), float(-iron.y / 100), float(-iron.z / 100)));
    }
    const float declination = float(sim::world::deg_to_rad(w.earth_field().declination_deg));
    for (int yaw = -180; yaw < 180; yaw += 45) {
        const sim::world::Quat a = attitude_deg(0, 0, yaw);
        hold(loop, a, 500);
        for (uint8_t i = 0; i < 2; i++) {
            const float expected = wrap_pi(float(sim::world::deg_to_rad(yaw)) - declination);
            EXPECT_NEAR(wrap_pi(compass->calculate_heading(dcm(a), i) - expected), 0.0f, 0.035f)
                << "compass " << int(i) << " yaw " << yaw;
        }
    }
}

// The last MAG record of each compass in each hold against the world's field.
void expect_mag_records(const std::vector<Held> &held, const std::vector<uint8_t> &bytes)
{
    const logreader::Log log = logreader::parse(bytes);
    ASSERT_EQ(log.error, "");
    size_t from = 0;
    for (const Held &h : held) {
        for (uint8_t i = 0; i < 2; i++) {
            const logreader::Record *last = nullptr;
            for (const logreader::Record &r : log.records) {
                if (r.name == "MAG" && r["I"].u == i && r.offset >= from && r.offset < h.log_end) {
                    last = &r;
                }
            }
            ASSERT_NE(last, nullptr);
            const Vector3f logged(float((*last)["MagX"].i), float((*last)["MagY"].i), float((*last)["MagZ"].i));
            EXPECT_LT((logged - h.truth[i]).length(), 0.02f * h.truth[i].length()) << "compass " << int(i);
        }
        from = h.log_end;
    }
}

TEST(CompassLog, TheBoardsCompassesInHeldAttitudes)
{
    EXPECT_TRUE(in_fresh_process([] {
        TempDir dir;
        static std::vector<Held> held;
        static std::vector<uint8_t> bytes;
        static bool finished;
        board_test::vehicle.on_setup = [] {
            hold_attitudes(held, bytes);
            finished = true;
        };
        sim::world::World world;
        board_test::BootedBoard board(dir.path());
        sim::board::WorldBoard attached(world, board.boot->simulation());
        ASSERT_TRUE(board.boot->run_until([] { return finished; }, 120ULL * 1000000ULL));
        ASSERT_EQ(held.size(), 6u);
        expect_mag_records(held, bytes);
    }));
}

}  // namespace
}  // namespace compass_test

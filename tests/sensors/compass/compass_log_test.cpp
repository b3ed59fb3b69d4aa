// The compass in the binary log, on the booted host board: its MAG records through the
// logger's links and an error record whenever the primary's health changes.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "board/hal/scheduler.h"
#include "core/scheduler/scheduler.h"
#include "core/logger/logger.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/sensors/compass/compass_test_support.h"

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

void log_a_compass_that_stops_and_comes_back(std::vector<uint8_t> &log)
{
    NV_Param::setup_sketch_defaults();
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    logger->_params.backend_types.set(0);
    logger->_params.log_disarmed.set(NV_Logger::LOG_DISARMED_ALWAYS);
    NV_Logger::set_links(&logger_links);
    logtest::MemoryBackend *memory = new logtest::MemoryBackend(*logger);
    logger->add_backend(memory);
    logtest::MainLoop loop(*new (scheduler_storage) NV_Scheduler());
    logger->Init(log_table, sizeof(log_table) / sizeof(log_table[0]));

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

}  // namespace
}  // namespace compass_test

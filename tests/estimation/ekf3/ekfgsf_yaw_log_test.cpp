// The yaw estimator's records in a log in memory on the booted host board, read back by
// the independent log reader.
#include <gtest/gtest.h>

#include <math.h>

#include <new>
#include <vector>

#include "core/math/math_util.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/estimation/support/memory_log.h"
#include "tests/sim/board/fresh_process.h"

// The estimator's state as its unit tests set it.
struct EKFGSFYawProbe {
    // Holds a reference, so what is written through it changes the estimator under test, which
    // must outlive the probe.
    EKFGSF_yaw &gsf;
    float &variance() { return gsf._gsf_yaw_variance; }
    float &yaw() { return gsf._gsf_yaw; }
};

namespace {

NV_Int16 format_version;
NV_Int32 log_bitmask;
// Raw aligned bytes, so no logger is constructed with the other globals. The parameter table below
// needs only the address, and the test hands the same bytes to log.start.
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];

const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// The row count goes to log.start as a uint8_t, so this table must stay below 256 rows.
const LogStructure log_table[] = {ESTIMATION_TEST_LOGGER_ROWS, LOG_STRUCTURE_EKFGSF};

constexpr float DT = 0.012f;

// One step at rest: with body z down, the specific force is 1 g upwards, so the velocity change is
// about -9.81 * 0.012 = -0.118 m/s. No horizontal part means the predicted velocity stays as it
// was.
void level_step(EKFGSF_yaw &gsf)
{
    gsf.update(Vector3f(), Vector3f(0, 0, -GRAVITY_MSS * DT), DT, DT, true, 0.0f);
}

TEST(EKFGSFYawLog, RecordsOnlyWhileFusingWithTheirLayouts)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            dir.path(),
            [] {
                // Comes before log.start, which is given log_bitmask, so that the parameter holds
                // its table default by then.
                NV_Param::setup_sketch_defaults();
                estimation_test::MemoryLog log;
                log.start(logger_storage, scheduler_storage, log_bitmask, log_table,
                          uint8_t(sizeof(log_table) / sizeof(log_table[0])));
                ASSERT_TRUE(log.open());

                EKFGSF_yaw gsf;
                level_step(gsf);
                level_step(gsf);
                // Not fusing yet: nothing.
                gsf.Log_Write(1000, LOG_XKY0_MSG, LOG_XKY1_MSG, 1);
                // The first velocity only initialises the models, each at 2 m/s north and 0 east.
                // The second one, after a level step, is the first to give innovations.
                gsf.fuseVelData(Vector2f(2, 0), 0.3f);
                level_step(gsf);
                gsf.fuseVelData(Vector2f(2.5f, 0.5f), 0.3f);
                gsf.Log_Write(2000, LOG_XKY0_MSG, LOG_XKY1_MSG, 1);
                // A composite variance of 0 reads as a deviation of 0; the yaw in 0..360.
                EKFGSFYawProbe probe{gsf};
                probe.variance() = 0.0f;
                probe.yaw() = -0.5f;
                // The last argument becomes the C column: 1 in the record before, 0 here.
                gsf.Log_Write(3000, LOG_XKY0_MSG, LOG_XKY1_MSG, 0);
                log.loop->passes(2);

                const logreader::Log read = log.log();
                ASSERT_EQ(read.error, "");
                // These point into read.records, so read must stay unchanged while they are used.
                std::vector<const logreader::Record *> xky0, xky1;
                for (const logreader::Record &r : read.records) {
                    if (r.name == "XKY0") {
                        xky0.push_back(&r);
                    } else if (r.name == "XKY1") {
                        xky1.push_back(&r);
                    }
                }
                // Three Log_Write calls but two records: the one at 1000 came before fusion
                // started.
                ASSERT_EQ(xky0.size(), 2u);
                ASSERT_EQ(xky1.size(), 2u);
                // 3 header bytes, 8 for the time, 1 for C, then 12 floats make 60; 10 floats make
                // 52.
                EXPECT_EQ(read.formats.at(LOG_XKY0_MSG).length, 60);
                EXPECT_EQ(read.formats.at(LOG_XKY1_MSG).length, 52);

                const logreader::Record &first = *xky0[0];
                EXPECT_EQ(first["TimeUS"].u, 2000u);
                EXPECT_EQ(first["C"].u, 1u);
                EXPECT_GT(first["YCS"].d, 0.0);
                float weights = 0;
                // The models start 72 degrees apart from -144, so negative headings must be
                // wrapped: -144 is recorded as 216.
                const char *yaws[] = {"Y0", "Y1", "Y2", "Y3", "Y4"};
                const char *w[] = {"W0", "W1", "W2", "W3", "W4"};
                for (int i = 0; i < 5; i++) {
                    EXPECT_GE(first[yaws[i]].d, 0.0);
                    EXPECT_LT(first[yaws[i]].d, 360.0);
                    weights += float(first[w[i]].d);
                }
                EXPECT_NEAR(weights, 1.0f, 1e-5f);
                // The innovations of the correction: every model predicted 2 m/s north.
                EXPECT_NEAR((*xky1[0])["IVN0"].d, -0.5, 0.05);
                // An innovation is prediction less measurement: 2 - 2.5 north and 0 - 0.5 east.
                EXPECT_NEAR((*xky1[0])["IVE4"].d, -0.5, 0.05);

                const logreader::Record &second = *xky0[1];
                EXPECT_EQ(second["C"].u, 0u);
                EXPECT_EQ(second["YCS"].d, 0.0);
                // -0.5 rad is -28.64789 degrees, recorded as 331.35211.
                EXPECT_NEAR(second["YC"].d, 360.0 - 28.64789, 1e-3);
            },
            60000000));
    }));
}

}  // namespace

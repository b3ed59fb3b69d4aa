// The S-curve's debug record on the host board's SD card: the first plan that comes out
// invalid since start-up is logged once, with its inputs and outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "control/path/scurve.h"
#include "core/filesystem/filesystem.h"
#include "core/internal_error/internal_error.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/logger_harness.h"

namespace {

using card_board::CardBoard;
using logtest::Rig;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// A 1 m leg asked to start at a negative speed: the plan of its acceleration comes out
// with a negative jerk, and the leg is dropped.
void plan_invalid_leg()
{
    SCurve leg;
    leg.calculate_track(Vector3f(), Vector3f(100, 0, 0), 1000, 250, 150, 250, 100, 523.6f, 100);
    ASSERT_TRUE(leg.valid());
    EXPECT_EQ(leg.set_origin_speed_max(-50), 0.0f);
    EXPECT_TRUE(leg.finished());
}

// In the booted board: the logger writes to the card while two invalid legs are
// planned, then the log is read back.
void log_two_invalid_plans()
{
    ASSERT_TRUE(NV::FS().retry_mount());
    NV::FS().mkdir("/NVX/LOGS");
    Rig rig = Rig::make(1);
    rig.logger->_params.log_disarmed.set(1);
    rig.logger->_params.min_MB_free.set(0);
    rig.init();
    ASSERT_TRUE(rig.loop->passes_until([] { return NV::logger()->allow_start_ekf(); }, 2000));
    rig.loop->passes(400);

    const uint32_t errors = NV::internalerror().count();
    rig.loop->passes(1, [] {
        plan_invalid_leg();
        plan_invalid_leg();
    });
    EXPECT_GE(NV::internalerror().count(), errors + 4);
    // the card gets whole blocks: more records push those of the test through, and a
    // round more makes sure nothing follows the first
    const std::string log_file = "/NVX/LOGS/00000001.BIN";
    logreader::Log log;
    int rounds_after = 0;
    for (int i = 0; i < 40 && rounds_after < 2; i++) {
        rig.loop->passes(100, [] {
            const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 0, 0);
            NV::logger()->WriteBlock(&r, sizeof(r));
        });
        log = logreader::parse(card_board::read_file(log_file));
        const auto names = logtest::names(log);
        rounds_after += std::find(names.begin(), names.end(), "SCVE") != names.end() ? 1 : 0;
    }
    NV::logger()->StopLogging();
    ASSERT_EQ(log.error, "");
    int records = 0;
    uint8_t type = 0;
    for (const logreader::Record &r : log.records) {
        if (r.name != "SCVE") {
            continue;
        }
        records++;
        type = r.id;
        EXPECT_GT(r["TimeUS"].u, 0u);
        EXPECT_NEAR(r["Sm"].d, 523.6, 1e-3);
        EXPECT_NEAR(r["V0"].d, -50, 1e-6);
        EXPECT_NEAR(r["L"].d, 50, 1e-4);
        EXPECT_NEAR(r["Am"].d, 250, 1e-6);
        // the jerk was turned negative to reach the negative acceleration
        EXPECT_LT(r["Jm"].d, 0);
        EXPECT_EQ(r["Jm"].d, r["Jm_out"].d);
        EXPECT_NEAR(r["tj_out"].d, 0.3, 1e-4);
    }
    EXPECT_EQ(records, 1);
    ASSERT_EQ(log.formats.count(type), 1u);
    const logreader::Format &format = log.formats.at(type);
    EXPECT_EQ(format.format, "Qfffffffffff");
    const std::vector<std::string> labels = {"TimeUS", "Sm",     "Jm",     "V0",     "Am",     "Vm",
                                             "L",      "Jm_out", "tj_out", "t2_out", "t4_out", "t6_out"};
    EXPECT_EQ(format.labels, labels);
    bool units_found = false;
    for (const logreader::Record &r : log.records) {
        if (r.name == "FMTU" && r["FmtType"].u == type) {
            units_found = true;
            EXPECT_EQ(r["UnitIds"].text, "s-----------");
            EXPECT_EQ(r["MultIds"].text, "F-----------");
        }
    }
    EXPECT_TRUE(units_found);
}

TEST(SCurveLog, FirstInvalidPlanSinceStartLogsOneRecord)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat is needed";
    }
    TempDir dir;
    CardBoard board{dir.path()};
    ASSERT_TRUE(board.format_with_host_tools());
    EXPECT_TRUE(in_fresh_process([&] { ASSERT_TRUE(board.run([](sim::sdcard::SdCard &) { log_two_invalid_plans(); })); }));
}

}  // namespace

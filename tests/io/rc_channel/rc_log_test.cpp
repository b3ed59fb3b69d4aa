// The functions' log records on the host board's SD card: an AUXF record for every
// function run at start-up, by a switch and by the ground station, and the RC input
// after a switch ran.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "core/logger/log_structure.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/support/test_params.h"
#include "tests/io/rc_channel/rc_test_vehicle.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace rc_test;
using card_board::read_file;
using test_board::set_param;

// The logger's common records (the functions' records are named).
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,
};

TEST(RcAuxLog, FunctionsAndTheRcInputAreLoggedOnTheCard)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat is needed";
    }
    sim::board::testing::TempDir dir;
    on_board_with_card(dir.path(), [](Vehicle &v) {
        NV::FS().mkdir("/NVX/LOGS");
        NV_Logger &logger = Vehicle::make_logger();
        logger._params.backend_types.set(1);
        logger._params.log_disarmed.set(1);
        logger._params.min_MB_free.set(0);  // the card is far smaller than the default
        logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
        logtest::MainLoop loop(*new NV_Scheduler());
        ASSERT_TRUE(loop.passes_until([&] { return logger.logging_started(); }, 2000));
        loop.passes(400);  // the start of the log is written

        // Start-up: the emergency stop switch is high at boot, the pause switch in the middle.
        set_param("RC3_OPTION", float(AUX_FUNC::MOTOR_ESTOP));
        set_param("RC7_OPTION", float(AUX_FUNC::MAG_CAL));
        set_param("RC8_OPTION", float(AUX_FUNC::LOG_PAUSE));
        ASSERT_TRUE(v.frame_with({{3, 1950}, {7, 1100}, {8, 1500}}));
        v.channels.init();
        // A switch: compass calibration up while armed, refused but performed.
        hal.util->set_soft_armed(true);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(v.frame_with({{3, 1950}, {7, 1900}, {8, 1500}, {14, 1234}}));
            v.channels.read_aux_all();
            Vehicle::wait_ms(98);
        }
        // The ground station asks for the video power, which only a switch can set.
        EXPECT_FALSE(v.ch(7).run_aux_function(AUX_FUNC::VTX_POWER, AuxSwitchPos::HIGH,
                                              RC_Channel::AuxFuncTriggerSource::MAVLINK));
        // Paused: the periodic writers stop asking, records written directly still land.
        EXPECT_TRUE(logger.should_log(0xFFFF));
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(v.frame_with({{3, 1950}, {7, 1900}, {8, 1900}}));
            v.channels.read_aux_all();
            Vehicle::wait_ms(98);
        }
        EXPECT_TRUE(logger.log_paused());
        EXPECT_FALSE(logger.should_log(0xFFFF));
        hal.util->set_soft_armed(false);  // the card is not used from the main thread while armed
        loop.passes(1000);
        logger.StopLogging();

        const logreader::Log log = logreader::parse(read_file("/NVX/LOGS/00000001.BIN"));
        EXPECT_EQ(log.error, "");
        struct Auxf {
            uint64_t function, pos, source, result;
            bool operator==(const Auxf &o) const
            {
                return function == o.function && pos == o.pos && source == o.source && result == o.result;
            }
        };
        std::vector<Auxf> auxf;
        std::vector<const logreader::Record *> rcin;
        uint8_t auxf_id = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name == "AUXF") {
                auxf.push_back({r["function"].u, r["pos"].u, r["source"].u, r["result"].u});
                EXPECT_GT(r["TimeUS"].u, 0u);
                auxf_id = r.id;
            } else if (r.name == "RCIN") {
                rcin.push_back(&r);
            }
        }
        // Start-up (source 0), the switches (1), the ground station (3).
        const std::vector<Auxf> expected = {
            {31, 2, 0, 1}, {164, 1, 0, 1}, {31, 2, 1, 1}, {171, 2, 1, 1}, {164, 1, 1, 1}, {94, 2, 3, 0}, {164, 2, 1, 1},
        };
        EXPECT_EQ(auxf, expected);
        ASSERT_NE(auxf_id, 0);
        EXPECT_EQ(log.formats.at(auxf_id).format, "QHBBB");
        EXPECT_EQ(log.formats.at(auxf_id).labels,
                  (std::vector<std::string>{"TimeUS", "function", "pos", "source", "result"}));
        bool described = false;
        for (const logreader::Record &r : log.records) {
            if (r.name == "FMTU" && r["FmtType"].u == auxf_id) {
                EXPECT_EQ(r["UnitIds"].text, "s#---");
                EXPECT_EQ(r["MultIds"].text, "F----");
                described = true;
            }
        }
        EXPECT_TRUE(described);

        // One RC input record per read in which a function ran, with the channels.
        ASSERT_EQ(rcin.size(), 2u);
        const logreader::Record &first = *rcin[0];
        EXPECT_EQ(first["C3"].u, 1950u);
        EXPECT_EQ(first["C7"].u, 1900u);
        EXPECT_EQ(first["C8"].u, 1500u);
        EXPECT_EQ(first["C14"].u, 1234u);
        EXPECT_EQ(first["C1"].u, 1500u);
    });
}

}  // namespace

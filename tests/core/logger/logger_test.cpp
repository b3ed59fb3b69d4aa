// The front end, the backend base and the start-of-log writer over a backend that keeps
// the log in memory, read back with the independent reader.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "board/hal/rc_output.h"
#include "core/common/fwversion.h"
#include "core/internal_error/internal_error.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/logger_harness.h"

namespace {

using logtest::MemoryBackend;
using logtest::Rig;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint64_t SECOND = 1000000;

// Boots the board and runs `body` in the vehicle's setup.
bool on_board(const std::function<void()> &body)
{
    static std::function<void()> test_body;
    static bool finished;
    test_body = body;
    finished = false;
    TempDir dir;
    board_test::vehicle.on_setup = [] {
        test_body();
        finished = true;
    };
    board_test::BootedBoard board(dir.path());
    return board.boot->run_until([] { return finished; }, 900 * SECOND);
}

void ON_BOARD(const std::function<void()> &body)
{
    EXPECT_TRUE(in_fresh_process([&] { ASSERT_TRUE(on_board(body)); }));
}

// Where two lists of names first differ.
std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    for (size_t i = 0; i < got.size() || i < want.size(); i++) {
        const std::string g = i < got.size() ? got[i] : "<end>";
        const std::string w = i < want.size() ? want[i] : "<end>";
        if (g != w) {
            return "at " + std::to_string(i) + ": " + g + " instead of " + w;
        }
    }
    return "";
}

// The records a complete start of log holds, by name, in order.
std::vector<std::string> expected_start(const std::vector<std::string> &items)
{
    std::vector<std::string> out;
    for (uint8_t i = 0; i < logtest::FIXTURE_ROWS; i++) {
        out.push_back("FMT");
    }
    for (size_t i = 0; i < logtest::listed_parameters().size(); i++) {
        out.push_back("PARM");
    }
    out.insert(out.end(), LOG_UNIT_COUNT, "UNIT");
    out.insert(out.end(), LOG_MULTIPLIER_COUNT, "MULT");
    for (uint8_t i = 0; i < logtest::FIXTURE_ROWS; i++) {
        out.push_back("FMTU");
    }
    // Firmware string, OS line, VER, parameter space, RC protocol.
    const std::vector<std::string> sysinfo = {"MSG", "MSG", "VER", "MSG", "MSG"};
    out.insert(out.end(), sysinfo.begin(), sysinfo.end());
    char banner[50];
    if (hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
        out.push_back("MSG");
    }
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

void set_up_items()
{
    logtest::links.mission_commands = 3;
    logtest::links.mission_readable = {true, false, true};  // command 1 cannot be read
    logtest::links.rally = {{-350000000, 1490000000, 120, 1}};
    logtest::links.fence = {{98, 515000000, -1000000, 4, 0.0f}, {92, 515001000, -1001000, 0, 35.5f}};
}
const std::vector<std::string> ITEMS = {"MSG", "CMD", "CMD", "MSG", "RALY", "MSG", "FNCE", "FNCE"};

struct VehicleWriter {
    void write() { NV::logger()->Write_Message("vehicle start-up"); }
};

TEST(LoggerStart, LogOpensWithItsSelfDescriptionInOrder)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        set_up_items();
        static VehicleWriter vw;
        rig.logger->setVehicle_Startup_Writer(Functor::bind<VehicleWriter, &VehicleWriter::write>(&vw));
        rig.logger->_params.log_disarmed.set(1);
        rig.init();
        // The first write from the main thread opens the log and starts the writer.
        rig.loop->passes(1, [] {
            const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 1, 5);
            NV::logger()->WriteBlock(&r, sizeof(r));
        });
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 400));
        rig.loop->passes(1, [] {
            const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 2, -7);
            NV::logger()->WriteBlock(&r, sizeof(r));
        });

        const logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        EXPECT_FALSE(log.cut);
        EXPECT_EQ(log.consumed, mem->bytes.size());

        std::vector<std::string> want = expected_start(ITEMS);
        want.push_back("MSG");   // the vehicle's start-up writer
        want.push_back("TPLN");  // the record written after the start
        ASSERT_EQ(first_difference(logtest::names(log, "DSF"), want), "");
        EXPECT_EQ(mem->logs_started, 1u);

        // FMT in table order, each describing its row exactly.
        for (uint8_t i = 0; i < logtest::FIXTURE_ROWS; i++) {
            const logreader::Record &r = log.records[i];
            const LogStructure &s = logtest::fixture_table[i];
            EXPECT_EQ(r["Type"].u, s.msg_type);
            EXPECT_EQ(r["Length"].u, s.msg_len);
            EXPECT_EQ(r["Name"].text, s.name);
            EXPECT_EQ(r["Format"].text, s.format);
            EXPECT_EQ(r["Columns"].text, s.labels);
        }
        // A PARM for every parameter, with its value and default.
        const std::vector<logtest::ParamRow> params = logtest::listed_parameters();
        size_t at = logtest::FIXTURE_ROWS;
        for (const logtest::ParamRow &p : params) {
            const logreader::Record &r = log.records[at++];
            EXPECT_EQ(r["Name"].text, p.name);
            EXPECT_EQ(float(r["Value"].d), p.value) << p.name;
            EXPECT_EQ(float(r["Default"].d), p.default_value) << p.name;
        }
        EXPECT_EQ(log.records[logtest::FIXTURE_ROWS]["Name"].text, "LOG_BITMASK");
        // The units and multipliers tables as they stand.
        for (uint8_t i = 0; i < LOG_UNIT_COUNT; i++) {
            const logreader::Record &r = log.records[at++];
            EXPECT_EQ(char(r["Id"].i), log_Units[i].id);
            EXPECT_EQ(r["Label"].text, log_Units[i].label);
        }
        EXPECT_EQ(log.records[at - LOG_UNIT_COUNT]["Label"].text, "");
        EXPECT_EQ(log.records[at - 1]["Label"].text, "instance");
        const double mults[LOG_MULTIPLIER_COUNT] = {0, 1, 100, 10, 1, 0.10000000149011612, 0.009999999776482582,
                                                    0.0010000000474974513, 9.999999747378752e-05,
                                                    9.999999747378752e-06, 9.999999974752427e-07,
                                                    1.0000000116860974e-07, 9.999999717180685e-10,
                                                    3.5999999046325684, 3600};
        const char mult_ids[] = "-?210ABCDEFGI!/";
        for (uint8_t i = 0; i < LOG_MULTIPLIER_COUNT; i++) {
            const logreader::Record &r = log.records[at++];
            EXPECT_EQ(char(r["Id"].i), mult_ids[i]);
            EXPECT_EQ(r["Mult"].d, mults[i]) << mult_ids[i];
        }
        for (uint8_t i = 0; i < logtest::FIXTURE_ROWS; i++) {
            const logreader::Record &r = log.records[at++];
            const LogStructure &s = logtest::fixture_table[i];
            EXPECT_EQ(r["FmtType"].u, s.msg_type);
            EXPECT_EQ(r["UnitIds"].text, s.units);
            EXPECT_EQ(r["MultIds"].text, s.multipliers);
        }
        const NV_FWVersion &fw = NV::fwversion();
        EXPECT_EQ(log.records[at]["Message"].text, fw.fw_string);
        EXPECT_EQ(log.records[at + 1]["Message"].text, std::string("ChibiOS: ") + fw.os_hash_str);
        const logreader::Record &ver = log.records[at + 2];
        EXPECT_EQ(ver["BT"].u, fw.board_type);
        EXPECT_EQ(ver["BST"].u, fw.board_subtype);
        EXPECT_EQ(ver["Maj"].u * 100 + ver["Min"].u * 10 + ver["Pat"].u, fw.major * 100u + fw.minor * 10u + fw.patch);
        EXPECT_EQ(ver["FWS"].text, fw.fw_string);
        EXPECT_EQ(ver["NVJ"].u, 90u);
        EXPECT_EQ(log.records[at + 3]["Message"].text.rfind("Param space used: ", 0), 0u);
        EXPECT_EQ(log.records[at + 4]["Message"].text, "RC Protocol: None");
        at += 5;
        char banner[50];
        if (hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
            EXPECT_EQ(log.records[at++]["Message"].text, banner);
        }
        EXPECT_EQ(log.records[at]["Message"].text, "New mission");
        EXPECT_EQ(log.records[at + 1]["CNum"].u, 0u);
        EXPECT_EQ(log.records[at + 2]["CNum"].u, 2u);  // the unreadable command is skipped
        EXPECT_EQ(log.records[at + 2]["CTot"].u, 3u);
        EXPECT_EQ(log.records[at + 2]["Lat"].i, 515000002);
        EXPECT_EQ(log.records[at + 3]["Message"].text, "New rally");
        EXPECT_EQ(log.records[at + 4]["Lng"].i, 1490000000);
        EXPECT_EQ(log.records[at + 5]["Message"].text, "New fence");
        EXPECT_EQ(log.records[at + 7]["Radius"].d, 35.5);
        EXPECT_EQ(log.records[at + 8]["Message"].text, "vehicle start-up");
        EXPECT_EQ(log.records.back()["Value"].i, -7);

        // Every record starts with the two header bytes and its id.
        for (const logreader::Record &r : log.records) {
            EXPECT_EQ(mem->bytes[r.offset], 0xA3);
            EXPECT_EQ(mem->bytes[r.offset + 1], 0x95);
        }
        // A log cut at any byte parses up to the cut.
        for (size_t cut = 0; cut < mem->bytes.size(); cut++) {
            const logreader::Log part = logreader::parse(mem->bytes.data(), cut);
            ASSERT_EQ(part.error, "") << cut;
            size_t whole = 0;
            while (whole < log.records.size() && log.records[whole].offset + log.formats.at(log.records[whole].id).length <= cut) {
                whole++;
            }
            ASSERT_EQ(part.records.size(), whole) << cut;
            ASSERT_EQ(part.cut, part.consumed != cut) << cut;
        }
    });
}

TEST(LoggerStart, WriterSpreadsOverPassesWithinBudgetAndLosesNothingWhenRefused)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        set_up_items();
        rig.logger->_params.log_disarmed.set(1);
        rig.init();
        mem->cost_us = 40;
        mem->refuse_every = 3;

        // Outside a main-loop task there is no time left: nothing is written.
        mem->start_new_log();
        mem->WriteMoreStartupMessages();
        EXPECT_TRUE(mem->bytes.empty());

        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 2000));
        const logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        EXPECT_EQ(first_difference(logtest::names(log, "DSF"), expected_start(ITEMS)), "");
        EXPECT_GT(mem->refused, 50u);

        // Each pass's writing stays within about 1 ms of the pass start (one record over
        // the limit at most), and the start-up took many passes.
        std::set<uint64_t> passes_used;
        for (uint64_t t : mem->taken_at) {
            auto it = std::upper_bound(rig.loop->pass_starts.begin(), rig.loop->pass_starts.end(), t);
            ASSERT_NE(it, rig.loop->pass_starts.begin());
            const uint64_t start = *(it - 1);
            EXPECT_LE(t - start, 1000u + 2 * mem->cost_us);
            passes_used.insert(start);
        }
        EXPECT_GT(passes_used.size(), 5u);
        // Parameters are all distinct: none was written twice.
        std::set<std::string> parm_names;
        for (const logreader::Record &r : log.records) {
            if (r.name == "PARM") {
                EXPECT_TRUE(parm_names.insert(r["Name"].text).second) << r["Name"].text;
            }
        }
    });
}

TEST(LoggerStart, OtherThreadsWaitForTheFormatsAndUploadsRelogItems)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        set_up_items();
        rig.logger->_params.log_disarmed.set(1);
        rig.init();
        mem->start_new_log();

        // A write from another thread before the formats are out is refused.
        bool other_ok = true;
        card_board::on_other_thread([&] {
            const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 1, 1);
            other_ok = mem->WriteBlock(&r, sizeof(r));
        });
        EXPECT_FALSE(other_ok);
        EXPECT_TRUE(mem->bytes.empty());

        // A mission uploaded while the start-up runs is logged once.
        rig.loop->passes(1, [] { NV::logger()->Write_EntireMission(); });
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 400));
        auto count = [&](const char *text) {
            size_t n = 0;
            for (const logreader::Record &r : logreader::parse(mem->bytes).records) {
                n += r.name == "MSG" && r["Message"].text == text;
            }
            return n;
        };
        EXPECT_EQ(count("New mission"), 1u);
        // After the start-up an upload logs the mission again, and only the mission.
        rig.loop->passes(1, [] { NV::logger()->Write_EntireMission(); });
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 400));
        EXPECT_EQ(count("New mission"), 2u);
        EXPECT_EQ(count("New rally"), 1u);
        const logreader::Log log = logreader::parse(mem->bytes);
        EXPECT_EQ(log.records.back().name, "CMD");
    });
}

}  // namespace

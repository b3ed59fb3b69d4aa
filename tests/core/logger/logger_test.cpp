// The front end, the backend base and the start-of-log writer over a backend that keeps
// the log in memory, read back with the independent reader.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "board/hal/gpio.h"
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

// Runs the logger on a booted board with a backend that keeps the log in memory, then parses the
// bytes and compares them with the tables, parameters and links they came from. ON_BOARD starts a
// fresh process and on_board runs the body in the vehicle's setup; the body builds a Rig, sets
// parameters, calls init() and drives passes. A log opens at a permitted write, and records wanted
// after the start-up have to wait until allow_start_ekf() is true. Parameters and links are
// globals, which the fresh process keeps apart between tests.
constexpr uint64_t SECOND = 1000000;

// Boots the board and runs `body` in the vehicle's setup.
bool on_board(const std::function<void()> &body)
{
    // The setup hook captures nothing, so it reaches the body and the flag through statics; both
    // are set again on each call.
    static std::function<void()> test_body;
    static bool finished;
    test_body = body;
    finished = false;
    TempDir dir;
    board_test::vehicle.on_setup = [] {
        // A fatal assertion only returns from the body, so finished is still set afterwards and
        // the wait ends.
        test_body();
        finished = true;
    };
    // The hook has to be in place before the boot that calls it. The board is declared after the
    // directory it uses, so it is destroyed first, and it is off by the time on_board returns.
    board_test::BootedBoard board(dir.path());
    return board.boot->run_until([] { return finished; }, 900 * SECOND);
}

// `body` on the booted board, then `after` in the same process once the board is off.
void ON_BOARD(const std::function<void()> &body, const std::function<void()> &after = {})
{
    EXPECT_TRUE(in_fresh_process([&] {
        // When the body does not finish, this leaves the child's function, so `after` does not run
        // on results that were not produced.
        ASSERT_TRUE(on_board(body));
        if (after) {
            after();
        }
    }));
}

// Where two lists of names first differ.
std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    // Runs to the end of the longer list, so a missing or surplus tail is reported too: {A}
    // against {A, B} differs at 1. An empty result means the lists match.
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
    // The counts come from the live table, parameters and output driver, so the list has to be
    // built on the booted board after the Rig exists.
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

// Fills the global links through which the logger asks for mission, rally and fence items. It has
// to be called before the log opens, or the start-up would find no items to write.
void set_up_items()
{
    logtest::links.mission_commands = 3;
    logtest::links.mission_readable = {true, false, true};  // command 1 cannot be read
    logtest::links.rally = {{-350000000, 1490000000, 120, 1}};
    logtest::links.fence = {{98, 515000000, -1000000, 4, 0.0f}, {92, 515001000, -1001000, 0, 35.5f}};
}
// The names those items give: a MSG heading for each kind, two CMD for three commands less the
// unreadable one, one RALY and two FNCE.
const std::vector<std::string> ITEMS = {"MSG", "CMD", "CMD", "MSG", "RALY", "MSG", "FNCE", "FNCE"};

struct VehicleWriter {
    void write() { NV::logger()->Write_Message("vehicle start-up"); }
};

TEST(LoggerStart, LogOpensWithItsSelfDescriptionInOrder)
{
    // Filled by the body and read by the second function; both run in the same child process, so
    // the bytes carry over after the board is gone.
    std::vector<uint8_t> written;
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        set_up_items();
        // Bound by address, so it has to outlive the start-up that calls it.
        static VehicleWriter vw;
        rig.logger->setVehicle_Startup_Writer(Functor::bind<VehicleWriter, &VehicleWriter::write>(&vw));
        // Lets the log open although the vehicle is not armed.
        rig.logger->_params.log_disarmed.set(1);
        rig.init();
        // The first write from the main thread opens the log and starts the writer.
        rig.loop->passes(1, [] {
            // This record opens the log but is not expected in it: the wanted list below has a
            // single TPLN, from the second write.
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
            // Positions here and below index the unfiltered records, so they hold as long as no
            // DSF record falls inside the start-up.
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
        // A cursor that each block of checks moves on, so the blocks have to stay in log order.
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
        // The cursor has just passed the units, so at - LOG_UNIT_COUNT is the first of them and at
        // - 1 the last.
        EXPECT_EQ(log.records[at - LOG_UNIT_COUNT]["Label"].text, "");
        EXPECT_EQ(log.records[at - 1]["Label"].text, "instance");
        // The fractions are the nearest float widened to double, 0.1 being 0.10000000149011612, so
        // the values can be compared exactly.
        const double mults[LOG_MULTIPLIER_COUNT] = {0, 1, 100, 10, 1, 0.10000000149011612, 0.009999999776482582,
                                                    0.0010000000474974513, 9.999999747378752e-05,
                                                    9.999999747378752e-06, 9.999999974752427e-07,
                                                    1.0000000116860974e-07, 9.999999717180685e-10,
                                                    3.5999999046325684, 3600};
        // Runs parallel to mults by index: '2' goes with 100 and '!' with the float nearest 3.6.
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
        // rfind from position 0 tests for the prefix alone, leaving the rest of the line
        // unchecked.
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
        // at + 6 is the first fence item; the second was set up with the radius 35.5, which a
        // float holds exactly.
        EXPECT_EQ(log.records[at + 7]["Radius"].d, 35.5);
        EXPECT_EQ(log.records[at + 8]["Message"].text, "vehicle start-up");
        EXPECT_EQ(log.records.back()["Value"].i, -7);

        // Every record starts with the two header bytes and its id.
        for (const logreader::Record &r : log.records) {
            EXPECT_EQ(mem->bytes[r.offset], 0xA3);
            EXPECT_EQ(mem->bytes[r.offset + 1], 0x95);
        }
        written = mem->bytes;
    },
    // A log cut at any byte parses up to the cut. Checked off the board: the thousands
    // of parses take long, under the sanitizers above all, without the kernel calls
    // that the board's runaway guard waits for.
    [&] {
        const logreader::Log log = logreader::parse(written);
        for (size_t cut = 0; cut < written.size(); cut++) {
            const logreader::Log part = logreader::parse(written.data(), cut);
            ASSERT_EQ(part.error, "") << cut;
            size_t whole = 0;
            // Counts the records that end at or before the cut. With two 14-byte records and a cut
            // at 20, the first ends at 14 and the second at 28, so whole is 1.
            while (whole < log.records.size() && log.records[whole].offset + log.formats.at(log.records[whole].id).length <= cut) {
                whole++;
            }
            ASSERT_EQ(part.records.size(), whole) << cut;
            // The flag is set exactly when bytes are left over: in that example 14 of 20 bytes are
            // consumed. A cut on a record boundary, or at 0, leaves it false.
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
        // The log was opened by hand so that the writer can be called outside the loop; a record
        // that got through would show in bytes.
        mem->WriteMoreStartupMessages();
        EXPECT_TRUE(mem->bytes.empty());

        // Allows 2000 passes where other tests allow 400, as slow and refused writes stretch the
        // start-up.
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 2000));
        const logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        // Matching the usual order shows that a refused record is offered again before the writer
        // goes on to the next.
        EXPECT_EQ(first_difference(logtest::names(log, "DSF"), expected_start(ITEMS)), "");
        EXPECT_GT(mem->refused, 50u);

        // Each pass's writing stays within about 1 ms of the pass start (one record over
        // the limit at most), and the start-up took many passes.
        std::set<uint64_t> passes_used;
        for (uint64_t t : mem->taken_at) {
            // upper_bound finds the first pass that starts after t, so the one before it is the
            // pass t falls in. The assertion keeps the step back from leaving the list.
            auto it = std::upper_bound(rig.loop->pass_starts.begin(), rig.loop->pass_starts.end(), t);
            ASSERT_NE(it, rig.loop->pass_starts.begin());
            const uint64_t start = *(it - 1);
            // 1000 us plus two writes of 40 us gives a limit of 1080 us.
            EXPECT_LE(t - start, 1000u + 2 * mem->cost_us);
            passes_used.insert(start);
        }
        EXPECT_GT(passes_used.size(), 5u);
        // Parameters are all distinct: none was written twice.
        std::set<std::string> parm_names;
        for (const logreader::Record &r : log.records) {
            if (r.name == "PARM") {
                // insert() reports false for a name already in the set, so a parameter written
                // twice fails here.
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
        // Opens the log without running a pass, so the formats are still unwritten when the other
        // thread tries.
        mem->start_new_log();

        // A write from another thread before the formats are out is refused.
        bool other_ok = true;
        card_board::on_other_thread([&] {
            const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 1, 1);
            other_ok = mem->WriteBlock(&r, sizeof(r));
        });
        // other_ok began as true, so a write that did not run at all fails here as well.
        EXPECT_FALSE(other_ok);
        EXPECT_TRUE(mem->bytes.empty());

        // A mission uploaded while the start-up runs is logged once.
        rig.loop->passes(1, [] { NV::logger()->Write_EntireMission(); });
        ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 400));
        auto count = [&](const char *text) {
            size_t n = 0;
            for (const logreader::Record &r : logreader::parse(mem->bytes).records) {
                // The name is tested first, so Message is looked up on MSG records alone; the
                // result adds 0 or 1.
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
        // A CMD at the end shows that no rally, fence or other text followed the mission.
        EXPECT_EQ(log.records.back().name, "CMD");
    });
}

}  // namespace

namespace {

// Opens a log on the memory backend and runs the start-up to its end.
void open_log(Rig &rig, MemoryBackend *mem)
{
    // Logging has to be permitted already, by arming or by log_disarmed, or this write opens
    // nothing and the wait below fails.
    rig.loop->passes(1, [] {
        const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 0, 0);
        NV::logger()->WriteBlock(&r, sizeof(r));
    });
    ASSERT_TRUE(rig.loop->passes_until([&] { return mem->allow_start_ekf(); }, 400));
}

bool error_raised(NV_InternalError::error_t e)
{
    // Error bits stay set until they are cleared, so a test that looks for a new error has to zero
    // internal_errors first.
    return (NV::internalerror().internal_errors & uint32_t(e)) != 0;
}

// The index of the FMT record describing `name`, or -1.
int fmt_index(const logreader::Log &log, const std::string &name, size_t from = 0)
{
    for (size_t i = from; i < log.records.size(); i++) {
        if (log.records[i].name == "FMT" && log.records[i]["Name"].text == name) {
            return int(i);
        }
    }
    return -1;
}

TEST(LoggerNamed, IdsFromTheTopWithTheirFormatJustBeforeTheFirstRecordOfEachLog)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        rig.logger->_params.log_disarmed.set(1);
        rig.init();
        open_log(rig, mem);
        static const char *const NAMA = "NAMA";
        static const char *const NAMB = "NAMB";
        rig.loop->passes(1, [] {
            NV::logger()->Write(NAMA, "TimeUS,V", "Qf", NV_HAL::micros64(), 1.5);
            NV::logger()->Write(NAMB, "TimeUS,Q,Txt", "QBN", NV_HAL::micros64(), 300, "abc");
            NV::logger()->Write(NAMA, "TimeUS,V", "Qf", NV_HAL::micros64(), 2.5);
        });
        // Another thread writing a message new to this log gets the same id and no second FMT.
        card_board::on_other_thread([] { NV::logger()->Write(NAMA, "TimeUS,V", "Qf", NV_HAL::micros64(), 3.5); });

        logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        const int a = fmt_index(log, "NAMA");
        ASSERT_GE(a, 0);
        // Ids are handed out from 254 down: NAMA takes 254 and NAMB, written next, 253.
        EXPECT_EQ(log.records[a]["Type"].u, 254u);
        // 3 header bytes, 8 for the Q and 4 for the f.
        EXPECT_EQ(log.records[a]["Length"].u, 15u);
        EXPECT_EQ(log.records[a + 1].name, "FMTU");
        EXPECT_EQ(log.records[a + 1]["FmtType"].u, 254u);
        EXPECT_EQ(log.records[a + 1]["UnitIds"].text, "s?");  // TimeUS without given multipliers
        EXPECT_EQ(log.records[a + 1]["MultIds"].text, "F?");
        EXPECT_EQ(log.records[a + 2].name, "NAMA");
        EXPECT_EQ(log.records[a + 2]["V"].d, 1.5);
        const int b = fmt_index(log, "NAMB");
        // NAMA's FMT, FMTU and first record fill three places, so NAMB's description comes right
        // after them.
        ASSERT_EQ(b, a + 3);
        EXPECT_EQ(log.records[b]["Type"].u, 253u);
        // A B field holds up to 255; wrapping would turn 300 into 44.
        EXPECT_EQ(log.records[b + 2]["Q"].u, 255u);  // saturated, not wrapped
        EXPECT_EQ(log.records[b + 2]["Txt"].text, "abc");
        // The search starts past the first FMT, so -1 means that neither later write of NAMA
        // described it again.
        EXPECT_EQ(fmt_index(log, "NAMA", size_t(a) + 1), -1);
        size_t nama = 0;
        for (const logreader::Record &r : log.records) {
            nama += r.name == "NAMA";
        }
        EXPECT_EQ(nama, 3u);

        // A new log describes the message again before its first record there.
        const size_t first_log_end = mem->bytes.size();
        mem->stop_logging();
        open_log(rig, mem);
        rig.loop->passes(1, [] { NV::logger()->Write(NAMA, "TimeUS,V", "Qf", NV_HAL::micros64(), 4.5); });
        // The next log follows the first in the same buffer. Parsing its bytes alone shows that it
        // describes its messages itself and does not lean on the first log.
        std::vector<uint8_t> second(mem->bytes.begin() + long(first_log_end), mem->bytes.end());
        log = logreader::parse(second);
        ASSERT_EQ(log.error, "");
        const int again = fmt_index(log, "NAMA");
        ASSERT_GE(again, 0);
        EXPECT_EQ(log.records[again]["Type"].u, 254u);
        EXPECT_EQ(log.records[again + 2]["V"].d, 4.5);

        // A bad letter, or a format too long for its FMT, is never written.
        rig.loop->passes(1, [] {
            NV::logger()->Write("BADL", "A", "X", 1);
            NV::logger()->Write("LONG", "A", "BBBBBBBBBBBBBBBBB", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
        });
        EXPECT_TRUE(error_raised(NV_InternalError::error_t::mapfailure));
        EXPECT_EQ(fmt_index(logreader::parse(mem->bytes), "BADL"), -1);

        // Ids run out after the free ones from 254 down to 1.
        std::set<uint8_t> table_ids;
        for (const LogStructure &s : logtest::fixture_table) {
            table_ids.insert(s.msg_type);
        }
        // Ids 1 to 254, less the distinct ones in the table, less NAMA and NAMB. With 50 in the
        // table, 202 would be free. BADL and LONG must not have used one up.
        const size_t free_ids = 254 - table_ids.size() - 2;
        // One name more than there are ids. The vector gets its size at once and is static, so the
        // c_str() pointers stay valid for later writes.
        static std::vector<std::string> many(free_ids + 1);
        for (size_t i = 0; i < many.size(); i++) {
            many[i] = "M" + std::to_string(i);
        }
        // The bad writes above raised the same bit, which would hide whether the next writes raise
        // it.
        NV::internalerror().internal_errors = 0;
        rig.loop->passes(1, [] {
            for (size_t i = 0; i + 1 < many.size(); i++) {
                NV::logger()->Write(many[i].c_str(), "A", "B", 1);
            }
        });
        EXPECT_FALSE(error_raised(NV_InternalError::error_t::mapfailure));
        const size_t before = mem->bytes.size();
        rig.loop->passes(1, [] { NV::logger()->Write(many.back().c_str(), "A", "B", 1); });
        EXPECT_TRUE(error_raised(NV_InternalError::error_t::mapfailure));
        EXPECT_EQ(mem->bytes.size(), before);
        rig.loop->passes(1, [] { NV::logger()->Write(NAMA, "TimeUS,V", "Qf", NV_HAL::micros64(), 5.5); });
        EXPECT_EQ(logreader::parse(mem->bytes).records.back()["V"].d, 5.5);
        EXPECT_EQ(logreader::parse(mem->bytes).error, "");
    });
}

TEST(LoggerState, ShouldLogFollowsArmingDisarmedModeAndPersistence)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        rig.init();
        NV_Logger &logger = *rig.logger;
        auto arm = [&](bool armed) {
            // The HAL's armed state and the logger's are set separately, so both are moved
            // together.
            hal.util->set_soft_armed(armed);
            logger.set_vehicle_armed(armed);
        };
        auto wait_s = [](uint32_t s) {
            for (uint32_t i = 0; i < s; i++) {
                hal.scheduler->delay(1000);
            }
        };
        // 176126 is 131072 + 32768 + 8192 + 4094, so bits 1 to 11, 13, 15 and 17 are set: bit 4 is
        // in the mask and bit 0 is not.
        const uint32_t bit = 1U << 4;  // one of the default LOG_BITMASK bits
        EXPECT_FALSE(logger.should_log(bit));  // never armed
        arm(true);
        EXPECT_TRUE(logger.should_log(bit));
        EXPECT_FALSE(logger.should_log(1U << 0));  // not in LOG_BITMASK
        arm(false);
        // Checks at 14 s and 16 s put the end of the normal window between them.
        wait_s(14);
        EXPECT_TRUE(logger.should_log(bit));
        wait_s(2);
        EXPECT_FALSE(logger.should_log(bit));

        // The long window after the disarm methods that ask for it.
        arm(true);
        logger.set_long_log_persist(true);
        arm(false);
        // 149 s and 151 s bracket the long window in the same way.
        wait_s(149);
        EXPECT_TRUE(logger.should_log(bit));
        wait_s(2);
        EXPECT_FALSE(logger.should_log(bit));
        // Back to the normal window, which the 16 s wait after the arming failure relies on.
        logger.set_long_log_persist(false);

        // A failed arming attempt opens the window too.
        logger.arming_failure();
        EXPECT_TRUE(logger.should_log(bit));
        wait_s(16);
        EXPECT_FALSE(logger.should_log(bit));

        struct Case {
            int8_t disarmed;
            bool expected;
        };
        const bool usb = hal.gpio->usb_connected();
        // The windows have run out by now, so log_disarmed alone decides. Value 2 depends on USB,
        // so its expected result is worked out from the state read above.
        for (const Case &c : {Case{0, false}, Case{1, true}, Case{2, !usb}, Case{3, true}}) {
            logger._params.log_disarmed.set(c.disarmed);
            EXPECT_EQ(logger.should_log(bit), c.expected) << int(c.disarmed);
            EXPECT_EQ(logger.log_while_disarmed(), c.expected) << int(c.disarmed);
        }
        logger._params.log_disarmed.set(0);

        // Critical records go on after a disarm until the log ends, unless logs rotate at
        // disarm.
        arm(true);
        // Opened while armed, because log_disarmed is back at 0.
        open_log(rig, mem);
        arm(false);
        // 20 s is past the normal window, so a plain block is refused while the open log still
        // takes a critical one.
        wait_s(20);
        const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 9, 9);
        rig.loop->passes(1, [&] {
            EXPECT_FALSE(mem->WriteBlock(&r, sizeof(r)));
            EXPECT_TRUE(mem->WriteCriticalBlock(&r, sizeof(r)));
            logger._params.file_disarm_rot.set(1);
            EXPECT_FALSE(mem->WriteCriticalBlock(&r, sizeof(r)));
        });

        // LOG_MAX_FILES is kept within 2..500 and the correction saved.
        logger._params.max_log_files.set(1000);
        EXPECT_EQ(logger.get_max_num_logs(), 500u);
        // Calling get_max_num_logs() is what corrects the stored value: 1000 becomes 500 here, and
        // 1 gives 2 below.
        EXPECT_EQ(logger._params.max_log_files.get(), 500);
        logger._params.max_log_files.set(1);
        EXPECT_EQ(logger.get_max_num_logs(), 2u);
    });
}

TEST(LoggerRecords, CommonRecordsCarryTheirFields)
{
    ON_BOARD([&] {
        MemoryBackend *mem;
        Rig rig = Rig::make(0, &mem);
        rig.logger->_params.log_disarmed.set(1);
        logtest::links.rc_present = true;
        for (uint8_t i = 0; i < 16; i++) {
            // Channel values differ by index, so a shifted field would show: C1 is 1000 and C16 is
            // 1015.
            logtest::links.rc.radio_in[i] = uint16_t(1000 + i);
        }
        logtest::links.rc.override_mask = 0x21;
        logtest::links.rc.has_valid_input = true;
        logtest::links.rc.in_failsafe = true;
        // Bits count from 0, so 0xF << 14 sets bits 14 to 17.
        logtest::links.gpio_outputs = 0xF << 14;  // outputs 15-18 are pins
        logtest::links.compasses = {{Vector3f(100.0f, -40000.0f, 1e9f), Vector3f(1, 2, 3), Vector3f(-4, 5, 6), true, 777}};
        rig.init();
        open_log(rig, mem);
        const size_t start = mem->bytes.size();
        rig.loop->passes(1, [] {
            NV_Logger &l = *NV::logger();
            l.Write_Event(10);
            l.Write_Error(12, 2);
            l.Write_Mode(5, 2);
            l.Write_Parameter("SOME_PARAM", 3.25f);
            l.Write_MessageF("%s", "0123456789012345678901234567890123456789012345678901234567890123456789012345678X");
            l.Write_RCIN();
            l.Write_RCOUT();
            l.Write_RSSI();  // no RSSI object: nothing
            l.Write_Power();
            l.Write_Compass();
            mavlink_radio_status_t rad{};
            rad.rxerrors = 7;
            rad.fixed = 8;
            rad.rssi = 200;
            l.Write_Radio(rad);
            mavlink_command_int_t cmd{};
            cmd.command = 400;
            cmd.x = -5;
            cmd.z = 1.25f;
            l.Write_Command(cmd, 255, 190, 0, true);
            l.Write_ServoStatus(1234, 3, 0.5f, 1.0f, 2.0f, 50, 0.25f, 12.0f, 1.5f, 40.0f, 35.0f, 1);
            NV_PIDInfo pid{};
            pid.target = 1.0f;
            pid.slew_rate = 10.0f;
            pid.reset = true;
            pid.I_term_set = true;
            l.Write_PID(LOG_PIDR_MSG, pid);
            l.Write_SRTL(true, 10, 300, 2, Vector3f(1.0f, 2.0f, -3.0f));
            l.Write_PSCD(100.0f, 200.0f, 300.0f, 400.0f, 500.0f, 600.0f, 700.0f, 800.0f);
            l.Write_RallyPoint(2, 1, {-350000000, 1490000000, -5, 3});
        });
        const logreader::Log log = logreader::parse(mem->bytes);
        ASSERT_EQ(log.error, "");
        std::vector<const logreader::Record *> recs;
        for (const logreader::Record &r : log.records) {
            if (r.offset >= start && r.name != "DSF") {
                recs.push_back(&r);
            }
        }
        std::vector<std::string> got;
        for (const logreader::Record *r : recs) {
            got.push_back(r->name);
        }
        // Write_RCIN gives two records, RCIN and RCI2, and Write_RSSI gives none.
        const std::vector<std::string> want = {"EV",  "ERR", "MODE", "PARM", "MSG",  "RCIN", "RCI2", "RCOU", "POWR",
                                               "MAG", "RAD", "MAVC", "CSRV", "PIDR", "SRTL", "PSCD", "RALY"};
        ASSERT_EQ(first_difference(got, want), "");
        const logreader::Record &ev = *recs[0], &err = *recs[1], &mode = *recs[2], &parm = *recs[3],
                                &msg = *recs[4], &rcin = *recs[5], &rci2 = *recs[6], &rcou = *recs[7],
                                &powr = *recs[8], &mag = *recs[9], &rad = *recs[10], &mavc = *recs[11],
                                &csrv = *recs[12], &pid = *recs[13], &srtl = *recs[14], &psc = *recs[15],
                                &raly = *recs[16];
        EXPECT_EQ(ev["Id"].u, 10u);
        EXPECT_EQ(err["Subsys"].u, 12u);
        EXPECT_EQ(err["ECode"].u, 2u);
        EXPECT_EQ(mode["Mode"].u, 5u);
        EXPECT_EQ(mode["ModeNum"].u, 5u);
        EXPECT_EQ(mode["Rsn"].u, 2u);
        EXPECT_EQ(parm["Name"].text, "SOME_PARAM");
        EXPECT_EQ(parm["Value"].d, 3.25);
        // The no-value marker is one bit pattern everywhere.
        EXPECT_EQ(parm["Default"].float_bits, LOG_NO_VALUE_BITS);
        // The bits are compared as well because a NaN is not equal even to itself.
        EXPECT_TRUE(std::isnan(parm["Default"].d));
        EXPECT_EQ(powr["Vcc"].float_bits, LOG_NO_VALUE_BITS);
        EXPECT_EQ(powr["VServo"].float_bits, LOG_NO_VALUE_BITS);
        EXPECT_EQ(powr["Safety"].u & 4u, 0u);
        // The record holds 64 characters; the rest of the text, with its closing X, is dropped.
        EXPECT_EQ(msg["Message"].text, "0123456789012345678901234567890123456789012345678901234567890123");
        EXPECT_EQ(rcin["C1"].u, 1000u);
        EXPECT_EQ(rcin["C14"].u, 1013u);
        EXPECT_EQ(rci2["C15"].u, 1014u);
        EXPECT_EQ(rci2["C16"].u, 1015u);
        EXPECT_EQ(rci2["OMask"].u, 0x21u);
        // Bits 0 and 1, from has_valid_input and in_failsafe, which were both set above.
        EXPECT_EQ(rci2["Flags"].u, 3u);
        EXPECT_EQ(rcou["C1"].u, hal.rcout->read(0));
        EXPECT_EQ(mag["I"].u, 0u);
        EXPECT_EQ(mag["MagX"].i, 100);
        // A signed 16-bit field takes -32768 to 32767, so -40000 and 1e9 stop at its ends.
        EXPECT_EQ(mag["MagY"].i, -32768);  // saturated
        EXPECT_EQ(mag["MagZ"].i, 32767);
        EXPECT_EQ(mag["MOX"].i, -4);
        EXPECT_EQ(mag["Health"].u, 1u);
        EXPECT_EQ(mag["S"].u, 777u);
        EXPECT_EQ(rad["RSSI"].u, 200u);
        EXPECT_EQ(rad["RxErrors"].u, 7u);
        EXPECT_EQ(rad["Fixed"].u, 8u);
        EXPECT_EQ(mavc["Cmd"].u, 400u);
        EXPECT_EQ(mavc["SS"].u, 255u);
        EXPECT_EQ(mavc["SC"].u, 190u);
        EXPECT_EQ(mavc["X"].i, -5);
        EXPECT_EQ(mavc["Z"].d, 1.25);
        EXPECT_EQ(mavc["WL"].u, 1u);
        EXPECT_EQ(csrv["TimeUS"].u, 1234u);
        EXPECT_EQ(csrv["Pow"].u, 50u);
        EXPECT_EQ(csrv["PCBT"].d, 35.0);
        EXPECT_EQ(pid["Tar"].d, 1.0);
        EXPECT_EQ(pid["SRate"].d, 10.0);
        // reset and I_term_set were the two flags set, and together they give 4 + 8 = 12.
        EXPECT_EQ(pid["Flags"].u, 12u);
        EXPECT_EQ(srtl["MaxPts"].u, 300u);
        EXPECT_EQ(srtl["D"].d, -3.0);
        // The inputs are divided by 100, so 100 becomes 1 and 800 becomes 8; the float comparison
        // allows for rounding.
        EXPECT_FLOAT_EQ(float(psc["TPD"].d), 1.0f);
        EXPECT_FLOAT_EQ(float(psc["AD"].d), 8.0f);
        EXPECT_EQ(raly["Seq"].u, 1u);
        EXPECT_EQ(raly["Alt"].i, -5);
        EXPECT_EQ(raly["Flags"].u, 3u);
    });
}

}  // namespace

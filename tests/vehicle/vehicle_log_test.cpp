// The vehicle's log on the host board's SD card, read back by the tests' own log reader:
// the descriptions of every message, the start-up records, the mode at boot, the vehicle
// state once a second and the control-tuning record.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/vehicle_board.h"
#include "vehicle/log_structure.h"
#include "vehicle/log_structure_table.h"

namespace {

using namespace vehicle_test;
using logreader::Record;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The state word's flags set once start-up has finished: initialised and parameters
// initialised.
constexpr uint64_t INITIALISED_BIT = 1U << 13;
constexpr uint64_t PARAMS_INITIALISED_BIT = 1U << 22;

// The vehicle with its card, no pilot's radio (the mode switch stays unread) and a
// ground station that sends its heartbeats, started.
void start_with_card(VehicleBoard &board)
{
    board.world.faults().radio_lost = true;
    board.peer_heartbeats = true;
    board.start();
}

VehicleBoardOptions card_options()
{
    VehicleBoardOptions options;
    options.card = true;
    return options;
}

class VehicleLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
    }

    // A boot that stores parameters, which apply from the next boot.
    void configure(const std::map<std::string, float> &values)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoard board(dir.path());
            board.start();
            board.set_params(values);
            board.run(3 * SECOND);
        }));
    }

    // A boot with the card and `seconds` of running; then the log, with the bytes it was
    // read from.
    void with_card(uint64_t seconds, const std::function<void(const logreader::Log &, const std::string &)> &check)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoard board(dir.path(), card_options());
            start_with_card(board);
            board.run(seconds * SECOND);
            const std::string bytes = card_board::read_last_log(board.card_image);
            const logreader::Log log = logreader::parse(bytes);
            EXPECT_EQ(log.error, "");
            check(log, bytes);
        }));
    }

    TempDir dir;
};

std::vector<const Record *> records(const logreader::Log &log, const std::string &name)
{
    std::vector<const Record *> out;
    for (const Record &r : log.records) {
        if (r.name == name) {
            out.push_back(&r);
        }
    }
    return out;
}

// Records of `name` (of the estimator's first lane for its per-lane records) per second
// over the last two seconds of the log.
double rate_hz(const logreader::Log &log, const std::string &name)
{
    constexpr uint64_t WINDOW_US = 2000000;
    uint64_t end_us = 0;
    for (const Record &r : log.records) {
        end_us = std::max<uint64_t>(end_us, r["TimeUS"].u);
    }
    size_t count = 0;
    for (const Record *r : records(log, name)) {
        count += (*r)["TimeUS"].u + WINDOW_US > end_us && (*r)["C"].u == 0 ? 1 : 0;
    }
    return double(count) / (double(WINDOW_US) * 1e-6);
}

// The FMT record the logger writes for `row`, as bytes.
std::string fmt_bytes(const LogStructure &row)
{
    std::string b(89, '\0');
    b[0] = char(0xA3);
    b[1] = char(0x95);
    b[2] = char(128);
    b[3] = char(row.msg_type);
    b[4] = char(row.msg_len);
    memcpy(&b[5], row.name, strlen(row.name));
    memcpy(&b[9], row.format, strlen(row.format));
    memcpy(&b[25], row.labels, strlen(row.labels));
    return b;
}

TEST_F(VehicleLog, DescriptionsStartUpRecordsAndTheStateOnceASecond)
{
    configure({{"LOG_DISARMED", 1}});
    with_card(4, [&](const logreader::Log &log, const std::string &bytes) {
        // An FMT for every row of the vehicle's table (libraries describe their own
        // messages of no fixed layout as they write them); the vehicle's own rows byte
        // for byte.
        std::map<uint8_t, const Record *> fmts;
        for (const Record *r : records(log, "FMT")) {
            fmts[uint8_t(r->fields[0].u)] = r;
        }
        for (uint8_t i = 0; i < vehicle_log_structure_count; i++) {
            const LogStructure &row = vehicle_log_structure[i];
            ASSERT_EQ(fmts.count(row.msg_type), 1u) << row.name;
            const logreader::Format &f = log.formats.at(row.msg_type);
            EXPECT_EQ(f.name, row.name);
            EXPECT_EQ(f.format, row.format);
            EXPECT_EQ(f.length, row.msg_len);
        }
        for (uint8_t i = uint8_t(vehicle_log_structure_count - 11); i < vehicle_log_structure_count; i++) {
            const LogStructure &row = vehicle_log_structure[i];
            EXPECT_EQ(bytes.substr(fmts[row.msg_type]->offset, 89), fmt_bytes(row)) << row.name;
        }

        // The mode at boot: Stabilize, entered as INITIAL_MODE.
        const std::vector<const Record *> modes = records(log, "MODE");
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ((*modes[0])["Mode"].u, 0u);
        EXPECT_EQ((*modes[0])["ModeNum"].u, 0u);
        EXPECT_EQ((*modes[0])["Rsn"].u, 26u);

        // The vehicle's state word every second, once start-up has finished.
        std::vector<const Record *> states;
        for (const Record *r : records(log, "DU32")) {
            if ((*r)["Id"].u == 7) {
                states.push_back(r);
            }
        }
        ASSERT_GE(states.size(), 3u);
        for (size_t i = 0; i < states.size(); i++) {
            const uint64_t value = (*states[i])["Value"].u;
            EXPECT_EQ(value & (INITIALISED_BIT | PARAMS_INITIALISED_BIT), INITIALISED_BIT | PARAMS_INITIALISED_BIT);
            if (i > 0) {
                EXPECT_NEAR(double((*states[i])["TimeUS"].u - (*states[i - 1])["TimeUS"].u), 1e6, 20e3);
            }
        }

        // Control tuning in a mode with the pilot's throttle: no height target, no
        // climb-rate target; the unknown distances carry the no-value NaN.
        const std::vector<const Record *> ctun = records(log, "CTUN");
        ASSERT_GE(ctun.size(), 10u);
        for (const Record *r : ctun) {
            EXPECT_EQ((*r)["DAlt"].d, 0.0);
            EXPECT_EQ((*r)["DCRt"].i, 0);
            EXPECT_EQ((*r)["DSAlt"].float_bits, LOG_NO_VALUE_BITS);
            EXPECT_EQ((*r)["TAlt"].float_bits, LOG_NO_VALUE_BITS);
            EXPECT_GE((*r)["ThH"].d, 0.0);
        }
    });
}

// The logging tasks: the attitude and the PIDs at the loop rate with the fast attitude bit,
// at 10 Hz without it (the attitude with the medium bit); the PIDs only with their bit; the
// estimator at 25 Hz with the fast attitude bit, at 10 Hz without.
TEST_F(VehicleLog, AttitudePidsAndTheEstimatorAtTheRatesTheLogBitsSelect)
{
    struct Case {
        const char *what;
        uint32_t bitmask;
        double att_hz;
        double pid_hz;
        double ekf_hz;
    };
    const Case cases[] = {
        {"the default bits", 176126, 10, 0, 10},
        {"medium attitude and PIDs", log_bit::ATTITUDE_MED | log_bit::PID, 10, 10, 10},
        {"fast attitude and PIDs", log_bit::ATTITUDE_FAST | log_bit::PID, 400, 400, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        configure({{"LOG_DISARMED", 1}, {"LOG_BITMASK", float(c.bitmask)}});
        with_card(3, [&](const logreader::Log &log, const std::string &) {
            // Within a tenth, and none where none is due.
            auto expect_rate = [&](const char *name, double hz) {
                EXPECT_NEAR(rate_hz(log, name), hz, hz * 0.1) << name;
            };
            expect_rate("ATT", c.att_hz);
            expect_rate("RATE", c.att_hz);
            for (const char *pid : {"PIDR", "PIDP", "PIDY", "PIDA"}) {
                expect_rate(pid, c.pid_hz);
            }
            // Stabilize flies without position: no horizontal velocity PIDs.
            expect_rate("PIDN", 0);
            expect_rate("XKF1", c.ekf_hz);
        });
    }
}

// INITIAL_MODE naming no mode: the vehicle falls back to Stabilize, which the log's
// start-up MODE record gives with its reason; the ground station hears the refusal. The
// refusal's error record is written when it happens, here when the ground station asks
// for the same number once the log runs.
TEST_F(VehicleLog, AnInitialModeWithoutAModeFallsBackToStabilize)
{
    configure({{"LOG_DISARMED", 1}, {"INITIAL_MODE", 12}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), card_options());
        start_with_card(board);
        EXPECT_TRUE(board.run_until(
            [&] {
                const std::vector<std::string> texts = status_texts(board.gcs);
                return std::find(texts.begin(), texts.end(), "No such mode 12") != texts.end();
            },
            2 * SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::BOOT_FALLBACK);
        board.run(2 * SECOND);
        mavlink_set_mode_t request{};
        request.target_system = VEHICLE_SYSID;
        request.base_mode = 1;
        request.custom_mode = 12;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SET_MODE, request);
        board.run(SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(board.card_image));
        EXPECT_EQ(log.error, "");
        const std::vector<const Record *> modes = records(log, "MODE");
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ((*modes[0])["ModeNum"].u, 0u);
        EXPECT_EQ((*modes[0])["Rsn"].u, 33u);
        size_t refusals = 0;
        for (const Record *r : records(log, "ERR")) {
            refusals += (*r)["Subsys"].u == 10 && (*r)["ECode"].u == 12 ? 1 : 0;
        }
        EXPECT_EQ(refusals, 1u);
        bool logged_text = false;
        for (const Record *r : records(log, "MSG")) {
            logged_text |= (*r)["Message"].text == "No such mode 12";
        }
        EXPECT_TRUE(logged_text);
    }));
}

// The data records follow any of the first sixteen bits: a log of the fast IMU alone
// holds none.
TEST_F(VehicleLog, NoDataRecordsWithoutALogBitOfTheirs)
{
    configure({{"LOG_DISARMED", 1}, {"LOG_BITMASK", float(log_bit::IMU_FAST)}});
    with_card(3, [&](const logreader::Log &log, const std::string &) {
        EXPECT_FALSE(records(log, "IMU").empty());
        EXPECT_TRUE(records(log, "DU32").empty());
        EXPECT_TRUE(records(log, "D32").empty());
        EXPECT_TRUE(records(log, "CTUN").empty());
    });
}

}  // namespace

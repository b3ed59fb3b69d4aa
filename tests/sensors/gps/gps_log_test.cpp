// The GPS library's records in the vehicle's log on the host board's card, read
// back from the card's image: a moving-baseline pair of receiver models (base on serial
// 2, rover on serial 3) gives GPS, GPA, GPYW, the primary change events and the u-blox
// monitor and raw records; a u-blox 6 gives the older raw records.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sensors/gps/gps_board.h"
#include "tests/sim/board/fresh_process.h"

namespace gps_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Receiver = sim::devices::UbloxReceiver;
using Params = std::vector<std::pair<const char *, float>>;

Receiver::Options chip(Receiver::Chip c)
{
    Receiver::Options o;
    o.chip = c;
    return o;
}

class GpsLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
        ASSERT_TRUE(card.format_with_host_tools());
    }

    // Sets the parameters in one boot, then boots again with the card for `us` with the
    // receivers on serial 3 and, when given, serial 2; `during` runs after each second.
    // Instance 0 takes the first GPS port: serial 2 when it has one.
    void fly(const Params &params, const Receiver::Options &serial3, const Receiver::Options *serial2, uint64_t us,
             const std::function<void(ReceiverBoard &, uint64_t)> &during = {})
    {
        EXPECT_TRUE(in_fresh_process([&] {
            GpsBoard board(dir.path());
            board.run(SECOND);
            board.set_params(params);
        }));
        EXPECT_TRUE(in_fresh_process([&] {
            ReceiverBoard board = serial2 != nullptr ? ReceiverBoard(dir.path(), serial3, *serial2)
                                                     : ReceiverBoard(dir.path(), serial3);
            sim::sdcard::SdCard sd(card.image(), card_board::CARD_BLOCKS);
            std::string error;
            ASSERT_TRUE(sd.open(&error)) << error;
            sd.attach(3, mcu::line(mcu::PORT_C, 13));
            for (uint64_t t = 0; t < us; t += SECOND) {
                board.run(SECOND);
                if (during) {
                    during(board, t + SECOND);
                }
            }
        }));
    }

    // The newest log on the card, parsed.
    logreader::Log newest_log()
    {
        const card_board::Shell list = card_board::shell("mdir -b -i " + card.image() + " ::/NVX/LOGS");
        std::string newest;
        size_t at = 0;
        while ((at = list.output.find(".BIN", at)) != std::string::npos) {
            const size_t start = list.output.rfind('/', at) + 1;
            newest = std::max(newest, list.output.substr(start, at + 4 - start));
            at += 4;
        }
        EXPECT_FALSE(newest.empty()) << list.output;
        const card_board::Shell copy =
            card_board::shell("mcopy -n -i " + card.image() + " ::/NVX/LOGS/" + newest + " - 2>/dev/null");
        return logreader::parse(copy.output);
    }

    static std::vector<const logreader::Record *> all(const logreader::Log &log, const std::string &name)
    {
        std::vector<const logreader::Record *> out;
        for (const logreader::Record &r : log.records) {
            if (r.name == name) {
                out.push_back(&r);
            }
        }
        return out;
    }

    TempDir dir;
    card_board::CardBoard card{dir.path()};
};

TEST_F(GpsLog, AMovingBaselinePairLogsFixesYawPrimaryChangesAndItsMonitors)
{
    const Params params = {
        {"GPS_TYPE", 17},  {"GPS_TYPE2", 18},     {"SERIAL2_PROTOCOL", 5}, {"GPS_POS1_X", 0.5f},
        {"LOG_DISARMED", 1}, {"GPS_RAW_DATA", 1},
    };
    Receiver::Options base = chip(Receiver::Chip::F9);
    Receiver::Options rover = chip(Receiver::Chip::F9);
    rover.base_antenna_body = {0.5, 0.0, 0.0};
    // The base drops to 2D for a while (board time): the rover is primary meanwhile.
    constexpr uint64_t degraded_us = 90 * SECOND;
    constexpr uint64_t restored_us = 105 * SECOND;
    fly(params, rover, &base, 120 * SECOND, [&](ReceiverBoard &board, uint64_t t) {
        if (t == degraded_us) {
            board.receiver2->faults().satellites = 3;
        } else if (t == restored_us) {
            board.receiver2->faults().satellites = -1;
        }
    });

    const logreader::Log log = newest_log();
    EXPECT_TRUE(log.error.empty()) << log.error;
    std::map<uint64_t, std::vector<const logreader::Record *>> gps_by_instance;
    for (const logreader::Record *r : all(log, "GPS")) {
        gps_by_instance[r->operator[]("I").u].push_back(r);
    }
    ASSERT_GT(gps_by_instance[0].size(), 100u);
    ASSERT_GT(gps_by_instance[1].size(), 100u);
    const logreader::Record &last_base = *gps_by_instance[0].back();
    EXPECT_EQ(last_base["Status"].u, 3u);
    EXPECT_EQ(last_base["NSats"].u, 14u);
    EXPECT_EQ(last_base["U"].u, 1u) << "the base is primary at the end";
    const sim::world::Home home;
    EXPECT_NEAR(double(last_base["Lat"].i) * 1e-7, home.lat_deg, 3e-5);
    EXPECT_NEAR(double(last_base["Lng"].i) * 1e-7, home.lon_deg, 3e-5);
    EXPECT_EQ(last_base["GWk"].u, 2264u) << "the world starts on 1 June 2023";
    // Some base records from the degraded stretch are 2D, with the rover primary.
    bool base_2d = false;
    for (const logreader::Record *r : gps_by_instance[0]) {
        base_2d |= (*r)["Status"].u == 2 && (*r)["U"].u == 0;
    }
    EXPECT_TRUE(base_2d);

    const std::vector<const logreader::Record *> gpa = all(log, "GPA");
    ASSERT_FALSE(gpa.empty());
    EXPECT_EQ((*gpa.back())["HAcc"].u, 80u);
    EXPECT_EQ((*gpa.back())["SAcc"].u, 20u);
    EXPECT_EQ((*gpa.back())["VV"].u, 1u);
    EXPECT_NEAR((*gpa.back())["Delta"].u, 200, 30);

    // The rover's baselines: half a metre, the base ahead of it; checked against the
    // attitude reference's, the yaw is taken.
    const std::vector<const logreader::Record *> yaw = all(log, "GPYW");
    ASSERT_GT(yaw.size(), 100u);
    EXPECT_EQ((*yaw.back())["Id"].u, 1u);
    EXPECT_NEAR((*yaw.back())["RDist"].d, 0.5, 0.01);
    EXPECT_NEAR((*yaw.back())["RHD"].d, 180.0, 0.1);
    EXPECT_EQ((*yaw.back())["OK"].u, 1u);

    // Event 67 on each change of primary: to the rover and back.
    std::vector<uint64_t> changes;
    for (const logreader::Record *r : all(log, "EV")) {
        if ((*r)["Id"].u == 67) {
            changes.push_back((*r)["TimeUS"].u);
        }
    }
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_GT(changes[0], degraded_us);
    EXPECT_LT(changes[0], degraded_us + SECOND);
    EXPECT_GT(changes[1], restored_us);
    EXPECT_LT(changes[1], restored_us + SECOND);

    // The receivers' monitors once a second, and their raw measurements.
    const std::vector<const logreader::Record *> ubx1 = all(log, "UBX1");
    ASSERT_GT(ubx1.size(), 50u);
    EXPECT_EQ((*ubx1.back())["jamInd"].u, 12u);
    EXPECT_EQ((*ubx1.back())["noisePerMS"].u, 82u);
    EXPECT_EQ((*ubx1.back())["config"].u, 0u);
    EXPECT_GT(all(log, "UBX2").size(), 50u);
    const std::vector<const logreader::Record *> rawh = all(log, "GRXH");
    ASSERT_GT(rawh.size(), 100u);
    EXPECT_EQ((*rawh.back())["numMeas"].u, 14u);
    EXPECT_EQ((*rawh.back())["week"].u, 2264u);
    // One record per signal (the log may drop a few when its buffer is full).
    const std::vector<const logreader::Record *> raws = all(log, "GRXS");
    ASSERT_GE(double(raws.size()), 0.9 * 14 * double(rawh.size()));
    EXPECT_NEAR((*raws.back())["prMes"].d, 2.02e7, 2e6);
}

TEST_F(GpsLog, AUblox6LogsItsRawMeasurements)
{
    const Params params = {{"LOG_DISARMED", 1}, {"GPS_RAW_DATA", 1}};
    fly(params, chip(Receiver::Chip::UBLOX6), nullptr, 60 * SECOND);
    const logreader::Log log = newest_log();
    EXPECT_TRUE(log.error.empty()) << log.error;
    const std::vector<const logreader::Record *> raw = all(log, "GRAW");
    ASSERT_GT(raw.size(), 14u * 20);
    EXPECT_EQ((*raw.back())["numSV"].u, 14u);
    EXPECT_EQ((*raw.back())["Week"].i, 2264);
    EXPECT_NEAR((*raw.back())["prMes"].d, 2.02e7, 2e6);
    EXPECT_TRUE(all(log, "GRXH").empty());
    // The 68-byte monitor of this chip.
    ASSERT_FALSE(all(log, "UBX1").empty());
    EXPECT_EQ((*all(log, "UBX1").back())["jamInd"].u, 12u);
}

}  // namespace
}  // namespace gps_test

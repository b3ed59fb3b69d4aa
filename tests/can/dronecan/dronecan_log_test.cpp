// The DroneCAN node's records on the SD card: the bus statistics every second, each
// node's identity once per log, and the actuators' status.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "sim/sdcard/sd_card.h"
#include "tests/can/dronecan/dronecan_board.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"

namespace {

using namespace dronecan_test;
using sim::board::testing::in_fresh_process;

// Runs the node against two simulated peers with a memory card inserted, then checks the log that
// is left on the card. The board lives and ends inside the fresh process, and the parsing starts
// after that, from the card image alone. records() picks one message type out of the parsed log in
// file order, and u64_le() turns the halves of a unique id into the numbers the log stores.
class DroneCANLog : public card_board::FormattedCardTest {};

// The result points into log.records, so the log must outlive it and stay unchanged meanwhile. A
// name that never occurs gives an empty vector.
std::vector<const logreader::Record *> records(const logreader::Log &log, const char *name)
{
    std::vector<const logreader::Record *> out;
    for (const logreader::Record &r : log.records) {
        if (r.name == name) {
            out.push_back(&r);
        }
    }
    return out;
}

// Byte 7 is shifted in first and ends up highest, so the bytes 01 02 followed by zeros give
// 0x0201.
uint64_t u64_le(const uint8_t *bytes)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

TEST_F(DroneCANLog, StatisticsNodesAndActuators)
{
    store_params(dir.path(), node_params({{"LOG_DISARMED", 1}, {"BRD_SAFETY_DEFLT", 0}}));
    // Mask 1 selects output 1 alone, which is the Id that CSRV is checked for below.
    store_params(dir.path(), {{"CAN_D1_UC_SRV_BM", 1}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        const std::unique_ptr<sim::sdcard::SdCard> card = insert_card();
        sim::can::DroneCanPeer esc(can.bus, 30, unique_id(1), "sim.esc");
        sim::can::DroneCanActuatorNode actuators(can.bus, 41, unique_id(6));
        can.start();
        // Long enough for the verification round to ask every node once while logging.
        can.board.run(22 * SECOND);
    }));
    const logreader::Log log = logreader::parse(card_board::read_last_log(image));
    ASSERT_EQ(log.error, "");

    const auto cans = records(log, "CANS");
    ASSERT_GE(cans.size(), 15u);
    for (size_t i = 1; i < cans.size(); i++) {
        // The subtraction is unsigned: a timestamp that ran backwards would wrap to a huge gap and
        // fail the upper bound.
        const uint64_t gap = (*cans[i])["TimeUS"].u - (*cans[i - 1])["TimeUS"].u;
        EXPECT_GE(gap, 999 * MS) << i;
        EXPECT_LE(gap, 1100 * MS) << i;
    }
    const logreader::Record &last = *cans.back();
    EXPECT_EQ(last["I"].u, 0u);
    EXPECT_GT(last["T"].u, 0u);
    EXPECT_GE(last["Trq"].u, last["T"].u);
    EXPECT_GT(last["R"].u, 0u);
    EXPECT_GT(last["Stx"].u, 0u) << "the actuator commands";
    EXPECT_EQ(last["Ftx"].u, 0u);

    // Each node's identity once in the log.
    size_t esc_records = 0;
    for (const logreader::Record *r : records(log, "CAND")) {
        if ((*r)["NodeId"].u != 30) {
            continue;
        }
        esc_records++;
        const UniqueId uid = unique_id(1);
        EXPECT_EQ((*r)["UID1"].u, u64_le(uid.data()));
        EXPECT_EQ((*r)["UID2"].u, u64_le(uid.data() + 8));
        EXPECT_EQ((*r)["Name"].text.substr(0, 7), "sim.esc");
        EXPECT_EQ((*r)["Major"].u, 2u);
        EXPECT_EQ((*r)["Minor"].u, 3u);
        EXPECT_EQ((*r)["Version"].u, 0x1234ABCDu);
    }
    // The count fails on a missing record as well as on a repeated one.
    EXPECT_EQ(esc_records, 1u);

    const auto csrv = records(log, "CSRV");
    ASSERT_FALSE(csrv.empty());
    EXPECT_EQ((*csrv.back())["Id"].u, 1u);
    EXPECT_NEAR((*csrv.back())["Force"].d, 0.5, 1e-3);
    EXPECT_NEAR((*csrv.back())["Speed"].d, 0.25, 1e-3);
    EXPECT_EQ((*csrv.back())["Pow"].u, 40u);
    EXPECT_EQ((*csrv.back())["V"].d, 0.0);
}

}  // namespace

// The node-id allocation server of the DroneCAN node on the vehicle: allocation
// of ids to simulated nodes that ask for one, the records in storage area 6 across
// reboots, the allocation exchange's time-out and length limit, and the bus health the
// pre-arm check reports.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "can/dronecan/dronecan_dna_server.h"
#include "core/crc/crc.h"
#include "core/storage/storage_manager.h"
#include "tests/can/dronecan/dronecan_board.h"

namespace {

using namespace dronecan_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::can::DroneCanAllocatee;
using sim::can::DroneCanPeer;
using Allocation = uavcan_protocol_dynamic_node_id_Allocation;

// The allocations the node broadcast since `since_us`.
std::vector<Allocation> answers(const DroneCanBoard &can, uint64_t since_us)
{
    std::vector<Allocation> out;
    for (const auto &m : can.broadcasts<Allocation>(since_us)) {
        out.push_back(m.second);
    }
    return out;
}

// An anonymous allocation request as one frame from the scripted node.
void send_request(DroneCanBoard &can, bool first, uint8_t preferred, const uint8_t *bytes, uint8_t len)
{
    Allocation req{};
    req.node_id = preferred;
    req.first_part_of_unique_id = first;
    req.unique_id.len = len;
    memcpy(req.unique_id.data, bytes, len);
    std::vector<uint8_t> payload(Allocation::MAX_SIZE);
    payload.resize(Allocation::encode(&req, payload.data(), true));
    static uint8_t tid = 0;
    payload.push_back(uint8_t(0xC0 | (tid++ & 0x1F)));
    can.from_node(uint32_t(30) << 24 | uint32_t(0x1234 + tid) << 10 | 1U << 8, true, payload);
}

std::vector<uint8_t> storage_area()
{
    const StorageAccess area(StorageManager::AREA_CAN_DNA);
    std::vector<uint8_t> bytes(area.size());
    EXPECT_TRUE(area.read_block(bytes.data(), 0, bytes.size()));
    return bytes;
}

NV_DroneCAN_DNA_Server::NodeData record_for(const UniqueId &uid)
{
    NV_DroneCAN_DNA_Server::NodeData d{};
    NV_DroneCAN_DNA_Server::getHash(d, uid.data(), uint8_t(uid.size()));
    d.crc = crc_crc8(d.hwid_hash, sizeof(d.hwid_hash));
    return d;
}

bool has_record(const std::vector<uint8_t> &area, uint8_t node_id, const NV_DroneCAN_DNA_Server::NodeData &d)
{
    return memcmp(&area[2 + 7 * node_id], &d, 7) == 0;
}

TEST(DroneCANAllocation, NodesGetIdsThatSurviveAReboot)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    const UniqueId first = unique_id(7);
    const UniqueId second = unique_id(8);
    const UniqueId greedy = unique_id(9);
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanAllocatee a(can.bus, first, 0, 1);
        DroneCanAllocatee b(can.bus, second, 100, 2);
        can.start();
        ASSERT_TRUE(can.board.run_until([&] { return a.allocated_id() != 0 && b.allocated_id() != 0; }, 20 * SECOND));
        // A preference above 125 starts at 125, which is taken by then.
        DroneCanAllocatee c(can.bus, greedy, 127, 3);
        ASSERT_TRUE(can.board.run_until([&] { return c.allocated_id() != 0; }, 10 * SECOND));
        // From 125 down when there is no preference; from the preference up otherwise, and
        // never above 125.
        EXPECT_EQ(a.allocated_id(), 125);
        EXPECT_EQ(b.allocated_id(), 100);
        EXPECT_EQ(c.allocated_id(), 124);
        EXPECT_EQ(std::vector<uint8_t>(a.request_sizes().end() - 3, a.request_sizes().end()),
                  (std::vector<uint8_t>{6, 6, 4}));

        // The area: the magic, the own record and the three nodes' records.
        std::vector<uint8_t> area;
        can.on_firmware([&] { area = storage_area(); });
        EXPECT_EQ(area[0], 0x01);
        EXPECT_EQ(area[1], 0xAC);
        EXPECT_TRUE(has_record(area, 125, record_for(first)));
        EXPECT_TRUE(has_record(area, 100, record_for(second)));
        EXPECT_TRUE(has_record(area, 124, record_for(greedy)));
        const uint8_t zero[7] = {};
        EXPECT_EQ(0, memcmp(&area[2 + 7 * 60], zero, 7)) << "a free record is zero";
        EXPECT_TRUE(has_record(area, MONITOR_NODE, record_for(unique_id(5)))) << "a static node is recorded";
        EXPECT_EQ(crc_crc8(&area[2 + 7 * OWN_NODE], 6), area[2 + 7 * OWN_NODE + 6]);
        EXPECT_EQ(can.prearm(), "");
    }));
    // After a reboot each node asks again and gets the same id, the second one in a
    // changed order of asking.
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanAllocatee b(can.bus, second, 0, 5);
        DroneCanAllocatee a(can.bus, first, 90, 6);
        can.start();
        ASSERT_TRUE(can.board.run_until([&] { return a.allocated_id() != 0 && b.allocated_id() != 0; }, 20 * SECOND));
        EXPECT_EQ(a.allocated_id(), 125);
        EXPECT_EQ(b.allocated_id(), 100);
    }));
}

TEST(DroneCANAllocation, LatePartsAndOverlongIdsAreDropped)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        const UniqueId uid = unique_id(3);
        uint64_t since = can.board.now();
        // A first part is answered with the bytes so far; a follow-up 600 ms later is not.
        send_request(can, true, 0, uid.data(), 6);
        std::vector<Allocation> got = answers(can, since);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].node_id, 0);
        EXPECT_EQ(got[0].unique_id.len, 6);
        can.board.run(600 * MS);
        since = can.board.now();
        send_request(can, false, 0, uid.data() + 6, 6);
        EXPECT_TRUE(answers(can, since).empty());

        // Parts that would make the id longer than 16 bytes: the bytes are dropped, and
        // the next follow-up finds nothing to follow.
        uint8_t overlong[18] = {};
        memcpy(overlong, uid.data(), uid.size());
        since = can.board.now();
        send_request(can, true, 0, overlong, 6);
        send_request(can, false, 0, overlong + 6, 6);
        send_request(can, false, 0, overlong + 12, 6);
        send_request(can, false, 0, overlong + 12, 4);
        got = answers(can, since);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].unique_id.len, 12);

        // Within 500 ms all three parts give an id.
        since = can.board.now();
        send_request(can, true, 0, uid.data(), 6);
        send_request(can, false, 0, uid.data() + 6, 6);
        send_request(can, false, 0, uid.data() + 12, 4);
        got = answers(can, since);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].unique_id.len, 16);
        EXPECT_EQ(0, memcmp(got[2].unique_id.data, uid.data(), 16));
        EXPECT_EQ(got[2].node_id, 125);
    }));
}

TEST(DroneCANAllocation, ThePreArmCheckReportsTheBusHealth)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer left(can.bus, 30, unique_id(1), "sim.esc.front.left");
        DroneCanPeer right(can.bus, 31, unique_id(2), "sim.esc.front.right");
        can.start();
        can.board.run(2 * SECOND);
        EXPECT_EQ(can.prearm(), "");
        left.set_health(2);
        can.board.run(1100 * MS);
        EXPECT_EQ(can.prearm(), "Node 30 unhealthy!");
        can.on_firmware([&] { NV_Param::set_and_save_by_name("CAN_D1_UC_OPTION", 8); });
        EXPECT_EQ(can.prearm(), "");
        can.on_firmware([&] { NV_Param::set_and_save_by_name("CAN_D1_UC_OPTION", 0); });
        EXPECT_EQ(can.prearm(), "Node 30 unhealthy!");
        left.set_health(0);
        can.board.run(1100 * MS);
        EXPECT_EQ(can.prearm(), "");
    }));
    // Two nodes with one unique id: the second's id is recorded for another device.
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer left(can.bus, 30, unique_id(1), "sim.esc.front.left");
        DroneCanPeer twin(can.bus, 31, unique_id(1), "sim.esc.front.right");
        can.start();
        can.board.run(1500 * MS);
        EXPECT_EQ(can.prearm(), "Duplicate Node sim.esc.front.r../31!");
        can.on_firmware([&] { NV_Param::set_and_save_by_name("CAN_D1_UC_OPTION", 2); });
        EXPECT_EQ(can.prearm(), "");
        can.on_firmware([&] { NV_Param::set_and_save_by_name("CAN_D1_UC_OPTION", 0); });
    }));
    // A static node on the id recorded for another device.
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer other(can.bus, 30, unique_id(3), "sim.gps");
        can.start();
        can.board.run(1500 * MS);
        EXPECT_EQ(can.prearm(), "Duplicate Node sim.gps../30!");
    }));
}

TEST(DroneCANAllocation, AnOwnIdBeyondTheRecordsFailsToAdd)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    store_params(dir.path(), {{"CAN_D1_UC_NODE", 126}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        EXPECT_EQ(can.prearm(), "Failed to add Node 126!");
        EXPECT_NE(can.can_log().find("DroneCAN: Failed to start DNA Server"), std::string::npos);
        EXPECT_TRUE(can.broadcasts<uavcan_protocol_NodeStatus>().empty()) << "no node without its records";
    }));
}

TEST(DroneCANAllocation, OptionBitZeroWipesTheRecords)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer esc(can.bus, 30, unique_id(1), "sim.esc");
        can.start();
        can.board.run(1500 * MS);
        std::vector<uint8_t> area;
        can.on_firmware([&] { area = storage_area(); });
        EXPECT_TRUE(has_record(area, 30, record_for(unique_id(1))));
    }));
    store_params(dir.path(), {{"CAN_D1_UC_OPTION", 1}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        std::vector<uint8_t> area;
        can.on_firmware([&] { area = storage_area(); });
        const uint8_t zero[7] = {};
        EXPECT_EQ(0, memcmp(&area[2 + 7 * 30], zero, 7));
        EXPECT_NE(0, memcmp(&area[2 + 7 * OWN_NODE], zero, 7)) << "the own record comes back";
        mavlink_param_value_t v;
        ASSERT_TRUE(can.board.read_param("CAN_D1_UC_OPTION", v));
        EXPECT_EQ(v.param_value, 0.0f);
    }));
}

TEST(DroneCANAllocation, ASilentNodeIsCheckedAgainWhenItReturns)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer esc(can.bus, 30, unique_id(1), "sim.esc");
        can.start();
        auto info_requests = [&] {
            size_t n = 0;
            for (const DroneCanTransfer &t : esc.heard()) {
                n += t.kind == TransferKind::request && t.data_type_id == uavcan_protocol_GetNodeInfoRequest::ID ? 1 : 0;
            }
            return n;
        };
        can.board.run(2 * SECOND);
        ASSERT_GE(info_requests(), 1u);
        // Verified: its status brings no more requests than the 5 s verification round.
        esc.clear_heard();
        can.board.run(10 * SECOND);
        EXPECT_LE(info_requests(), 2u);
        // Silent through a verification round, it is no longer verified: its next status
        // brings a request at once.
        esc.set_silent(true);
        can.board.run(16 * SECOND);
        esc.set_silent(false);
        esc.clear_heard();
        can.board.run(1100 * MS);
        EXPECT_GE(info_requests(), 1u);
    }));
}

}  // namespace

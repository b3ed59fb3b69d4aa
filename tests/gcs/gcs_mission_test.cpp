// The mission, fence and rally item protocols on the test vehicle with real stores: a
// ground station uploads and downloads each list, updates part of it and clears it; the
// refusals, time-outs and re-requests of an upload; the legacy point messages, the fence
// command and the mission's current item.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/fence/fence_mission_items.h"
#include "gcs/mission_item_protocols.h"
#include "tests/gcs/gcs_test_support.h"

using namespace gcs_test;

namespace {

using Item = mavlink_mission_item_int_t;

// Latitude and longitude are degrees times 1e7, as MISSION_ITEM_INT carries them: -353632620 is
// -35.3632620 degrees. On this scale an offset of 1000 is 0.0001 degrees, about 11 m north or
// south.
constexpr int32_t LAT = -353632620;
constexpr int32_t LNG = 1491652370;

// The stores as the vehicle keeps them, with their parameters in the test table. Like
// the vehicle's they live for the rest of the process: their saved counts stay
// registered with the parameter system.
struct Stores {
    // Each new Stores takes over the shared pointers, so the last one constructed is the one the
    // vehicle code reaches. The restart test relies on this to swap the stores.
    Stores() { store_pointers() = {&mission, &rally, &fence}; }
    void init()
    {
        mission.init();
        fence.polyfence().init();
    }
    NV_Mission mission;
    NV_Rally rally;
    SK_Fence fence;
};

// A vehicle with the three stores behind it and a ground station on each of two serial ports.
// upload() and download() play the station's side of a whole transfer. Tests that need a transfer
// to go wrong send the single messages themselves.
struct Rig {
    Rig() : stores(new Stores)
    {
        stores->init();
        // The protocols, the port setting and the peers are all in place before start(), and the
        // 1100 ms run afterwards lets the links settle before a test sends anything.
        v.front.set_item_protocols(&protocols);
        v.ports.protocol[1] = 2;
        v.peers = {&gcs_peer, &other};
        v.start();
        v.run(1100);
    }

    std::vector<mavlink_mission_ack_t> acks() const
    {
        return gcs_peer.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
    }
    std::vector<mavlink_mission_request_int_t> requests() const
    {
        return gcs_peer.all<mavlink_mission_request_int_t>(MAVLINK_MSG_ID_MISSION_REQUEST_INT);
    }
    // The result of the last MISSION_ACK received since the peer was cleared.
    int last_ack(Peer &peer) const
    {
        // The -1 for "no ack" cannot be mistaken for a result, because the type field of
        // MISSION_ACK is unsigned.
        const auto a = peer.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
        return a.empty() ? -1 : a.back().type;
    }
    int last_ack() { return last_ack(gcs_peer); }

    // Uploads `items` of a list, answering each request; the final MISSION_ACK's result.
    int upload(uint8_t type, std::vector<Item> items)
    {
        // Announces the count, then answers the newest request in each 10 ms step until an ack
        // arrives. After 200 steps, 2 s of vehicle time, it gives up with -1. An empty list gets
        // no request, so its ack comes straight from the count. The peer is last cleared just
        // before the last item is sent, so texts that come with the final ack can still be checked
        // after the return.
        gcs_peer.clear();
        mavlink_mission_count_t count{};
        count.count = uint16_t(items.size());
        count.target_system = 1;
        count.target_component = 1;
        count.mission_type = type;
        gcs_peer.send(MAVLINK_MSG_ID_MISSION_COUNT, count);
        for (int guard = 0; guard < 200; guard++) {
            v.run(10);
            // The ack is looked at before the requests, so a refusal ends the upload even if a
            // request came in the same step.
            if (!acks().empty()) {
                return acks().back().type;
            }
            const auto r = requests();
            if (r.empty()) {
                continue;
            }
            const uint16_t seq = r.back().seq;
            // Clearing before the item goes out keeps this request from being answered twice, and
            // cannot lose the answer to the item. `r` is a copy, so it stays valid.
            gcs_peer.clear();
            EXPECT_EQ(r.back().mission_type, type);
            // at() throws if the vehicle asks for an item beyond the announced list, rather than
            // sending garbage.
            Item item = items.at(seq);
            item.seq = seq;
            item.mission_type = type;
            item.target_system = 1;
            item.target_component = 1;
            gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, item);
        }
        return -1;
    }

    // Downloads a list with MISSION_REQUEST_LIST and MISSION_REQUEST_INT.
    std::vector<Item> download(uint8_t type)
    {
        // The length comes from the MISSION_COUNT answer, then each item is requested on its own.
        // No closing MISSION_ACK is sent, so the vehicle has to manage without one.
        gcs_peer.clear();
        mavlink_mission_request_list_t list{};
        list.target_system = 1;
        list.target_component = 1;
        list.mission_type = type;
        gcs_peer.send(MAVLINK_MSG_ID_MISSION_REQUEST_LIST, list);
        v.run(20);
        // This must be a copy: request_item() clears the peer while the loop below still reads the
        // count.
        const auto counts = gcs_peer.all<mavlink_mission_count_t>(MAVLINK_MSG_ID_MISSION_COUNT);
        EXPECT_EQ(counts.size(), 1u);
        std::vector<Item> items;
        for (uint16_t seq = 0; !counts.empty() && seq < counts.back().count; seq++) {
            items.push_back(request_item(type, seq));
        }
        return items;
    }
    Item request_item(uint8_t type, uint16_t seq)
    {
        gcs_peer.clear();
        mavlink_mission_request_int_t req{};
        req.seq = seq;
        req.target_system = 1;
        req.target_component = 1;
        req.mission_type = type;
        gcs_peer.send(MAVLINK_MSG_ID_MISSION_REQUEST_INT, req);
        v.run(20);
        const auto got = gcs_peer.all<Item>(MAVLINK_MSG_ID_MISSION_ITEM_INT);
        // An unanswered request gives a zeroed item, which keeps the list's length and shows up as
        // a wrong command when compared.
        return got.empty() ? Item{} : got.back();
    }

    // Replaced by the restart test and never deleted, since the parameter system keeps referring
    // to the old stores.
    Stores *stores;
    // Declared ahead of the vehicle so that it is destroyed after it: the front end is given this
    // object's address. The peers come after the vehicle because they are built from its ports.
    GCS_MissionItemProtocols protocols;
    Vehicle v;
    Peer gcs_peer{v.ports.port[0]};
    // A second ground station, on serial 1.
    Peer other{v.ports.port[1], 250, 190};
};

// An item `north_e7` (1e-7 degrees) north of the base point. The default frame 6 is MAVLink's
// integer form of the relative-altitude frame 3, so a download shows whether the vehicle converts
// it.
Item waypoint(uint16_t command, int32_t north_e7, float alt, uint8_t frame = 6)
{
    Item i{};
    i.command = command;
    i.frame = frame;
    i.x = LAT + north_e7;
    i.y = LNG;
    i.z = alt;
    i.autocontinue = 1;
    return i;
}

// `param1` depends on the command: for a polygon vertex it is the number of vertices in that
// polygon, for a circle the radius in metres.
Item fence_item(uint16_t command, int32_t dlat, int32_t dlng, float param1)
{
    Item i{};
    i.command = command;
    i.frame = 0;
    i.x = LAT + dlat;
    i.y = LNG + dlng;
    i.param1 = param1;
    return i;
}

std::vector<Item> mission_items()
{
    // Item 0 is the home slot, followed by takeoff (22), two waypoints (16) and a landing (21).
    // That makes five stored items but only four that count as mission progress.
    return {waypoint(16, 0, 0, 0), waypoint(22, 0, 10), waypoint(16, 1000, 20), waypoint(16, 2000, 30),
            waypoint(21, 2000, 0)};
}

std::vector<Item> fence_items()
{
    using namespace SK_FenceMissionItems;
    // The four vertices stand together and each one carries the total of 4. They form a square
    // 0.002 degrees on a side, about 222 m north to south, around the return point. The circle's
    // centre lies about 29 m from the return point, so its 15 m radius does not reach it.
    return {fence_item(CMD_NAV_FENCE_RETURN_POINT, 0, 0, 0),
            fence_item(CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, -10000, -10000, 4),
            fence_item(CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, 10000, -10000, 4),
            fence_item(CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, 10000, 10000, 4),
            fence_item(CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, -10000, 10000, 4),
            fence_item(CMD_NAV_FENCE_CIRCLE_EXCLUSION, 2000, 2000, 15)};
}

std::vector<Item> rally_items()
{
    // The two points differ in position, altitude and frame, so a swap or a frame lost in storage
    // would be noticed.
    return {waypoint(5100, 500, 40, 3), waypoint(5100, -500, 60, 0)};
}

// Compares command, position and sequence number. `from` skips leading items, but the lengths are
// compared in full. The ASSERT leaves only this helper; the calling test carries on after it.
void expect_same_positions(const std::vector<Item> &got, const std::vector<Item> &sent, size_t from = 0)
{
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = from; i < sent.size(); i++) {
        EXPECT_EQ(got[i].command, sent[i].command) << i;
        EXPECT_EQ(got[i].x, sent[i].x) << i;
        EXPECT_EQ(got[i].y, sent[i].y) << i;
        EXPECT_EQ(got[i].seq, i);
    }
}

// Matches a whole text, not a part of one, among those received since the peer was last cleared.
bool heard(const Peer &peer, const std::string &text)
{
    const std::vector<std::string> t = peer.texts();
    return std::find(t.begin(), t.end(), text) != t.end();
}

}  // namespace

// Each list makes the round trip twice: once through the running stores, and once through storage
// into newly built ones.
TEST(GcsMission, ListsUploadDownloadAndSurviveARestart)
{
    in_board([] {
        Rig r;
        const std::vector<Item> mission = mission_items();
        EXPECT_EQ(r.upload(MISSION_TYPE_MISSION, mission), MISSION_ACCEPTED);
        EXPECT_TRUE(heard(r.gcs_peer, "Flight plan received"));
        std::vector<Item> got = r.download(MISSION_TYPE_MISSION);
        expect_same_positions(got, mission, 1);  // home (0) is the vehicle's
        // Altitude, frame and autocontinue are checked apart because expect_same_positions()
        // leaves them out.
        EXPECT_FLOAT_EQ(got[3].z, 30.0f);
        EXPECT_EQ(got[3].frame, 3);  // the integer frames come back as their plain kinds
        EXPECT_EQ(got[2].autocontinue, 1);

        EXPECT_EQ(r.upload(MISSION_TYPE_FENCE, fence_items()), MISSION_ACCEPTED);
        got = r.download(MISSION_TYPE_FENCE);
        expect_same_positions(got, fence_items());
        // Item 5 is the circle, giving back its radius; item 2 is a vertex, giving back the size
        // of its polygon.
        EXPECT_FLOAT_EQ(got[5].param1, 15.0f);
        EXPECT_FLOAT_EQ(got[2].param1, 4.0f);
        EXPECT_EQ(r.upload(MISSION_TYPE_RALLY, rally_items()), MISSION_ACCEPTED);
        got = r.download(MISSION_TYPE_RALLY);
        expect_same_positions(got, rally_items());
        EXPECT_EQ(got[0].frame, 3);
        EXPECT_EQ(got[1].frame, 0);
        EXPECT_FLOAT_EQ(got[1].z, 60.0f);

        // A new set of stores reads all three lists back from storage.
        NV_Param::flush();
        // The order matters. The flush above puts pending saves into storage, the constructor then
        // points the vehicle at the new objects, load_all() fills in their saved counts, and only
        // then does init() run on them.
        r.stores = new Stores;
        NV_Param::load_all();
        r.stores->init();
        // New protocol objects are built after the new stores, the same order as in Rig, and carry
        // nothing over from the earlier transfers.
        GCS_MissionItemProtocols fresh;
        r.v.front.set_item_protocols(&fresh);
        expect_same_positions(r.download(MISSION_TYPE_MISSION), mission, 1);
        expect_same_positions(r.download(MISSION_TYPE_FENCE), fence_items());
        expect_same_positions(r.download(MISSION_TYPE_RALLY), rally_items());
        // `fresh` is destroyed before the rig at the end of this block, so the front end must be
        // given back the rig's own protocols first.
        r.v.front.set_item_protocols(&r.protocols);
    });
}

// Covers changes to a list that is already stored: replacing a range, emptying it by a count of 0,
// and clearing it.
TEST(GcsMission, PartialUpdateClearAndCountZero)
{
    in_board([] {
        Rig r;
        ASSERT_EQ(r.upload(MISSION_TYPE_MISSION, mission_items()), MISSION_ACCEPTED);
        ASSERT_EQ(r.upload(MISSION_TYPE_FENCE, fence_items()), MISSION_ACCEPTED);

        // Items 2..3 replaced, the rest kept.
        for (uint8_t type : {MISSION_TYPE_MISSION, MISSION_TYPE_FENCE}) {
            SCOPED_TRACE(int(type));
            // The items to send back are taken from a download, so they already hold the right
            // sequence number and list type, and item 0 is the vehicle's own home. That is why the
            // comparison further down can start at 0.
            std::vector<Item> before = r.download(type);
            r.gcs_peer.clear();
            // The range includes both ends: 2 and 3 ask for exactly two items. In the fence these
            // are two vertices of the square, so the polygon keeps its vertex count.
            mavlink_mission_write_partial_list_t partial{2, 3, 1, 1, type};
            r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST, partial);
            for (uint16_t seq : {2, 3}) {
                // The vehicle asks for one item at a time, first 2 and then 3, each only after the
                // previous one has arrived.
                r.v.run(20);
                ASSERT_FALSE(r.requests().empty());
                EXPECT_EQ(r.requests().back().seq, seq);
                Item item = before[seq];
                item.x += 77;
                item.target_system = 1;
                item.target_component = 1;
                // Cleared before sending, so that the next request, or the ack after item 3, is
                // what remains to be looked at.
                r.gcs_peer.clear();
                r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, item);
            }
            r.v.run(20);
            // Read before download(), which clears the peer and the ack with it.
            EXPECT_EQ(r.last_ack(), MISSION_ACCEPTED);
            before[2].x += 77;
            before[3].x += 77;
            expect_same_positions(r.download(type), before);
            // An update past the end of the list is refused.
            r.gcs_peer.clear();
            // The start is valid in both lists, but the end is not: the mission has 5 items and
            // the fence 6, so an end of 100 is out of range for each.
            mavlink_mission_write_partial_list_t bad{3, 100, 1, 1, type};
            r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST, bad);
            r.v.run(20);
            EXPECT_EQ(r.last_ack(), MISSION_ERROR);
            EXPECT_TRUE(heard(r.gcs_peer, "Flight plan update rejected"));
        }

        // A count of 0 empties the list at once; clearing answers ACCEPTED.
        EXPECT_EQ(r.upload(MISSION_TYPE_RALLY, rally_items()), MISSION_ACCEPTED);
        EXPECT_EQ(r.upload(MISSION_TYPE_RALLY, {}), MISSION_ACCEPTED);
        EXPECT_TRUE(r.download(MISSION_TYPE_RALLY).empty());
        for (uint8_t type : {MISSION_TYPE_MISSION, MISSION_TYPE_FENCE}) {
            r.gcs_peer.clear();
            mavlink_mission_clear_all_t clear{1, 1, type};
            r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_CLEAR_ALL, clear);
            r.v.run(20);
            EXPECT_EQ(r.last_ack(), MISSION_ACCEPTED) << int(type);
        }
        EXPECT_TRUE(r.download(MISSION_TYPE_FENCE).empty());
        // At most one item may remain, because the mission can still report its home slot after a
        // clear, while a cleared fence is empty.
        EXPECT_LE(r.download(MISSION_TYPE_MISSION).size(), 1u);
        EXPECT_EQ(r.upload(MISSION_TYPE_MISSION, {}), MISSION_ACCEPTED);

        // A request past the end: the real count and ERROR.
        r.gcs_peer.clear();
        // Sequence 7 does not exist in the emptied mission. The station gets the count as well as
        // the error, so it can correct its idea of the list.
        mavlink_mission_request_int_t req{7, 1, 1, MISSION_TYPE_MISSION};
        r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_REQUEST_INT, req);
        r.v.run(20);
        EXPECT_EQ(r.gcs_peer.count(MAVLINK_MSG_ID_MISSION_COUNT), 1u);
        EXPECT_EQ(r.last_ack(), MISSION_ERROR);
    });
}

// One long sequence on a single rig. Each step depends on the one before having released the
// transfer, because an open upload would lead to the next one being refused or mixed up.
TEST(GcsMission, UploadRefusalsRequestsAndTimeOut)
{
    in_board([] {
        Rig r;
        // Unlike upload(), these two helpers send one message and do not wait, so that a test can
        // send from the wrong station, out of order or not at all.
        auto send_count = [&](Peer &peer, uint16_t n, uint8_t type) {
            mavlink_mission_count_t c{};
            c.count = n;
            c.target_system = 1;
            c.target_component = 1;
            c.mission_type = type;
            peer.send(MAVLINK_MSG_ID_MISSION_COUNT, c);
        };
        auto send_item = [&](Peer &peer, Item item, uint16_t seq, uint8_t type = MISSION_TYPE_MISSION) {
            item.seq = seq;
            item.mission_type = type;
            item.target_system = 1;
            item.target_component = 1;
            peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, item);
        };
        // Over capacity.
        send_count(r.gcs_peer, uint16_t(r.stores->mission.num_commands_max() + 1), MISSION_TYPE_MISSION);
        // One more than the capacity is the smallest count that has to be refused, and it is
        // refused at the count, before any item is asked for.
        r.v.run(20);
        EXPECT_EQ(r.last_ack(), MISSION_NO_SPACE);
        EXPECT_TRUE(heard(r.gcs_peer, "Only " + std::to_string(r.stores->mission.num_commands_max()) +
                                          " items are supported"));

        // An upload of 3: item 0 arrives, item 1 is skipped and asked for again after 1 s.
        r.gcs_peer.clear();
        send_count(r.gcs_peer, 3, MISSION_TYPE_MISSION);
        r.v.run(20);
        send_item(r.gcs_peer, waypoint(16, 0, 0, 0), 0);
        r.v.run(20);
        // Item 0 is in and the vehicle now waits for item 1. Clearing both peers here makes the
        // acks counted below start from this point.
        r.gcs_peer.clear();
        r.other.clear();
        // A wrong sequence number, and the right one from another ground station.
        send_item(r.gcs_peer, waypoint(16, 10, 5), 2);
        send_item(r.other, waypoint(16, 10, 5), 1);
        r.v.run(20);
        const auto acks = r.gcs_peer.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
        // Exactly one ack: the refusal of the other station's item goes to that station alone and
        // does not disturb the one uploading.
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].type, MISSION_INVALID_SEQUENCE);
        EXPECT_EQ(r.last_ack(r.other), MISSION_DENIED);
        // The other station can neither start an upload nor download meanwhile.
        send_count(r.other, 2, MISSION_TYPE_MISSION);
        r.v.run(20);
        mavlink_mission_request_list_t list{1, 1, MISSION_TYPE_MISSION};
        r.other.send(MAVLINK_MSG_ID_MISSION_REQUEST_LIST, list);
        r.v.run(20);
        const auto other_acks = r.other.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
        // Three denials since the peer was cleared: one for its item, one for its count and one
        // for its list request.
        EXPECT_EQ(std::count_if(other_acks.begin(), other_acks.end(),
                                [](const mavlink_mission_ack_t &a) { return a.type == MISSION_DENIED; }),
                  3);
        r.gcs_peer.clear();
        // Just over the 1 s after which a missing item is asked for again. The request must still
        // be for item 1: neither the item out of sequence nor the one from the other station moved
        // the upload on.
        r.v.run(1100);
        const auto again = r.requests();
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again.back().seq, 1);
        const std::vector<uint64_t> times = r.gcs_peer.times(MAVLINK_MSG_ID_MISSION_REQUEST_INT);
        EXPECT_GE(times.size(), 1u);

        // 8 s without an item: cancelled, with the text; the stored mission as the items
        // received so far left it.
        r.gcs_peer.clear();
        // 8100 ms is past the limit by itself, however much of the wait had already gone by.
        r.v.run(8100);
        EXPECT_EQ(r.last_ack(), MISSION_OPERATION_CANCELLED);
        EXPECT_TRUE(heard(r.gcs_peer, "Mission upload timeout"));
        // The link is free again after the time-out, which the uploads below need.
        EXPECT_FALSE(r.protocols.receiving_on(r.v.front.link(0)));

        // A DO_JUMP to home ends an upload with ERROR.
        Item jump{};
        // 177 is DO_JUMP: `param1` is the item to jump to and `param2` how often. The target 0 is
        // the home slot and is refused; the target 1 is the first real waypoint and is accepted,
        // with everything else the same.
        jump.command = 177;
        jump.param1 = 0;
        jump.param2 = 1;
        EXPECT_EQ(r.upload(MISSION_TYPE_MISSION, {waypoint(16, 0, 0, 0), waypoint(16, 10, 5), jump}), MISSION_ERROR);
        // One back to the first waypoint is taken.
        jump.param1 = 1;
        EXPECT_EQ(r.upload(MISSION_TYPE_MISSION, {waypoint(16, 0, 0, 0), waypoint(16, 10, 5), jump}), MISSION_ACCEPTED);
        // A float item is taken with one warning.
        r.gcs_peer.clear();
        send_count(r.gcs_peer, 2, MISSION_TYPE_MISSION);
        r.v.run(20);
        for (uint16_t seq : {0, 1}) {
            // MISSION_ITEM holds plain degrees as floats instead of scaled integers. Near 149 a
            // float moves in steps of about 0.000015 degrees, more than a metre, which is why the
            // integer message is preferred. The list type stays 0, the mission.
            mavlink_mission_item_t f{};
            f.seq = seq;
            f.command = 16;
            f.frame = seq == 0 ? 0 : 3;
            f.x = -35.36f;
            f.y = 149.16f;
            f.z = 12;
            f.target_system = 1;
            f.target_component = 1;
            r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM, f);
            r.v.run(20);
        }
        EXPECT_EQ(r.last_ack(), MISSION_ACCEPTED);
        const std::vector<std::string> t = r.gcs_peer.texts();
        // Two float items arrive but the text comes once. No clear happens inside the loop, so a
        // second warning would be counted.
        EXPECT_EQ(std::count(t.begin(), t.end(), "got MISSION_ITEM; GCS should send MISSION_ITEM_INT"), 1);

        // A list this vehicle does not keep.
        r.gcs_peer.clear();
        send_count(r.gcs_peer, 1, 7);
        r.v.run(20);
        EXPECT_EQ(r.last_ack(), MISSION_UNSUPPORTED);
    });
}

TEST(GcsMission, FenceUploadCancelledOrOnMavlinkOneLeavesTheFence)
{
    in_board([] {
        Rig r;
        ASSERT_EQ(r.upload(MISSION_TYPE_FENCE, fence_items()), MISSION_ACCEPTED);
        // An upload of a different fence stopped half way.
        r.gcs_peer.clear();
        // Three items are announced and only the first, sequence 0, is sent, so the upload can
        // never complete.
        mavlink_mission_count_t c{3, 1, 1, MISSION_TYPE_FENCE, 0};
        r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_COUNT, c);
        r.v.run(20);
        Item circle = fence_item(SK_FenceMissionItems::CMD_NAV_FENCE_CIRCLE_INCLUSION, 0, 0, 300);
        circle.mission_type = MISSION_TYPE_FENCE;
        circle.target_system = 1;
        circle.target_component = 1;
        r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, circle);
        r.v.run(8200);
        EXPECT_EQ(r.last_ack(), MISSION_OPERATION_CANCELLED);
        EXPECT_TRUE(heard(r.gcs_peer, "Fence upload timeout"));
        // The old fence is still whole: a fence upload replaces the stored one only when it is
        // complete, while a mission is changed item by item as the items arrive.
        expect_same_positions(r.download(MISSION_TYPE_FENCE), fence_items());

        // The legacy point messages reach the fence store (a return point and one
        // inclusion polygon).
        std::vector<Item> legacy = fence_items();
        // Removes the exclusion circle, which is the last item, and leaves the return point and
        // the polygon that the legacy messages can describe.
        legacy.pop_back();
        ASSERT_EQ(r.upload(MISSION_TYPE_FENCE, legacy), MISSION_ACCEPTED);
        r.gcs_peer.clear();
        mavlink_fence_fetch_point_t fetch{1, 1, 0};
        r.gcs_peer.send(MAVLINK_MSG_ID_FENCE_FETCH_POINT, fetch);
        r.v.run(20);
        EXPECT_EQ(r.gcs_peer.count(MAVLINK_MSG_ID_FENCE_POINT), 1u);

        // Fence and rally need a channel that sends MAVLink 2 (a frame from the station
        // switches the channel over, so the flag is set after it came in).
        for (uint8_t type : {MISSION_TYPE_FENCE, MISSION_TYPE_RALLY, MISSION_TYPE_MISSION}) {
            r.gcs_peer.clear();
            mavlink_mission_request_list_t list{1, 1, type};
            const std::vector<uint8_t> frame = r.gcs_peer.frame(MAVLINK_MSG_ID_MISSION_REQUEST_LIST, &list);
            // The request is built as bytes and decoded here so that it can be handed straight to
            // the link. Sent through the port, it would switch the channel to MAVLink 2 and undo
            // the flag set below.
            MavlinkPeer parser(1, 1);
            parser.parse(frame.data(), frame.size(), 0);
            ASSERT_EQ(parser.received.size(), 1u);
            r.v.front.link(0).get_status().flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
            r.v.front.link(0).handle_message(parser.received[0]);
            // Cleared again before the vehicle runs on, so that the flag applies to the handling
            // of this one request only.
            r.v.front.link(0).get_status().flags &= uint8_t(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
            r.v.run(20);
            if (type == MISSION_TYPE_MISSION) {
                // The mission is the exception: its count is sent even with the MAVLink 1 flag
                // set.
                EXPECT_EQ(r.gcs_peer.count(MAVLINK_MSG_ID_MISSION_COUNT), 1u);
            } else {
                EXPECT_EQ(r.last_ack(), MISSION_UNSUPPORTED) << int(type);
                EXPECT_TRUE(heard(r.gcs_peer, "Need mavlink2 for item transfer"));
            }
        }
    });
}

TEST(GcsMission, FenceCommandStatusAndMissionProgress)
{
    in_board([] {
        Rig r;
        // Sends one command and returns its COMMAND_ACK result, or -1 if none came. It clears the
        // peer first, so an ack of an earlier command is not taken for this one.
        auto command = [&](uint16_t cmd, float p1) {
            r.gcs_peer.clear();
            mavlink_command_long_t c{};
            c.command = cmd;
            c.param1 = p1;
            c.target_system = 1;
            c.target_component = 1;
            r.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, c);
            r.v.run(20);
            const auto acks = r.gcs_peer.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
            return acks.empty() ? -1 : int(acks.back().result);
        };
        // Command 207 is the fence enable command. `param1` 0 disables the fence, 1 enables it, 2
        // switches off only the floor, and the values just outside that range, 3 and -1, fail.
        EXPECT_EQ(command(207, 0), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(r.stores->fence.enabled());
        ASSERT_EQ(r.upload(MISSION_TYPE_FENCE, fence_items()), MISSION_ACCEPTED);
        // Enabling depends on a fence being present, so the expected result is taken from the
        // store itself.
        EXPECT_EQ(command(207, 1), r.stores->fence.present() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED);
        EXPECT_EQ(command(207, 2), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(r.stores->fence.floor_enabled());
        EXPECT_EQ(command(207, 3), MAV_RESULT_FAILED);
        EXPECT_EQ(command(207, -1), MAV_RESULT_FAILED);

        // FENCE_STATUS only while enabled.
        r.stores->fence.enable(true);
        r.gcs_peer.clear();
        // send_message() only marks the message as wanted; it goes out during the run that
        // follows.
        r.v.front.send_message(MSG_FENCE_STATUS);
        r.v.run(20);
        ASSERT_EQ(r.gcs_peer.count(MAVLINK_MSG_ID_FENCE_STATUS), 1u);
        const auto status = r.gcs_peer.all<mavlink_fence_status_t>(MAVLINK_MSG_ID_FENCE_STATUS).back();
        EXPECT_EQ(status.breach_status, 0);
        EXPECT_EQ(status.breach_type, 0);
        EXPECT_EQ(status.breach_mitigation, 0);  // no avoidance on this vehicle
        r.stores->fence.enable(false);
        r.gcs_peer.clear();
        r.v.front.send_message(MSG_FENCE_STATUS);
        r.v.run(20);
        EXPECT_EQ(r.gcs_peer.count(MAVLINK_MSG_ID_FENCE_STATUS), 0u);

        // MISSION_CURRENT: the item count without home, the state; the current item set.
        ASSERT_EQ(r.upload(MISSION_TYPE_MISSION, mission_items()), MISSION_ACCEPTED);
        r.gcs_peer.clear();
        r.v.front.send_message(MSG_MISSION_CURRENT);
        r.v.run(20);
        auto current = r.gcs_peer.all<mavlink_mission_current_t>(MAVLINK_MSG_ID_MISSION_CURRENT);
        ASSERT_EQ(current.size(), 1u);
        // Five items were uploaded and home is left out, so the total is 4.
        EXPECT_EQ(current[0].total, 4);
        EXPECT_EQ(current[0].mission_state, 2);  // not started
        EXPECT_EQ(current[0].mission_mode, 0);
        r.gcs_peer.clear();
        mavlink_mission_set_current_t set{3, 1, 1};
        r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_SET_CURRENT, set);
        r.v.run(20);
        // The change is answered with a MISSION_CURRENT that the station did not ask for
        // separately.
        current = r.gcs_peer.all<mavlink_mission_current_t>(MAVLINK_MSG_ID_MISSION_CURRENT);
        ASSERT_FALSE(current.empty());
        EXPECT_EQ(current.back().seq, 3);

        // MISSION_ITEM_REACHED: every report, in order, even when several come before the
        // next send; beyond the queue's size the oldest are forgotten.
        const auto reached_after = [&](std::vector<uint16_t> reports) {
            // All reports are made before the vehicle runs, so they have to wait in the queue
            // together.
            r.gcs_peer.clear();
            for (uint16_t seq : reports) {
                GCS_MAVLINK_Common::send_mission_item_reached_message(seq);
            }
            r.v.run(20);
            std::vector<uint16_t> seqs;
            for (const auto &m : r.gcs_peer.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED)) {
                seqs.push_back(m.seq);
            }
            return seqs;
        };
        EXPECT_EQ(reached_after({2}), (std::vector<uint16_t>{2}));
        EXPECT_EQ(reached_after({3, 4, 5}), (std::vector<uint16_t>{3, 4, 5}));
        // Ten reports meet room for eight: 1 and 2 are dropped and 3 to 10 arrive in order. The
        // empty case after it shows that nothing is left waiting from this one.
        EXPECT_EQ(reached_after({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (std::vector<uint16_t>{3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(reached_after({}), (std::vector<uint16_t>{}));

        // Guided and altitude requests go to the vehicle, not into the mission.
        for (uint8_t current_value : {2, 3}) {
            r.gcs_peer.clear();
            // `current` decides where the item goes: 2 is a guided target, 3 an altitude change.
            // No upload is open, yet both are accepted because they are not treated as part of
            // one.
            Item g = waypoint(16, 3000, 25, 3);
            g.current = current_value;
            g.target_system = 1;
            g.target_component = 1;
            r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, g);
            r.v.run(20);
            EXPECT_EQ(r.last_ack(), MISSION_ACCEPTED);
        }
        EXPECT_EQ(r.v.front.link(0).guided_requests.size(), 1u);
        EXPECT_EQ(r.v.front.link(0).alt_requests.size(), 1u);
        // Makes the vehicle turn down the request, which must reach the station as ERROR. The
        // target ids of this item stay 0, which in MAVLink addresses everyone, so it is still
        // handled.
        r.v.front.link(0).request_result = false;
        Item g = waypoint(16, 3000, 25, 3);
        g.current = 2;
        r.gcs_peer.clear();
        r.gcs_peer.send(MAVLINK_MSG_ID_MISSION_ITEM_INT, g);
        r.v.run(20);
        EXPECT_EQ(r.last_ack(), MISSION_ERROR);
        // None of the three items was stored: the count is still the five that were uploaded.
        EXPECT_EQ(r.stores->mission.num_commands(), 5);
    });
}

// Rally points through both routes, the item protocol and the older point messages, which must
// work on the same stored list.
TEST(GcsMission, RallyPointsAndTheirLegacyMessages)
{
    in_board([] {
        Rig r;
        // Altitude is the seventh parameter of an item, hence the result code. 40000 is also more
        // than the 32767 that the 16-bit altitude of RALLY_POINT can hold.
        Item high = waypoint(5100, 0, 40000, 3);
        EXPECT_EQ(r.upload(MISSION_TYPE_RALLY, {high}), MISSION_INVALID_PARAM7);
        Item not_rally = waypoint(16, 0, 10, 3);
        EXPECT_EQ(r.upload(MISSION_TYPE_RALLY, {not_rally}), MISSION_UNSUPPORTED);
        ASSERT_EQ(r.upload(MISSION_TYPE_RALLY, rally_items()), MISSION_ACCEPTED);

        // RALLY_FETCH_POINT and RALLY_POINT.
        r.gcs_peer.clear();
        mavlink_rally_fetch_point_t fetch{1, 1, 1};
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_FETCH_POINT, fetch);
        r.v.run(20);
        auto points = r.gcs_peer.all<mavlink_rally_point_t>(MAVLINK_MSG_ID_RALLY_POINT);
        ASSERT_EQ(points.size(), 1u);
        // Index 1 is the second point, 500 south of the base point at 60 m, and the reply carries
        // the size of the list, 2.
        EXPECT_EQ(points[0].lat, LAT - 500);
        EXPECT_EQ(points[0].alt, 60);
        EXPECT_EQ(points[0].count, 2);
        EXPECT_EQ(points[0].idx, 1);

        // The vehicle's own reply is edited and sent back, so index and count are already right
        // for the first write. Only the target has to be turned round to the vehicle.
        mavlink_rally_point_t p = points[0];
        p.target_system = 1;
        p.target_component = 1;
        p.lat += 123;
        p.alt = 70;
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_POINT, p);
        // Each of the next two writes breaks one rule: index 5 is beyond the two points, and then
        // a count of 3 disagrees with the stored 2.
        p.idx = 5;
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_POINT, p);
        p.idx = 0;
        p.count = 3;
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_POINT, p);
        fetch.idx = 9;
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_FETCH_POINT, fetch);
        // With two stored points, 2 is the first index that does not exist, the closest case to a
        // valid one.
        fetch.idx = 2;
        r.gcs_peer.send(MAVLINK_MSG_ID_RALLY_FETCH_POINT, fetch);
        r.v.run(40);
        EXPECT_TRUE(heard(r.gcs_peer, "Bad rally point ID"));
        EXPECT_TRUE(heard(r.gcs_peer, "Bad rally point count"));
        EXPECT_TRUE(heard(r.gcs_peer, "Failed to get rally point"));
        const std::vector<Item> got = r.download(MISSION_TYPE_RALLY);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].x, LAT - 500 + 123);
        EXPECT_FLOAT_EQ(got[1].z, 70.0f);
        // Point 0 is unchanged. The write with the wrong count was aimed at it with a different
        // latitude, so it would show here had it been taken.
        EXPECT_EQ(got[0].x, LAT + 500);
    });
}

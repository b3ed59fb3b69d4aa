// A ground station's mission work with the vehicle on the host board: items placed in
// metres from home, the upload through the mission item protocol, and the commands that
// start and steer a mission.
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/vehicle/support/vehicle_board.h"

namespace vehicle_test {

constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT = 3;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT = 10;

// A command without a location (do and condition commands).
inline mavlink_mission_item_int_t mission_command(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
                                                  float p4 = 0)
{
    mavlink_mission_item_int_t item{};
    item.command = command;
    item.frame = FRAME_GLOBAL_RELATIVE_ALT;
    item.param1 = p1;
    item.param2 = p2;
    item.param3 = p3;
    item.param4 = p4;
    item.autocontinue = 1;
    item.target_system = VEHICLE_SYSID;
    item.target_component = 1;
    return item;
}

// One mission item `north_m` and `east_m` from `home` at `alt_m` above home; the
// sequence numbers are given by `upload_mission`.
inline mavlink_mission_item_int_t mission_item(uint16_t command, const Location &home, float north_m, float east_m,
                                               float alt_m, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0)
{
    mavlink_mission_item_int_t item = mission_command(command, p1, p2, p3, p4);
    Location at = home;
    at.offset(north_m, east_m);
    item.x = at.lat;
    item.y = at.lng;
    item.z = alt_m;
    return item;
}

// Uploads `items` after a home item, numbering them from 1; the MISSION_ACK's result, or
// -1 when the upload is not acknowledged.
inline int upload_mission(VehicleBoard &board, std::vector<mavlink_mission_item_int_t> items)
{
    mavlink_mission_item_int_t home{};
    home.command = 16;
    home.target_system = VEHICLE_SYSID;
    home.target_component = 1;
    items.insert(items.begin(), home);
    for (size_t i = 0; i < items.size(); i++) {
        items[i].seq = uint16_t(i);
        items[i].mission_type = MISSION_TYPE_MISSION;
    }
    const size_t acks_before = board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK).size();
    size_t requests_seen = board.gcs.all<mavlink_mission_request_int_t>(MAVLINK_MSG_ID_MISSION_REQUEST_INT).size();
    mavlink_mission_count_t count{uint16_t(items.size()), VEHICLE_SYSID, 1, MISSION_TYPE_MISSION, 0};
    board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_COUNT, count);
    for (int guard = 0; guard < 500; guard++) {
        board.run(10 * MS);
        const auto acks = board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
        if (acks.size() > acks_before) {
            return acks.back().type;
        }
        const auto requests = board.gcs.all<mavlink_mission_request_int_t>(MAVLINK_MSG_ID_MISSION_REQUEST_INT);
        for (; requests_seen < requests.size(); requests_seen++) {
            const uint16_t seq = requests[requests_seen].seq;
            if (seq < items.size()) {
                board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_ITEM_INT, items[seq]);
            }
        }
    }
    return -1;
}

// The result of a COMMAND_LONG sent now, or -1 when it is not answered within a second.
inline int send_command(VehicleBoard &board, uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
                        float p4 = 0)
{
    mavlink_command_long_t packet{};
    packet.target_system = VEHICLE_SYSID;
    packet.target_component = 1;
    packet.command = command;
    packet.param1 = p1;
    packet.param2 = p2;
    packet.param3 = p3;
    packet.param4 = p4;
    const size_t acks_before = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK).size();
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, packet);
    auto acks = [&] { return board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK); };
    if (!board.run_until([&] { return acks().size() > acks_before; }, SECOND)) {
        return -1;
    }
    return acks().back().result;
}

}  // namespace vehicle_test

// Commands as a ground station sends them to the vehicle on the host board, and the
// acknowledgements that answer them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "tests/vehicle/support/vehicle_board.h"

namespace vehicle_test {

inline mavlink_command_long_t command_long(uint16_t command, std::vector<float> p)
{
    p.resize(7, 0.0f);
    mavlink_command_long_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = command;
    c.param1 = p[0], c.param2 = p[1], c.param3 = p[2], c.param4 = p[3], c.param5 = p[4], c.param6 = p[5];
    c.param7 = p[6];
    return c;
}

// The acknowledgements of one command sent by the ground station, `wait_us` later.
inline std::vector<mavlink_command_ack_t> command(VehicleBoard &board, const mavlink_command_long_t &c,
                                                  uint64_t wait_us = 100 * MS)
{
    board.gcs.clear();
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
    board.run(wait_us);
    return board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
}

inline MAV_RESULT result_of(VehicleBoard &board, const mavlink_command_long_t &c, uint64_t wait_us = 100 * MS)
{
    const std::vector<mavlink_command_ack_t> acks = command(board, c, wait_us);
    EXPECT_EQ(acks.size(), 1u) << c.command;
    return acks.empty() ? MAV_RESULT(255) : MAV_RESULT(acks[0].result);
}

}  // namespace vehicle_test

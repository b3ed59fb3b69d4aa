// Arming the vehicle on the host board as a pilot's ground station does: the IMUs' ids a
// calibration stores, which the pre-arm checks need, and the arm and disarm command.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace vehicle_test {

// The IMUs' ids as a calibration stores them, and `more` parameters, for the next boots:
// the host board's defaults give the calibration, but a board counts as calibrated only
// for sensors whose ids it stored. Each id is changed and set back, so that both sets are
// saved.
inline void store_imu_ids(const std::string &folder, const std::map<std::string, float> &more = {})
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        VehicleBoard board(folder);
        board.start();
        const std::map<std::string, float> ids = {{"INS_ACC_ID", 3670282.0f},
                                                  {"INS_GYR_ID", 3670282.0f},
                                                  {"INS_ACC2_ID", 3408146.0f},
                                                  {"INS_GYR2_ID", 3408146.0f}};
        std::map<std::string, float> cleared;
        for (const auto &id : ids) {
            cleared[id.first] = 1.0f;
        }
        board.set_params(cleared);
        board.set_params(ids);
        if (!more.empty()) {
            board.set_params(more);
        }
        board.run(3 * SECOND);  // the saves reach the flash
    }));
}

// The result of a COMPONENT_ARM_DISARM sent now: arm (1) or disarm (0), forced or not;
// -1 when it is not answered within a second.
inline int arm_disarm(VehicleBoard &board, float arm, float force = 0.0f)
{
    mavlink_command_long_t command{};
    command.target_system = VEHICLE_SYSID;
    command.target_component = 1;
    command.command = 400;
    command.param1 = arm;
    command.param2 = force;
    const size_t acks_before = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK).size();
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command);
    auto acks = [&] { return board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK); };
    if (!board.run_until([&] { return acks().size() > acks_before; }, SECOND)) {
        return -1;
    }
    EXPECT_EQ(acks().back().command, 400);
    return acks().back().result;
}

}  // namespace vehicle_test

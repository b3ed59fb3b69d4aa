// The vehicle's inertial sensors on the host board, for tests in a fresh process each:
// what the ground station on the USB port sends and hears.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace vehicle_ins {

using vehicle_test::MS;
using vehicle_test::SECOND;
using vehicle_test::VehicleBoard;
using vehicle_test::VEHICLE_SYSID;

inline std::string text_of(const mavlink_statustext_t &t)
{
    return std::string(t.text, strnlen(t.text, sizeof(t.text)));
}

// The texts the vehicle sent the ground station so far, the parts of a long one joined.
inline std::vector<std::string> texts(const VehicleBoard &board)
{
    return vehicle_test::status_texts(board.gcs);
}

inline bool sent_text(const VehicleBoard &board, const std::string &part)
{
    for (const std::string &t : texts(board)) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline void command_long(VehicleBoard &board, uint16_t command, float param1, float param5 = 0.0f)
{
    mavlink_command_long_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = command;
    c.param1 = param1;
    c.param5 = param5;
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
}

}  // namespace vehicle_ins

// The stand-in vehicle's inertial sensors on the host board, for tests in a fresh process
// each: what the ground station on the USB port sends and hears.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "tests/sim/raviri_sim/standin_board.h"

namespace standin_ins {

using standin_test::MS;
using standin_test::SECOND;
using standin_test::StandinBoard;
using standin_test::VEHICLE_SYSID;

inline std::string text_of(const mavlink_statustext_t &t)
{
    return std::string(t.text, strnlen(t.text, sizeof(t.text)));
}

// The texts the vehicle sent the ground station so far, the parts of a long one joined.
inline std::vector<std::string> texts(const StandinBoard &board)
{
    std::vector<std::string> out;
    uint16_t last_id = 0;
    for (const mavlink_statustext_t &t : board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        if (t.id != 0 && t.id == last_id && t.chunk_seq > 0) {
            out.back() += text_of(t);
        } else {
            out.push_back(text_of(t));
        }
        last_id = t.id;
    }
    return out;
}

inline bool sent_text(const StandinBoard &board, const std::string &part)
{
    for (const std::string &t : texts(board)) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline void command_long(StandinBoard &board, uint16_t command, float param1, float param5 = 0.0f)
{
    mavlink_command_long_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = command;
    c.param1 = param1;
    c.param5 = param5;
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
}

}  // namespace standin_ins

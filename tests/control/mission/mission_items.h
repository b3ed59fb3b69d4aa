// Mission items as a ground station fills them, for the mission tests.
#pragma once

#include <stdint.h>

#include "mavlink/messages.h"

namespace mission_test {

inline mavlink_mission_item_int_t make_item(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
                                            float p4 = 0, int32_t x = 0, int32_t y = 0, float z = 0,
                                            uint8_t frame = 3)
{
    mavlink_mission_item_int_t item{};
    item.command = command;
    item.param1 = p1;
    item.param2 = p2;
    item.param3 = p3;
    item.param4 = p4;
    item.x = x;
    item.y = y;
    item.z = z;
    item.frame = frame;
    item.autocontinue = 1;
    return item;
}

}  // namespace mission_test

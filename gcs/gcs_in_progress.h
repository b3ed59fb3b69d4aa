// The one long-running command of the whole system (an airspeed calibration or a storage
// format): answered IN_PROGRESS about once a second until it ends, and then with its
// result. The slot stays taken until that final answer could be sent, so a congested link
// delays the next long-running command rather than losing the answer.
#pragma once

#include <stdint.h>

#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK_InProgress {
public:
    enum class Type : uint8_t { NONE = 0, AIRSPEED_CAL = 1, SD_FORMAT = 2 };

    // The slot for this request, or null while another command holds it.
    static GCS_MAVLINK_InProgress *get_task(uint16_t command, Type type, uint8_t sysid, uint8_t compid,
                                            mavlink_channel_t chan);
    // Every channel send pass: at most once a second, tells the requester how the task goes.
    static void check_tasks();

    // A COMMAND_ACK to the requester; false (counted as out of space) when it does not fit.
    bool send_ack(MAV_RESULT result);
    bool send_in_progress() { return send_ack(MAV_RESULT_IN_PROGRESS); }
    // The final answer; the slot is freed once it went out.
    bool conclude(MAV_RESULT result);
    void free() { task = Type::NONE; }

private:
    void check();

    Type task = Type::NONE;
    uint16_t requested_command = 0;
    uint8_t requester_sysid = 0;
    uint8_t requester_compid = 0;
    mavlink_channel_t chan = MAVLINK_COMM_0;

    static GCS_MAVLINK_InProgress in_progress_tasks[1];
    static uint32_t last_check_ms;
};

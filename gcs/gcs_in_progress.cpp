/*
 * Follows a long-running command to its end and keeps its requester informed. get_task records who
 * asked, on which channel and for what; check_tasks then looks at the airspeed calibration or the
 * storage format about once a second and sends either a progress answer or the final one. A slot
 * counts as taken while its task is not NONE, and only a final answer that was sent frees it
 * through conclude.
 */
#include "gcs/gcs_in_progress.h"

#include "board/hal/system.h"
#include "gcs/gcs.h"
#include "sensors/airspeed/airspeed.h"

GCS_MAVLINK_InProgress GCS_MAVLINK_InProgress::in_progress_tasks[1];
uint32_t GCS_MAVLINK_InProgress::last_check_ms;

namespace {

constexpr uint32_t CHECK_INTERVAL_MS = 1000;
// Room a COMMAND_ACK needs beyond the channel's overhead.
constexpr uint16_t COMMAND_ACK_ROOM = 10;
// The airspeed calibration's states.
constexpr uint8_t AIRSPEED_CAL_IN_PROGRESS = 1;
constexpr uint8_t AIRSPEED_CAL_SUCCESS = 2;

}  // namespace

GCS_MAVLINK_InProgress *GCS_MAVLINK_InProgress::get_task(uint16_t command, Type type, uint8_t sysid, uint8_t compid,
                                                         mavlink_channel_t chan)
{
    for (GCS_MAVLINK_InProgress &slot : in_progress_tasks) {
        // A taken slot is never overwritten, even by the same command from the same requester;
        // with one slot, a second request gets null.
        if (slot.task != Type::NONE) {
            continue;
        }
        slot.task = type;
        slot.requested_command = command;
        slot.requester_sysid = sysid;
        slot.requester_compid = compid;
        slot.chan = chan;
        return &slot;
    }
    return nullptr;
}

bool GCS_MAVLINK_InProgress::send_ack(MAV_RESULT result)
{
    GCS *front = GCS::get_singleton();
    GCS_MAVLINK *link = front != nullptr ? front->chan(chan) : nullptr;
    if (link == nullptr) {
        return false;
    }
    // Checked before sending because the return value decides whether conclude may free the slot.
    if (link->txspace() < uint32_t(link->packet_overhead()) + COMMAND_ACK_ROOM) {
        link->out_of_space_to_send();
        return false;
    }
    mavlink_msg_command_ack_send(chan, requested_command, result, 0, 0, requester_sysid, requester_compid);
    return true;
}

bool GCS_MAVLINK_InProgress::conclude(MAV_RESULT result)
{
    if (!send_ack(result)) {
        // The task stays set, so the next check reads the state again and repeats the final
        // answer.
        return false;
    }
    free();
    return true;
}

void GCS_MAVLINK_InProgress::check()
{
    switch (task) {
    case Type::NONE:
        return;
    case Type::AIRSPEED_CAL: {
        const NV_Airspeed *airspeed = NV::airspeed();
        // A missing airspeed library reads as state 0, which is neither running nor successful, so
        // the command ends as FAILED instead of holding the slot for good.
        const uint8_t state = airspeed != nullptr ? airspeed->get_calibration_state() : 0;
        if (state == AIRSPEED_CAL_IN_PROGRESS) {
            send_in_progress();
        } else {
            conclude(state == AIRSPEED_CAL_SUCCESS ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED);
        }
        return;
    }
    case Type::SD_FORMAT: {
        const GCS_Filesystem *filesystem = gcs().filesystem();
        const NV_Filesystem_Backend::FormatStatus status =
            filesystem != nullptr ? filesystem->get_format_status() : NV_Filesystem_Backend::FormatStatus::FAILURE;
        switch (status) {
        case NV_Filesystem_Backend::FormatStatus::PENDING:
        case NV_Filesystem_Backend::FormatStatus::IN_PROGRESS:
            send_in_progress();
            return;
        case NV_Filesystem_Backend::FormatStatus::SUCCESS:
            conclude(MAV_RESULT_ACCEPTED);
            return;
        default:
            conclude(MAV_RESULT_FAILED);
            return;
        }
    }
    }
}

void GCS_MAVLINK_InProgress::check_tasks()
{
    const uint32_t now_ms = NV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps.
    if (now_ms - last_check_ms < CHECK_INTERVAL_MS) {
        return;
    }
    last_check_ms = now_ms;
    for (GCS_MAVLINK_InProgress &slot : in_progress_tasks) {
        slot.check();
    }
}

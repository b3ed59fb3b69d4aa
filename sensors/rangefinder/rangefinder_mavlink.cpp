/*
 * Stores the latest DISTANCE_SENSOR message of the matching orientation and publishes it from
 * update(). handle_msg() only fills the fields; update() turns them into metres and a status, and
 * lets a message count for 500 ms before it reports NO_DATA. The limits of the message are
 * combined with the parameters', the narrower one winning.
 */
#include "sensors/rangefinder/rangefinder_mavlink.h"

#include "board/hal/system.h"

namespace {

constexpr uint32_t READ_TIMEOUT_MS = 500;
constexpr uint8_t MAX_QUALITY_PCT = 100;

// The message's quality: 0 is unknown, 1 the worst; a value above 100 % is taken as 100.
int8_t quality_of(uint8_t signal_quality)
{
    if (signal_quality == 0) {
        return -1;
    }
    if (signal_quality == 1) {
        return 0;
    }
    return int8_t(signal_quality > MAX_QUALITY_PCT ? MAX_QUALITY_PCT : signal_quality);
}

// The message's limits are unsigned: 40000 cm becomes 32767 here instead of turning negative in
// the comparison with a parameter.
int16_t as_limit(uint16_t cm)
{
    return cm > INT16_MAX ? INT16_MAX : int16_t(cm);
}

}  // namespace

void NV_RangeFinder_MAVLink::handle_msg(const mavlink_message_t &msg)
{
    if (msg.msgid != MAVLINK_MSG_ID_DISTANCE_SENSOR) {
        return;
    }
    mavlink_distance_sensor_t packet;
    mavlink_msg_distance_sensor_decode(&msg, &packet);
    if (packet.orientation != uint8_t(params.orientation.get())) {
        return;
    }
    have_message = true;
    last_message_ms = NV_HAL::millis();
    distance_cm = packet.current_distance;
    minimum_cm = packet.min_distance;
    maximum_cm = packet.max_distance;
    sensor_type =
        packet.type <= MAV_DISTANCE_SENSOR_UNKNOWN ? MAV_DISTANCE_SENSOR(packet.type) : MAV_DISTANCE_SENSOR_UNKNOWN;
    signal_quality = quality_of(packet.signal_quality);
}

void NV_RangeFinder_MAVLink::update()
{
    // Without have_message, the initial time of 0 would pass as a fresh message during the first
    // 500 ms.
    if (have_message && NV_HAL::millis() - last_message_ms <= READ_TIMEOUT_MS) {
        state.distance_m = distance_cm / 100.0f;
        state.signal_quality_pct = signal_quality;
        // The arrival time is used, not the present one, so repeated updates from one message do
        // not make it look newer.
        state.last_reading_ms = last_message_ms;
        update_status();
        return;
    }
    set_status(RangeFinder::Status::NO_DATA);
    state.distance_m = 0.0f;
    state.signal_quality_pct = -1;
}

int16_t NV_RangeFinder_MAVLink::max_distance_cm() const
{
    const int16_t parameter = params.max_distance_cm;
    if (!have_limits()) {
        return parameter;
    }
    const int16_t message = as_limit(maximum_cm);
    // A message limit of 500 against a parameter of 700 gives 500; one of 900 leaves 700.
    return message < parameter ? message : parameter;
}

int16_t NV_RangeFinder_MAVLink::min_distance_cm() const
{
    const int16_t parameter = params.min_distance_cm;
    if (!have_limits()) {
        return parameter;
    }
    const int16_t message = as_limit(minimum_cm);
    return message > parameter ? message : parameter;
}

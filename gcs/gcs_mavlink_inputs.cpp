// Data other systems send in: vision and motion-capture poses, landing targets, stick
// overrides, time, sensor messages and texts for the log.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/logger/logger.h"
#include "core/math/quaternion.h"
#include "core/rtc/rtc.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"
#include "io/rc_channel/rc_channel.h"
#include "io/rc_channel/rc_channels.h"
#include "sensors/visual_odom/visual_odom.h"

namespace {

// The frames of an ODOMETRY message that visual odometry understands.
constexpr uint8_t MAV_FRAME_BODY_FRD = 12;
constexpr uint8_t MAV_FRAME_LOCAL_FRD = 20;
// RC_CHANNELS_OVERRIDE values: "no change" on every channel, "release" on channels 9-16.
constexpr uint16_t OVERRIDE_IGNORE = UINT16_MAX;
// Channels 9-16 need a release value of their own: they are MAVLink 2 extension fields, which read
// as 0 when the sender does not fill them, so 0 cannot mean release there.
constexpr uint16_t OVERRIDE_RELEASE_HIGH_CHANNELS = UINT16_MAX - 1;
// MANUAL_CONTROL axis value that releases the override.
constexpr int16_t MANUAL_CONTROL_RELEASE = INT16_MAX;
// Lengths of the texts a received STATUSTEXT leaves in the log.
constexpr size_t STATUSTEXT_PREFIX_MAX = 20;
constexpr size_t STATUSTEXT_TEXT_MAX = 50;

// The cube root of the summed squares: one error figure from the diagonal of a
// covariance's upper triangle.
float error_of(float a, float b, float c)
{
    // Inputs of 2, 2 and 0 give a sum of squares of 8 and so an error of 2.
    return cbrtf(a * a + b * b + c * c);
}

// Position and angle errors of a pose covariance's upper triangle (21 entries); none
// given (NaN first entry) counts as 0.
void pose_errors(const float covariance[21], float &pos_err, float &ang_err)
{
    if (isnan(covariance[0])) {
        pos_err = 0.0f;
        ang_err = 0.0f;
        return;
    }
    // The 6x6 matrix is stored row by row from the diagonal on, in rows of 6, 5, 4, 3, 2 and 1
    // entries. The diagonal therefore sits at 0, 6, 11, 15, 18 and 20: the first three are for
    // position, the last three for the angles.
    pos_err = error_of(covariance[0], covariance[6], covariance[11]);
    ang_err = error_of(covariance[15], covariance[18], covariance[20]);
}

}  // namespace

// Turns a sender's timestamp into milliseconds of the board's clock. `payload_size` is the length
// of the whole packet, overhead included, as the callers here pass it; the port uses it to
// estimate when the packet arrived.
uint32_t GCS_MAVLINK_Common::correct_offboard_timestamp_usec_to_ms(uint64_t offboard_usec, uint16_t payload_size)
{
    uint64_t local_us = _port->receive_time_constraint_us(payload_size);
    // 0 means that the port has no estimate of the arrival time; the present time then takes its
    // place.
    if (local_us == 0) {
        local_us = NV_HAL::micros64();
    }
    // The division comes after the correction, which works in microseconds. The 32-bit result
    // wraps after about 49.7 days.
    return uint32_t(lag_correction.correct_offboard_timestamp_usec(offboard_usec, local_us) / 1000U);
}

// Common path of the three pose messages that give their attitude as Euler angles. The sender's
// own time goes along unchanged beside the corrected one, so visual odometry gets both.
void GCS_MAVLINK_Common::handle_common_vision_position_estimate_data(uint64_t usec, float x, float y, float z,
                                                                     float roll, float pitch, float yaw,
                                                                     const float covariance[21],
                                                                     uint8_t reset_counter, uint16_t payload_size)
{
    NV_VisualOdom *visual_odom = NV::visualodom();
    if (visual_odom == nullptr) {
        return;
    }
    float pos_err;
    float ang_err;
    pose_errors(covariance, pos_err, ang_err);
    const uint32_t timestamp_ms = correct_offboard_timestamp_usec_to_ms(usec, payload_size);
    visual_odom->handle_pose_estimate(usec, timestamp_ms, x, y, z, roll, pitch, yaw, pos_err, ang_err, reset_counter);
}

void GCS_MAVLINK_Common::handle_vision_position_estimate(const mavlink_message_t &msg)
{
    mavlink_vision_position_estimate_t m;
    mavlink_msg_vision_position_estimate_decode(&msg, &m);
    handle_common_vision_position_estimate_data(m.usec, m.x, m.y, m.z, m.roll, m.pitch, m.yaw, m.covariance,
                                                m.reset_counter,
                                                uint16_t(packet_overhead() + MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE_LEN));
}

void GCS_MAVLINK_Common::handle_global_vision_position_estimate(const mavlink_message_t &msg)
{
    mavlink_global_vision_position_estimate_t m;
    mavlink_msg_global_vision_position_estimate_decode(&msg, &m);
    handle_common_vision_position_estimate_data(
        m.usec, m.x, m.y, m.z, m.roll, m.pitch, m.yaw, m.covariance, m.reset_counter,
        uint16_t(packet_overhead() + MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE_LEN));
}

void GCS_MAVLINK_Common::handle_vicon_position_estimate(const mavlink_message_t &msg)
{
    mavlink_vicon_position_estimate_t m;
    mavlink_msg_vicon_position_estimate_decode(&msg, &m);
    // This message has no reset counter, so a constant 0 is passed and a jump in the pose is not
    // announced.
    handle_common_vision_position_estimate_data(m.usec, m.x, m.y, m.z, m.roll, m.pitch, m.yaw, m.covariance, 0,
                                                uint16_t(packet_overhead() + MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE_LEN));
}

void GCS_MAVLINK_Common::handle_vision_speed_estimate(const mavlink_message_t &msg)
{
    NV_VisualOdom *visual_odom = NV::visualodom();
    if (visual_odom == nullptr) {
        return;
    }
    mavlink_vision_speed_estimate_t m;
    mavlink_msg_vision_speed_estimate_decode(&msg, &m);
    // Each message passes its own length, since a longer packet takes longer to arrive; copying
    // this call for another message means changing the length constant too.
    const uint32_t timestamp_ms = correct_offboard_timestamp_usec_to_ms(
        m.usec, uint16_t(packet_overhead() + MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE_LEN));
    visual_odom->handle_vision_speed_estimate(m.usec, timestamp_ms, Vector3f(m.x, m.y, m.z), m.reset_counter);
}

void GCS_MAVLINK_Common::handle_att_pos_mocap(const mavlink_message_t &msg)
{
    mavlink_att_pos_mocap_t m;
    mavlink_msg_att_pos_mocap_decode(&msg, &m);
    const uint32_t timestamp_ms = correct_offboard_timestamp_usec_to_ms(
        m.time_usec, uint16_t(packet_overhead() + MAVLINK_MSG_ID_ATT_POS_MOCAP_LEN));
    NV_VisualOdom *visual_odom = NV::visualodom();
    if (visual_odom == nullptr) {
        return;
    }
    const Quaternion attitude(m.q[0], m.q[1], m.q[2], m.q[3]);
    // Position error, angle error and reset counter are all given as 0. For the errors that is the
    // same value pose_errors yields when a covariance is missing.
    visual_odom->handle_pose_estimate(m.time_usec, timestamp_ms, m.x, m.y, m.z, attitude, 0.0f, 0.0f, 0);
}

void GCS_MAVLINK_Common::handle_odometry(const mavlink_message_t &msg)
{
    NV_VisualOdom *visual_odom = NV::visualodom();
    if (visual_odom == nullptr) {
        return;
    }
    mavlink_odometry_t m;
    mavlink_msg_odometry_decode(&msg, &m);
    // Both frames must match, because the pose is passed on without being rotated; a message in
    // another frame is dropped without an answer.
    if (m.frame_id != MAV_FRAME_LOCAL_FRD || m.child_frame_id != MAV_FRAME_BODY_FRD) {
        return;
    }
    float pos_err;
    float ang_err;
    pose_errors(m.pose_covariance, pos_err, ang_err);
    const uint32_t timestamp_ms = correct_offboard_timestamp_usec_to_ms(
        m.time_usec, uint16_t(packet_overhead() + MAVLINK_MSG_ID_ODOMETRY_LEN));
    const Quaternion attitude(m.q[0], m.q[1], m.q[2], m.q[3]);
    visual_odom->handle_pose_estimate(m.time_usec, timestamp_ms, m.x, m.y, m.z, attitude, pos_err, ang_err,
                                      m.reset_counter, m.quality);
    // The velocity comes in the body frame: the pose's attitude turns it into the earth frame.
    const Vector3f vel_earth = attitude * Vector3f(m.vx, m.vy, m.vz);
    // Sent after the pose and with the same timestamp, reset counter and quality, so both halves
    // of the message can be matched.
    visual_odom->handle_vision_speed_estimate(m.time_usec, timestamp_ms, vel_earth, m.reset_counter, m.quality);
}

void GCS_MAVLINK_Common::handle_landing_target_message(const mavlink_message_t &msg)
{
    mavlink_landing_target_t m;
    mavlink_msg_landing_target_decode(&msg, &m);
    const uint32_t timestamp_ms = correct_offboard_timestamp_usec_to_ms(
        m.time_usec, uint16_t(packet_overhead() + MAVLINK_MSG_ID_LANDING_TARGET_LEN));
    // Just the time is converted here; the target's own fields go on as they were received.
    handle_landing_target(m, timestamp_ms);
}

void GCS_MAVLINK_Common::handle_rc_channels_override(const mavlink_message_t &msg)
{
    // Overrides from any other system id are ignored, and such a message does not count as a sign
    // of life from the ground station either.
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    // Taken once, so all channels of the message and the sign of life below carry the same time.
    const uint32_t tnow = NV_HAL::millis();
    mavlink_rc_channels_override_t m;
    mavlink_msg_rc_channels_override_decode(&msg, &m);
    const uint16_t low[8] = {m.chan1_raw, m.chan2_raw, m.chan3_raw, m.chan4_raw,
                             m.chan5_raw, m.chan6_raw, m.chan7_raw, m.chan8_raw};
    const uint16_t high[8] = {m.chan9_raw,  m.chan10_raw, m.chan11_raw, m.chan12_raw,
                              m.chan13_raw, m.chan14_raw, m.chan15_raw, m.chan16_raw};
    // Channels 1-8: 0 releases, UINT16_MAX leaves the channel as it is.
    for (uint8_t i = 0; i < 8; i++) {
        // A 0 is passed on as it is, since an override of 0 is what releases a channel. Channel 3
        // at 1500 becomes an override on index 2, and 65535 skips the channel.
        if (low[i] != OVERRIDE_IGNORE) {
            RC_Channels::set_override(i, low[i], tnow);
        }
    }
    // Channels 9-16: 0 and UINT16_MAX leave it, UINT16_MAX - 1 releases.
    for (uint8_t i = 0; i < 8; i++) {
        const uint16_t value = high[i];
        if (value == 0 || value == OVERRIDE_IGNORE) {
            continue;
        }
        // Indices start at 0, so chan10_raw, with i = 1, goes to channel index 9. The release
        // value 65534 is translated to the 0 that set_override expects.
        RC_Channels::set_override(uint8_t(8 + i), value == OVERRIDE_RELEASE_HIGH_CHANNELS ? 0 : value, tnow);
    }
    // Reached even when every channel was left as it is, so a message without any change still
    // shows that the ground station is there.
    gcs().sysid_mygcs_seen(tnow);
}

// Scales a stick axis to the channel's own radio range. `offset` shifts the axis so that its
// lowest value becomes 0, and `scaler`, which must not be 0, is the width of the axis.
void GCS_MAVLINK_Common::manual_override(RC_Channel *c, int16_t value, uint16_t offset, float scaler, uint32_t tnow,
                                         bool reversed)
{
    if (c == nullptr) {
        return;
    }
    int16_t override_value = 0;
    // For the release value the override stays 0, which frees the channel instead of moving it.
    if (value != MANUAL_CONTROL_RELEASE) {
        const int16_t radio_min = c->get_radio_min();
        const int16_t radio_max = c->get_radio_max();
        const float stick = reversed ? float(offset) - float(value) : float(offset) + float(value);
        // With a range of 1000 to 2000, offset 1000 and scaler 2000, a value of 500 gives 1000 *
        // 1500 / 2000 + 1000 = 1750; reversed, the stick is 500 and the result 1250. The float
        // arithmetic keeps the product from overflowing 16 bits.
        override_value = int16_t(float(radio_max - radio_min) * stick / scaler + float(radio_min));
    }
    c->set_override(uint16_t(override_value), tnow);
}

void GCS_MAVLINK_Common::handle_manual_control(const mavlink_message_t &msg)
{
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    mavlink_manual_control_t packet;
    mavlink_msg_manual_control_decode(&msg, &packet);
    // On a shared link the message may be meant for another vehicle, so both the sender and the
    // target have to match before the axes are used.
    if (packet.target != gcs().sysid_this_mav()) {
        return;
    }
    const uint32_t tnow = NV_HAL::millis();
    handle_manual_control_axes(packet, tnow);
    gcs().sysid_mygcs_seen(tnow);
}

void GCS_MAVLINK_Common::handle_system_time_message(const mavlink_message_t &msg)
{
    mavlink_system_time_t packet;
    mavlink_msg_system_time_decode(&msg, &packet);
    // The message's time is already in microseconds, so it is passed on unscaled, along with the
    // source it came from.
    NV::rtc().set_utc_usec(packet.time_unix_usec, NV_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
}

void GCS_MAVLINK_Common::handle_statustext(const mavlink_message_t &msg) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    mavlink_statustext_t packet;
    mavlink_msg_statustext_decode(&msg, &packet);
    // Room for the longest prefix, the longest text and a terminator, 71 bytes; a longer prefix
    // needs STATUSTEXT_PREFIX_MAX raised with it.
    char text[STATUSTEXT_PREFIX_MAX + STATUSTEXT_TEXT_MAX + 1];
    if (msg.sysid == sysid_my_gcs()) {
        strncpy(text, "GCS:", sizeof(text));
    } else {
        snprintf(text, STATUSTEXT_PREFIX_MAX + 1, "SRC=%u/%u:", unsigned(msg.sysid), unsigned(msg.compid));
    }
    // Measured after either branch, so the text is placed right behind whichever prefix was
    // written.
    const size_t prefix = strlen(text);
    // At full length the text field holds no terminator.
    const void *end = memchr(packet.text, '\0', STATUSTEXT_TEXT_MAX);
    // "Low battery" from system 1, component 1 has the 8 character prefix "SRC=1/1:" and n = 11,
    // so the terminator goes to index 19.
    const size_t n = end != nullptr ? size_t(static_cast<const char *>(end) - packet.text) : STATUSTEXT_TEXT_MAX;
    memcpy(text + prefix, packet.text, n);
    text[prefix + n] = '\0';
    logger->Write_Message(text);
}

void GCS_MAVLINK_Common::handle_named_value(const mavlink_message_t &msg) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    mavlink_named_value_float_t packet;
    mavlink_msg_named_value_float_decode(&msg, &packet);
    // A name that fills its field arrives without a terminator, hence the extra byte.
    char name[sizeof(packet.name) + 1];
    memcpy(name, packet.name, sizeof(packet.name));
    name[sizeof(packet.name)] = '\0';
    // Labels, units, multipliers, format and values each have six entries in the same order; a new
    // field has to be added to all of them.
    logger->Write("NVAL", "TimeUS,TimeBootMS,Name,Value,SSys,SCom", "ss#---", "FC----", "QINfBB", NV_HAL::micros64(),
                  packet.time_boot_ms, name, double(packet.value), msg.sysid, msg.compid);
}

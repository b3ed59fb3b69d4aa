/*
 * Keeps the last usable report of a lead vehicle and turns it into a target to fly to. handle_msg
 * filters messages, lets one of two decoders overwrite the stored position, velocity, heading and
 * their times, and then learns the sender's id if none is set. The getters read that state later:
 * the location is carried forward to the present, and get_target_dist_and_vel_ned adds the offset,
 * which it may first derive from the current geometry. A time of 0 means nothing was received yet.
 */
#include "control/follow/follow.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"

NV_Follow *NV_Follow::_singleton;

namespace {

// Reports and headings older than this are not used, ms.
constexpr uint32_t TIMEOUT_MS = 3000;
// A learnt lead silent this long gives way to the next vehicle heard, ms.
constexpr uint32_t SYSID_TIMEOUT_MS = 10000;
constexpr uint16_t HEADING_UNKNOWN_MAX = 36000;
// FOLLOW_TARGET's estimation capabilities: position, velocity, attitude.
constexpr uint8_t CAPABILITY_POSITION = 1 << 0;
constexpr uint8_t CAPABILITY_VELOCITY = 1 << 1;
constexpr uint8_t CAPABILITY_ATTITUDE = 1 << 3;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Follow::var_info[] = {
    // 1 enables following.
    PARAM_ROW_FLAGS("_ENABLE", 1, NV_Follow, _enabled, 0, NV_Param::FLAG_ENABLE),
    // The lead's system id; 0 the first vehicle heard.
    PARAM_ROW("_SYSID", 3, NV_Follow, _sysid, 0),
    // The lead is not followed beyond this distance, m (0 or less: no limit).
    PARAM_ROW("_DIST_MAX", 5, NV_Follow, _dist_max, 100),
    // 0 offsets north-east-down, 1 relative to the lead's heading (x forward, y right).
    PARAM_ROW("_OFS_TYPE", 6, NV_Follow, _offset_type, 0),
    // Offset from the lead, m; all zero: the distance at the first fix.
    PARAM_ROW("_OFS", 7, NV_Follow, _offset, 0),
    // How the Follow mode points the nose.
    PARAM_ROW("_YAW_BEHAVE", 8, NV_Follow, _yaw_behave, 1),
    // Position gain of the Follow mode.
    PARAM_NESTED_GROUP("_POS_", 9, NV_Follow, _p_pos, SK_P),
    // The lead's altitude: 0 above mean sea level, 1 relative to home.
    PARAM_ROW("_ALT_TYPE", 10, NV_Follow, _alt_type, 1),
    PARAM_ROW("_OPTIONS", 11, NV_Follow, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Follow::NV_Follow()
{
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

// Moves the last position along the last velocity for the age of the report. With 5 m/s north, 2
// m/s down and a report 500 ms old, the location shifts 2.5 m north and its altitude drops by 100
// cm. The outputs are left untouched on failure.
bool NV_Follow::get_target_location_and_velocity(Location &loc, Vector3f &vel_ned) const
{
    const uint32_t now = NV_HAL::millis();
    if (!enabled() || _last_location_update_ms == 0 || now - _last_location_update_ms > TIMEOUT_MS) {
        return false;
    }
    const float dt = float(now - _last_location_update_ms) * 0.001f;
    vel_ned = _target_velocity_ned;
    loc = _target_location;
    loc.offset(vel_ned.x * dt, vel_ned.y * dt);
    loc.alt -= int32_t(vel_ned.z * 100.0f * dt);
    return true;
}

// The heading has its own time, because a position report may come without one; it is not
// extrapolated.
bool NV_Follow::get_target_heading_deg(float &heading) const
{
    if (!enabled() || _last_heading_update_ms == 0 || NV_HAL::millis() - _last_heading_update_ms > TIMEOUT_MS) {
        return false;
    }
    heading = _target_heading;
    return true;
}

// Takes the lead's present position, checks the range, settles the offset and only then writes the
// outputs. Each failure also zeroes the stored distance and bearing, so that their getters do not
// keep showing a lead that is gone.
bool NV_Follow::get_target_dist_and_vel_ned(Vector3f &dist_ned, Vector3f &dist_with_offs, Vector3f &vel_ned)
{
    Location current;
    Location target;
    Vector3f velocity;
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr || !ahrs->get_location(current) || !get_target_location_and_velocity(target, velocity)) {
        clear_dist_and_bearing_to_target();
        return false;
    }
    // Both altitudes must share a frame before they are subtracted. At 12000 cm absolute with home
    // at 10000 cm, the vehicle becomes 2000 cm above home.
    if (target.get_alt_frame() == Location::AltFrame::ABOVE_HOME) {
        int32_t alt_cm = 0;
        if (!current.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
            clear_dist_and_bearing_to_target();
            return false;
        }
        current.set_alt_cm(alt_cm - ahrs->get_home().alt, Location::AltFrame::ABOVE_HOME);
    }
    const Vector3f dist = current.get_distance_NED(target);
    if (_dist_max.get() > 0.0f && dist.length() > _dist_max.get()) {
        clear_dist_and_bearing_to_target();
        return false;
    }
    // Must come after the range check, or a lead out of range would fix the offset, and before
    // get_offsets_ned, which reads it.
    init_offsets_if_required(dist);
    Vector3f offsets;
    if (!get_offsets_ned(offsets)) {
        clear_dist_and_bearing_to_target();
        return false;
    }
    dist_ned = dist;
    dist_with_offs = dist + offsets;
    vel_ned = velocity;
    if (is_zero(dist_with_offs.x) && is_zero(dist_with_offs.y)) {
        clear_dist_and_bearing_to_target();
    } else {
        _dist_to_target = hypotf(dist_with_offs.x, dist_with_offs.y);
        _bearing_to_target = degrees(atan2f(dist_with_offs.y, dist_with_offs.x));
    }
    return true;
}

void NV_Follow::clear_dist_and_bearing_to_target()
{
    _dist_to_target = 0.0f;
    _bearing_to_target = 0.0f;
}

bool NV_Follow::get_offsets_ned(Vector3f &offsets) const
{
    const Vector3f &off = _offset.get();
    if (Option(_offset_type.get()) == Option::OFFSET_NED || off.is_zero()) {
        offsets = off;
        return true;
    }
    float heading;
    if (!get_target_heading_deg(heading)) {
        return false;
    }
    offsets = rotate_vector(off, heading);
    return true;
}

// Turns the horizontal part clockwise seen from above and keeps z. The vector (10, 0, 0) turned by
// 90 degrees gives (0, 10, 0): ten metres ahead of a lead facing east is ten metres east.
Vector3f NV_Follow::rotate_vector(const Vector3f &vec, float angle_deg)
{
    const float c = cosf(radians(angle_deg));
    const float s = sinf(radians(angle_deg));
    return Vector3f(vec.x * c - vec.y * s, vec.x * s + vec.y * c, vec.z);
}

// Takes the offset from where the vehicle is at this moment, so that the offset point starts at
// the vehicle's own position. An offset that is already non-zero is kept.
void NV_Follow::init_offsets_if_required(const Vector3f &dist_vec_ned)
{
    if (!_offset.get().is_zero()) {
        return;
    }
    _offsets_were_zero = true;
    float heading;
    if (Option(_offset_type.get()) == Option::OFFSET_RELATIVE && get_target_heading_deg(heading)) {
        // Turning back by the heading gives the offset in the lead's own axes. With the lead 10 m
        // north and heading 90 degrees, -dist is (-10, 0) and the result (0, 10): the vehicle
        // keeps 10 m to the lead's right.
        _offset.set(rotate_vector(-dist_vec_ned, -heading));
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Relative follow offset loaded");
    } else {
        _offset.set(-dist_vec_ned);
        // Without a usable heading the offset is in north-east axes, so the type has to match or
        // get_offsets_ned would rotate it.
        _offset_type.set(int8_t(Option::OFFSET_NED));
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "N-E-D follow offset loaded");
    }
}

void NV_Follow::clear_offsets_if_required()
{
    if (_offsets_were_zero) {
        _offset.set(Vector3f());
    }
    _offsets_were_zero = false;
}

// --- Reports of the lead ---------------------------------------------------------------------

bool NV_Follow::accepts(const mavlink_message_t &msg) const
{
    return _sysid.get() == 0 || _sysid.get() == msg.sysid;
}

void NV_Follow::handle_msg(const mavlink_message_t &msg)
{
    const GCS *front = GCS::get_singleton();
    if (!enabled() || (front != nullptr && msg.sysid == front->sysid_this_mav())) {
        return;
    }
    if (!accepts(msg)) {
        // Another vehicle: a learnt lead silent too long gives way to it.
        if (_sysid_to_follow_learned &&
            (_last_location_update_ms == 0 || NV_HAL::millis() - _last_location_update_ms > SYSID_TIMEOUT_MS)) {
            // This message is still dropped; with the id back at 0, the next usable report from
            // whichever vehicle comes first sets the lead.
            _sysid.set(0);
            _sysid_to_follow_learned = false;
        }
        return;
    }
    bool updated = false;
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GLOBAL_POSITION_INT:
        updated = handle_global_position_int(msg);
        break;
    case MAVLINK_MSG_ID_FOLLOW_TARGET:
        updated = handle_follow_target(msg);
        break;
    default:
        break;
    }
    // Only a usable position report gets past here, so a vehicle that sends other messages cannot
    // become the learnt lead.
    if (!updated) {
        return;
    }
    if (_sysid.get() == 0) {
        _sysid.set(msg.sysid);
        _sysid_to_follow_learned = true;
    }
    Log_Write_FOLL();
}

bool NV_Follow::handle_global_position_int(const mavlink_message_t &msg)
{
    mavlink_global_position_int_t packet;
    mavlink_msg_global_position_int_decode(&msg, &packet);
    if (packet.lat == 0 && packet.lon == 0) {
        return false;
    }
    _target_location.lat = packet.lat;
    _target_location.lng = packet.lon;
    if (AltType(_alt_type.get()) == AltType::RELATIVE) {
        _target_location.set_alt_cm(packet.relative_alt / 10, Location::AltFrame::ABOVE_HOME);
    } else {
        _target_location.set_alt_cm(packet.alt / 10, Location::AltFrame::ABSOLUTE);
    }
    _target_velocity_ned = Vector3f(packet.vx, packet.vy, packet.vz) * 0.01f;
    const uint32_t now = NV_HAL::millis();
    // The corrected time, not now, is stored, since the extrapolation measures the report's age
    // from it.
    _last_location_update_ms = _jitter.correct_offboard_timestamp_msec(packet.time_boot_ms, now);
    // Hundredths of a degree; a larger value leaves the previous heading and its time alone, so it
    // ages out after TIMEOUT_MS.
    if (packet.hdg <= HEADING_UNKNOWN_MAX) {
        _target_heading = float(packet.hdg) * 0.01f;
        _last_heading_update_ms = _last_location_update_ms;
    }
    return true;
}

bool NV_Follow::handle_follow_target(const mavlink_message_t &msg)
{
    mavlink_follow_target_t packet;
    mavlink_msg_follow_target_decode(&msg, &packet);
    if ((packet.lat == 0 && packet.lon == 0) || (packet.est_capabilities & CAPABILITY_POSITION) == 0) {
        return false;
    }
    Location loc(packet.lat, packet.lon, int32_t(packet.alt * 100.0f), Location::AltFrame::ABSOLUTE);
    // Converted in a local copy, so that a failure leaves the previous target whole.
    if (AltType(_alt_type.get()) == AltType::RELATIVE && !loc.change_alt_frame(Location::AltFrame::ABOVE_HOME)) {
        return false;
    }
    _target_location = loc;
    if ((packet.est_capabilities & CAPABILITY_VELOCITY) != 0) {
        _target_velocity_ned = Vector3f(packet.vel[0], packet.vel[1], packet.vel[2]);
    } else {
        // A sender without velocity is treated as standing still, which also keeps the
        // extrapolation from using an older velocity.
        _target_velocity_ned.zero();
    }
    const uint32_t now = NV_HAL::millis();
    _last_location_update_ms = _jitter.correct_offboard_timestamp_msec(uint32_t(packet.timestamp), now);
    if ((packet.est_capabilities & CAPABILITY_ATTITUDE) != 0) {
        Quaternion q(packet.attitude_q[0], packet.attitude_q[1], packet.attitude_q[2], packet.attitude_q[3]);
        float roll, pitch, yaw;
        q.to_euler(roll, pitch, yaw);
        _target_heading = degrees(yaw);
        _last_heading_update_ms = _last_location_update_ms;
    }
    return true;
}

void NV_Follow::Log_Write_FOLL()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    Location loc_estimate;
    Vector3f vel_estimate;
    if (!get_target_location_and_velocity(loc_estimate, vel_estimate)) {
        // The estimate's columns then hold a default location, while the others still show the
        // last report.
        loc_estimate = Location();
    }
    logger->WriteStreaming("FOLL", "TimeUS,Lat,Lon,Alt,VelN,VelE,VelD,LatE,LonE,AltE", "sDUmnnnDUm", "F--B000--B",
                           "QLLifffLLi", NV_HAL::micros64(), _target_location.lat, _target_location.lng,
                           _target_location.alt, double(_target_velocity_ned.x), double(_target_velocity_ned.y),
                           double(_target_velocity_ned.z), loc_estimate.lat, loc_estimate.lng, loc_estimate.alt);
}

namespace NV {
NV_Follow *follow()
{
    return NV_Follow::get_singleton();
}
}  // namespace NV

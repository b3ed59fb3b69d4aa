// The ground station's guided flight: attitude and position targets, the takeoff and
// reposition commands, and the report of Guided's local target.
#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/gcs_raviri.h"
#include "vehicle/raviri.h"

namespace {

// Both takeoff commands take the same path: they are given the same frame when sent as a long
// command and share one handler.
constexpr uint16_t MAV_CMD_NAV_TAKEOFF = 22;
constexpr uint16_t MAV_CMD_NAV_VTOL_TAKEOFF = 84;
constexpr uint16_t MAV_CMD_DO_REPOSITION = 192;
// DO_REPOSITION param2: change to Guided when not in a guided mode.
constexpr uint32_t REPOSITION_FLAG_CHANGE_MODE = 1;

constexpr uint8_t MAV_FRAME_GLOBAL_RELATIVE_ALT = 3;
// Of the four frames a local target may use, 1 measures from the origin and the other three add
// the vehicle's own position; 8 and 9 also turn the horizontal axes with the vehicle's heading.
constexpr uint8_t MAV_FRAME_LOCAL_NED = 1;
constexpr uint8_t MAV_FRAME_LOCAL_OFFSET_NED = 7;
constexpr uint8_t MAV_FRAME_BODY_NED = 8;
constexpr uint8_t MAV_FRAME_BODY_OFFSET_NED = 9;

// SET_ATTITUDE_TARGET type-mask bits.
constexpr uint8_t ATTITUDE_IGNORE_ROLL_RATE = 1;
// A set bit means the sender wants that field ignored, so a mask of 0 asks for everything to be
// used.
constexpr uint8_t ATTITUDE_IGNORE_PITCH_RATE = 2;
constexpr uint8_t ATTITUDE_IGNORE_YAW_RATE = 4;
constexpr uint8_t ATTITUDE_IGNORE_THROTTLE = 64;
constexpr uint8_t ATTITUDE_IGNORE_ATTITUDE = 128;

// SET_POSITION_TARGET_* type-mask bits.
constexpr uint16_t POS_IGNORE = 0x7;
// Each of the position, velocity and acceleration masks covers three bits, one per axis: here bits
// 3 to 5.
constexpr uint16_t VEL_IGNORE = 0x38;
constexpr uint16_t ACC_IGNORE = 0x1C0;
constexpr uint16_t FORCE_SET = 0x200;
constexpr uint16_t YAW_IGNORE = 0x400;
constexpr uint16_t YAW_RATE_IGNORE = 0x800;

// The fastest velocity component a target may ask for, m/s.
constexpr float TARGET_SPEED_MAX_MS = 1000.0f;

// POSITION_TARGET_LOCAL_NED's type masks by what Guided flies.
constexpr uint16_t TARGET_MASK_POSITION = 3576;
// Built from the ignore bits above: 3072 is 0x400 + 0x800, yaw and yaw rate ignored. Adding 0x7
// drops position (3079), and adding 0x38 to that drops velocity too (3135). TARGET_MASK_POSITION
// is 3072 + 0x38 + 0x1C0 = 3576.
constexpr uint16_t TARGET_MASK_POS_VEL_ACCEL = 3072;
constexpr uint16_t TARGET_MASK_VEL_ACCEL = 3079;
constexpr uint16_t TARGET_MASK_ACCEL = 3135;
constexpr uint16_t POSITION_TARGET_LOCAL_NED_LEN = 51;

bool finite(const Vector3f &v)
{
    return isfinite(v.x) && isfinite(v.y) && isfinite(v.z);
}

// What a position target message asks for, read from its type mask and fields, with the
// velocity and acceleration north-east-up in cm/s and cm/s^2 and the yaw in cd and cd/s.
struct PositionTarget {
    // Each flag says whether the matching value below was asked for. Values whose flag is false
    // are set to zero by read_position_target, so they can be passed on without another check.
    bool use_pos, use_vel, use_accel, use_yaw, use_yaw_rate;
    Vector3f vel_cms, accel_cmss;
    float yaw_cd, yaw_rate_cds;
};

// False when the message is to be ignored (force with acceleration); `reset` when Guided
// is to start afresh instead of flying it (a velocity beyond 1000 m/s or any component
// used that is not a number).
bool read_position_target(uint16_t type_mask, const Vector3f &vel_ned_ms, const Vector3f &accel_ned_mss, float yaw_rad,
                          float yaw_rate_rads, PositionTarget &out, bool &reset)
{
    // A group counts as used only when its three axis bits are all clear. A mask of 0x1, which
    // ignores just x, therefore drops the whole position.
    out.use_pos = (type_mask & POS_IGNORE) == 0;
    out.use_vel = (type_mask & VEL_IGNORE) == 0;
    out.use_accel = (type_mask & ACC_IGNORE) == 0;
    out.use_yaw = (type_mask & YAW_IGNORE) == 0;
    out.use_yaw_rate = (type_mask & YAW_RATE_IGNORE) == 0;
    reset = false;
    if (out.use_accel && (type_mask & FORCE_SET) != 0) {
        return false;
    }
    // Down becomes up, so z changes sign here and for the acceleration; x and y stay north and
    // east, or forward and right for a body frame, which the caller rotates later.
    const Vector3f vel(vel_ned_ms.x, vel_ned_ms.y, -vel_ned_ms.z);
    // The finite test is needed beside the limits because a NaN compares false with everything and
    // would pass them. Fields marked as ignored are not tested, so a sender may leave anything in
    // them.
    if (out.use_vel && (!finite(vel) || fabsf(vel.x) > TARGET_SPEED_MAX_MS || fabsf(vel.y) > TARGET_SPEED_MAX_MS ||
                        fabsf(vel.z) > TARGET_SPEED_MAX_MS)) {
        reset = true;
    }
    const Vector3f accel(accel_ned_mss.x, accel_ned_mss.y, -accel_ned_mss.z);
    reset |= out.use_accel && !finite(accel);
    reset |= out.use_yaw && !isfinite(yaw_rad);
    reset |= out.use_yaw_rate && !isfinite(yaw_rate_rads);
    // Metres become centimetres and radians become centidegrees: 2 m/s gives 200, and a yaw of
    // pi/2 gives 9000. On a reset these values may still be unusable, so the caller has to look at
    // `reset` before using them.
    out.vel_cms = out.use_vel ? vel * 100.0f : Vector3f();
    out.accel_cmss = out.use_accel ? accel * 100.0f : Vector3f();
    out.yaw_cd = out.use_yaw ? degrees(yaw_rad) * 100.0f : 0.0f;
    out.yaw_rate_cds = out.use_yaw_rate ? degrees(yaw_rate_rads) * 100.0f : 0.0f;
    return true;
}

// Hands a target without position to Guided; false when there is nothing to fly.
bool fly_without_position(ModeGuided &guided, const PositionTarget &t, bool yaw_relative)
{
    // Velocity is tried first because set_velaccel also carries the acceleration, which is zero
    // when the message ignored it. Only a target without velocity goes to set_accel. Yaw alone is
    // not enough to fly and returns false, on which both callers restart Guided.
    if (t.use_vel) {
        guided.set_velaccel(t.vel_cms, t.accel_cmss, t.use_yaw, t.yaw_cd, t.use_yaw_rate, t.yaw_rate_cds,
                            yaw_relative);
        return true;
    }
    if (t.use_accel) {
        guided.set_accel(t.accel_cmss, t.use_yaw, t.yaw_cd, t.use_yaw_rate, t.yaw_rate_cds, yaw_relative);
        return true;
    }
    return false;
}

}  // namespace

// A long command has no frame field, while handle_command_nav_takeoff denies any frame but the
// relative-altitude one. Supplying that frame here is what lets a takeoff sent in the long form
// through.
bool GCS_MAVLINK_Raviri::mav_frame_for_command_long(uint8_t &frame, uint16_t command) const
{
    if (command == MAV_CMD_NAV_TAKEOFF || command == MAV_CMD_NAV_VTOL_TAKEOFF) {
        frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
        return true;
    }
    return GCS_MAVLINK_Common::mav_frame_for_command_long(frame, command);
}

// `result` is written only when true is returned; on false it is left as the caller had it.
bool GCS_MAVLINK_Raviri::handle_guidance_command(const mavlink_command_int_t &packet, MAV_RESULT &result)
{
    switch (packet.command) {
    case MAV_CMD_NAV_TAKEOFF:
    case MAV_CMD_NAV_VTOL_TAKEOFF:
        result = handle_command_nav_takeoff(packet);
        return true;
    case MAV_CMD_DO_REPOSITION:
        result = handle_command_do_reposition(packet);
        return true;
    default:
        return false;
    }
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_nav_takeoff(const mavlink_command_int_t &packet)
{
    // A takeoff height is taken as relative to home only, so a packet that names another frame is
    // denied rather than converted.
    if (packet.frame != MAV_FRAME_GLOBAL_RELATIVE_ALT) {
        return MAV_RESULT_DENIED;
    }
    if (!isfinite(packet.z) || fabsf(packet.z) > MAX_COMMAND_ALTITUDE_M) {
        return MAV_RESULT_DENIED;
    }
    // A param3 of zero requires horizontal navigation during the climb; any other value, NaN
    // included, does not.
    const bool must_navigate = is_zero(packet.param3);
    // The current flight mode decides whether it can take off, so this is not limited to Guided.
    // The height goes over in centimetres: a z of 10 m is passed as 1000. DENIED marks a bad
    // request, FAILED one that the mode turned down.
    return raviri.flightmode->do_user_takeoff(packet.z * 100.0f, must_navigate) ? MAV_RESULT_ACCEPTED
                                                                                 : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_reposition(const mavlink_command_int_t &packet)
{
    // The flags are a whole number; anything else carries none.
    const bool flags_valid = isfinite(packet.param2) && packet.param2 >= 0.0f && packet.param2 < 65536.0f;
    // The range test comes first because converting a NaN, negative or too large float to an
    // unsigned integer is undefined. A param2 of 1 or 3 has the change-mode bit set; 2 does not.
    const bool change_mode = flags_valid && (uint32_t(packet.param2) & REPOSITION_FLAG_CHANGE_MODE) != 0;
    if (!raviri.flightmode->in_guided_mode() && !change_mode) {
        return MAV_RESULT_DENIED;
    }
    if (!check_latlng(packet.x, packet.y)) {
        return MAV_RESULT_DENIED;
    }
    Location request;
    if (!location_from_command_t(packet, request)) {
        return MAV_RESULT_DENIED;
    }
    // A location that needed parts filled in from the vehicle's is not what was asked for.
    if (request.sanitize(raviri.current_loc)) {
        return MAV_RESULT_DENIED;
    }
    ModeGuided &guided = raviri.mode_guided;
    // The destination first, so that the mode changes only for a destination Guided takes.
    if (!guided.set_destination(request)) {
        return MAV_RESULT_FAILED;
    }
    if (!raviri.flightmode->in_guided_mode()) {
        // The destination is given again after the change, so that it stands whatever entering the
        // mode does to the target. If the change succeeds but this second call fails, the answer
        // is FAILED with the vehicle already in Guided.
        if (!raviri.set_mode(Mode::Number::GUIDED, ModeReason::GCS_REQUEST) || !guided.set_destination(request)) {
            return MAV_RESULT_FAILED;
        }
    }
    return MAV_RESULT_ACCEPTED;
}

// True means the message was one of the three kinds, not that it was flown: the handlers drop or
// reset on bad input without reporting it.
bool GCS_MAVLINK_Raviri::handle_guidance_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_SET_ATTITUDE_TARGET:
        handle_set_attitude_target(msg);
        return true;
    case MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED:
        handle_set_position_target_local_ned(msg);
        return true;
    case MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT:
        handle_set_position_target_global_int(msg);
        return true;
    default:
        return false;
    }
}

void GCS_MAVLINK_Raviri::handle_set_attitude_target(const mavlink_message_t &msg)
{
    if (!raviri.flightmode->in_guided_mode()) {
        return;
    }
    mavlink_set_attitude_target_t packet;
    mavlink_msg_set_attitude_target_decode(&msg, &packet);
    // Thrust also carries the climb rate, so a message without it has no vertical demand and is
    // dropped whole; the previous target is left as it was.
    if ((packet.type_mask & ATTITUDE_IGNORE_THROTTLE) != 0) {
        return;
    }
    Quaternion attitude;
    if ((packet.type_mask & ATTITUDE_IGNORE_ATTITUDE) != 0) {
        // A zero quaternion is no rotation at all, which keeps it distinct from a real attitude
        // when only rates are sent. It would fail the unit-length test, so that test belongs to
        // the other branch.
        attitude.zero();
    } else {
        attitude = Quaternion(packet.q[0], packet.q[1], packet.q[2], packet.q[3]);
        // |q|^2 within 1e-3 of 1; a quaternion that is not a number fails this too.
        if (!attitude.is_unit_length()) {
            return;
        }
    }
    // An ignored axis keeps the vector's initial value, so whatever the packet holds there, even
    // NaN, reaches neither the check below nor Guided.
    Vector3f ang_vel;
    if ((packet.type_mask & ATTITUDE_IGNORE_ROLL_RATE) == 0) {
        ang_vel.x = packet.body_roll_rate;
    }
    if ((packet.type_mask & ATTITUDE_IGNORE_PITCH_RATE) == 0) {
        ang_vel.y = packet.body_pitch_rate;
    }
    if ((packet.type_mask & ATTITUDE_IGNORE_YAW_RATE) == 0) {
        ang_vel.z = packet.body_yaw_rate;
    }
    // A rate or thrust that is not a number would be flown as one.
    if (!finite(ang_vel) || !isfinite(packet.thrust)) {
        return;
    }
    ModeGuided &guided = raviri.mode_guided;
    // Guided's own setting decides what the thrust field means: a thrust passed through as it is,
    // or a climb rate worked out below. The same flag goes to set_angle so that it reads the
    // number the right way.
    const bool use_thrust = guided.set_attitude_target_provides_thrust();
    float climb_rate_or_thrust;
    if (use_thrust) {
        climb_rate_or_thrust = constrain_float(packet.thrust, -1.0f, 1.0f);
    } else {
        // Thrust 0.5 holds the height; above it climbs up to WPNAV_SPEED_UP, below it
        // descends up to WPNAV_SPEED_DN.
        const float thrust = constrain_float(packet.thrust, 0.0f, 1.0f);
        if (is_equal(thrust, 0.5f)) {
            climb_rate_or_thrust = 0.0f;
        } else if (thrust > 0.5f) {
            // The half range above 0.5 is stretched to 0..1 of the climb speed: thrust 0.75 gives
            // (0.75 - 0.5) * 2 = 0.5, half the full climb. The branch below mirrors it with the
            // descent speed and a minus sign, so 0.25 gives half the full descent.
            climb_rate_or_thrust = (thrust - 0.5f) * 2.0f * raviri.wp_nav->get_default_speed_up();
        } else {
            climb_rate_or_thrust = -(0.5f - thrust) * 2.0f * raviri.wp_nav->get_default_speed_down();
        }
    }
    guided.set_angle(attitude, ang_vel, climb_rate_or_thrust, use_thrust);
}

// There are two kinds of refusal here. Outside Guided, or with force and acceleration together,
// the message is ignored and the current target stays. An unsupported frame, unusable numbers or a
// combination that cannot be flown restarts Guided with init(true), so the old target is not flown
// on.
void GCS_MAVLINK_Raviri::handle_set_position_target_local_ned(const mavlink_message_t &msg)
{
    if (!raviri.flightmode->in_guided_mode()) {
        return;
    }
    mavlink_set_position_target_local_ned_t packet;
    mavlink_msg_set_position_target_local_ned_decode(&msg, &packet);
    ModeGuided &guided = raviri.mode_guided;
    const uint8_t frame = packet.coordinate_frame;
    if (frame != MAV_FRAME_LOCAL_NED && frame != MAV_FRAME_LOCAL_OFFSET_NED && frame != MAV_FRAME_BODY_NED &&
        frame != MAV_FRAME_BODY_OFFSET_NED) {
        guided.init(true);
        return;
    }
    PositionTarget t;
    bool reset;
    if (!read_position_target(packet.type_mask, Vector3f(packet.vx, packet.vy, packet.vz),
                              Vector3f(packet.afx, packet.afy, packet.afz), packet.yaw, packet.yaw_rate, t, reset)) {
        return;
    }
    const Vector3f pos(packet.x * 100.0f, packet.y * 100.0f, -packet.z * 100.0f);
    // Position is checked here because read_position_target never sees it, and only when used,
    // since an ignored position may hold anything.
    if (reset || (t.use_pos && !finite(pos))) {
        guided.init(true);
        return;
    }
    const bool body_frame = frame == MAV_FRAME_BODY_NED || frame == MAV_FRAME_BODY_OFFSET_NED;
    Vector3f pos_cm;
    if (t.use_pos) {
        pos_cm = pos;
        if (body_frame) {
            // Rotation must come before the vehicle's position is added; the other way round, the
            // position itself would be turned about the origin. With the nose east and the vehicle
            // at (1000, 2000) cm, a target 5 m ahead becomes (0, 500) and then (1000, 2500).
            raviri.rotate_body_frame_to_NE(pos_cm.x, pos_cm.y);
        }
        if (frame != MAV_FRAME_LOCAL_NED) {
            pos_cm += raviri.inertial_nav.get_position_neu_cm();
        }
    }
    if (body_frame) {
        // Velocity and acceleration are rotated but never offset by the vehicle's own motion.
        // Vertical parts need no turning, and unused vectors are zero, which rotation leaves
        // unchanged.
        raviri.rotate_body_frame_to_NE(t.vel_cms.x, t.vel_cms.y);
        raviri.rotate_body_frame_to_NE(t.accel_cmss.x, t.accel_cmss.y);
    }
    // In a body frame the yaw is also measured from the vehicle rather than from north.
    const bool yaw_relative = body_frame;
    if (!t.use_pos) {
        if (!fly_without_position(guided, t, yaw_relative)) {
            guided.init(true);
        }
    } else if (t.use_vel) {
        // Position with velocity takes the acceleration along, zero if ignored. Position alone
        // goes to set_destination, while position with acceleration but no velocity has no
        // matching call and restarts Guided.
        guided.set_destination_posvelaccel(pos_cm, t.vel_cms, t.accel_cmss, t.use_yaw, t.yaw_cd, t.use_yaw_rate,
                                           t.yaw_rate_cds, yaw_relative);
    } else if (!t.use_accel) {
        guided.set_destination(pos_cm, t.use_yaw, t.yaw_cd, t.use_yaw_rate, t.yaw_rate_cds, yaw_relative);
    } else {
        guided.init(true);
    }
}

// Follows the local handler's rules for what is ignored and what restarts Guided, but takes the
// position as latitude, longitude and altitude. Velocity and acceleration are always
// north-east-down here, so nothing is rotated and the yaw is never relative.
void GCS_MAVLINK_Raviri::handle_set_position_target_global_int(const mavlink_message_t &msg)
{
    if (!raviri.flightmode->in_guided_mode()) {
        return;
    }
    mavlink_set_position_target_global_int_t packet;
    mavlink_msg_set_position_target_global_int_decode(&msg, &packet);
    ModeGuided &guided = raviri.mode_guided;
    PositionTarget t;
    bool reset;
    if (!read_position_target(packet.type_mask, Vector3f(packet.vx, packet.vy, packet.vz),
                              Vector3f(packet.afx, packet.afy, packet.afz), packet.yaw, packet.yaw_rate, t, reset)) {
        return;
    }
    if (reset) {
        guided.init(true);
        return;
    }
    Location loc;
    if (t.use_pos) {
        Location::AltFrame alt_frame;
        // The altitude is tested before the conversion to int32_t below, which is undefined for
        // NaN or out-of-range values. The coordinate frame matters only for the altitude, so it is
        // not looked at when position is ignored.
        if (!check_latlng(packet.lat_int, packet.lon_int) || !isfinite(packet.alt) ||
            fabsf(packet.alt) > MAX_COMMAND_ALTITUDE_M ||
            !mavlink_coordinate_frame_to_location_alt_frame(packet.coordinate_frame, alt_frame)) {
            guided.init(true);
            return;
        }
        loc = Location(packet.lat_int, packet.lon_int, int32_t(packet.alt * 100.0f), alt_frame);
    }
    if (!t.use_pos) {
        if (!fly_without_position(guided, t, false)) {
            guided.init(true);
        }
    } else if (t.use_vel) {
        Vector3f pos_neu_cm;
        // The position and velocity call needs a vector from the origin, so an altitude above
        // terrain, or a location that cannot be turned into such a vector, is refused. An
        // acceleration sent along is not passed on.
        if (loc.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN || !loc.get_vector_from_origin_NEU(pos_neu_cm)) {
            guided.init(true);
            return;
        }
        guided.set_destination_posvel(pos_neu_cm, t.vel_cms, t.use_yaw, t.yaw_cd, t.use_yaw_rate, t.yaw_rate_cds,
                                      false);
    } else if (!t.use_accel) {
        // The location is passed unconverted and keeps its altitude frame, so a position-only
        // target may be above terrain.
        guided.set_destination(loc, t.use_yaw, t.yaw_cd, t.use_yaw_rate, t.yaw_rate_cds, false);
    } else {
        guided.init(true);
    }
}

bool GCS_MAVLINK_Raviri::try_send_guidance_message(nv_message id, bool &sent)
{
    if (id != MSG_POSITION_TARGET_LOCAL_NED) {
        return false;
    }
    // The length is that of the fields sent below: 4 bytes of time, eleven floats (44), a 2-byte
    // mask and a 1-byte frame make 51. Without room `sent` is false, yet the return is still true
    // because the id was recognised.
    sent = check_payload_size(POSITION_TARGET_LOCAL_NED_LEN);
    if (sent) {
        send_position_target_local_ned();
    }
    return true;
}

void GCS_MAVLINK_Raviri::send_position_target_local_ned()
{
    // Leaving here, or for an attitude target below, sends nothing, yet try_send_guidance_message
    // still reports the message as sent, so there is no retry for a target that does not exist.
    if (!raviri.flightmode->in_guided_mode()) {
        return;
    }
    using SubMode = ModeGuided::SubMode;
    const SubMode submode = raviri.mode_guided.submode();
    const Vector3f &pos = ModeGuided::get_target_pos();
    const Vector3f &vel = ModeGuided::get_target_vel();
    const Vector3f &accel = ModeGuided::get_target_accel();
    // Vectors not filled in below go out as they were initialised, and the mask tells the receiver
    // to ignore them.
    uint16_t type_mask = 0;
    Vector3f pos_ned_m;
    Vector3f vel_ned_ms;
    Vector3f accel_ned_mss;
    switch (submode) {
    case SubMode::TakeoffClimb:
    case SubMode::WaypointNav:
    case SubMode::PositionTarget:
        type_mask = TARGET_MASK_POSITION;
        // Guided keeps its targets north-east-up in centimetres, the reverse of the conversion on
        // receipt: a height of 1500 cm is reported as z = -15 m.
        pos_ned_m = Vector3f(pos.x, pos.y, -pos.z) * 0.01f;
        break;
    case SubMode::PosVelAccelTarget:
        type_mask = TARGET_MASK_POS_VEL_ACCEL;
        pos_ned_m = Vector3f(pos.x, pos.y, -pos.z) * 0.01f;
        vel_ned_ms = Vector3f(vel.x, vel.y, -vel.z) * 0.01f;
        accel_ned_mss = Vector3f(accel.x, accel.y, -accel.z) * 0.01f;
        break;
    case SubMode::VelAccelTarget:
        type_mask = TARGET_MASK_VEL_ACCEL;
        vel_ned_ms = Vector3f(vel.x, vel.y, -vel.z) * 0.01f;
        accel_ned_mss = Vector3f(accel.x, accel.y, -accel.z) * 0.01f;
        break;
    case SubMode::AccelTarget:
        type_mask = TARGET_MASK_ACCEL;
        accel_ned_mss = Vector3f(accel.x, accel.y, -accel.z) * 0.01f;
        break;
    case SubMode::AttitudeTarget:
        return;
    }
    // The two zeros before the mask are yaw and yaw rate, which each mask above marks as ignored.
    // The frame is the local origin one whichever frame the target arrived in.
    mavlink_msg_position_target_local_ned_send(chan, NV_HAL::millis(), pos_ned_m.x, pos_ned_m.y, pos_ned_m.z,
                                               vel_ned_ms.x, vel_ned_ms.y, vel_ned_ms.z, accel_ned_mss.x,
                                               accel_ned_mss.y, accel_ned_mss.z, 0.0f, 0.0f, type_mask,
                                               MAV_FRAME_LOCAL_NED);
}

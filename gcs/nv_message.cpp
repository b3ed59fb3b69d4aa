/*
 * Translates between MAVLink message numbers and the program's own message kinds, in both
 * directions, by searching one constant table from the start. It keeps no state, so the two
 * functions can be called at any time and in any order.
 */
#include "gcs/nv_message.h"

namespace {

// Both searches stop at the first match, so a number or a kind may appear in just one pair if the
// two directions are to agree.
struct IdPair {
    uint32_t mavlink_id;
    nv_message id;
};

// Every kind that produces exactly one MAVLink message. The item requests (which send
// one of two messages) and the kinds the vehicle never sends are left out.
constexpr IdPair kIdMap[] = {
    {0, MSG_HEARTBEAT},
    {30, MSG_ATTITUDE},
    {31, MSG_ATTITUDE_QUATERNION},
    {33, MSG_GLOBAL_POSITION_INT},
    {1, MSG_SYS_STATUS},
    {125, MSG_POWER_STATUS},
    {152, MSG_MEMINFO},
    {62, MSG_NAV_CONTROLLER_OUTPUT},
    {42, MSG_MISSION_CURRENT},
    {74, MSG_VFR_HUD},
    {36, MSG_SERVO_OUTPUT_RAW},
    {65, MSG_RC_CHANNELS},
    {35, MSG_RC_CHANNELS_RAW},
    {27, MSG_RAW_IMU},
    {26, MSG_SCALED_IMU},
    {116, MSG_SCALED_IMU2},
    {129, MSG_SCALED_IMU3},
    {29, MSG_SCALED_PRESSURE},
    {137, MSG_SCALED_PRESSURE2},
    {143, MSG_SCALED_PRESSURE3},
    {24, MSG_GPS_RAW_INT},
    {127, MSG_GPS_RTK},
    {124, MSG_GPS2_RAW},
    {128, MSG_GPS2_RTK},
    {2, MSG_SYSTEM_TIME},
    {34, MSG_RC_CHANNELS_SCALED},
    {22, MSG_NEXT_PARAM_VALUE},
    {162, MSG_FENCE_STATUS},
    {163, MSG_AHRS},
    {178, MSG_AHRS2},
    {165, MSG_HWSTATUS},
    {168, MSG_WIND},
    {173, MSG_RANGEFINDER},
    {132, MSG_DISTANCE_SENSOR},
    {133, MSG_TERRAIN_REQUEST},
    {181, MSG_BATTERY2},
    {180, MSG_CAMERA_FEEDBACK},
    {259, MSG_CAMERA_INFORMATION},
    {260, MSG_CAMERA_SETTINGS},
    {271, MSG_CAMERA_FOV_STATUS},
    {262, MSG_CAMERA_CAPTURE_STATUS},
    {100, MSG_OPTICAL_FLOW},
    {191, MSG_MAG_CAL_PROGRESS},
    {192, MSG_MAG_CAL_REPORT},
    {193, MSG_EKF_STATUS_REPORT},
    {32, MSG_LOCAL_POSITION_NED},
    {194, MSG_PID_TUNING},
    {241, MSG_VIBRATION},
    {226, MSG_RPM},
    {46, MSG_MISSION_ITEM_REACHED},
    {87, MSG_POSITION_TARGET_GLOBAL_INT},
    {85, MSG_POSITION_TARGET_LOCAL_NED},
    {147, MSG_BATTERY_STATUS},
    {11020, MSG_AOA_SSA},
    {11030, MSG_ESC_TELEMETRY},
    {49, MSG_GPS_GLOBAL_ORIGIN},
    {242, MSG_HOME_POSITION},
    {245, MSG_EXTENDED_SYS_STATE},
    {148, MSG_AUTOPILOT_VERSION},
    {83, MSG_ATTITUDE_TARGET},
};
// Adding or removing a pair stops the build until this count is changed too. It checks the number
// of pairs, not what they hold.
static_assert(sizeof(kIdMap) / sizeof(kIdMap[0]) == 60, "one pair per kind with a single message");

}  // namespace

// MSG_LAST means that no pair matched, so callers must test for it: 30 gives MSG_ATTITUDE, 40
// gives MSG_LAST.
nv_message mavlink_id_to_nv_message_id(uint32_t mavlink_id)
{
    for (const IdPair &p : kIdMap) {
        if (p.mavlink_id == mavlink_id) {
            return p.id;
        }
    }
    return MSG_LAST;
}

// Success is reported apart from the number because 0 is a valid one, that of the heartbeat.
// Without a match, mavlink_id is left unchanged.
bool nv_message_to_mavlink_id(nv_message id, uint32_t &mavlink_id)
{
    for (const IdPair &p : kIdMap) {
        if (p.id == id) {
            mavlink_id = p.mavlink_id;
            return true;
        }
    }
    return false;
}

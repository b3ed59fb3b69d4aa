// What the guided flights share: the ground station's commands and guidance messages,
// the takeoff in Guided, and the truth's position against the estimator's.
#pragma once

#include <math.h>

#include <vector>

#include "tests/vehicle/support/mode_flight.h"

namespace vehicle_test {

// SET_POSITION_TARGET_* type masks: what the target carries.
constexpr uint16_t TARGET_POSITION = 0xDF8;          // position only
constexpr uint16_t TARGET_POSITION_YAW = 0x9F8;      // position and yaw
constexpr uint16_t TARGET_VELOCITY = 0xDC7;          // velocity only
constexpr uint16_t TARGET_VELOCITY_YAW_RATE = 0x5C7; // velocity and yaw rate
constexpr uint16_t TARGET_VEL_ACCEL = 0xC07;         // velocity and acceleration
constexpr uint16_t TARGET_ACCEL = 0xC3F;             // acceleration only
constexpr uint16_t TARGET_POS_VEL = 0xDC0;           // position and velocity
constexpr uint16_t TARGET_POS_VEL_ACCEL = 0xC00;     // position, velocity and acceleration

inline mavlink_command_long_t command_long(uint16_t command, std::vector<float> p)
{
    p.resize(7, 0.0f);
    mavlink_command_long_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = command;
    c.param1 = p[0], c.param2 = p[1], c.param3 = p[2], c.param4 = p[3], c.param5 = p[4], c.param6 = p[5];
    c.param7 = p[6];
    return c;
}

inline mavlink_command_int_t command_int(uint16_t command, uint8_t frame, std::vector<float> p, int32_t x = 0,
                                         int32_t y = 0, float z = 0.0f)
{
    p.resize(4, 0.0f);
    mavlink_command_int_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = command;
    c.frame = frame;
    c.param1 = p[0], c.param2 = p[1], c.param3 = p[2], c.param4 = p[3];
    c.x = x, c.y = y, c.z = z;
    return c;
}

// The answer to one command from the ground station; 255 when none came within 3 s.
template <typename Command>
uint8_t result_of(Flight &f, uint32_t msgid, const Command &c)
{
    f.board.gcs.clear();
    f.board.gcs.send(f.board.now(), msgid, c);
    mavlink_command_ack_t ack{};
    auto answered = [&] {
        for (const mavlink_command_ack_t &a : f.board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK)) {
            if (a.command == c.command) {
                ack = a;
                return true;
            }
        }
        return false;
    };
    return f.board.run_until(answered, 3 * SECOND) ? ack.result : uint8_t(255);
}

inline uint8_t result_of(Flight &f, const mavlink_command_long_t &c)
{
    return result_of(f, MAVLINK_MSG_ID_COMMAND_LONG, c);
}

inline uint8_t result_of(Flight &f, const mavlink_command_int_t &c)
{
    return result_of(f, MAVLINK_MSG_ID_COMMAND_INT, c);
}

inline mavlink_set_position_target_local_ned_t local_target(uint8_t frame, uint16_t mask, float x, float y, float z,
                                                            float vx = 0, float vy = 0, float vz = 0, float ax = 0,
                                                            float ay = 0, float az = 0, float yaw = 0,
                                                            float yaw_rate = 0)
{
    mavlink_set_position_target_local_ned_t t{};
    t.target_system = VEHICLE_SYSID;
    t.target_component = 1;
    t.coordinate_frame = frame;
    t.type_mask = mask;
    t.x = x, t.y = y, t.z = z, t.vx = vx, t.vy = vy, t.vz = vz, t.afx = ax, t.afy = ay, t.afz = az;
    t.yaw = yaw, t.yaw_rate = yaw_rate;
    return t;
}

inline void send_target(Flight &f, const mavlink_set_position_target_local_ned_t &t)
{
    f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, t);
}

inline void send_target(Flight &f, const mavlink_set_position_target_global_int_t &t)
{
    f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, t);
}

inline void send_target(Flight &f, const mavlink_set_attitude_target_t &t)
{
    f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, t);
}

// Sends `t` every 100 ms for `us`, as a companion computer streams its targets.
template <typename Target>
void stream_target(Flight &f, const Target &t, uint64_t us)
{
    for (uint64_t sent = 0; sent < us; sent += 100 * MS) {
        send_target(f, t);
        f.board.run(100 * MS);
    }
}

// The truth's position, m north, east and down of the home ground point.
inline sim::world::Vec3 truth_ned(Flight &f)
{
    return f.world().state().position_ned;
}

// A point cm north-east-up of the estimator's origin, in m north-east-down.
inline sim::world::Vec3 ned_of(const Vector3f &neu_cm)
{
    return {double(neu_cm.x) * 0.01, double(neu_cm.y) * 0.01, -double(neu_cm.z) * 0.01};
}

// The estimator's position, m north, east and down of its origin.
inline sim::world::Vec3 estimate_ned()
{
    return ned_of(raviri.inertial_nav.get_position_neu_cm());
}

inline double distance_m(const sim::world::Vec3 &a, const sim::world::Vec3 &b)
{
    return sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

inline bool still(Flight &f)
{
    return f.ground_speed_mps() < 0.15 && fabs(f.climb_mps()) < 0.15;
}

// Boots with a position, enters Guided, arms from the link and takes off by NAV_TAKEOFF
// to `height_m`, waiting until the takeoff is complete and the vehicle stands still.
inline void take_off_in_guided(Flight &f, float height_m)
{
    ASSERT_TRUE(enter(f, Mode::Number::GUIDED));
    arm_forced(f);
    ASSERT_EQ(result_of(f, command_long(22, {0, 0, 0, 0, 0, 0, height_m})), MAV_RESULT_ACCEPTED);
    ASSERT_TRUE(f.board.run_until([] { return Mode::auto_takeoff.complete; }, 30 * SECOND));
    ASSERT_TRUE(f.board.run_until([&] { return still(f); }, 10 * SECOND));
}

}  // namespace vehicle_test

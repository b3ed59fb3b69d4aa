#pragma once

#include <stdint.h>

#include "control/pid/sk_p.h"
#include "core/location/location.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "core/rtc/jitter_correction.h"
#include "platform/mavlink/mavlink.h"

// Follows another vehicle, the lead, from its position reports (GLOBAL_POSITION_INT or
// FOLLOW_TARGET): its position is brought forward to now with its velocity and moved by
// the configured offset, and the Follow mode flies the distance and velocity that come
// out. The lead is the configured system id, or the first vehicle heard.
class NV_Follow {
public:
    enum class Option : int8_t { OFFSET_NED = 0, OFFSET_RELATIVE = 1 };
    enum class AltType : int8_t { ABSOLUTE = 0, RELATIVE = 1 };

    NV_Follow();
    NV_Follow(const NV_Follow &) = delete;
    NV_Follow &operator=(const NV_Follow &) = delete;
    static NV_Follow *get_singleton() { return _singleton; }

    bool enabled() const { return _enabled.get() == 1; }
    // Every message the link received.
    void handle_msg(const mavlink_message_t &msg);

    // The lead now, extrapolated from its last report; false without a recent one.
    bool get_target_location_and_velocity(Location &loc, Vector3f &vel_ned) const;
    bool get_target_heading_deg(float &heading) const;
    // From the vehicle to the lead, and to the offset point, m NED, with the lead's
    // velocity; false without a lead in range.
    bool get_target_dist_and_vel_ned(Vector3f &dist_ned, Vector3f &dist_with_offs, Vector3f &vel_ned);
    bool get_offsets_ned(Vector3f &offsets) const;
    // Forgets an offset that was taken at the first fix (on leaving the Follow mode).
    void clear_offsets_if_required();

    int16_t get_target_sysid() const { return _sysid.get(); }
    // The lead named by a ground station's command, in memory only.
    void set_target_sysid(uint8_t sysid)
    {
        _sysid.set(sysid);
        _sysid_to_follow_learned = false;
    }
    int8_t get_yaw_behave() const { return _yaw_behave.get(); }
    SK_P &get_pos_p() { return _p_pos; }
    float get_distance_to_target() const { return _dist_to_target; }
    float get_bearing_to_target() const { return _bearing_to_target; }

    static Vector3f rotate_vector(const Vector3f &vec, float angle_deg);

    static const NV_Param::GroupInfo var_info[];

private:
    bool accepts(const mavlink_message_t &msg) const;
    bool handle_global_position_int(const mavlink_message_t &msg);
    bool handle_follow_target(const mavlink_message_t &msg);
    void init_offsets_if_required(const Vector3f &dist_vec_ned);
    void clear_dist_and_bearing_to_target();
    void Log_Write_FOLL();

    NV_Int8 _enabled;
    NV_Int16 _sysid;
    NV_Float _dist_max;
    NV_Int8 _offset_type;
    NV_Vector3f _offset;
    NV_Int8 _yaw_behave;
    SK_P _p_pos{0.1f};
    NV_Int8 _alt_type;
    NV_Int16 _options;

    uint32_t _last_location_update_ms = 0;
    Location _target_location;
    Vector3f _target_velocity_ned;
    uint32_t _last_heading_update_ms = 0;
    float _target_heading = 0.0f;
    bool _sysid_to_follow_learned = false;
    float _dist_to_target = 0.0f;
    float _bearing_to_target = 0.0f;
    bool _offsets_were_zero = false;
    JitterCorrection _jitter{3000, 100};

    static NV_Follow *_singleton;
};

namespace NV {
NV_Follow *follow();
}

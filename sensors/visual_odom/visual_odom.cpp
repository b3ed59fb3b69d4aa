/*
 * Owns the one visual-odometry backend and passes it the incoming vision data. Init picks the
 * backend from the type parameter; after that each handler checks that the type is enabled and a
 * driver exists, and otherwise drops the call. Backends reach the estimator through the static
 * links, which fall back to an inert object until real ones are installed. The pre-arm check works
 * from the general to the specific: disabled, no driver, no recent data, then the driver's own
 * tests.
 */
#include "sensors/visual_odom/visual_odom.h"

#include <new>

#include "board/hal/buffer_printer.h"
#include "board/hal/system.h"
#include "sensors/visual_odom/visual_odom_backend.h"
#include "sensors/visual_odom/visual_odom_intel_t265.h"
#include "sensors/visual_odom/visual_odom_mav.h"

NV_VisualOdom *NV_VisualOdom::_singleton;
NV_VisualOdomLinks *NV_VisualOdom::_links;

namespace {

// Overrides nothing, so each call gets the default behaviour of the links' base.
struct NoLinks final : NV_VisualOdomLinks {
};
NoLinks no_links;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_VisualOdom::var_info[] = {
    PARAM_ROW_FLAGS("_TYPE", 0, NV_VisualOdom, _type, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("_POS", 1, NV_VisualOdom, _pos_offset, 0.0f),
    PARAM_ROW("_ORIENT", 2, NV_VisualOdom, _orientation, 0),
    PARAM_ROW("_SCALE", 3, NV_VisualOdom, _pos_scale, 1.0f),
    PARAM_ROW("_DELAY_MS", 4, NV_VisualOdom, _delay_ms, 10),
    PARAM_ROW("_VEL_M_NSE", 5, NV_VisualOdom, _vel_noise, 0.1f),
    PARAM_ROW("_POS_M_NSE", 6, NV_VisualOdom, _pos_noise, 0.2f),
    PARAM_ROW("_YAW_M_NSE", 7, NV_VisualOdom, _yaw_noise, 0.2f),
    PARAM_ROW("_QUAL_MIN", 8, NV_VisualOdom, _quality_min, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_VisualOdom::NV_VisualOdom()
{
    // The accessors and the backends reach the front end through one static pointer, which a
    // second object would overwrite.
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_VisualOdom must be singleton");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

NV_VisualOdom::~NV_VisualOdom()
{
    // The driver is owned here; the backend's virtual destructor lets it go through the base
    // pointer.
    delete _driver;
    _singleton = nullptr;
}

void NV_VisualOdom::set_links(NV_VisualOdomLinks *links)
{
    _links = links;
}

NV_VisualOdomLinks &NV_VisualOdom::links()
{
    // Never null for the caller, so backends use the reference without a check, even before
    // set_links or after it was given null.
    return _links != nullptr ? *_links : no_links;
}

void NV_VisualOdom::init()
{
    // A second call keeps the existing driver, so a type changed after start-up does not replace
    // the backend.
    if (_driver != nullptr) {
        return;
    }
    switch (get_type()) {
    case VisualOdom_Type::MAV:
        // With nothrow a failed allocation leaves the pointer null, which the handlers and the
        // pre-arm check test for.
        _driver = new (std::nothrow) NV_VisualOdom_MAV(*this);
        break;
    case VisualOdom_Type::IntelT265:
    case VisualOdom_Type::VOXL:
        // Both camera types share this backend, which asks get_type at run time how to treat
        // position resets.
        _driver = new (std::nothrow) NV_VisualOdom_IntelT265(*this);
        break;
    default:
        break;
    }
}

bool NV_VisualOdom::healthy() const
{
    return enabled() && _driver != nullptr && _driver->healthy();
}

void NV_VisualOdom::handle_vision_position_delta_msg(const mavlink_message_t &msg)
{
    if (enabled() && _driver != nullptr) {
        _driver->handle_vision_position_delta_msg(msg);
    }
}

void NV_VisualOdom::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         float roll, float pitch, float yaw, float posErr, float angErr,
                                         uint8_t reset_counter, int8_t quality)
{
    Quaternion attitude;
    // Euler angles become a quaternion here, so backends implement a single form of the pose call.
    attitude.from_euler(roll, pitch, yaw);
    handle_pose_estimate(remote_time_us, time_ms, x, y, z, attitude, posErr, angErr, reset_counter, quality);
}

void NV_VisualOdom::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         const Quaternion &attitude, float posErr, float angErr,
                                         uint8_t reset_counter, int8_t quality)
{
    if (enabled() && _driver != nullptr) {
        _driver->handle_pose_estimate(remote_time_us, time_ms, x, y, z, attitude, posErr, angErr, reset_counter,
                                      quality);
    }
}

void NV_VisualOdom::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                                 uint8_t reset_counter, int8_t quality)
{
    if (enabled() && _driver != nullptr) {
        _driver->handle_vision_speed_estimate(remote_time_us, time_ms, vel, reset_counter, quality);
    }
}

void NV_VisualOdom::request_align_yaw_to_ahrs()
{
    if (enabled() && _driver != nullptr) {
        _driver->request_align_yaw_to_ahrs();
    }
}

void NV_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z)
{
    if (enabled() && _driver != nullptr) {
        _driver->align_position_to_ahrs(align_xy, align_z);
    }
}

bool NV_VisualOdom::pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const
{
    if (!enabled()) {
        // A disabled sensor must not block arming.
        return true;
    }
    // Enabled but without a driver: the allocation returned null, or init has not run or met a
    // type it has no case for.
    if (_driver == nullptr) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "out of memory");
        return false;
    }
    if (!healthy()) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "not healthy");
        return false;
    }
    // Reached only with a live driver and recent data, so the backend can concentrate on whether
    // the data agrees with the estimator.
    return _driver->pre_arm_check(failure_msg, failure_msg_len);
}

NV_VisualOdom *NV::visualodom()
{
    return NV_VisualOdom::get_singleton();
}

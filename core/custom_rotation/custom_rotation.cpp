/*
 * Keeps two user-defined orientations whose angles are parameters in degrees, and applies them to
 * vectors and quaternions. The constructor loads the parameter defaults and registers the object
 * as the provider of custom rotations. Lookups go through get_rotation(), which builds an
 * orientation on first use and keeps it. The matrix and quaternion are computed at that moment, so
 * angles changed afterwards take effect only when the orientation's init() runs again.
 */
#include "core/custom_rotation/custom_rotation.h"

#include <stddef.h>

#include <new>

#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"

namespace {

constexpr float DEG_TO_RAD_F = 0.017453292f;

}  // namespace

NV_CustomRotations *NV_CustomRotations::singleton;

const NV_Param::GroupInfo NV_CustomRotation_params::var_info[] = {
    PARAM_ROW("ROLL", 1, NV_CustomRotation_params, roll, 0),
    PARAM_ROW("PITCH", 2, NV_CustomRotation_params, pitch, 0),
    PARAM_ROW("YAW", 3, NV_CustomRotation_params, yaw, 0),
    PARAM_TABLE_END,
};

// Under the vehicle's prefix "CUST_ROT".
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_CustomRotations::var_info[] = {
    PARAM_ROW_FLAGS("_ENABLE", 1, NV_CustomRotations, enable, 0, NV_Param::FLAG_ENABLE),
    PARAM_NESTED_GROUP("1_", 2, NV_CustomRotations, params1, NV_CustomRotation_params),
    PARAM_NESTED_GROUP("2_", 3, NV_CustomRotations, params2, NV_CustomRotation_params),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_CustomRotation_params::NV_CustomRotation_params()
{
    NV_Param::setup_object_defaults(this, var_info);
}

NV_CustomRotation::NV_CustomRotation(NV_CustomRotation_params &params) : param(params)
{
    init();
}

// The quaternion is taken from the matrix, so both describe the same rotation. A yaw of 90 degrees
// enters from_euler() as about 1.5708 radians.
void NV_CustomRotation::init()
{
    m.from_euler(param.roll.get() * DEG_TO_RAD_F, param.pitch.get() * DEG_TO_RAD_F, param.yaw.get() * DEG_TO_RAD_F);
    q.from_rotation_matrix(m);
}

NV_CustomRotations::NV_CustomRotations()
{
    NV_Param::setup_object_defaults(this, var_info);
    singleton = this;
    set_custom_rotation_provider(this);
}

NV_CustomRotation *NV_CustomRotations::get_rotation(Rotation r)
{
    // The unsigned cast lets one comparison reject both sides: a value one below ROTATION_CUSTOM_1
    // wraps to 255, and one above ROTATION_CUSTOM_2 gives 2.
    const uint8_t index = uint8_t(r - ROTATION_CUSTOM_1);
    if (index >= NUM_CUSTOM_ROTATIONS) {
        NV::internalerror().error(NV_InternalError::error_t::bad_rotation, __LINE__);
        return nullptr;
    }
    if (rotations[index] == nullptr) {
        rotations[index] = new (std::nothrow) NV_CustomRotation(index == 0 ? params1 : params2);
        // Saved so that init() creates both orientations at the next start.
        enable.set_and_save_ifchanged(1);
    }
    return rotations[index];
}

void NV_CustomRotations::init()
{
    if (enable.get() == 0) {
        return;
    }
    if (get_rotation(ROTATION_CUSTOM_1) == nullptr || get_rotation(ROTATION_CUSTOM_2) == nullptr) {
        NV_BoardConfig::allocation_error("Custom Rotations");
    }
}

void NV_CustomRotations::convert(Rotation r, float roll, float pitch, float yaw)
{
    NV_CustomRotation *c = get_rotation(r);
    if (c == nullptr || c->param.roll.configured() || c->param.pitch.configured() || c->param.yaw.configured()) {
        return;
    }
    c->param.roll.set_and_save(roll);
    c->param.pitch.set_and_save(pitch);
    c->param.yaw.set_and_save(yaw);
    // get_rotation() may have built the orientation from the old angles, so it is rebuilt from the
    // new ones.
    c->init();
}

void NV_CustomRotations::rotate(Rotation r, Vector3f &v)
{
    // Without an orientation the vector stays as it was.
    if (NV_CustomRotation *c = get_rotation(r)) {
        v = c->m * v;
    }
}

void NV_CustomRotations::from_rotation(Rotation r, Quaternion &q)
{
    if (NV_CustomRotation *c = get_rotation(r)) {
        q = c->q;
    }
}

namespace NV {
NV_CustomRotations *custom_rotations()
{
    return NV_CustomRotations::get_singleton();
}
}  // namespace NV

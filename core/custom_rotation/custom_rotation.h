#pragma once

#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/rotation.h"
#include "core/param/param.h"

// The angles of one user-defined orientation, in degrees.
class NV_CustomRotation_params {
public:
    NV_CustomRotation_params();
    static const NV_Param::GroupInfo var_info[];

    NV_Float roll;
    NV_Float pitch;
    NV_Float yaw;
};

// One user-defined orientation: the rotation of its angles as a matrix and a quaternion.
class NV_CustomRotation {
public:
    explicit NV_CustomRotation(NV_CustomRotation_params &params);
    // Builds the rotation from the angle parameters.
    void init();

    Quaternion q;
    Matrix3f m;
    NV_CustomRotation_params &param;
};

// The two custom orientations, ROTATION_CUSTOM_1 and ROTATION_CUSTOM_2, created on
// first use. Parameters: CUST_ROT_ENABLE and CUST_ROT1_/CUST_ROT2_ ROLL, PITCH, YAW.
class NV_CustomRotations : public NV_CustomRotationProvider {
public:
    NV_CustomRotations();
    static const NV_Param::GroupInfo var_info[];

    // At start-up, after the parameters are loaded: with CUST_ROT_ENABLE set both
    // orientations are created, and a failed allocation stops the system.
    void init();
    // Hands the angles of a retired orientation parameter over, once: only while none
    // of the orientation's angles is configured.
    void convert(Rotation r, float roll, float pitch, float yaw);

    void rotate(Rotation r, Vector3f &v) override;
    void from_rotation(Rotation r, Quaternion &q) override;

    // The orientation for 101 or 102, created on first use; null for anything else or
    // when it cannot be allocated.
    NV_CustomRotation *get_rotation(Rotation r);

    static NV_CustomRotations *get_singleton() { return singleton; }

    NV_Int8 enable;
    NV_CustomRotation_params params1;
    NV_CustomRotation_params params2;

private:
    static constexpr uint8_t NUM_CUSTOM_ROTATIONS = 2;
    NV_CustomRotation *rotations[NUM_CUSTOM_ROTATIONS] = {};
    static NV_CustomRotations *singleton;
};

namespace NV {
NV_CustomRotations *custom_rotations();
}

/*
 * Turns vectors and builds quaternions for a fixed set of mounting orientations. The same
 * orientations are written out twice, as vector arithmetic in rotate and as constants in
 * from_rotation, so a change to one switch needs a matching change in the other. rotate_inverse
 * has no table of its own and derives its answer from rotate. The two custom orientations go to a
 * provider held in a file-wide pointer, and a value outside the switches raises an internal error
 * and changes nothing.
 */
#include "core/math/rotation.h"

#include "core/internal_error/internal_error.h"

namespace {

// Null until set_custom_rotation_provider is called, and shared by rotate and from_rotation. The
// pointer is neither owned nor deleted here, so the provider must outlive its use, and it is read
// without a lock.
NV_CustomRotationProvider *custom_rotations;

// Sine and cosine of 45 degrees. Quaternions work on half angles, so a quarter turn uses this
// value in both parts, and a 45 degree turn uses the 22.5 degree pair below.
constexpr float HALF_SQRT_2 = 0.70710677f;
constexpr float COS_22_5 = 0.9238795f;
constexpr float SIN_22_5 = 0.38268343f;
// HALF_SQRT_2 times the pair above: 0.70711 * 0.92388 = 0.65328 and 0.70711 * 0.38268 = 0.27060.
// They arise when a quarter turn of roll is combined with a yaw or pitch whose half angle uses
// that pair.
constexpr float K_COS_22_5 = 0.6532815f;
constexpr float K_SIN_22_5 = 0.27059805f;

void raise_bad_rotation(uint16_t line)
{
    NV::internalerror().error(NV_InternalError::error_t::bad_rotation, line);
}

// The new components arrive by value, so they are fully computed from the old vector before v is
// overwritten.
void assign(Vector3f &v, float x, float y, float z)
{
    v.x = x;
    v.y = y;
    v.z = z;
}

void set(Quaternion &q, float q1, float q2, float q3, float q4)
{
    q.q1 = q1;
    q.q2 = q2;
    q.q3 = q3;
    q.q4 = q4;
}

}  // namespace

// Replaces any earlier provider; passing null switches the custom orientations off again.
void set_custom_rotation_provider(NV_CustomRotationProvider *provider)
{
    custom_rotations = provider;
}

// Runs for every sensor sample: straight-line arithmetic per orientation.
template <typename T>
void Vector3<T>::rotate(Rotation rotation)
{
    // This reference binds only when T is float, the one type instantiated at the end.
    Vector3f &v = *this;
    const float x = v.x;
    const float y = v.y;
    const float z = v.z;
    switch (rotation) {
    case ROTATION_NONE:
        return;
    case ROTATION_YAW_45:
        // Yaw maps (x, y) to (x * cos - y * sin, x * sin + y * cos) and keeps z. At 45 degrees
        // both factors are HALF_SQRT_2, so (1, 0, 0) becomes (0.707, 0.707, 0).
        assign(v, HALF_SQRT_2 * (x - y), HALF_SQRT_2 * (x + y), z);
        return;
    case ROTATION_YAW_90:
        assign(v, -y, x, z);
        return;
    case ROTATION_YAW_135:
        assign(v, -HALF_SQRT_2 * (x + y), HALF_SQRT_2 * (x - y), z);
        return;
    case ROTATION_YAW_180:
        assign(v, -x, -y, z);
        return;
    case ROTATION_YAW_225:
        assign(v, HALF_SQRT_2 * (y - x), -HALF_SQRT_2 * (x + y), z);
        return;
    case ROTATION_YAW_270:
        assign(v, y, -x, z);
        return;
    case ROTATION_YAW_315:
        assign(v, HALF_SQRT_2 * (x + y), HALF_SQRT_2 * (y - x), z);
        return;
    case ROTATION_ROLL_180:
        assign(v, x, -y, -z);
        return;
    case ROTATION_ROLL_180_YAW_45:
        // Combined names apply roll first, then pitch, then yaw, about fixed axes. Here the roll
        // gives (x, -y, -z), and yaw by 45 degrees turns that into the sum and difference below.
        assign(v, HALF_SQRT_2 * (x + y), HALF_SQRT_2 * (x - y), -z);
        return;
    case ROTATION_ROLL_180_YAW_90:
        assign(v, y, x, -z);
        return;
    case ROTATION_ROLL_180_YAW_135:
        assign(v, HALF_SQRT_2 * (y - x), HALF_SQRT_2 * (x + y), -z);
        return;
    case ROTATION_PITCH_180:
        // The same orientation as a roll of 180 followed by a yaw of 180, which is why it stands
        // in the middle of that series.
        assign(v, -x, y, -z);
        return;
    case ROTATION_ROLL_180_YAW_225:
        assign(v, -HALF_SQRT_2 * (x + y), HALF_SQRT_2 * (y - x), -z);
        return;
    case ROTATION_ROLL_180_YAW_270:
        assign(v, -y, -x, -z);
        return;
    case ROTATION_ROLL_180_YAW_315:
        assign(v, HALF_SQRT_2 * (x - y), -HALF_SQRT_2 * (x + y), -z);
        return;
    case ROTATION_ROLL_90:
        // Roll maps (y, z) to (y * cos - z * sin, y * sin + z * cos), so a quarter turn sends y to
        // the z axis and z to minus y.
        assign(v, x, -z, y);
        return;
    case ROTATION_ROLL_90_YAW_45:
        assign(v, HALF_SQRT_2 * (x + z), HALF_SQRT_2 * (x - z), y);
        return;
    case ROTATION_ROLL_90_YAW_90:
        assign(v, z, x, y);
        return;
    case ROTATION_ROLL_90_YAW_135:
        assign(v, HALF_SQRT_2 * (z - x), HALF_SQRT_2 * (x + z), y);
        return;
    case ROTATION_ROLL_270:
        assign(v, x, z, -y);
        return;
    case ROTATION_ROLL_270_YAW_45:
        assign(v, HALF_SQRT_2 * (x - z), HALF_SQRT_2 * (x + z), -y);
        return;
    case ROTATION_ROLL_270_YAW_90:
        assign(v, -z, x, -y);
        return;
    case ROTATION_ROLL_270_YAW_135:
        assign(v, -HALF_SQRT_2 * (x + z), HALF_SQRT_2 * (x - z), -y);
        return;
    case ROTATION_PITCH_90:
        // Pitch maps (x, z) to (x * cos + z * sin, z * cos - x * sin), so a quarter turn sends x
        // to minus z.
        assign(v, z, y, -x);
        return;
    case ROTATION_PITCH_270:
        assign(v, -z, y, x);
        return;
    case ROTATION_PITCH_180_YAW_90:
        // Gives the same result as ROTATION_ROLL_180_YAW_270, and the case after it the same as
        // ROTATION_ROLL_180_YAW_90; their quaternions agree as well.
        assign(v, -y, -x, -z);
        return;
    case ROTATION_PITCH_180_YAW_270:
        assign(v, y, x, -z);
        return;
    case ROTATION_ROLL_90_PITCH_90:
        assign(v, y, -z, -x);
        return;
    case ROTATION_ROLL_180_PITCH_90:
        assign(v, -z, -y, -x);
        return;
    case ROTATION_ROLL_270_PITCH_90:
        assign(v, -y, z, -x);
        return;
    case ROTATION_ROLL_90_PITCH_180:
        assign(v, -x, -z, -y);
        return;
    case ROTATION_ROLL_270_PITCH_180:
        assign(v, -x, z, y);
        return;
    case ROTATION_ROLL_90_PITCH_270:
        assign(v, -y, -z, x);
        return;
    case ROTATION_ROLL_180_PITCH_270:
        assign(v, z, -y, x);
        return;
    case ROTATION_ROLL_270_PITCH_270:
        assign(v, y, z, x);
        return;
    case ROTATION_ROLL_90_PITCH_180_YAW_90:
        // Traced in order: roll gives (x, -z, y), pitch by 180 gives (-x, -z, -y), and yaw by 90
        // gives (z, -x, -y).
        assign(v, z, -x, -y);
        return;
    case ROTATION_ROLL_90_YAW_270:
        assign(v, -z, -x, y);
        return;
    case ROTATION_ROLL_90_PITCH_68_YAW_293:
        // The angles in the name are rounded. The x factor of the third component is minus the
        // sine of pitch, so 0.9323238 means about 68.8 degrees, and the first two x factors put
        // yaw at about 293.3. The last factor is zero for practical purposes.
        assign(v, 0.14303897f * x + 0.3687765f * y - 0.91844636f * z, -0.3321328f * x - 0.85628945f * y - 0.3955455f * z, -0.9323238f * x + 0.36162457f * y + 2.2143119e-17f * z);
        return;
    case ROTATION_PITCH_315:
        assign(v, HALF_SQRT_2 * (x - z), y, HALF_SQRT_2 * (x + z));
        return;
    case ROTATION_ROLL_90_PITCH_315:
        assign(v, HALF_SQRT_2 * (x - y), -z, HALF_SQRT_2 * (x + y));
        return;
    case ROTATION_PITCH_7:
        // The factors are the cosine and sine of 7 degrees.
        assign(v, 0.99254614f * x + 0.12186934f * z, y, -0.12186934f * x + 0.99254614f * z);
        return;
    case ROTATION_ROLL_45:
        assign(v, x, HALF_SQRT_2 * (y - z), HALF_SQRT_2 * (y + z));
        return;
    case ROTATION_ROLL_315:
        assign(v, x, HALF_SQRT_2 * (y + z), HALF_SQRT_2 * (z - y));
        return;
    case ROTATION_CUSTOM_1:
    case ROTATION_CUSTOM_2:
        // Without a provider the vector stays as it was and no error is raised, unlike the default
        // case.
        if (custom_rotations != nullptr) {
            custom_rotations->rotate(rotation, v);
        }
        return;
    default:
        raise_bad_rotation(__LINE__);
        return;
    }
}

// The columns of the orientation's matrix are the rotated unit vectors; its
// transpose undoes it.
template <typename T>
void Vector3<T>::rotate_inverse(Rotation rotation)
{
    // Rotating the three unit vectors recovers the matrix from rotate itself, so the inverse
    // follows any change made there. A custom provider is called three times and must act as a
    // pure rotation for the transpose to be its inverse. An unknown orientation raises the error
    // three times and leaves the identity.
    Vector3f x_axis(1, 0, 0);
    Vector3f y_axis(0, 1, 0);
    Vector3f z_axis(0, 0, 1);
    x_axis.rotate(rotation);
    y_axis.rotate(rotation);
    z_axis.rotate(rotation);
    // The rows collect one component from each rotated axis. For ROTATION_YAW_90 they are (0, -1,
    // 0), (1, 0, 0) and (0, 0, 1), and the transpose takes (0, 1, 0) back to (1, 0, 0).
    const Matrix3f columns(Vector3f(x_axis.x, y_axis.x, z_axis.x),
                           Vector3f(x_axis.y, y_axis.y, z_axis.y),
                           Vector3f(x_axis.z, y_axis.z, z_axis.z));
    *this = columns.mul_transpose(*this);
}

template <typename T>
void QuaternionT<T>::from_rotation(Rotation rotation)
{
    Quaternion &q = *this;
    switch (rotation) {
    case ROTATION_NONE:
        set(q, 1.0f, 0.0f, 0.0f, 0.0f);
        return;
    case ROTATION_YAW_45:
        set(q, COS_22_5, 0.0f, 0.0f, SIN_22_5);
        return;
    case ROTATION_YAW_90:
        set(q, HALF_SQRT_2, 0.0f, 0.0f, HALF_SQRT_2);
        return;
    case ROTATION_YAW_135:
        set(q, SIN_22_5, 0.0f, 0.0f, COS_22_5);
        return;
    case ROTATION_YAW_180:
        set(q, 0.0f, 0.0f, 0.0f, 1.0f);
        return;
    // Half of 225 degrees has a negative cosine. The constants are the negated quaternion, which
    // is the same rotation with a positive scalar part; the 270 and 315 degree yaws are treated
    // likewise.
    case ROTATION_YAW_225:
        set(q, SIN_22_5, 0.0f, 0.0f, -COS_22_5);
        return;
    case ROTATION_YAW_270:
        set(q, HALF_SQRT_2, 0.0f, 0.0f, -HALF_SQRT_2);
        return;
    case ROTATION_YAW_315:
        set(q, COS_22_5, 0.0f, 0.0f, -SIN_22_5);
        return;
    case ROTATION_ROLL_180:
        set(q, 0.0f, 1.0f, 0.0f, 0.0f);
        return;
    // The product of the yaw and roll quaternions, with yaw on the left: (c, 0, 0, s) * (0, 1, 0,
    // 0) = (0, c, s, 0), where c and s belong to half the yaw angle.
    case ROTATION_ROLL_180_YAW_45:
        set(q, 0.0f, COS_22_5, SIN_22_5, 0.0f);
        return;
    case ROTATION_ROLL_180_YAW_90:
        set(q, 0.0f, HALF_SQRT_2, HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_ROLL_180_YAW_135:
        set(q, 0.0f, SIN_22_5, COS_22_5, 0.0f);
        return;
    case ROTATION_PITCH_180:
        set(q, 0.0f, 0.0f, 1.0f, 0.0f);
        return;
    case ROTATION_ROLL_180_YAW_225:
        set(q, 0.0f, -SIN_22_5, COS_22_5, 0.0f);
        return;
    case ROTATION_ROLL_180_YAW_270:
        set(q, 0.0f, -HALF_SQRT_2, HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_ROLL_180_YAW_315:
        set(q, 0.0f, COS_22_5, -SIN_22_5, 0.0f);
        return;
    case ROTATION_ROLL_90:
        set(q, HALF_SQRT_2, HALF_SQRT_2, 0.0f, 0.0f);
        return;
    // The yaw (c, 0, 0, s) times the roll (h, h, 0, 0) gives (ch, ch, sh, sh), which explains the
    // paired K constants.
    case ROTATION_ROLL_90_YAW_45:
        set(q, K_COS_22_5, K_COS_22_5, K_SIN_22_5, K_SIN_22_5);
        return;
    case ROTATION_ROLL_90_YAW_90:
        set(q, 0.5f, 0.5f, 0.5f, 0.5f);
        return;
    case ROTATION_ROLL_90_YAW_135:
        set(q, K_SIN_22_5, K_SIN_22_5, K_COS_22_5, K_COS_22_5);
        return;
    case ROTATION_ROLL_270:
        set(q, HALF_SQRT_2, -HALF_SQRT_2, 0.0f, 0.0f);
        return;
    case ROTATION_ROLL_270_YAW_45:
        set(q, K_COS_22_5, -K_COS_22_5, -K_SIN_22_5, K_SIN_22_5);
        return;
    case ROTATION_ROLL_270_YAW_90:
        set(q, 0.5f, -0.5f, -0.5f, 0.5f);
        return;
    case ROTATION_ROLL_270_YAW_135:
        set(q, K_SIN_22_5, -K_SIN_22_5, -K_COS_22_5, K_COS_22_5);
        return;
    case ROTATION_PITCH_90:
        set(q, HALF_SQRT_2, 0.0f, HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_PITCH_270:
        set(q, HALF_SQRT_2, 0.0f, -HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_PITCH_180_YAW_90:
        set(q, 0.0f, -HALF_SQRT_2, HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_PITCH_180_YAW_270:
        set(q, 0.0f, HALF_SQRT_2, HALF_SQRT_2, 0.0f);
        return;
    case ROTATION_ROLL_90_PITCH_90:
        set(q, 0.5f, 0.5f, 0.5f, -0.5f);
        return;
    case ROTATION_ROLL_180_PITCH_90:
        set(q, 0.0f, HALF_SQRT_2, 0.0f, -HALF_SQRT_2);
        return;
    case ROTATION_ROLL_270_PITCH_90:
        set(q, 0.5f, -0.5f, 0.5f, 0.5f);
        return;
    case ROTATION_ROLL_90_PITCH_180:
        set(q, 0.0f, 0.0f, HALF_SQRT_2, -HALF_SQRT_2);
        return;
    case ROTATION_ROLL_270_PITCH_180:
        set(q, 0.0f, 0.0f, HALF_SQRT_2, HALF_SQRT_2);
        return;
    case ROTATION_ROLL_90_PITCH_270:
        set(q, 0.5f, 0.5f, -0.5f, 0.5f);
        return;
    case ROTATION_ROLL_180_PITCH_270:
        set(q, 0.0f, HALF_SQRT_2, 0.0f, HALF_SQRT_2);
        return;
    case ROTATION_ROLL_270_PITCH_270:
        set(q, 0.5f, -0.5f, -0.5f, -0.5f);
        return;
    case ROTATION_ROLL_90_PITCH_180_YAW_90:
        set(q, 0.5f, -0.5f, 0.5f, -0.5f);
        return;
    case ROTATION_ROLL_90_YAW_270:
        set(q, 0.5f, 0.5f, -0.5f, -0.5f);
        return;
    // Built from the same unrounded angles as the vector case, so the two must be changed
    // together.
    case ROTATION_ROLL_90_PITCH_68_YAW_293:
        set(q, 0.26774501f, 0.70698805f, 0.012957683f, -0.65445597f);
        return;
    case ROTATION_PITCH_315:
        set(q, COS_22_5, 0.0f, -SIN_22_5, 0.0f);
        return;
    case ROTATION_ROLL_90_PITCH_315:
        set(q, K_COS_22_5, K_COS_22_5, -K_SIN_22_5, K_SIN_22_5);
        return;
    // Cosine and sine of 3.5 degrees, half the pitch.
    case ROTATION_PITCH_7:
        set(q, 0.9981348f, 0.0f, 0.06104854f, 0.0f);
        return;
    case ROTATION_ROLL_45:
        set(q, COS_22_5, SIN_22_5, 0.0f, 0.0f);
        return;
    case ROTATION_ROLL_315:
        set(q, COS_22_5, -SIN_22_5, 0.0f, 0.0f);
        return;
    case ROTATION_CUSTOM_1:
    case ROTATION_CUSTOM_2:
        // Without a provider q keeps its earlier value, which is the identity only if the caller
        // has just constructed it.
        if (custom_rotations != nullptr) {
            custom_rotations->from_rotation(rotation, q);
        }
        return;
    default:
        raise_bad_rotation(__LINE__);
        return;
    }
}

// These member definitions live apart from the rest of their classes, so they are instantiated one
// by one here, after their bodies. A further element type would fail at the Vector3f and
// Quaternion references above.
template void Vector3<float>::rotate(Rotation);
template void Vector3<float>::rotate_inverse(Rotation);
template void QuaternionT<float>::from_rotation(Rotation);

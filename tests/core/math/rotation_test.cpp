/*
 * Holds a table of the fixed rotations with their Euler angles and checks that the vector, inverse
 * and quaternion forms all agree with it. The expected result comes from a matrix built from the
 * angles, so the rotation code is measured against separate arithmetic. Other tests cover exact
 * quarter turns, pairs of values with the same effect, values that are not rotations, and custom
 * values passed on to an installed provider. The provider and the internal error counter are
 * shared state, so the provider is removed again and counts are compared with a starting value.
 */
#include "core/math/rotation.h"

#include "core/internal_error/internal_error.h"

#include <gtest/gtest.h>

namespace {

// Each orientation is Rz(yaw) * Ry(pitch) * Rx(roll) of these angles.
struct Orientation {
    // Must equal the row's own index in the table; the coverage test relies on it.
    Rotation rotation;
    float roll_deg;
    float pitch_deg;
    float yaw_deg;
};

// Rows follow the numeric order of the rotation values without gaps, so a new fixed value needs a
// row at its own position. The angles here are decisive where a name rounds them, as in the row
// with 68.8 and 293.3 degrees.
const Orientation orientations[] = {
    {ROTATION_NONE, 0.0f, 0.0f, 0.0f},
    {ROTATION_YAW_45, 0.0f, 0.0f, 45.0f},
    {ROTATION_YAW_90, 0.0f, 0.0f, 90.0f},
    {ROTATION_YAW_135, 0.0f, 0.0f, 135.0f},
    {ROTATION_YAW_180, 0.0f, 0.0f, 180.0f},
    {ROTATION_YAW_225, 0.0f, 0.0f, 225.0f},
    {ROTATION_YAW_270, 0.0f, 0.0f, 270.0f},
    {ROTATION_YAW_315, 0.0f, 0.0f, 315.0f},
    {ROTATION_ROLL_180, 180.0f, 0.0f, 0.0f},
    {ROTATION_ROLL_180_YAW_45, 180.0f, 0.0f, 45.0f},
    {ROTATION_ROLL_180_YAW_90, 180.0f, 0.0f, 90.0f},
    {ROTATION_ROLL_180_YAW_135, 180.0f, 0.0f, 135.0f},
    {ROTATION_PITCH_180, 0.0f, 180.0f, 0.0f},
    {ROTATION_ROLL_180_YAW_225, 180.0f, 0.0f, 225.0f},
    {ROTATION_ROLL_180_YAW_270, 180.0f, 0.0f, 270.0f},
    {ROTATION_ROLL_180_YAW_315, 180.0f, 0.0f, 315.0f},
    {ROTATION_ROLL_90, 90.0f, 0.0f, 0.0f},
    {ROTATION_ROLL_90_YAW_45, 90.0f, 0.0f, 45.0f},
    {ROTATION_ROLL_90_YAW_90, 90.0f, 0.0f, 90.0f},
    {ROTATION_ROLL_90_YAW_135, 90.0f, 0.0f, 135.0f},
    {ROTATION_ROLL_270, 270.0f, 0.0f, 0.0f},
    {ROTATION_ROLL_270_YAW_45, 270.0f, 0.0f, 45.0f},
    {ROTATION_ROLL_270_YAW_90, 270.0f, 0.0f, 90.0f},
    {ROTATION_ROLL_270_YAW_135, 270.0f, 0.0f, 135.0f},
    {ROTATION_PITCH_90, 0.0f, 90.0f, 0.0f},
    {ROTATION_PITCH_270, 0.0f, 270.0f, 0.0f},
    {ROTATION_PITCH_180_YAW_90, 0.0f, 180.0f, 90.0f},
    {ROTATION_PITCH_180_YAW_270, 0.0f, 180.0f, 270.0f},
    {ROTATION_ROLL_90_PITCH_90, 90.0f, 90.0f, 0.0f},
    {ROTATION_ROLL_180_PITCH_90, 180.0f, 90.0f, 0.0f},
    {ROTATION_ROLL_270_PITCH_90, 270.0f, 90.0f, 0.0f},
    {ROTATION_ROLL_90_PITCH_180, 90.0f, 180.0f, 0.0f},
    {ROTATION_ROLL_270_PITCH_180, 270.0f, 180.0f, 0.0f},
    {ROTATION_ROLL_90_PITCH_270, 90.0f, 270.0f, 0.0f},
    {ROTATION_ROLL_180_PITCH_270, 180.0f, 270.0f, 0.0f},
    {ROTATION_ROLL_270_PITCH_270, 270.0f, 270.0f, 0.0f},
    {ROTATION_ROLL_90_PITCH_180_YAW_90, 90.0f, 180.0f, 90.0f},
    {ROTATION_ROLL_90_YAW_270, 90.0f, 0.0f, 270.0f},
    {ROTATION_ROLL_90_PITCH_68_YAW_293, 90.0f, 68.8f, 293.3f},
    {ROTATION_PITCH_315, 0.0f, 315.0f, 0.0f},
    {ROTATION_ROLL_90_PITCH_315, 90.0f, 315.0f, 0.0f},
    {ROTATION_PITCH_7, 0.0f, 7.0f, 0.0f},
    {ROTATION_ROLL_45, 45.0f, 0.0f, 0.0f},
    {ROTATION_ROLL_315, 315.0f, 0.0f, 0.0f},
};

// The three axes show where each column of the rotation goes; the two mixed vectors catch sign and
// order slips with unequal, nonzero components.
const Vector3f probes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3f, -1.7f, 2.9f}, {-4, 5, -6}};

// Takes the rotation number so that a failure inside the loops names the table entry it came from.
void expect_near(const Vector3f &a, const Vector3f &b, float tol, int row)
{
    EXPECT_NEAR(a.x, b.x, tol) << "rotation " << row;
    EXPECT_NEAR(a.y, b.y, tol) << "rotation " << row;
    EXPECT_NEAR(a.z, b.z, tol) << "rotation " << row;
}

TEST(Rotation, TableCoversEveryFixedValue)
{
    // The size is asserted before the loop, because a shorter table would be read past its end.
    ASSERT_EQ(sizeof(orientations) / sizeof(orientations[0]), size_t(ROTATION_MAX));
    for (int i = 0; i < ROTATION_MAX; i++) {
        EXPECT_EQ(orientations[i].rotation, i);
    }
}

TEST(Rotation, EveryValueIsItsEulerMatrixAndInverseUndoesIt)
{
    for (const Orientation &o : orientations) {
        Matrix3f m;
        m.from_euler(radians(o.roll_deg), radians(o.pitch_deg), radians(o.yaw_deg));
        for (const Vector3f &p : probes) {
            Vector3f v = p;
            v.rotate(o.rotation);
            // The allowance grows with the vector, since float rounding does. For (-4, 5, -6), of
            // length about 8.8, it is about 9.8e-5.
            expect_near(v, m * p, 1e-5f * (1 + p.length()), o.rotation);
            // Starts from the rotated vector, so the original must come back.
            v.rotate_inverse(o.rotation);
            expect_near(v, p, 1e-5f * (1 + p.length()), o.rotation);
        }
    }
}

TEST(Rotation, QuaternionFormAgreesWithVectorForm)
{
    for (const Orientation &o : orientations) {
        Quaternion q;
        q.from_rotation(o.rotation);
        EXPECT_TRUE(q.is_unit_length()) << int(o.rotation);
        for (const Vector3f &p : probes) {
            Vector3f v = p;
            v.rotate(o.rotation);
            expect_near(q * p, v, 1e-5f * (1 + p.length()), o.rotation);
        }
        // rotate(r) post-multiplies
        Quaternion base;
        base.from_euler(0.2f, -0.3f, 1.1f);
        Quaternion rotated = base;
        rotated.rotate(o.rotation);
        // The table rotation acts on the vector first and base second. With the opposite order the
        // two would differ, because base turns about more than one axis.
        const Vector3f expect = base * (q * probes[3]);
        expect_near(rotated * probes[3], expect, 1e-4f, o.rotation);
    }
}

TEST(Rotation, ExactSwapsAndDuplicates)
{
    Vector3f v(1, 0, 0);
    v.rotate(ROTATION_YAW_90);
    // Compares the members directly, without a tolerance. Computing the turn with cosf would leave
    // about -4e-8 where 0 is expected, so quarter turns have to be done by swapping and negating.
    EXPECT_TRUE(v.x == 0 && v.y == 1 && v.z == 0);
    v = Vector3f(0, 1, 0);
    v.rotate(ROTATION_ROLL_90);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 1);
    v = Vector3f(1, 0, 0);
    v.rotate(ROTATION_PITCH_90);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == -1);

    const Vector3f p(0.3f, -1.7f, 2.9f);
    Vector3f a = p, b = p;
    // A half turn in pitch equals a half turn in roll followed by one in yaw, so yaw 90 becomes 90
    // + 180 = 270. Both calls turn p into (1.7, -0.3, -2.9).
    a.rotate(ROTATION_PITCH_180_YAW_90);
    b.rotate(ROTATION_ROLL_180_YAW_270);
    EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z);
    a = p;
    b = p;
    a.rotate(ROTATION_PITCH_180_YAW_270);
    b.rotate(ROTATION_ROLL_180_YAW_90);
    EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z);
}

TEST(Rotation, InvalidValuesRaiseAndLeaveThingsUnchanged)
{
    NV_InternalError &ie = NV::internalerror();
    const Vector3f p(0.3f, -1.7f, 2.9f);
    // The table has 44 rows numbered from 0, so 44 is the first value past the fixed ones.
    for (int bad : {44, 99, 100, 103, 255}) {
        const uint32_t before = ie.count();
        Vector3f v = p;
        v.rotate(Rotation(bad));
        EXPECT_EQ(v, p);
        EXPECT_EQ(ie.count(), before + 1);
        v.rotate_inverse(Rotation(bad));
        EXPECT_EQ(v, p);
        // The inverse raises three errors for one bad value, so the running total goes from 1 to
        // 4, and the quaternion call below makes it 5.
        EXPECT_EQ(ie.count(), before + 4);
        // Set to something other than the identity, so that a reset would be seen as well as a
        // wrong rotation.
        Quaternion q(0.5f, 0.5f, 0.5f, 0.5f);
        q.from_rotation(Rotation(bad));
        EXPECT_EQ(q.q1, 0.5f);
        EXPECT_EQ(ie.count(), before + 5);
    }
    EXPECT_TRUE(ie.internal_errors & uint32_t(NV_InternalError::error_t::bad_rotation));
}

// Maps the first custom value to a yaw of 90 degrees and any other to a roll of 180. Both methods
// must describe the same rotation for a given value. They hand on fixed values only, so the calls
// do not come back to the provider.
class FakeCustomRotations : public NV_CustomRotationProvider {
public:
    void rotate(Rotation r, Vector3f &v) override { v.rotate(r == ROTATION_CUSTOM_1 ? ROTATION_YAW_90 : ROTATION_ROLL_180); }
    void from_rotation(Rotation r, Quaternion &q) override { q.from_rotation(r == ROTATION_CUSTOM_1 ? ROTATION_YAW_90 : ROTATION_ROLL_180); }
};

TEST(Rotation, CustomValuesGoToTheInstalledProvider)
{
    const uint32_t before = NV::internalerror().count();
    const Vector3f p(1, 2, 3);
    Vector3f v = p;
    v.rotate(ROTATION_CUSTOM_1);
    // Without a provider a custom value leaves the vector alone, and as the last check shows, it
    // does not count as an error either.
    EXPECT_EQ(v, p);  // nothing installed yet

    FakeCustomRotations custom;
    set_custom_rotation_provider(&custom);
    v.rotate(ROTATION_CUSTOM_1);
    // A yaw of 90 degrees maps (x, y, z) to (-y, x, z).
    EXPECT_EQ(v, Vector3f(-2, 1, 3));
    // The fake supplies no inverse of its own, yet the caller can still undo a custom rotation.
    v.rotate_inverse(ROTATION_CUSTOM_1);
    EXPECT_EQ(v, p);
    Quaternion q;
    q.from_rotation(ROTATION_CUSTOM_2);
    expect_near(q * p, Vector3f(1, -2, -3), 1e-5f, ROTATION_CUSTOM_2);
    // The provider is a local object and was installed by address, so it must be removed before
    // the test returns or later custom rotations would use a dead object.
    set_custom_rotation_provider(nullptr);
    EXPECT_EQ(NV::internalerror().count(), before);
}

}  // namespace

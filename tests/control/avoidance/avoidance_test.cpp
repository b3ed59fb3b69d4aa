// Simple avoidance against the geofence with the vehicle placed by the scripted Kalman
// filter: pass-through, back-away, sliding and stopping at edges, the
// climb limit and the rate limit of the adjusted velocity.
#include <gtest/gtest.h>

#include <new>

#include "control/avoidance/avoidance.h"
#include "tests/control/fence/fence_rig.h"
#include "tests/gcs/gcs_test_support.h"

namespace fence_test {
namespace {

using T = SK_PolyFenceType;
// The gains and the acceleration limits (cm/s/s) handed to every adjust call. With KP at 1, a
// stopping distance of 300 cm goes with a speed bound of 300 cm/s, which the tests below use.
constexpr float KP = 1.0f;
constexpr float ACCEL = 250.0f;
constexpr float KP_Z = 1.0f;
constexpr float ACCEL_Z = 250.0f;
// 2.5 ms, the same step as the rig's PASS_US.
constexpr float DT = 0.0025f;

// Each AvoidRig builds its SK_Avoid in these bytes, so two of them must not be alive at once.
alignas(SK_Avoid) uint8_t avoid_storage[sizeof(SK_Avoid)];

// The fence rig with avoidance, the fence enabled, and no rate limit unless set.
struct AvoidRig {
    Rig rig;
    // Declared after the rig, so avoidance is built once the reference and the fence exist; the
    // destructor body ends it before the rig goes.
    SK_Avoid &avoid = *new (avoid_storage) SK_Avoid();

    AvoidRig() { param<NV_Float>("ACCEL_MAX").set(0); }
    ~AvoidRig() { avoid.~SK_Avoid(); }
    template <typename P>
    P &param(const char *name)
    {
        // The cast is unchecked: P must be the type the table's row really has.
        return *static_cast<P *>(param_address(&avoid, SK_Avoid::var_info, name));
    }
    // Replaces the whole item list, so a test can call it again for another fence. An empty list
    // suits the fence types that need no items.
    void fence(uint8_t types, const std::vector<SK_PolyFenceItem> &items = {})
    {
        fence_param<NV_Int8>(rig.fence, "TYPE").set(int8_t(types));
        rig.fence.enable(true);
        ASSERT_TRUE(rig.store.write_fence(items.data(), uint16_t(items.size())));
        // One round of the rig: 40 passes and then one fence update, which lets the fence take up
        // the new list.
        rig.run_ms(100);
    }
    // Velocities are in cm/s. The input is copied because adjust_velocity changes its argument in
    // place, and the flag is cleared so that no earlier call's result remains.
    Vector3f adjust(const Vector3f &in, bool &backing_up)
    {
        Vector3f v = in;
        backing_up = false;
        avoid.adjust_velocity(v, backing_up, KP, ACCEL, KP_Z, ACCEL_Z, DT);
        return v;
    }
};

TEST(Avoidance, DisabledPassesVelocitiesThrough)
{
    gcs_test::in_board([] {
        AvoidRig a;
        a.fence(SK_Fence::FENCE_TYPE_CIRCLE | SK_Fence::FENCE_TYPE_ALT_MAX);
        // Close to both limits, where enabled avoidance would correct the horizontal and the
        // vertical part; only the switch can explain an unchanged velocity.
        a.rig.at(299, 0, 99.5f);
        a.param<NV_Int8>("ENABLE").set(0);
        bool backing_up;
        const Vector3f in(500, 20, 200);
        EXPECT_EQ(a.adjust(in, backing_up), in);
        EXPECT_FALSE(backing_up);
        EXPECT_EQ(a.avoid.last_limit_time_ms(), 0u);
        float climb = 200;
        float backup = 0;
        // The vertical limit has its own entry point, so the switch must hold there too.
        a.avoid.adjust_velocity_z(KP_Z, ACCEL_Z, climb, backup, DT);
        EXPECT_EQ(climb, 200);
    });
}

TEST(Avoidance, InsideTheCircleMarginBacksTowardsHome)
{
    gcs_test::in_board([] {
        AvoidRig a;
        a.fence(SK_Fence::FENCE_TYPE_CIRCLE);
        a.rig.at(299, 0);  // 1 m inside the 300 m circle, within the 2 m margin
        bool backing_up;
        const Vector3f out = a.adjust(Vector3f(100, 0, 0), backing_up);
        EXPECT_TRUE(backing_up);
        EXPECT_LT(out.x, -1.0f) << "towards home";
        EXPECT_NEAR(out.y, 0, 1);
        // Standing still, the push back alone: no faster than AVOID_BACKUP_SPD.
        const Vector3f still = a.adjust(Vector3f(0.01f, 0, 0), backing_up);
        EXPECT_TRUE(backing_up);
        EXPECT_LT(still.x, -1.0f);
        // BACKUP_SPD of 0.75 m/s is 75 cm/s; the extra 0.01 leaves room for float rounding.
        EXPECT_GE(still.x, -75.01f);
        // A backup speed of 0 turns the push back off while the vehicle stays inside the margin.
        a.param<NV_Float>("BACKUP_SPD").set(0);
        EXPECT_FALSE(a.adjust(Vector3f(0.01f, 0, 0), backing_up).x < -1.0f);
    });
}

TEST(Avoidance, BacksOutOfTheMarginOfAnAxisAlignedEdge)
{
    // The back-away from a north edge lies on the north axis: it must still push out.
    for (const Vector2f &at : {Vector2f(49.5f, 0), Vector2f(-49.5f, 0), Vector2f(0, 49.5f), Vector2f(0, -49.5f)}) {
        // Each place gets a fresh rig, so no state of the last correction carries over. All four
        // lie 0.5 m inside an edge, as half of 100 m is 50 m.
        gcs_test::in_board([&] {
            AvoidRig a;
            a.fence(SK_Fence::FENCE_TYPE_POLYGON, polygon(T::INCLUSION_POLYGON, rectangle(100, 100)));
            a.rig.at(at.x, at.y);
            bool backing_up;
            const Vector3f out = a.adjust(Vector3f(), backing_up);
            EXPECT_TRUE(backing_up) << at.x << "," << at.y;
            // The unit vector towards the centre. The product below is a dot product: at (49.5, 0)
            // inwards is (-1, 0), so an out.x of -20 counts as 20 inwards.
            const Vector2f inwards = -at / at.length();
            EXPECT_GT(Vector2f(out.x, out.y) * inwards, 1.0f) << at.x << "," << at.y;
            EXPECT_LE(Vector2f(out.x, out.y).length(), 75.01f);
        });
    }
}

TEST(Avoidance, SlidesAlongOrStopsAtAPolygonEdge)
{
    gcs_test::in_board([] {
        AvoidRig a;
        a.fence(SK_Fence::FENCE_TYPE_POLYGON, polygon(T::INCLUSION_POLYGON, rectangle(100, 100)));
        a.rig.at(45, 0);  // 5 m from the north edge, 3 m beyond the margin
        bool backing_up;
        const Vector3f in(1000, 300, 0);
        const Vector3f slide = a.adjust(in, backing_up);
        EXPECT_FALSE(backing_up);
        EXPECT_LT(slide.x, 300) << "towards the edge no faster than it can stop in 3 m";
        EXPECT_GT(slide.x, 0);
        EXPECT_FLOAT_EQ(slide.y, 300) << "along the edge untouched";
        // BEHAVE 1 scales the whole vector instead of only the part towards the edge, so y / x
        // stays at 300 / 1000 = 0.3.
        a.param<NV_Int8>("BEHAVE").set(1);
        const Vector3f stop = a.adjust(in, backing_up);
        EXPECT_LT(stop.length(), in.length());
        EXPECT_NEAR(stop.y / stop.x, in.y / in.x, 1e-3) << "stopping keeps the direction";
        // A velocity away from the edge passes.
        const Vector3f away(-500, 100, 0);
        a.param<NV_Int8>("BEHAVE").set(0);
        EXPECT_EQ(a.adjust(away, backing_up), away);
        // Exclusion polygons and circles are kept out of in the same way.
        a.fence(SK_Fence::FENCE_TYPE_POLYGON, {circle(T::EXCLUSION_CIRCLE, 50, 0, 5)});
        a.rig.at(40, 0);
        const Vector3f towards = a.adjust(Vector3f(1000, 0, 0), backing_up);
        EXPECT_LT(towards.x, 300);
    });
}

TEST(Avoidance, ClimbsStopBelowTheAltitudeLimitAndDescentsPass)
{
    gcs_test::in_board([] {
        AvoidRig a;
        a.fence(SK_Fence::FENCE_TYPE_ALT_MAX);
        bool backing_up;
        // Still below the margin: the climb is slowed to what can stop in time, but not reversed.
        a.rig.at(0, 0, 90);
        const Vector3f slowed = a.adjust(Vector3f(0, 0, 500), backing_up);
        EXPECT_GT(slowed.z, 0);
        EXPECT_LT(slowed.z, 500);
        a.rig.at(0, 0, 99);  // above FENCE_ALT_MAX - FENCE_MARGIN
        const Vector3f stopped = a.adjust(Vector3f(0, 0, 300), backing_up);
        EXPECT_TRUE(backing_up);
        EXPECT_LT(stopped.z, 0) << "backs down";
        EXPECT_GE(stopped.z, -75.01f);
        const Vector3f down(0, 0, -150);
        EXPECT_EQ(a.adjust(down, backing_up), down);
        EXPECT_FALSE(backing_up);
        float climb = -80;
        float backup = 0;
        // A descent must come through unchanged, with no backup speed asked for.
        a.avoid.adjust_velocity_z(KP_Z, ACCEL_Z, climb, backup, DT);
        EXPECT_EQ(climb, -80);
        EXPECT_EQ(backup, 0);
    });
}

TEST(Avoidance, TheAdjustedVelocityChangesAtMostAtAccelMax)
{
    gcs_test::in_board([] {
        AvoidRig a;
        a.fence(SK_Fence::FENCE_TYPE_CIRCLE);
        // 3 m inside the circle and 1 m short of the margin, so 500 cm/s is too fast and has to
        // come down.
        a.rig.at(297, 0);
        a.param<NV_Float>("ACCEL_MAX").set(3);
        bool backing_up;
        const Vector3f in(500, 0, 0);
        // Starting from the input also checks the first call: it may not jump straight to the
        // limited speed.
        Vector3f previous = in;
        for (int i = 0; i < 20; i++) {
            const Vector3f out = a.adjust(in, backing_up);
            // 3 m/s/s is 300 cm/s/s, which gives 0.75 cm/s per step of 2.5 ms. Twenty steps take
            // off about 15 cm/s at most, so the end check only asks for less than 500.
            EXPECT_LE((out - previous).length(), 300 * DT + 0.01f) << i;
            previous = out;
        }
        EXPECT_LT(previous.x, 500);
    });
}

TEST(Avoidance, LeanLimitedOnlyWithTheObstacleSwitch)
{
    gcs_test::in_board([] {
        AvoidRig a;
        float roll = 3000;
        float pitch = 4000;
        // The lean vector (3000, 4000) has length 5000. Cutting it to 2500 halves both parts and
        // keeps its direction.
        a.avoid.adjust_roll_pitch(roll, pitch, 2500);
        EXPECT_NEAR(roll, 1500, 0.1);
        EXPECT_NEAR(pitch, 2000, 0.1);
        a.avoid.set_proximity_enabled(false);
        roll = 3000;
        // Pitch still holds about 2000 from the call above, so the lean is well over 1000 and only
        // the switch lets it pass.
        a.avoid.adjust_roll_pitch(roll, pitch, 1000);
        EXPECT_EQ(roll, 3000);
    });
}

}  // namespace
}  // namespace fence_test

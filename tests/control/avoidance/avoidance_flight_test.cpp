// Simple avoidance flown by the quad X in the simulated world: a velocity pushed at the
// fence goes through adjust_velocity and the position controller; the world's truth
// shows where the vehicle stays.
#include <gtest/gtest.h>

#include <math.h>

#include <new>

#include "control/avoidance/avoidance.h"
#include "board/hal/system.h"
#include "control/fence/fence.h"
#include "tests/control/fence/fence_rig.h"
#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

using fence_test::param_address;
using T = SK_PolyFenceType;

// One static buffer each for the fence and the avoidance object, built in place by Fenced. Every
// test uses the same two buffers, so only one Fenced may be alive at a time.
alignas(SK_Fence) uint8_t fence_storage[sizeof(SK_Fence)];
alignas(SK_Avoid) uint8_t avoid_storage[sizeof(SK_Avoid)];

// The Kalman filter's origin at the fence's home, so that its position on the globe is
// where the world moves the vehicle around it.
Options fenced_board()
{
    Options options;
    options.origin_set = true;
    options.origin = fence_test::location(0, 0);
    return options;
}

// The rig with the fence and avoidance.
struct Fenced {
    // The fence member is declared before avoid, so it is constructed first; the destructor undoes
    // them in the opposite order.
    Rig &rig;
    SK_Fence &fence = *new (fence_storage) SK_Fence();
    SK_Avoid &avoid = *new (avoid_storage) SK_Avoid();
    uint32_t pass = 0;
    Worst up_speed;  // the largest back-away speed seen, m/s

    // The polygon store is initialised here, before enable() writes any items to it.
    explicit Fenced(Rig &r) : rig(r) { fence.polyfence().init(); }
    // Looks the parameter up by name in the object's var_info table and casts the untyped address.
    // The cast is unchecked, so P must be the type the parameter is declared with, such as
    // NV_Float for RADIUS and NV_Int8 for TYPE.
    template <typename P>
    P &fence_param(const char *name)
    {
        return *static_cast<P *>(param_address(&fence, SK_Fence::var_info, name));
    }
    template <typename P>
    P &avoid_param(const char *name)
    {
        return *static_cast<P *>(param_address(&avoid, SK_Avoid::var_info, name));
    }
    // Replaces the whole TYPE mask rather than adding to it. With no items an empty fence list is
    // written, as the circle and altitude tests do. A failed ASSERT_TRUE returns from this
    // function only; the calling test carries on.
    void enable(uint8_t types, const std::vector<SK_PolyFenceItem> &items = {})
    {
        fence_param<NV_Int8>("TYPE").set(int8_t(types));
        fence.enable(true);
        ASSERT_TRUE(fence.polyfence().write_fence(items.data(), uint16_t(items.size())));
    }
    // One pass of a velocity mode: the pilot's velocity (m/s north, east, up) through
    // avoidance to the position controller, the fence's 10 Hz update among them.
    void fly(const Vector3f &velocity_ms)
    {
        // The post-increment makes the very first pass update the fence, ahead of the first
        // adjust_velocity; after that it is passes 40, 80 and so on, which is 10 Hz at 400 passes
        // a second.
        if (pass++ % 40 == 0) {
            fence.update();
        }
        // The controllers work in cm/s, so 5 m/s north becomes 500.
        Vector3f vel = velocity_ms * 100.0f;
        bool backing_up = false;
        SK_PosControl &pos = rig.position;
        // The limited velocity comes back in vel itself, and everything below flies that instead
        // of the pilot's request. The backing_up result is not used here.
        avoid.adjust_velocity(vel, backing_up, pos.get_pos_xy_p().kP(), pos.get_max_accel_xy_cmss(),
                              pos.get_pos_z_p().kP(), pos.get_max_accel_z_cmss(), pos.get_dt());
        rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
        rig.attitude.set_throttle_mix_max(1.0f);
        Vector2f vel_xy(vel.x, vel.y);
        pos.input_vel_accel_xy(vel_xy, Vector2f());
        pos.update_xy_controller();
        pos.set_pos_target_z_from_climb_rate_cm(vel.z);
        pos.update_z_controller();
        rig.attitude.input_thrust_vector_heading(pos.get_thrust_vector(), 0.0f, 0.0f);
    }
    double horizontal_m()
    {
        const sim::world::Vec3 p = rig.position_neu();
        return hypot(p.x, p.y);
    }
    // Objects made by placement new are not destroyed on their own, so the destructors are called
    // by hand, leaving the buffers free for the next test.
    ~Fenced()
    {
        avoid.~SK_Avoid();
        fence.~SK_Fence();
    }
};

void expect_clean_flight(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

// The push is about 5.1 m/s for 30 s, some 150 m if nothing held it back, so ending between 45 and
// 49 m shows the limit at work on the 50 m radius.
TEST(AvoidanceFlight, StaysInsideACircleLessItsMarginAndLogs)
{
    on_board(fenced_board(), [](Rig &rig) {
        Fenced f(rig);
        f.fence_param<NV_Float>("RADIUS").set(50);
        f.enable(SK_Fence::FENCE_TYPE_CIRCLE);
        rig.take_off(10);
        Worst farthest;
        rig.mode = [&] {
            f.fly(Vector3f(5, 1, 0));
            farthest.add(f.horizontal_m());
        };
        rig.run_ms(30000);
        report("farthest from home (m)", farthest.value);
        EXPECT_LT(farthest.value, 49.0);
        EXPECT_GT(farthest.value, 45.0) << "it did fly to the fence";
        // Letting go: no limit from now on, one closing SA record 500 ms later.
        const uint64_t let_go_us = NV_HAL::micros64();
        rig.mode = [&] { f.fly(Vector3f()); };
        rig.run_ms(2000);
        std::vector<std::pair<uint64_t, uint64_t>> sa;
        for (const logreader::Record &r : rig.log().records) {
            if (r.name == "SA") {
                sa.push_back({r["TimeUS"].u, r["State"].u});
            }
        }
        // Stops the test if there are too few records, which also keeps sa.back() and the size
        // arithmetic below valid.
        ASSERT_GE(sa.size(), 10u);
        // Starts at 1 because each record is compared with the one before, and leaves out the
        // last, which is the closing record with state 0. The first record's state is covered by
        // the count of zeros below.
        for (size_t i = 1; i + 1 < sa.size(); i++) {
            EXPECT_EQ(sa[i].second, 1u);
            EXPECT_GT(sa[i].first - sa[i - 1].first, 100000u) << "at most 10 Hz";
        }
        EXPECT_EQ(sa.back().second, 0u);
        EXPECT_EQ(std::count_if(sa.begin(), sa.end(), [](const auto &s) { return s.second == 0; }), 1);
        EXPECT_GE(sa.back().first, let_go_us + 490000);
        EXPECT_LE(sa.back().first, let_go_us + 600000);
        expect_clean_flight(rig);
    });
}

// Unhindered, 25 s at 4 m/s north and 2 m/s east would cover 100 m and 50 m, well past both edges
// at 30 m.
TEST(AvoidanceFlight, SlidesAlongAndStopsAtPolygonEdges)
{
    on_board(fenced_board(), [](Rig &rig) {
        Fenced f(rig);
        f.enable(SK_Fence::FENCE_TYPE_POLYGON,
                 fence_test::polygon(T::INCLUSION_POLYGON, fence_test::rectangle(60, 60)));
        rig.take_off(10);
        Worst north_most;
        Worst east_most;
        rig.mode = [&] {
            f.fly(Vector3f(4, 2, 0));
            const sim::world::Vec3 p = rig.position_neu();
            north_most.add(p.x);
            east_most.add(p.y);
        };
        rig.run_ms(25000);
        const sim::world::Vec3 p = rig.position_neu();
        report("north-most (m)", north_most.value);
        report("east-most (m)", east_most.value);
        EXPECT_LT(north_most.value, 29.0) << "the north edge less its margin, with a metre to spare";
        EXPECT_LT(east_most.value, 29.0);
        // It slid east along the north edge into the corner and stopped there.
        EXPECT_GT(p.x, 25.0);
        EXPECT_GT(p.y, 25.0);
        EXPECT_LT(hypot(rig.velocity_neu().x, rig.velocity_neu().y), 0.3);
        expect_clean_flight(rig);
    });
}

TEST(AvoidanceFlight, BacksOutOfTheMarginNoFasterThanBackupSpeed)
{
    on_board(fenced_board(), [](Rig &rig) {
        Fenced f(rig);
        rig.take_off(10);
        // Hold a point half a metre inside the north edge before the fence exists.
        const Vector3f target = rig.position.get_pos_target_cm();
        // In centimetres: 29.5 m north, with the east target left where take-off put it.
        const Vector2f hold(2950.0f, target.y);
        // Both vectors are made afresh on every pass, so nothing the controller call leaves in
        // them reaches the next one.
        rig.mode = [&] {
            Vector2f pos = hold;
            Vector2f vel;
            rig.position.input_pos_vel_accel_xy(pos, vel, Vector2f());
            rig.position.update_xy_controller();
            rig.position.set_alt_target_with_slew(1000.0f);
            rig.position.update_z_controller();
            rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), 0.0f, 0.0f);
        };
        rig.run_ms(20000);
        ASSERT_GT(rig.position_neu().x, 29.0);
        f.enable(SK_Fence::FENCE_TYPE_POLYGON,
                 fence_test::polygon(T::INCLUSION_POLYGON, fence_test::rectangle(60, 60)));
        // Control passes from a position target to a velocity input, so the horizontal controller
        // is started again first.
        rig.position.init_xy_controller();
        Worst speed;
        rig.mode = [&] {
            f.fly(Vector3f());
            speed.add(hypot(rig.velocity_neu().x, rig.velocity_neu().y));
        };
        rig.run_ms(10000);
        report("back-away speed, largest (m/s)", speed.value);
        report("north after backing away (m)", rig.position_neu().x);
        EXPECT_LT(rig.position_neu().x, 28.2);
        // The backup speed of 0.75 m/s with a tenth allowed for overshoot.
        EXPECT_LT(speed.value, 0.75 * 1.1);
        expect_clean_flight(rig);
    });
}

// A 2.5 m/s climb for 45 s from 10 m would pass 110 m, so the fence has to stop it. Only TYPE is
// set; the altitude limit is the fence's own default.
TEST(AvoidanceFlight, AClimbStopsBelowTheAltitudeFenceAndDescentIsFree)
{
    on_board(fenced_board(), [](Rig &rig) {
        Fenced f(rig);
        f.enable(SK_Fence::FENCE_TYPE_ALT_MAX);
        rig.take_off(10);
        Worst highest;
        rig.mode = [&] {
            f.fly(Vector3f(0, 0, 2.5f));
            highest.add(rig.position_neu().z);
        };
        rig.run_ms(45000);
        report("highest (m)", highest.value);
        EXPECT_LT(highest.value, 98.5);
        EXPECT_GT(highest.value, 96.0);
        // Down at the full rate asked for.
        rig.mode = [&] { f.fly(Vector3f(0, 0, -1.5f)); };
        rig.run_ms(4000);
        EXPECT_NEAR(rig.velocity_neu().z, -1.5, 0.15);
        expect_clean_flight(rig);
    });
}

// The circle fence stays enabled and only avoidance is switched off. At 3 m/s for 12 s the vehicle
// can cover about 36 m, so passing 25 m puts it clearly beyond the 20 m radius.
TEST(AvoidanceFlight, DisabledLeavesTheVelocityAlone)
{
    on_board(fenced_board(), [](Rig &rig) {
        Fenced f(rig);
        f.fence_param<NV_Float>("RADIUS").set(20);
        f.enable(SK_Fence::FENCE_TYPE_CIRCLE);
        f.avoid_param<NV_Int8>("ENABLE").set(0);
        rig.take_off(10);
        rig.mode = [&] { f.fly(Vector3f(3, 0, 0)); };
        rig.run_ms(12000);
        EXPECT_GT(f.horizontal_m(), 25.0);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test

// The navigators where a flight cannot isolate them, on the controllers' rig with the
// vehicle put where the test wants it: a destination reached when its leg finishes with a
// fast waypoint and only within the radius without, the target slowed for a vehicle held
// back, a next waypoint of another altitude frame, the turn on the spot of a circle
// without radius, the closest point from the centre, and the radius limits.
#include <gtest/gtest.h>

#include <math.h>

#include "control/wpnav/circle.h"
#include "control/wpnav/wpnav.h"
#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;

// The navigator's time scale for a lagging vehicle, at the test's hand.
class TestWPNav : public SK_WPNav {
public:
    using SK_WPNav::SK_WPNav;
    float track_time_scale() const { return _track_dt_scaler; }
    bool fast_waypoint() const { return _flags.fast_waypoint; }
};

struct Nav {
    Controllers c;
    TestWPNav wpnav{c.inav, c.view, c.position, c.attitude};
    SK_Circle circle{c.inav, c.view, c.position};

    // The vehicle at the horizontal target plus an offset (cm), moving with the target,
    // 10 m up.
    void follow_target(const Vector2f &offset_cm)
    {
        const Vector3f target = c.position.get_pos_target_cm();
        const Vector3f vel = c.position.get_vel_desired_cms();
        c.set_position(Vector3f(target.x + offset_cm.x, target.y + offset_cm.y, -1000.0f) * 0.01f,
                       Vector3f(vel.x, vel.y, 0.0f) * 0.01f);
    }
    // The vehicle still, 10 m up at the origin, and the navigator started there.
    void start()
    {
        c.set_position(Vector3f(0, 0, -10));
        c.passes(1);
        wpnav.wp_and_spline_init();
    }
    // Passes of the navigator and both controllers.
    void fly(uint32_t n, const std::function<void()> &each = {})
    {
        c.passes(n, [&] {
            EXPECT_TRUE(wpnav.update_wpnav());
            c.position.update_z_controller();
            if (each) {
                each();
            }
        });
    }
};

TEST(WPNav, AFastWaypointIsReachedWhenTheLegFinishesWhereverTheVehicleIs)
{
    for (const bool fast : {false, true}) {
        on_board([&] {
            Nav nav;
            nav.start();
            // 5 m beside a 20 m leg north: along the track it keeps up.
            const Vector3f destination(2000, 0, 1000);
            ASSERT_TRUE(nav.wpnav.set_wp_destination(destination));
            if (fast) {
                ASSERT_TRUE(nav.wpnav.set_wp_destination_next(Vector3f(2000, 2000, 1000)));
            }
            nav.fly(8000, [&] { nav.follow_target(Vector2f(0, 500)); });
            EXPECT_EQ(nav.wpnav.reached_wp_destination(), fast);
            if (!fast) {
                // Within the radius it is.
                nav.fly(10, [&] { nav.follow_target(Vector2f(0, 150)); });
                EXPECT_TRUE(nav.wpnav.reached_wp_destination());
            }
            EXPECT_EQ(internal_errors(), 0u);
        });
    }
}

TEST(WPNav, TheTargetSlowsForAVehicleHeldBackButNotBelowATenth)
{
    on_board([] {
        Nav nav;
        nav.start();
        ASSERT_TRUE(nav.wpnav.set_wp_destination(Vector3f(10000, 0, 1000)));
        // Kept up with: real time.
        nav.fly(800, [&] { nav.follow_target(Vector2f()); });
        EXPECT_NEAR(nav.wpnav.track_time_scale(), 1.0f, 1e-3f);
        // Held where it is: the scale falls to its floor and the target still moves on.
        const Vector3f held = nav.c.position.get_pos_target_cm() * 0.01f;
        nav.c.set_position(Vector3f(held.x, held.y, -10.0f));
        nav.fly(8000);
        EXPECT_NEAR(nav.wpnav.track_time_scale(), 0.1f, 2e-3f);
        EXPECT_GT(nav.c.position.get_vel_desired_cms().x, 100.0f);
    });
}

TEST(WPNav, ANextWaypointInAnotherFrameIsAcceptedButNotQueued)
{
    on_board([] {
        Nav nav;
        nav.start();
        ASSERT_TRUE(nav.wpnav.set_wp_destination(Vector3f(2000, 0, 1000)));
        EXPECT_TRUE(nav.wpnav.set_wp_destination_next(Vector3f(2000, 2000, 1000), true));
        EXPECT_FALSE(nav.wpnav.fast_waypoint());
        // A terrain-relative destination without terrain data is refused.
        EXPECT_FALSE(nav.wpnav.set_wp_destination(Vector3f(2000, 2000, 1000), true));
    });
}

TEST(Circle, WithoutARadiusItTurnsOnTheSpotRampingAtTheRate)
{
    on_board([] {
        Nav nav;
        nav.c.set_position(Vector3f(0, 0, -10));
        nav.c.passes(1);
        nav.circle.init();
        nav.circle.set_radius_cm(0.0f);
        nav.circle.init(Vector3f(0, 0, 1000), false, 20.0f);
        // 20 deg/s^2 expressed in rad: 20 deg/s after one second.
        nav.c.passes(200, [&] { EXPECT_TRUE(nav.circle.update()); });
        EXPECT_NEAR(nav.circle.get_rate_current(), 10.0f, 0.1f);
        nav.c.passes(400, [&] { EXPECT_TRUE(nav.circle.update()); });
        EXPECT_FLOAT_EQ(nav.circle.get_rate_current(), 20.0f);
        // The target stays at the centre while the heading turns.
        EXPECT_EQ(nav.c.position.get_pos_target_cm().x, 0.0f);
        EXPECT_EQ(nav.c.position.get_pos_target_cm().y, 0.0f);
        EXPECT_NEAR(nav.circle.get_yaw(), degrees(nav.circle.get_angle_total()) * 100.0f, 1.0f);
    });
}

TEST(Circle, TheClosestPointFromTheCentreLiesBehindTheVehicle)
{
    on_board([] {
        Nav nav;
        nav.c.set_attitude(0, 0, 90);
        nav.c.set_position(Vector3f(0, 0, -10));
        nav.c.passes(5);
        // Centred on the stopping point, which is the centre itself.
        nav.circle.set_radius_cm(1000);
        nav.circle.init(Vector3f(0, 0, 1000), false, 20.0f);
        Vector3f closest;
        nav.circle.get_closest_point_on_circle(closest);
        // Facing east, one radius west.
        EXPECT_NEAR(closest.x, 0.0f, 1e-2f);
        EXPECT_NEAR(closest.y, -1000.0f, 1e-2f);
        EXPECT_FLOAT_EQ(closest.z, 1000.0f);
    });
}

TEST(Circle, TheRadiusIsLimitedAndTheParameterTakesOverOnlyWhenItChanges)
{
    const struct {
        float set_cm;
        float in_use_cm;
    } cases[] = {{300000, 200000}, {-5, 1000}, {2500, 2500}};
    on_board([&] {
        Nav nav;
        for (const auto &k : cases) {
            nav.circle.set_radius_cm(k.set_cm);
            EXPECT_FLOAT_EQ(nav.circle.get_radius(), k.in_use_cm) << k.set_cm;
        }
        // CIRCLE_RADIUS unchanged since init: the radius set stays.
        nav.circle.init();
        nav.circle.set_radius_cm(2500);
        nav.circle.check_param_change();
        EXPECT_FLOAT_EQ(nav.circle.get_radius(), 2500);
    });
}

}  // namespace
}  // namespace control_test

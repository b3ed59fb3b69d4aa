// Precision landing flown by the whole vehicle on the host board: a companion computer on
// serial 1 sends LANDING_TARGET angles and distance to a target on the ground, made from
// the world's truth 20 times a second, and a downward rangefinder measures the height.
// RTL's landing steers onto a target off home; a target that stays 3 m away holds the
// descent only while PLND_XY_DIST_MAX allows; a target lost on the way down makes the
// landing wait, climb back for a retry, then hold as a failsafe, unless the pilot takes
// the landing over. Precision loiter holds Loiter over the target.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <map>
#include <string>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/downward_rangefinder.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::world::Vec3;

// Precision landing by the companion computer's messages, a short return.
std::map<std::string, float> precland_params(const std::map<std::string, float> &more = {})
{
    std::map<std::string, float> params = {
        {"PLND_ENABLED", 1}, {"PLND_TYPE", 1}, {"RTL_ALT", 800}, {"RTL_LOIT_TIME", 1000}};
    params.insert(DOWNWARD_RANGEFINDER_PARAMS.begin(), DOWNWARD_RANGEFINDER_PARAMS.end());
    for (const auto &p : more) {
        params[p.first] = p.second;
    }
    return params;
}

// The companion computer: where its camera sees the target, as LANDING_TARGET angles
// and distance in the body frame.
class Companion {
public:
    explicit Companion(Flight &f) : _f(f) {}

    // The target in the world (m north-east-down of home); by default fixed.
    std::function<Vec3()> target;
    bool visible = true;

    void run(uint64_t us)
    {
        const uint64_t end = _f.board.now() + us;
        while (_f.board.now() < end) {
            step();
        }
    }
    bool run_until(const std::function<bool()> &done, uint64_t max_us)
    {
        const uint64_t end = _f.board.now() + max_us;
        while (!done() && _f.board.now() < end) {
            step();
        }
        return done();
    }

private:
    static constexpr uint64_t PERIOD_US = 50 * MS;

    void step()
    {
        _f.board.run(10 * MS);
        const uint64_t now = _f.board.now();
        if (!visible || !target || now < _next_us) {
            return;
        }
        _next_us = now + PERIOD_US;
        const sim::world::BodyState &s = _f.world().state();
        const Vec3 v = s.attitude.rotate_inverse(target() - s.position_ned);
        mavlink_landing_target_t t{};
        t.time_usec = now;
        t.distance = float(v.norm());
        t.angle_x = float(atan2(v.y, v.z));
        t.angle_y = float(-atan2(v.x, v.z));
        _f.board.companion.send(now, MAVLINK_MSG_ID_LANDING_TARGET, t);
    }

    Flight &_f;
    uint64_t _next_us = 0;
};

double distance_m(const Vec3 &a, const Vec3 &b)
{
    return hypot(a.x - b.x, a.y - b.y);
}

// Takes off in Stabilize to `height_m`, holds in Loiter, and enters RTL.
void take_off_and_return(Flight &f, Companion &c, double height_m)
{
    arm_forced(f);
    f.sticks(0, 0, 0.75, 0);
    ASSERT_TRUE(c.run_until([&] { return f.height_m() > height_m; }, 15 * SECOND));
    f.sticks(0, 0, 0.5, 0);
    ASSERT_TRUE(enter(f, Mode::Number::LOITER));
    c.run(2 * SECOND);
    ASSERT_TRUE(enter(f, Mode::Number::RTL));
}

// A flight in a fresh process with the precision-landing parameters and `more` stored,
// the downward rangefinder and the companion computer; true when it ran without a failure.
bool fly(const std::map<std::string, float> &more, const std::function<void(Flight &, Companion &)> &body,
         uint16_t channel7_us = 1100)
{
    TempDir dir;
    store_params(dir.path(), precland_params(more));
    return in_fresh_process([&] {
        Flight f(dir.path());
        DownwardTfmini rangefinder;
        f.tx().set_channel(7, channel7_us);
        f.start(true);
        Companion c(f);
        body(f, c);
    });
}

bool landing(ModeRTL::SubMode state)
{
    return state == ModeRTL::SubMode::Landing;
}

// RTL's landing finds the target 2 m off home, steers onto it, slows to half LAND_SPEED
// in the last 2 m and touches down on it.
TEST(PrecLandFlight, RtlLandsOnATargetOffHome)
{
    EXPECT_TRUE(fly({}, [](Flight &f, Companion &c) {
        const Vec3 target{1.2, 1.6, 0.0};
        c.target = [=] { return target; };
        take_off_and_return(f, c, 2.0);
        ASSERT_TRUE(c.run_until([] { return landing(raviri.mode_rtl.state()); }, 30 * SECOND));
        ASSERT_TRUE(c.run_until([] { return raviri.ap.precland_active; }, 5 * SECOND));
        EXPECT_TRUE(heard(f.board, "PrecLand: Target Found"));
        EXPECT_TRUE(heard(f.board, "PrecLand: Init Complete"));
        // Over the target below 2 m the descent slows to half LAND_SPEED.
        double sink_min = 1e9, sink_max = 0;
        ASSERT_TRUE(c.run_until(
            [&] {
                if (f.height_m() > 0.8 && f.height_m() < 1.5) {
                    sink_min = fmin(sink_min, -f.climb_mps());
                    sink_max = fmax(sink_max, -f.climb_mps());
                }
                return !raviri.motors->armed();
            },
            60 * SECOND));
        EXPECT_GT(sink_min, 0.15);
        EXPECT_LT(sink_max, 0.35);
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(distance_m(f.world().state().position_ned, target), 0.3);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

// A target that keeps 3 m east of the vehicle as it moves: PLND_XY_DIST_MAX 2.5 holds
// the height while the vehicle chases it; 0 lets the descent go on.
TEST(PrecLandFlight, FarTargetHoldsTheDescentOnlyWithADistanceLimit)
{
    struct Row {
        float xy_dist_max_m;
        bool descends;
    };
    for (const Row &row : {Row{2.5f, false}, Row{0.0f, true}}) {
        SCOPED_TRACE(row.xy_dist_max_m);
        const std::map<std::string, float> params = {{"PLND_XY_DIST_MAX", row.xy_dist_max_m}, {"WPNAV_SPEED", 50}};
        EXPECT_TRUE(fly(params, [&](Flight &f, Companion &c) {
            c.target = [&] {
                const Vec3 &p = f.world().state().position_ned;
                return Vec3{p.x, p.y + 3.0, 0.0};
            };
            take_off_and_return(f, c, 2.0);
            ASSERT_TRUE(c.run_until([] { return landing(raviri.mode_rtl.state()) && raviri.ap.precland_active; },
                                    40 * SECOND));
            const double start_m = f.height_m();
            c.run(6 * SECOND);
            EXPECT_TRUE(raviri.ap.precland_active);
            if (row.descends) {
                EXPECT_LT(f.height_m(), start_m - 2.0);
            } else {
                EXPECT_NEAR(f.height_m(), start_m, 0.3);
                EXPECT_TRUE(raviri.motors->armed());
            }
            EXPECT_FALSE(f.world().crash().crashed());
        }));
    }
}

// The target hidden as the landing starts: the landing goes on while the state machine
// waits, climbs 1.5 m above where the target was last seen for a retry, comes back down
// to that height, then holds as a failsafe for 7 s and lands. The pilot's roll stick
// during the retry ends the retries: the landing goes straight on down.
TEST(PrecLandFlight, LostTargetRetriesThenHoldsUnlessThePilotRepositions)
{
    for (const bool pilot : {false, true}) {
        SCOPED_TRACE(pilot ? "pilot repositions" : "retry and failsafe");
        EXPECT_TRUE(fly({}, [&](Flight &f, Companion &c) {
            const Vec3 target{0.5, -0.5, 0.0};
            c.target = [=] { return target; };
            take_off_and_return(f, c, 2.0);
            ASSERT_TRUE(c.run_until([] { return landing(raviri.mode_rtl.state()) && raviri.ap.precland_active; },
                                    40 * SECOND));
            c.visible = false;
            const double hidden_m = f.height_m();
            double lowest_m = hidden_m;
            ASSERT_TRUE(c.run_until(
                [&] {
                    lowest_m = fmin(lowest_m, f.height_m());
                    return heard(f.board, "PrecLand: Retrying");
                },
                15 * SECOND));
            EXPECT_TRUE(heard(f.board, "PrecLand: Target Lost"));
            EXPECT_LT(lowest_m, hidden_m - 1.0) << "the landing goes on while the state machine waits";
            EXPECT_FALSE(raviri.ap.precland_active);

            if (pilot) {
                c.run(SECOND);
                f.sticks(0.3, 0, 0.5, 0);
                c.run(SECOND);
                f.sticks(0, 0, 0.5, 0);
                EXPECT_TRUE(raviri.ap.land_reposition_active);
                ASSERT_TRUE(c.run_until([] { return !raviri.motors->armed(); }, 40 * SECOND));
                EXPECT_FALSE(heard(f.board, "PrecLand: Retry Completed"));
                EXPECT_FALSE(heard(f.board, "PrecLand: Failsafe Measures"));
            } else {
                double highest_m = 0;
                ASSERT_TRUE(c.run_until(
                    [&] {
                        highest_m = fmax(highest_m, f.height_m());
                        return heard(f.board, "PrecLand: Retry Completed");
                    },
                    30 * SECOND));
                EXPECT_NEAR(highest_m, hidden_m + 1.5, 0.5);
                EXPECT_NEAR(f.height_m(), hidden_m, 0.8) << "back down where the target was last seen";
                ASSERT_TRUE(c.run_until([&] { return heard(f.board, "PrecLand: Failsafe Measures"); }, SECOND));
                // Settled from the retry's descent, then held until the 7 s are up.
                c.run(2 * SECOND);
                const double hold_m = f.height_m();
                c.run(4 * SECOND);
                EXPECT_NEAR(f.height_m(), hold_m, 0.15) << "held for the failsafe's 7 s";
                c.run(3 * SECOND);
                EXPECT_LT(f.height_m(), hold_m - 0.5) << "descending after the failsafe's 7 s";
                ASSERT_TRUE(c.run_until([] { return !raviri.motors->armed(); }, 40 * SECOND));
            }
            EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
            EXPECT_FALSE(f.world().crash().crashed());
            EXPECT_FALSE(flow_of_control_raised());
        }));
    }
}

// Precision loiter on switch 7: Loiter holds over the target 2 m away; the pilot's roll
// stick flies it away as normal loiter does and, released, it goes back over the target;
// with the switch low a moving target is not followed.
TEST(PrecLandFlight, PrecisionLoiterHoldsOverTheTargetWhileTheSwitchIsOn)
{
    EXPECT_TRUE(fly({{"RC7_OPTION", 39}}, [](Flight &f, Companion &c) {
        Vec3 target{-1.2, 1.6, 0.0};
        c.target = [&] { return target; };
        arm_forced(f);
        f.sticks(0, 0, 0.75, 0);
        ASSERT_TRUE(c.run_until([&] { return f.height_m() > 2.0; }, 15 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        auto off_target_m = [&] { return distance_m(f.world().state().position_ned, target); };
        ASSERT_TRUE(c.run_until([&] { return off_target_m() < 0.2; }, 10 * SECOND));
        EXPECT_TRUE(raviri.mode_loiter.do_precision_loiter());

        f.sticks(0.3, 0, 0.5, 0);
        c.run(1500 * MS);
        EXPECT_FALSE(raviri.mode_loiter.do_precision_loiter());
        EXPECT_GT(off_target_m(), 1.0);
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(c.run_until([&] { return off_target_m() < 0.2; }, 20 * SECOND));

        f.tx().set_channel(7, 1100);
        c.run(SECOND);
        const Vec3 held = f.world().state().position_ned;
        target = Vec3{target.x + 2.0, target.y, 0.0};
        c.run(5 * SECOND);
        EXPECT_FALSE(raviri.mode_loiter.do_precision_loiter());
        EXPECT_LT(distance_m(f.world().state().position_ned, held), 0.3);
        EXPECT_FALSE(f.world().crash().crashed());
    }, 1900));
}

}  // namespace

// The geofence against the attitude reference's position: the breach rules of the four
// kinds, recovery, the count, the status message, the reports, the events and texts,
// destinations and the pre-arm check.
#include <gtest/gtest.h>

#include "tests/control/fence/fence_rig.h"
#include "tests/gcs/gcs_test_support.h"

namespace fence_test {
namespace {

using T = SK_PolyFenceType;
// Each kind is one bit, so sets of kinds are built with | and what check() returns can be compared
// with them directly.
constexpr uint8_t ALT_MAX = SK_Fence::FENCE_TYPE_ALT_MAX;
constexpr uint8_t CIRCLE = SK_Fence::FENCE_TYPE_CIRCLE;
constexpr uint8_t POLYGON = SK_Fence::FENCE_TYPE_POLYGON;
constexpr uint8_t ALT_MIN = SK_Fence::FENCE_TYPE_ALT_MIN;

// Positions are in metres from home. new_breaches is what check() must return at this step,
// breached is the set still standing afterwards; a breach that goes on without being reported
// again has 0 in the first and its bit in the second.
struct Step {
    float north, east, up;
    uint8_t new_breaches;
    uint8_t breached;
};

// The steps build on each other, because whether a breach is reported again depends on those
// before it. The position has to be set before check(), and get_breaches() is read after it so
// that it shows the outcome of this step.
void fly(Rig &rig, const std::vector<Step> &steps, const char *name)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        rig.at(s.north, s.east, s.up);
        EXPECT_EQ(rig.fence.check(), s.new_breaches) << name << " step " << i;
        EXPECT_EQ(rig.fence.get_breaches(), s.breached) << name << " step " << i;
    }
}

// One kind is selected per case and flown across its limit and back. A breach at 100 m is reported
// again at 120 m but not at 119.9 m; going down to 99 m clears it, so 100 m counts as new once
// more. The circle and the floor repeat after a further 20 m in the same way, while the polygon
// reports once however far out the vehicle goes.
TEST(Geofence, BreachRulesOfEachKind)
{
    struct Case {
        const char *name;
        uint8_t type;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"maximum altitude: the limit counts, then every 20 m, cleared below",
         ALT_MAX,
         {{0, 0, 99.9f, 0, 0}, {0, 0, 100, ALT_MAX, ALT_MAX}, {0, 0, 119.9f, 0, ALT_MAX}, {0, 0, 120, ALT_MAX, ALT_MAX},
          {0, 0, 139, 0, ALT_MAX}, {0, 0, 140.5f, ALT_MAX, ALT_MAX}, {0, 0, 99, 0, 0}, {0, 0, 100, ALT_MAX, ALT_MAX}}},
        {"circle of 300 m",
         CIRCLE,
         {{299, 0, 0, 0, 0}, {0, 300.05f, 0, CIRCLE, CIRCLE}, {-320, 0, 0, 0, CIRCLE}, {320.1f, 0, 0, CIRCLE, CIRCLE},
          {0, -250, 0, 0, 0}}},
        {"floor at -10 m once enabled",
         ALT_MIN,
         {{0, 0, -9.9f, 0, 0}, {0, 0, -10, ALT_MIN, ALT_MIN}, {0, 0, -29, 0, ALT_MIN}, {0, 0, -30, ALT_MIN, ALT_MIN},
          {0, 0, 0, 0, 0}}},
        {"polygon: once, with no repetition",
         POLYGON,
         {{0, 0, 0, 0, 0}, {80, 0, 0, POLYGON, POLYGON}, {200, 0, 0, 0, POLYGON}, {0, 10, 0, 0, 0}}},
    };
    for (const Case &k : cases) {
        gcs_test::in_board([&] {
            Rig rig;
            const auto square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
            ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
            rig.run_ms(100);
            // The selection keeps the other limits out of the results: the circle case flies at
            // 320 m, which is also far outside the stored square.
            fence_param<NV_Int8>(rig.fence, "TYPE").set(int8_t(k.type));
            rig.fence.enable(true);
            fly(rig, k.steps, k.name);
        });
    }
}

// The position 310 m east and 112 m up is past the 300 m circle by 10 m and past the 100 m maximum
// by 12 m. A query for both kinds gives the larger distance, and a kind that is not breached gives
// 0.
TEST(Geofence, BreachDistancesAndSelection)
{
    gcs_test::in_board([] {
        Rig rig;
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX | CIRCLE | ALT_MIN);
        // Disabled, and neither enabled nor auto-enabled: nothing is checked.
        rig.at(0, 0, 150);
        EXPECT_EQ(rig.fence.check(), 0);
        EXPECT_EQ(rig.fence.get_enabled_fences(), 0);
        rig.fence.enable(true);
        EXPECT_EQ(rig.fence.get_enabled_fences(), ALT_MAX | CIRCLE | ALT_MIN);
        rig.at(0, 310, 112);
        EXPECT_EQ(rig.fence.check(), ALT_MAX | CIRCLE);
        EXPECT_NEAR(rig.fence.get_breach_distance(ALT_MAX), 12, 0.01);
        EXPECT_NEAR(rig.fence.get_breach_distance(CIRCLE), 10, 0.1);
        EXPECT_NEAR(rig.fence.get_breach_distance(ALT_MAX | CIRCLE), 12, 0.01);
        EXPECT_EQ(rig.fence.get_breach_distance(POLYGON), 0);
        // A kind taken out of FENCE_TYPE loses its breach at the next check.
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX);
        // The result is 0 because the altitude breach has been reported already and the height has
        // not changed; the standing set on the next line shows that only the circle's bit has
        // gone.
        EXPECT_EQ(rig.fence.check(), 0);
        EXPECT_EQ(rig.fence.get_breaches(), ALT_MAX);
        fence_param<NV_Int8>(rig.fence, "TYPE").set(0);
        EXPECT_EQ(rig.fence.check(), 0);
        EXPECT_EQ(rig.fence.get_breaches(), 0);
    });
}

// The floor takes a step of its own: although the other checks run with this AUTOENABLE value, 10
// m below the floor is no breach until enable_floor().
TEST(Geofence, FloorOnlyOnceEnabled)
{
    gcs_test::in_board([] {
        Rig rig;
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MIN);
        fence_param<NV_Int8>(rig.fence, "AUTOENABLE").set(3);  // checked, but not enabled
        rig.at(0, 0, -20);
        EXPECT_EQ(rig.fence.check(), 0);
        rig.fence.enable_floor();
        EXPECT_EQ(rig.fence.check(), ALT_MIN);
        rig.fence.disable_floor();
        // The breach must go at once with disable_floor(), before another check. The check after
        // it shows that it does not come back at the same height.
        EXPECT_EQ(rig.fence.get_breaches(), 0);
        EXPECT_EQ(rig.fence.check(), 0);
    });
}

TEST(Geofence, ManualRecoverySuspendsChecksForTenSeconds)
{
    gcs_test::in_board([] {
        Rig rig;
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX);
        rig.fence.enable(true);
        // Were a recovery to start here, the check two lines below would be suspended and would
        // miss the breach.
        rig.fence.manual_recovery_start();  // nothing breached: no recovery
        rig.at(0, 0, 101);
        ASSERT_EQ(rig.fence.check(), ALT_MAX);
        const uint16_t count = rig.fence.get_breach_count();
        rig.fence.manual_recovery_start();
        rig.run_ms(9900);
        // At 125 m the vehicle is past the 120 m at which the breach would be reported again, so
        // the 0 below can only come from the recovery, which is 9.9 s old.
        rig.at(0, 0, 125);
        EXPECT_EQ(rig.fence.check(), 0);
        EXPECT_EQ(rig.fence.get_breach_count(), count);
        // This takes the recovery to 10.1 s, and the same height is now reported.
        rig.run_ms(200);
        rig.at(0, 0, 125);
        EXPECT_EQ(rig.fence.check(), ALT_MAX);
    });
}

// Disabling drops the breach, so each round counts a new one at an unchanged height. The 65600
// rounds go past both the limit and the range of a uint16_t: a counter that wrapped would end at
// 65600 - 65536 = 64.
TEST(Geofence, BreachCountStopsAt65500)
{
    gcs_test::in_board([] {
        Rig rig;
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX);
        rig.at(0, 0, 150);
        for (int i = 0; i < 65600; i++) {
            rig.fence.enable(true);
            rig.fence.check();
            rig.fence.enable(false);
        }
        EXPECT_EQ(rig.fence.get_breach_count(), 65500);
    });
}

TEST(Geofence, StatusMessageAtMostOncePerSecondAndSystemStatusBits)
{
    gcs_test::in_board([] {
        gcs_test::Vehicle vehicle;
        gcs_test::Peer peer(vehicle.ports.port[0]);
        vehicle.peers = {&peer};
        vehicle.start();
        Rig rig;
        vehicle.run(1500);
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX);
        EXPECT_TRUE(rig.fence.sys_status_present());
        EXPECT_FALSE(rig.fence.sys_status_enabled());
        rig.fence.enable(true);
        EXPECT_TRUE(rig.fence.sys_status_enabled());
        EXPECT_FALSE(rig.fence.sys_status_failed());
        // Each call makes a new breach, lets the link run for 300 ms so that the peer can receive
        // a message, and then clears the breach so that the next call starts afresh.
        const auto breach_and_clear = [&] {
            rig.at(0, 0, 101);
            rig.fence.check();
            vehicle.run(300);
            rig.at(0, 0, 50);
            rig.fence.check();
        };
        breach_and_clear();
        EXPECT_EQ(peer.count(MAVLINK_MSG_ID_FENCE_STATUS), 1u);
        breach_and_clear();  // 300 ms later
        EXPECT_EQ(peer.count(MAVLINK_MSG_ID_FENCE_STATUS), 1u);
        // The breaches fall at about 0, 300 and 1400 ms: the second is within a second of the
        // first message and sends none, the third is past it.
        vehicle.run(800);
        breach_and_clear();
        EXPECT_EQ(peer.count(MAVLINK_MSG_ID_FENCE_STATUS), 2u);
        rig.at(0, 0, 101);
        rig.fence.check();
        EXPECT_TRUE(rig.fence.sys_status_failed());
        // With no action set the fence no longer counts as enabled in the status bits, even though
        // enable(true) still stands.
        fence_param<NV_Int8>(rig.fence, "ACTION").set(0);
        EXPECT_FALSE(rig.fence.sys_status_enabled());
        fence_param<NV_Int8>(rig.fence, "TYPE").set(POLYGON);  // no stored fence
        EXPECT_FALSE(rig.fence.sys_status_present());
        // No check has run since the altitude breach, yet the failed bit must be off as soon as
        // the selected kind has no fence present.
        EXPECT_FALSE(rig.fence.sys_status_failed());
    });
}

// A destination has to satisfy all enabled kinds, and the vehicle's own position plays no part.
// Each refused point breaks one limit only: 101 m is above the maximum, -11 m below the floor, and
// 150 m north is outside the square's 100 m but inside the circle.
TEST(Geofence, DestinationsInsideEveryEnabledFence)
{
    gcs_test::in_board([] {
        Rig rig;
        const auto square = polygon(T::INCLUSION_POLYGON, rectangle(200, 200));
        ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
        rig.run_ms(100);
        fence_param<NV_Int8>(rig.fence, "TYPE").set(ALT_MAX | CIRCLE | POLYGON | ALT_MIN);
        const auto above_home = [](float north, float east, float up) {
            Location loc = location(north, east);
            loc.set_alt_cm(int32_t(up * 100), Location::AltFrame::ABOVE_HOME);
            return loc;
        };
        // Disabled: everything is inside.
        EXPECT_TRUE(rig.fence.check_destination_within_fence(above_home(500, 0, 500)));
        rig.fence.enable(true);
        EXPECT_TRUE(rig.fence.check_destination_within_fence(above_home(50, 50, 50)));
        EXPECT_FALSE(rig.fence.check_destination_within_fence(above_home(50, 50, 101)));
        EXPECT_FALSE(rig.fence.check_destination_within_fence(above_home(50, 50, -11)));
        EXPECT_FALSE(rig.fence.check_destination_within_fence(above_home(150, 0, 10)));
        fence_param<NV_Float>(rig.fence, "RADIUS").set(100);
        // The point is inside the square, but its distance from home is the square root of 90² +
        // 90², about 127 m, and so beyond the new radius of 100 m.
        EXPECT_FALSE(rig.fence.check_destination_within_fence(above_home(90, 90, 10)));
    });
}

TEST(Geofence, PreArmTextsInTheirOrder)
{
    struct Case {
        const char *name;
        std::function<void(Rig &)> setup;
        const char *text;  // null: passes
    };
    const auto set_i8 = [](const char *name, int8_t v) {
        return [=](Rig &r) { fence_param<NV_Int8>(r.fence, name).set(v); };
    };
    const auto set_f = [](const char *name, float v) {
        return [=](Rig &r) { fence_param<NV_Float>(r.fence, name).set(v); };
    };
    const auto enable = [](Rig &r) { r.fence.enable(true); };
    // a runs before b, and nested calls keep that order from left to right. The breached case
    // needs it: the fence must be enabled before its check() can record a breach.
    const auto both = [](std::function<void(Rig &)> a, std::function<void(Rig &)> b) {
        return [=](Rig &r) {
            a(r);
            b(r);
        };
    };
    const std::vector<Case> cases = {
        {"disabled", [](Rig &) {}, nullptr},
        {"enabled with nothing", both(set_i8("TYPE", POLYGON), enable), "Fences enabled, but none selected"},
        {"no kind selected, auto-enabled", both(set_i8("TYPE", 0), set_i8("AUTOENABLE", 3)), nullptr},
        {"no position", both(enable, [](Rig &r) { r.lose_position(); }), "Fence requires position"},
        {"defaults", enable, nullptr},
        {"stored circle smaller than the margin",
         both(enable,
              [](Rig &r) {
                  const SK_PolyFenceItem c = circle(SK_PolyFenceType::INCLUSION_CIRCLE, 0, 0, 1.5f);
                  r.store.write_fence(&c, 1);
                  // The circle is checked as loaded, so the update needs time to load it after the
                  // write.
                  r.run_ms(100);
              }),
         "Margin is greater than inclusion circle radius"},
        {"negative radius", both(enable, set_f("RADIUS", -1)), "Invalid FENCE_RADIUS value"},
        {"radius below the margin, circle not selected", both(both(enable, set_i8("TYPE", ALT_MAX)), set_f("RADIUS", 1)),
         "FENCE_MARGIN is greater than FENCE_RADIUS"},
        {"negative maximum", both(enable, set_f("ALT_MAX", -1)), "Invalid FENCE_ALT_MAX value"},
        {"minimum below -100", both(enable, set_f("ALT_MIN", -101)), "Invalid FENCE_ALT_MIN value"},
        {"breached",
         both(enable,
              [](Rig &r) {
                  r.at(0, 0, 120);
                  r.fence.check();
              }),
         "vehicle outside fence"},
        {"negative margin", both(enable, set_f("MARGIN", -1)), "Invalid FENCE_MARGIN value"},
        {"maximum below minimum", both(both(enable, set_f("ALT_MAX", 5)), set_f("ALT_MIN", 10)),
         "FENCE_ALT_MAX < FENCE_ALT_MIN"},
        {"margin too big", both(enable, set_f("MARGIN", 55)), "FENCE_MARGIN too big"},
        {"first failure wins", both(both(enable, set_f("RADIUS", -1)), set_f("ALT_MAX", -1)),
         "Invalid FENCE_RADIUS value"},
    };
    for (const Case &k : cases) {
        gcs_test::in_board([&] {
            Rig rig;
            rig.run_ms(100);
            k.setup(rig);
            // The start value shows whether the check sets the message at all. A passing check
            // must set it to null, since EXPECT_STREQ accepts a null expected text only when msg
            // is null too.
            const char *msg = "not set";
            const bool ok = rig.fence.pre_arm_check(msg);
            EXPECT_EQ(ok, k.text == nullptr) << k.name;
            EXPECT_STREQ(msg, k.text) << k.name;
        });
    }
}

}  // namespace
}  // namespace fence_test

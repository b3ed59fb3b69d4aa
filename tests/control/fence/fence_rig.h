// The fence on the core test board: the attitude reference on fake sensors with the
// Kalman filter's lanes scripted to place the vehicle, home and origin at one point, the
// geofence with its store, the operator texts, and the fence area's bytes read and
// written straight in the board's storage image.
#pragma once

#include <stdint.h>

#include <string.h>

#include <string>
#include <vector>

#include "control/fence/fence.h"
#include "estimation/ahrs/ahrs.h"
#include "tests/estimation/support/fake_sensors.h"
#include "tests/estimation/support/scripted_filter.h"

namespace fence_test {

constexpr int32_t HOME_LAT = -353632620;
constexpr int32_t HOME_LNG = 1491652370;
constexpr int32_t HOME_ALT_CM = 58400;

class Rig {
public:
    // `origin`: the estimator knows its origin (and so the vehicle's position) at once.
    explicit Rig(bool origin = true);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // The vehicle's position, m north, east and up from home; the reference updates.
    void at(float north_m, float east_m, float up_m = 0.0f);
    // The estimator gives no position from now on.
    void lose_position();
    void set_origin_known();
    // The fence's 10 Hz update for `ms` of simulated time.
    void run_ms(uint32_t ms);

    std::vector<std::string> texts;
    ahrs_test::FakeSensors sensors;
    // What the Kalman filter's lanes report: placed by `at`, the origin known or not.
    ekf_script::Script script;
    NV_AHRS &ahrs;
    SK_Fence &fence;
    SK_PolyFence_loader &store;

    // The time of one pass while the filter starts, us.
    static constexpr uint32_t PASS_US = 2500;

    // One update of the reference with the script put into the filter's lanes, and the
    // same after one pass's time.
    void update();
    void pass();
};

// A parameter of a group by its name in the group's table (FENCE_TOTAL: "TOTAL").
void *param_address(void *object, const NV_Param::GroupInfo *table, const char *name);
template <typename P>
P &fence_param(SK_Fence &fence, const char *name)
{
    return *static_cast<P *>(param_address(&fence, SK_Fence::var_info, name));
}

// A point `north_m`, `east_m` from home.
Vector2l point(float north_m, float east_m);
Location location(float north_m, float east_m, float up_m = 0.0f);
// Items of one polygon of `type` through points given as m north, east of home.
std::vector<SK_PolyFenceItem> polygon(SK_PolyFenceType type, const std::vector<Vector2f> &corners_m);
SK_PolyFenceItem circle(SK_PolyFenceType type, float north_m, float east_m, float radius_m);
SK_PolyFenceItem return_point(float north_m, float east_m);
// A rectangle of `north_m` by `east_m` with home at its centre.
std::vector<Vector2f> rectangle(float north_m, float east_m);

// The fence area's bytes and a direct write into them, as another firmware left them.
std::vector<uint8_t> area_bytes();
void poke_area(uint16_t offset, const std::vector<uint8_t> &bytes);

}  // namespace fence_test

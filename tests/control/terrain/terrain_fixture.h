// The terrain database in its tests: the vehicle it sees (a position set by the test),
// the closed-form terrain the test ground station answers from, the places of the
// tests, and the database on the core test board behind the ground-station link with
// that ground station on it.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "control/terrain/terrain.h"
#include "tests/control/support/group_param.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/gcs/support/terrain_ground_station.h"

namespace terrain_test {

class FakeVehicle final : public NV_TerrainLinks {
public:
    bool get_location(Location &loc) override
    {
        loc = location;
        return have_location;
    }
    bool get_home(Location &h) override
    {
        h = home;
        return have_home;
    }
    bool position_valid_for_reference() override { return nav_ok; }
    bool get_velocity_NED(Vector3f &vel) override
    {
        vel = velocity;
        return true;
    }
    bool gps_3d_fix() override { return fix_3d; }

    // The vehicle, and home with it, at `loc`.
    void at_home(const Location &loc)
    {
        location = loc;
        home = loc;
        have_location = true;
        have_home = true;
    }

    Location location;
    bool have_location = false;
    Location home;
    bool have_home = false;
    bool nav_ok = true;
    Vector3f velocity;
    bool fix_3d = false;
};

// A place south-east of 0, 0 (in S36E149.DAT) and one north (in N47E008.DAT), at 584 m.
inline Location s36e149() { return Location(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE); }
inline Location n47e008() { return Location(473977420, 85455940, 58400, Location::AltFrame::ABSOLUTE); }

// h = 500 + 20 sin(north / 300 m) + 0.05 east, north and east measured from `origin`.
inline gcs_test::TerrainFunction closed_form(const Location &origin)
{
    return [origin](const Location &p) {
        const Vector2f ne = origin.get_distance_NE(p);
        return 500.0f + 20.0f * sinf(ne.x / 300.0f) + 0.05f * ne.y;
    };
}

// How far an interpolated height may lie from the closed-form terrain: heights travel
// as whole metres (0.5 m at a grid point) and between the points of a 100 m grid the
// terrain bends away by at most 20 m x (100 / 300)^2 / 8 = 0.28 m.
constexpr float HEIGHT_TOLERANCE = 0.78f;

// The database's parameter `name` (TERRAIN_ without the prefix).
template <typename P>
P &param(NV_Terrain &terrain, const char *name)
{
    return control_test::group_param<P>(terrain, name);
}

// The database behind a vehicle's link, a ground station on its port answering from the
// closed-form terrain around `where`, and the vehicle resting at `where`. Built on a
// started board, in its main thread.
struct Bench {
    explicit Bench(const Location &where);
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // The link at 400 Hz, the database's task at 10 Hz, the ground station answering.
    void run_ms(uint32_t ms);
    // Runs until `done` or `max_ms`; true when done.
    bool run_until(const std::function<bool()> &done, uint32_t max_ms);
    uint16_t pending() const;
    uint16_t loaded() const;
    std::vector<mavlink_terrain_report_t> reports() const
    {
        return peer.all<mavlink_terrain_report_t>(MAVLINK_MSG_ID_TERRAIN_REPORT);
    }
    GCS_MAVLINK &link() { return *front.chan(0); }

    FakeVehicle vehicle;
    NV_Terrain terrain;
    gcs_test::Ports ports;
    gcs_test::TerrainFront front;
    gcs_test::Peer peer{ports.port[0]};
    gcs_test::TerrainFunction height;
    gcs_test::TerrainGroundStation station{peer, height};
    uint32_t passes = 0;
};

}  // namespace terrain_test

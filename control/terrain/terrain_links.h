#pragma once

#include "control/terrain/terrain.h"

// The terrain database's view of the vehicle through the attitude reference and the GPS.
class NV_TerrainVehicleLinks final : public NV_TerrainLinks {
public:
    static NV_TerrainVehicleLinks &instance();

    bool get_location(Location &loc) override;
    bool get_home(Location &home) override;
    bool position_valid_for_reference() override;
    bool get_velocity_NED(Vector3f &vel) override;
    bool gps_3d_fix() override;
};

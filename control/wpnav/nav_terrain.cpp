/*
 * Picks where the ground's height comes from and turns that source's data into an offset from the
 * origin; source() decides first and its result is passed to offset_cm().
 */
#include "control/wpnav/nav_terrain.h"

#include "control/terrain/terrain.h"

SK_NavTerrain::Source SK_NavTerrain::source(bool rangefinder_allowed) const
{
    if (_rangefinder_available && rangefinder_allowed) {
        // Health is not checked here: with an unhealthy rangefinder offset_cm() fails instead of
        // turning to the database.
        return Source::RANGEFINDER;
    }
    const NV_Terrain *terrain = NV::terrain();
    if (terrain != nullptr && terrain->enabled()) {
        return Source::DATABASE;
    }
    return Source::UNAVAILABLE;
}

bool SK_NavTerrain::offset_cm(Source source, float current_height_cm, float &offset) const
{
    switch (source) {
    case Source::RANGEFINDER:
        if (!_rangefinder_healthy) {
            return false;
        }
        offset = _rangefinder_terrain_offset_cm;
        return true;
    case Source::DATABASE: {
        NV_Terrain *terrain = NV::terrain();
        float height_above_terrain_m;
        if (terrain == nullptr || !terrain->height_above_known_terrain(height_above_terrain_m)) {
            return false;
        }
        // At 1500 cm, 12 m above ground: 300 cm.
        offset = current_height_cm - height_above_terrain_m * 100.0f;
        return true;
    }
    case Source::UNAVAILABLE:
        break;
    }
    return false;
}

#include "control/wpnav/nav_terrain.h"

SK_NavTerrain::Source SK_NavTerrain::source(bool rangefinder_allowed) const
{
    if (_rangefinder_available && rangefinder_allowed) {
        return Source::RANGEFINDER;
    }
    return Source::UNAVAILABLE;
}

bool SK_NavTerrain::offset_cm(Source source, float current_height_cm, float &offset) const
{
    (void)current_height_cm;
    switch (source) {
    case Source::RANGEFINDER:
        if (!_rangefinder_healthy) {
            return false;
        }
        offset = _rangefinder_terrain_offset_cm;
        return true;
    case Source::DATABASE:
    case Source::UNAVAILABLE:
        break;
    }
    return false;
}

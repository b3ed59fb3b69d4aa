#pragma once

#include <stdint.h>

// Where the navigators take the height of the ground below the vehicle from, for
// altitudes above terrain: the downward rangefinder, as the vehicle hands it over every
// pass, or the terrain database.
class SK_NavTerrain {
public:
    enum class Source : uint8_t { UNAVAILABLE = 0, RANGEFINDER = 1, DATABASE = 2 };

    // The vehicle's rangefinder state: present (and allowed), healthy, and the ground's
    // height relative to the origin that its reading gives, cm.
    void set_rangefinder(bool available, bool healthy, float terrain_offset_cm)
    {
        _rangefinder_available = available;
        _rangefinder_healthy = healthy;
        _rangefinder_terrain_offset_cm = terrain_offset_cm;
    }

    // The rangefinder when it is available and allowed, else the database when it exists
    // and is enabled.
    Source source(bool rangefinder_allowed) const;
    // The ground's height relative to the estimator's origin, cm, for a vehicle at
    // current_height_cm (up); false when the source has no answer.
    bool offset_cm(Source source, float current_height_cm, float &offset) const;

private:
    bool _rangefinder_available = false;
    bool _rangefinder_healthy = false;
    float _rangefinder_terrain_offset_cm = 0.0f;
};

// Surface tracking: the height-holding modes hold their height above the ground below (or
// their distance from the ceiling above) by moving the position controller's vertical
// offset with the rangefinder's surface offset.
#pragma once

#include <stdint.h>

class Raviri;

class SurfaceTracking {
public:
    enum class Surface : uint8_t { NONE = 0, GROUND = 1, CEILING = 2 };

    // Without a healthy reading for this long (ms) the offset goes back to zero.
    static constexpr uint32_t TIMEOUT_MS = 1000;

    explicit SurfaceTracking(Raviri &vehicle) : raviri(vehicle) {}

    void init(Surface initial) { surface = initial; }
    Surface get_surface() const { return surface; }

    // Once a pass in the modes that hold altitude.
    void update_surface_offset();
    // The target and the measured distance (m) for the CTUN record; the target only while
    // tracking ran in this pass.
    bool get_target_dist_for_logging(float &target_dist_m) const;
    float get_dist_for_logging() const;
    void invalidate_for_logging() { valid_for_logging = false; }
    // A surface without a rangefinder facing it is refused with a warning.
    void set_surface(Surface new_surface);

private:
    Raviri &raviri;
    Surface surface = Surface::GROUND;
    uint32_t last_update_ms = 0;
    uint32_t last_glitch_cleared_ms = 0;
    bool valid_for_logging = false;
    bool reset_target = false;
};

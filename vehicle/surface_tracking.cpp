/*
 * Feeds a rangefinder's surface offset into the position controller's vertical offset, so the held
 * height follows the ground or the ceiling. Each update picks the state for the chosen surface and
 * then passes its offset on, holds the last one through a short dropout, or clears it after the
 * timeout. set_surface changes the choice and raises reset_target, which makes the next usable
 * reading take effect at once.
 */
#include "vehicle/surface_tracking.h"

#include "board/hal/system.h"
#include "vehicle/raviri.h"

void SurfaceTracking::update_surface_offset()
{
    const uint32_t now_ms = NV_HAL::millis();
    // Worked out before last_update_ms is refreshed below, so the first good reading after a long
    // gap still counts as timed out. The unsigned difference stays right when the clock wraps.
    const bool timed_out = now_ms - last_update_ms > TIMEOUT_MS;
    const RangefinderState *state = nullptr;
    if (surface == Surface::GROUND && raviri.rangefinder_alt_ok() && !raviri.rangefinder_state.glitch_pending()) {
        state = &raviri.rangefinder_state;
    } else if (surface == Surface::CEILING && raviri.rangefinder_up_ok() &&
               !raviri.rangefinder_up_state.glitch_pending()) {
        state = &raviri.rangefinder_up_state;
    }
    SK_PosControl &pos_control = *raviri.pos_control;
    if (state == nullptr) {
        if (timed_out) {
            pos_control.set_pos_offset_z_cm(0.0f);
            pos_control.set_pos_offset_target_z_cm(0.0f);
            reset_target = true;
        }
        return;
    }
    pos_control.set_pos_offset_target_z_cm(state->surface_offset_cm);
    last_update_ms = now_ms;
    valid_for_logging = true;
    // The offset itself is set along with its target after a gap, a new surface or a newly
    // accepted jump in range. Otherwise only the target moves.
    if (timed_out || reset_target || state->jump_accepted_ms != last_glitch_cleared_ms) {
        pos_control.set_pos_offset_z_cm(state->surface_offset_cm);
        reset_target = false;
        last_glitch_cleared_ms = state->jump_accepted_ms;
    }
}

bool SurfaceTracking::get_target_dist_for_logging(float &target_dist_m) const
{
    if (!valid_for_logging || surface == Surface::NONE) {
        return false;
    }
    const float direction = surface == Surface::GROUND ? 1.0f : -1.0f;
    // The controller's target without the surface offset: the height above the surface.
    const SK_PosControl &pos_control = *raviri.pos_control;
    // Above ground, a target of 1500 cm with an offset of 1000 cm gives 5 m. Under a ceiling, 200
    // cm with an offset of 500 cm gives -300, which the direction turns into 3 m.
    const float desired_cm = pos_control.get_pos_target_cm().z - pos_control.get_pos_offset_z_cm();
    target_dist_m = desired_cm * direction * 0.01f;
    return true;
}

float SurfaceTracking::get_dist_for_logging() const
{
    const RangefinderState &state =
        surface == Surface::CEILING ? raviri.rangefinder_up_state : raviri.rangefinder_state;
    return float(state.range_cm) * 0.01f;
}

void SurfaceTracking::set_surface(Surface new_surface)
{
    if (surface == new_surface) {
        return;
    }
    const char *missing = nullptr;
    if (new_surface == Surface::GROUND && !raviri.rangefinder_state.present) {
        missing = "SurfaceTracking: no downward rangefinder";
    } else if (new_surface == Surface::CEILING && !raviri.rangefinder_up_state.present) {
        missing = "SurfaceTracking: no upward rangefinder";
    }
    if (missing != nullptr) {
        raviri._gcs.send_text(MAV_SEVERITY_WARNING, "%s", missing);
        NV_Notify::events.mode_change_refused = 1;
        return;
    }
    // Reached only when the surface has its rangefinder; a refusal leaves the old surface in use.
    surface = new_surface;
    reset_target = true;
}

/*
 * Flies a recorded path back point by point, then descends to a final altitude or lands with the
 * routines inherited from ModeRTL. run() dispatches on _smart_state: the vehicle holds its
 * stopping point until the path clean-up is done, follows popped points to the pre-landing
 * position, and ends in a descent or a landing. Points leave the shared store g2.smart_rtl as they
 * are flown, so the one under way is kept in _dest_ned_backup, from which exit() can return it.
 */
#include "vehicle/mode_smartrtl.h"

#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "vehicle/raviri.h"

namespace {
// The last point is flown to this much higher, m; a busy store gives up after this long.
constexpr float SMARTRTL_FINAL_RAISE_M = 2.0f;
constexpr uint32_t SMARTRTL_POP_FAIL_MS = 10000;

void flow_of_control_error(uint16_t line)
{
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, line);
}
}  // namespace

bool ModeSmartRTL::init(bool ignore_checks)
{
    (void)ignore_checks;
    if (!g2.smart_rtl.is_active()) {
        return false;
    }
    raviri.wp_nav->wp_and_spline_init();
    Vector3f stopping_point;
    raviri.wp_nav->get_wp_stopping_point(stopping_point);
    raviri.wp_nav->set_wp_destination(stopping_point);
    auto_yaw.set_mode_to_default(true);
    _smart_state = SubMode::WaitForPathCleanup;
    return true;
}

void ModeSmartRTL::exit()
{
    // A point popped but not yet reached goes back to the store, so the path keeps it. On the last
    // point the state is already PreLandPosition, and that point is not put back.
    if (_smart_state == SubMode::PathFollow && !_dest_ned_backup.is_zero() &&
        !g2.smart_rtl.add_point(_dest_ned_backup)) {
        raviri._gcs.send_text(MAV_SEVERITY_ERROR, "SmartRTL: lost one point");
    }
    _dest_ned_backup.zero();
    g2.smart_rtl.cancel_request_for_thorough_cleanup();
}

void ModeSmartRTL::run()
{
    switch (_smart_state) {
    case SubMode::WaitForPathCleanup:
        wait_cleanup_run();
        break;
    case SubMode::PathFollow:
        path_follow_run();
        break;
    case SubMode::PreLandPosition:
        pre_land_position_run();
        break;
    case SubMode::Descend:
        descent_run();
        break;
    case SubMode::LandFinal:
        land_run(true);
        break;
    }
}

void ModeSmartRTL::wait_cleanup_run()
{
    run_wp_and_z_controllers();
    // Asked again on each pass until it returns true; meanwhile the vehicle holds the stopping
    // point set in init().
    if (g2.smart_rtl.request_thorough_cleanup(NV_SmartRTL::ThoroughCleanupType::DEFAULT)) {
        _path_follow_last_pop_fail_ms = 0;
        _smart_state = SubMode::PathFollow;
    }
}

void ModeSmartRTL::enter_pre_land_position()
{
    _smart_state = SubMode::PreLandPosition;
}

void ModeSmartRTL::fly_to_next_point()
{
    NV_SmartRTL &path = g2.smart_rtl;
    Vector3f point;
    if (!path.pop_point(point)) {
        if (path.get_num_points() == 0) {
            // Nothing left where a point was expected: the path ended before its home.
            flow_of_control_error(__LINE__);
            enter_pre_land_position();
            return;
        }
        // The clean-up holds the path: try again, for at most a while.
        const uint32_t now_ms = NV_HAL::millis();
        // Zero means no failure is pending, so the first failure only notes the time. If that was
        // at 5000 ms, passes up to 15000 ms just retry and a later one gives up.
        if (_path_follow_last_pop_fail_ms == 0) {
            _path_follow_last_pop_fail_ms = now_ms;
        } else if (now_ms - _path_follow_last_pop_fail_ms > SMARTRTL_POP_FAIL_MS) {
            flow_of_control_error(__LINE__);
            enter_pre_land_position();
        }
        return;
    }
    _dest_ned_backup = point;
    _path_follow_last_pop_fail_ms = 0;
    if (path.get_num_points() == 0) {
        // NED z points down, so subtracting raises the target: a last point at z = -10 is flown to
        // at -12.
        point.z -= SMARTRTL_FINAL_RAISE_M;
        enter_pre_land_position();
        raviri.wp_nav->set_wp_destination_NED(point);
        return;
    }
    Vector3f next;
    if (!path.peek_point(next)) {
        flow_of_control_error(__LINE__);
        raviri.wp_nav->set_wp_destination_NED(point);
        return;
    }
    // With one point left, the peeked one is the last and gets the same raise it will get once
    // popped, so the look-ahead and the later destination agree.
    if (path.get_num_points() == 1) {
        next.z -= SMARTRTL_FINAL_RAISE_M;
    }
    raviri.wp_nav->set_wp_destination_NED(point);
    raviri.wp_nav->set_wp_destination_next_NED(next);
}

void ModeSmartRTL::path_follow_run()
{
    // Reaching the stopping point from init() fetches the first path point. The backup is cleared
    // before the fetch, so a point already reached is not put back if the pop fails and the mode
    // then ends.
    if (raviri.wp_nav->reached_wp_destination()) {
        _dest_ned_backup.zero();
        fly_to_next_point();
    }
    run_wp_and_z_controllers();
}

void ModeSmartRTL::pre_land_position_run()
{
    if (raviri.wp_nav->reached_wp_destination()) {
        // With the radio lost the vehicle lands even if a positive final altitude is set, rather
        // than stopping there.
        if (g.rtl_alt_final.get() <= 0 || raviri.failsafe.radio) {
            land_start();
            _smart_state = SubMode::LandFinal;
        } else {
            set_descent_target_alt(int32_t(g.rtl_alt_final.get()));
            descent_start();
            _smart_state = SubMode::Descend;
        }
    }
    run_wp_and_z_controllers();
}

void ModeSmartRTL::save_position()
{
    // The second argument is false while this mode flies, so the way back is not recorded as new
    // path.
    g2.smart_rtl.update(raviri.position_ok(), motors->armed() && raviri.flightmode != this);
}

bool ModeSmartRTL::use_pilot_yaw() const
{
    return g2.smart_rtl.use_pilot_yaw() || (_smart_state == SubMode::Descend && g.land_repositioning.get() != 0) ||
           _smart_state == SubMode::LandFinal;
}

bool ModeSmartRTL::get_wp(Location &destination) const
{
    if (_smart_state == SubMode::LandFinal) {
        return false;
    }
    return raviri.wp_nav->get_wp_destination_loc(destination);
}

/*
 * Turns the precision-landing target state into one piece of advice per pass and remembers how far
 * the search for a lost target has got. Only a recently lost target walks the two nested step
 * variables, the outer one for waiting or descending and the inner one for a single retry. The
 * tracking and out-of-range states rewind both steps and the failsafe timer, while the retry count
 * lasts until init(). After ADVICE_FAILSAFE the caller asks get_failsafe_actions(), which runs its
 * own hold timer.
 */
#include "control/precland/precland_state_machine.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "control/precland/precland.h"
#include "estimation/ahrs/ahrs.h"

namespace {

// How much higher than the retry point the retry climbs, and how close counts as there, m.
constexpr float RETRY_CLIMB_M = 1.5f;
constexpr float RETRY_REACHED_M = 0.75f;
// STRICT 1 holds this long before it lands, ms.
constexpr uint32_t FAILSAFE_HOLD_MS = 6999;

enum Strict : int8_t { STRICT_NOT = 0, STRICT_HOLD_THEN_LAND = 1, STRICT_HOLD = 2 };

SK_PrecLand *active_precland()
{
    SK_PrecLand *precland = NV::sk_precland();
    return precland != nullptr && precland->enabled() ? precland : nullptr;
}

}  // namespace

void SK_PrecLand_StateMachine::init()
{
    if (active_precland() == nullptr) {
        return;
    }
    reset_failed_landing_statemachine();
    _retries_used = 0;
}

// Leaves _retries_used alone, so a target that keeps coming and going cannot earn more than
// PLND_RET_MAX retries in one landing.
void SK_PrecLand_StateMachine::reset_failed_landing_statemachine()
{
    _lost_step = LostStep::LOST_INIT;
    _retry_step = RetryStep::RETRY_INIT;
    _failsafe_started = false;
}

SK_PrecLand_StateMachine::LandingAdvice SK_PrecLand_StateMachine::update(Vector3f &retry_pos_m)
{
    const SK_PrecLand *precland = active_precland();
    if (precland == nullptr) {
        return LandingAdvice::ADVICE_ERROR;
    }
    switch (precland->get_target_state()) {
    case SK_PrecLand::TargetState::TARGET_NOT_SEEN:
        return LandingAdvice::ADVICE_FAILSAFE;
    case SK_PrecLand::TargetState::TARGET_OUT_OF_RANGE:
    case SK_PrecLand::TargetState::TARGET_TRACKING:
        reset_failed_landing_statemachine();
        return LandingAdvice::ADVICE_DESCEND;
    case SK_PrecLand::TargetState::TARGET_RECENTLY_LOST:
        return get_target_lost_actions(retry_pos_m);
    }
    return LandingAdvice::ADVICE_ERROR;
}

SK_PrecLand_StateMachine::LandingAdvice SK_PrecLand_StateMachine::get_target_lost_actions(Vector3f &retry_pos_m)
{
    // update() has already returned when there is no enabled precland, so the pointer is not
    // checked again.
    const SK_PrecLand &precland = *active_precland();
    switch (_lost_step) {
    case LostStep::LOST_INIT:
        // STRICT_NOT goes to a step with no way out but a reset, so it never retries.
        _lost_step = precland.strict() == STRICT_NOT ? LostStep::LOST_DESCEND : LostStep::LOST_WAIT;
        return LandingAdvice::ADVICE_DESCEND;
    case LostStep::LOST_WAIT:
        // The wait counts from the last output, not from the loss: with a timeout of 4 s the retry
        // step is set once 4000 ms have passed. The descent goes on meanwhile, and also in the
        // pass that switches.
        if (float(NV_HAL::millis() - precland.last_output_ms()) >= precland.retry_timeout_s() * 1000.0f) {
            _lost_step = LostStep::LOST_RETRY;
            _retry_step = RetryStep::RETRY_INIT;
        }
        return LandingAdvice::ADVICE_DESCEND;
    case LostStep::LOST_DESCEND:
        return LandingAdvice::ADVICE_DESCEND;
    case LostStep::LOST_RETRY:
        return retry_landing(retry_pos_m);
    }
    return LandingAdvice::ADVICE_ERROR;
}

// A retry starts only while fewer than PLND_RET_MAX have run, so that exactly that many
// run before the failsafe.
SK_PrecLand_StateMachine::LandingAdvice SK_PrecLand_StateMachine::retry_landing(Vector3f &retry_pos_m)
{
    const SK_PrecLand &precland = *active_precland();
    const int8_t retry_max = precland.retry_max();
    // The count is checked only before a retry starts, so the last permitted one runs to its end.
    // With a maximum of 2, a third RETRY_INIT finds 2 used and gives the failsafe.
    if (retry_max <= 0 || (_retry_step == RetryStep::RETRY_INIT && _retries_used >= retry_max)) {
        return LandingAdvice::ADVICE_FAILSAFE;
    }
    Vector3f retry_point;
    switch (SK_PrecLand::RetryBehave(precland.retry_behave())) {
    case SK_PrecLand::RetryBehave::LAST_TARGET_POSITION:
        retry_point = precland.last_target_point_ned();
        break;
    case SK_PrecLand::RetryBehave::LAST_VEHICLE_POSITION:
        retry_point = precland.last_seen_vehicle_ned();
        break;
    }
    // Down is positive in NED, so subtracting climbs: a retry point at z = -10 gives -11.5.
    const Vector3f go_point = retry_point - Vector3f(0.0f, 0.0f, RETRY_CLIMB_M);
    Vector3f current;
    switch (_retry_step) {
    case RetryStep::RETRY_INIT:
        _retries_used++;
        _retry_step = RetryStep::RETRY_GOTO;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Retrying");
        retry_pos_m = go_point;
        return LandingAdvice::ADVICE_RETRY;
    case RetryStep::RETRY_GOTO:
        retry_pos_m = go_point;
        if (!NV::ahrs()->get_relative_position_NED_origin(current)) {
            return LandingAdvice::ADVICE_ERROR;
        }
        if ((current - go_point).length() < RETRY_REACHED_M) {
            _retry_step = RetryStep::RETRY_DESCEND;
        }
        return LandingAdvice::ADVICE_RETRY;
    case RetryStep::RETRY_DESCEND:
        if (!NV::ahrs()->get_relative_position_NED_origin(current)) {
            return LandingAdvice::ADVICE_ERROR;
        }
        // Goes straight down from wherever the vehicle is now, so only the height has to match:
        // from z = -11.5 to a point at -10, the retry is done once z passes -10.75.
        retry_pos_m = Vector3f(current.x, current.y, retry_point.z);
        if (fabsf(current.z - retry_point.z) < RETRY_REACHED_M) {
            _retry_step = RetryStep::RETRY_DONE;
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Retry Completed");
        }
        return LandingAdvice::ADVICE_RETRY;
    // Stays here until a reset, so one loss gets one retry and then the failsafe.
    case RetryStep::RETRY_DONE:
        break;
    }
    return LandingAdvice::ADVICE_FAILSAFE;
}

SK_PrecLand_StateMachine::FailsafeChoice SK_PrecLand_StateMachine::get_failsafe_actions()
{
    const SK_PrecLand *precland = active_precland();
    if (precland == nullptr) {
        return FailsafeChoice::DESCEND;
    }
    const uint32_t now = NV_HAL::millis();
    // The first call after a reset starts the timer and sends the message; later calls leave both
    // alone, so the hold is not prolonged.
    if (!_failsafe_started) {
        _failsafe_started = true;
        _failsafe_since_ms = now;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Failsafe Measures");
    }
    switch (precland->strict()) {
    case STRICT_HOLD_THEN_LAND:
        // Holds up to and including 6999 ms and descends from 7000 ms on. The unsigned difference
        // stays right when the millisecond clock wraps.
        return now - _failsafe_since_ms > FAILSAFE_HOLD_MS ? FailsafeChoice::DESCEND : FailsafeChoice::HOLD_POSITION;
    case STRICT_HOLD:
        return FailsafeChoice::HOLD_POSITION;
    default:
        return FailsafeChoice::DESCEND;
    }
}

#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

// What a landing does once precision landing has lost its target: keep descending,
// wait, climb back over the last known position and descend again to look, or hold as a
// failsafe. The landing asks it every pass while precision landing is on.
class SK_PrecLand_StateMachine {
public:
    enum class LandingAdvice : uint8_t {
        ADVICE_ERROR = 0,
        ADVICE_DESCEND = 1,   // land normally
        ADVICE_RETRY = 2,     // fly to the retry position
        ADVICE_FAILSAFE = 3,  // ask get_failsafe_actions
    };
    enum class FailsafeChoice : uint8_t { HOLD_POSITION = 0, DESCEND = 1 };
    enum class LostStep : uint8_t { LOST_INIT = 0, LOST_WAIT = 1, LOST_DESCEND = 2, LOST_RETRY = 3 };
    enum class RetryStep : uint8_t { RETRY_INIT = 0, RETRY_GOTO = 1, RETRY_DESCEND = 2, RETRY_DONE = 3 };

    // At the start of a landing: no retries used.
    void init();
    // The advice now; with ADVICE_RETRY the position to fly to (m, NED from the origin).
    LandingAdvice update(Vector3f &retry_pos_m);
    FailsafeChoice get_failsafe_actions();

    uint8_t retries_used() const { return _retries_used; }

private:
    LandingAdvice get_target_lost_actions(Vector3f &retry_pos_m);
    LandingAdvice retry_landing(Vector3f &retry_pos_m);
    void reset_failed_landing_statemachine();

    LostStep _lost_step = LostStep::LOST_INIT;
    RetryStep _retry_step = RetryStep::RETRY_INIT;
    uint8_t _retries_used = 0;
    bool _failsafe_started = false;
    uint32_t _failsafe_since_ms = 0;
};

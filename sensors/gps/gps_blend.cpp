// Choosing the primary receiver, or blending both receivers into record 2 by the
// accuracies they report.
#include <float.h>
#include <math.h>

#include <algorithm>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "core/math/vector2.h"
#include "sensors/gps/gps.h"

namespace {

// The counter stops here, so a long run of failures takes no longer to work off than a short one.
constexpr uint8_t BLEND_HEALTH_MAX = 100;
// One failed pass costs as much as ten good ones give back: from 0 a failure leads to 10, and ten
// good passes lead back to 0.
constexpr uint8_t BLEND_HEALTH_FAIL_STEP = 10;
// A receiver that reported within this long counts as fresh when the blend ends.
constexpr uint32_t FRESH_FIX_MS = 400;
// Equal status: one more satellite moves the primary after this long, two more sooner.
constexpr uint32_t SWAP_ONE_SAT_AFTER_MS = 19999;
constexpr uint32_t SWAP_TWO_SATS_AFTER_MS = 4999;
// A receiver reporting an accuracy below this gets no weight in that metric, which keeps the
// division by its square bounded.
constexpr float MIN_BLEND_ACCURACY = 0.001f;
// The starting value for finding the smaller accuracy. A reported accuracy replaces it only when
// it is smaller.
constexpr float BLENDED_UNKNOWN_ACCURACY = 1.0e6f;

float sq(float value)
{
    return value * value;
}

bool too_large(float value)
{
    // Infinity is too large, but a NaN compares false and passes. The test for an accuracy above
    // zero in calc_blend_weights() stops it.
    return fabsf(value) > FLT_MAX;
}

}  // namespace

void NV_GPS::note_primary(uint8_t instance, uint32_t now)
{
    // The swap time moves only on a real change, so confirming the same receiver in every pass
    // does not restart the wait for a swap by satellites.
    if (primary_instance != instance) {
        primary_instance = instance;
        _last_instance_swap_ms = now;
    }
}

// Settles which record is the output. The cases are tried in order and the first that applies
// returns: the blend, the fixed choice, a moving-baseline base, the way out of a blend, the
// preferred receiver with a 3D fix, and last the comparison of the two receivers.
void NV_GPS::update_primary()
{
    const bool base_configured = is_base_type(_type[0].get()) || is_base_type(_type[1].get());
    if (_auto_switch.get() == AUTO_SWITCH_BLEND && !base_configured) {
        _output_is_blended = calc_blend_weights();
        if (!_output_is_blended) {
            _blend_health_counter = uint8_t(std::min(_blend_health_counter + BLEND_HEALTH_FAIL_STEP, int(BLEND_HEALTH_MAX)));
        } else if (_blend_health_counter > 0) {
            _blend_health_counter--;
        }
        // Good weights alone do not bring the blend back. After a run of failures the counter must
        // first fall below the limit.
        if (_blend_health_counter >= BLEND_HEALTH_LIMIT) {
            _output_is_blended = false;
        }
    } else {
        _output_is_blended = false;
        _blend_health_counter = 0;
    }
    if (_output_is_blended) {
        // Must follow calc_blend_weights() in the same pass, as it uses the weights and the update
        // time stored there.
        calc_blended_state();
        primary_instance = GPS_BLENDED_INSTANCE;
        return;
    }

    const uint32_t now = NV_HAL::millis();
    const int8_t preferred = _primary.get();
    // The range is tested before the type is looked up, so a setting other than 0 or 1 never
    // indexes the array. Such a setting, or a receiver without a type, gives receiver 0.
    const uint8_t wanted = (preferred == 0 || preferred == 1) && _type[preferred].get() != GPS_TYPE_NONE
                               ? uint8_t(preferred)
                               : 0;
    if (_auto_switch.get() == AUTO_SWITCH_NONE) {
        primary_instance = wanted;
        return;
    }

    // A moving-baseline base leads while its fix is good enough.
    for (uint8_t k = 0; k < GPS_MAX_RECEIVERS; k++) {
        // `k ^ 1` is the other receiver: 0 gives 1 and 1 gives 0. A base without a 3D fix still
        // leads while its status is no lower than the rover's.
        if (is_base_type(_type[k].get()) && is_rover_type(_type[k ^ 1].get()) &&
            (state[k].status >= FIX_3D || state[k].status >= state[k ^ 1].status)) {
            note_primary(k, now);
            return;
        }
    }

    if (primary_instance == GPS_BLENDED_INSTANCE) {
        // Leaving the blend: take the receiver that is fresh and has the better fix.
        primary_instance = 0;
        // The unsigned difference stays right when the millisecond clock wraps.
        const bool fresh0 = now - state[0].last_update_ms <= FRESH_FIX_MS;
        const bool fresh1 = now - state[1].last_update_ms <= FRESH_FIX_MS;
        bool compare = false;
        // Receiver 1 wins outright when it alone is fresh and has a 3D fix. Both fresh or both
        // stale leads to the comparison, provided receiver 1 has a 3D fix. In all other cases
        // receiver 0 stays.
        if (fresh1) {
            if (state[1].status < FIX_3D) {
            } else if (!fresh0) {
                primary_instance = 1;
            } else {
                compare = true;
            }
        } else {
            compare = !fresh0 && state[1].status >= FIX_3D;
        }
        if (compare && (state[1].status > state[0].status ||
                        (state[1].status == state[0].status && state[1].num_sats > state[0].num_sats))) {
            primary_instance = 1;
        }
        // Leaving the blend counts as a swap even when receiver 0 is kept, so a change by
        // satellite count has to wait its full time from here.
        _last_instance_swap_ms = now;
        return;
    }

    // With the wanted receiver below a 3D fix this mode goes on to the comparison below, just like
    // the plain automatic one.
    if (_auto_switch.get() == AUTO_SWITCH_USE_PRIMARY_IF_3D && state[wanted].status >= FIX_3D) {
        note_primary(wanted, now);
        return;
    }

    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i == primary_instance) {
            continue;
        }
        const GPS_State &candidate = state[i];
        // Read again in each round. When receiver 0 has just taken over, receiver 1 is compared
        // with it at zero time since the swap and cannot take the lead back.
        const GPS_State &current = state[primary_instance];
        const uint32_t since_swap = now - _last_instance_swap_ms;
        // Signed, so that fewer satellites give a negative number and not a huge one.
        const int16_t more_sats = int16_t(candidate.num_sats - current.num_sats);
        // A better status wins at once. At equal status 13 satellites against 12 must wait 20 s,
        // and 14 against 12 only 5 s.
        if (candidate.status > current.status ||
            (candidate.status == current.status &&
             ((more_sats >= 1 && since_swap > SWAP_ONE_SAT_AFTER_MS) ||
              (more_sats >= 2 && since_swap > SWAP_TWO_SATS_AFTER_MS)))) {
            note_primary(i, now);
        }
    }
}

// Fills the two weights, which add up to 1 on success. They are cleared first and written only at
// the very end, so they are both zero after any false return.
bool NV_GPS::calc_blend_weights()
{
    _blend_weights[0] = 0;
    _blend_weights[1] = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (state[i].status <= NO_FIX) {
            return false;
        }
    }

    // Both receivers must describe about the same moment.
    uint32_t newest_ms = 0;
    uint32_t oldest_ms = UINT32_MAX;
    uint16_t max_rate_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &st = state[i];
        newest_ms = std::max(newest_ms, st.last_update_ms);
        if (st.last_update_ms > 0) {
            oldest_ms = std::min(oldest_ms, st.last_update_ms);
        }
        max_rate_ms = std::max(max_rate_ms, get_rate_ms(i));
        if (too_large(st.speed_accuracy) || too_large(st.horizontal_accuracy) || too_large(st.vertical_accuracy)) {
            return false;
        }
    }
    // With the slower receiver at 200 ms per fix, updates 399 ms apart may still be blended and
    // 400 ms apart may not.
    if (newest_ms - oldest_ms >= 2U * max_rate_ms) {
        return false;
    }
    // The blend counts as no newer than the older of its two inputs.
    state[GPS_BLENDED_INSTANCE].last_update_ms = oldest_ms;

    // Inverse-variance weights per metric, each normalised, then averaged. A metric
    // counts only when every receiver that takes part in it reports it.
    struct Metric {
        int8_t mask_bit;
        GPS_Status min_status;  // to take part in the sum
        GPS_Status min_weighted_status;  // to be weighted
        // Pointers to members let the same two loops serve all three metrics.
        bool GPS_State::*have;
        float GPS_State::*accuracy;
    };
    static const Metric all_metrics[] = {
        {BLEND_MASK_USE_HPOS_ACC, NO_FIX, FIX_2D, &GPS_State::have_horizontal_accuracy, &GPS_State::horizontal_accuracy},
        {BLEND_MASK_USE_VPOS_ACC, FIX_3D, FIX_3D, &GPS_State::have_vertical_accuracy, &GPS_State::vertical_accuracy},
        {BLEND_MASK_USE_SPD_ACC, FIX_3D, FIX_3D, &GPS_State::have_speed_accuracy, &GPS_State::speed_accuracy},
    };
    float sums[3] = {};
    bool any_sum = false;
    for (uint8_t m = 0; m < 3; m++) {
        const Metric &metric = all_metrics[m];
        if ((_blend_mask.get() & metric.mask_bit) == 0) {
            continue;
        }
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            const GPS_State &st = state[i];
            if (st.status < metric.min_status) {
                continue;
            }
            const float accuracy = st.*metric.accuracy;
            // Zeroing the sum drops the metric for both receivers. The loop has to stop here, or
            // the next receiver would add to the sum again and revive it.
            if (!(st.*metric.have) || !(accuracy > 0)) {
                sums[m] = 0;
                break;
            }
            sums[m] += sq(accuracy);
        }
        any_sum |= sums[m] > 0;
    }
    if (!any_sum) {
        return false;
    }

    float weights[GPS_MAX_RECEIVERS] = {};
    float metrics = 0;
    for (uint8_t m = 0; m < 3; m++) {
        const Metric &metric = all_metrics[m];
        if (!(sums[m] > 0)) {
            continue;
        }
        float metric_weights[GPS_MAX_RECEIVERS] = {};
        float total = 0;
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            const float accuracy = state[i].*metric.accuracy;
            if (state[i].status >= metric.min_weighted_status && accuracy >= MIN_BLEND_ACCURACY) {
                // Accuracies of 1 m and 2 m give a sum of 5 and raw weights of 5 and 1.25. Divided
                // by their total of 6.25 they become 0.8 and 0.2.
                metric_weights[i] = sums[m] / sq(accuracy);
                total += metric_weights[i];
            }
        }
        if (total > 0) {
            for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
                weights[i] += metric_weights[i] / total;
            }
            metrics += 1;
        }
    }
    if (metrics < FLT_EPSILON) {
        return false;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // The mean over the metrics that counted: 0.8 and 0.2 from one, 0.6 and 0.4 from another,
        // give 0.7 and 0.3.
        _blend_weights[i] = weights[i] / metrics;
    }
    return true;
}

// Rebuilds record 2 from scratch out of both receivers. The update time is left alone because
// calc_blend_weights() has already stored it.
void NV_GPS::calc_blended_state()
{
    GPS_State &blend = state[GPS_BLENDED_INSTANCE];
    GpsTiming &blend_timing = timing[GPS_BLENDED_INSTANCE];
    // Kept before the reset below, since the logging test at the end compares with it.
    const uint32_t last_blended_message_ms = blend_timing.last_message_ms;

    blend.instance = GPS_BLENDED_INSTANCE;
    blend.status = NO_FIX;
    blend.hdop = GPS_UNKNOWN_DOP;
    blend.vdop = GPS_UNKNOWN_DOP;
    blend.speed_accuracy = BLENDED_UNKNOWN_ACCURACY;
    blend.horizontal_accuracy = BLENDED_UNKNOWN_ACCURACY;
    blend.vertical_accuracy = BLENDED_UNKNOWN_ACCURACY;
    blend.week = 0;
    blend.week_ms = 0;
    blend.ground_speed = 0;
    blend.ground_course = 0;
    blend.velocity.zero();
    blend.num_sats = 0;
    blend.have_vertical_velocity = false;
    blend.have_speed_accuracy = false;
    blend.have_horizontal_accuracy = false;
    blend.have_vertical_accuracy = false;
    blend.location = Location();
    _blended_antenna_offset.zero();
    _blended_lag_sec = 0;
    blend_timing.last_fix_ms = 0;
    blend_timing.last_message_ms = 0;
    // The undulation is not weighted. The first receiver that has one supplies it.
    if (state[0].have_undulation) {
        blend.undulation = state[0].undulation;
        blend.have_undulation = true;
    } else if (state[1].have_undulation) {
        blend.undulation = state[1].undulation;
        blend.have_undulation = true;
    } else {
        blend.have_undulation = false;
    }

    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &st = state[i];
        const float w = _blend_weights[i];
        // Status, satellites, dilutions and accuracies take the better value of the two, whatever
        // the weights. Velocity and antenna offset are weighted sums.
        blend.status = std::max(blend.status, st.status);
        blend.velocity += st.velocity * w;
        blend.have_vertical_velocity |= st.have_vertical_velocity;
        if (st.have_speed_accuracy && st.speed_accuracy > 0 && st.speed_accuracy < blend.speed_accuracy) {
            blend.speed_accuracy = st.speed_accuracy;
            blend.have_speed_accuracy = true;
        }
        if (st.have_horizontal_accuracy && st.horizontal_accuracy > 0 &&
            st.horizontal_accuracy < blend.horizontal_accuracy) {
            blend.horizontal_accuracy = st.horizontal_accuracy;
            blend.have_horizontal_accuracy = true;
        }
        if (st.have_vertical_accuracy && st.vertical_accuracy > 0 && st.vertical_accuracy < blend.vertical_accuracy) {
            blend.vertical_accuracy = st.vertical_accuracy;
            blend.have_vertical_accuracy = true;
        }
        if (st.hdop > 0 && st.hdop < blend.hdop) {
            blend.hdop = st.hdop;
        }
        if (st.vdop > 0 && st.vdop < blend.vdop) {
            blend.vdop = st.vdop;
        }
        blend.num_sats = std::max(blend.num_sats, st.num_sats);
        _blended_antenna_offset += _antenna_offset[i].get() * w;
    }

    // The position: the heavier receiver's, moved by the weighted offsets of the other.
    const uint8_t best = _blend_weights[0] > 0 && !(_blend_weights[1] > _blend_weights[0]) ? 0 : 1;
    const GPS_State &best_state = state[best];
    blend.location = best_state.location;
    Vector2f ne_offset_m;
    float alt_offset_cm = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i == best || !(_blend_weights[i] > 0)) {
            continue;
        }
        // Offsets in metres from the heavier receiver avoid averaging raw coordinates. With
        // weights 0.7 and 0.3 and the other receiver 2 m further north, the position moves 0.6 m
        // north.
        ne_offset_m += best_state.location.get_distance_NE(state[i].location) * _blend_weights[i];
        alt_offset_cm += float(state[i].location.alt - best_state.location.alt) * _blend_weights[i];
    }
    blend.location.offset(ne_offset_m.x, ne_offset_m.y);
    blend.location.alt += int32_t(alt_offset_cm);

    blend.ground_speed = sqrtf(sq(blend.velocity.x) + sq(blend.velocity.y));
    // East over north, so 0 is north and 90 is east.
    blend.ground_course = wrap_360(degrees(atan2f(blend.velocity.y, blend.velocity.x)));

    // Times: weighted, unless the receivers disagree about the week.
    blend.week = best_state.week;
    const bool both_weighted = _blend_weights[0] > 0 && _blend_weights[1] > 0;
    // Around the week's end a weighted time would be nonsense: 604799900 and 100 at equal weights
    // would land in the middle of the week.
    if (both_weighted && state[0].week != 0 && state[0].week != state[1].week) {
        blend.week_ms = best_state.week_ms;
    } else {
        // Double, because a float holds whole numbers exactly only up to 16777216 and the time of
        // week goes far beyond that.
        double week_ms = 0;
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            if (_blend_weights[i] > 0) {
                week_ms += double(_blend_weights[i]) * state[i].week_ms;
            }
        }
        blend.week_ms = uint32_t(week_ms);
    }
    double last_fix_ms = 0;
    double last_message_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const double w = _blend_weights[i];
        if (w > 0) {
            last_fix_ms += w * timing[i].last_fix_ms;
            last_message_ms += w * timing[i].last_message_ms;
        }
        float lag_sec;
        get_lag(i, lag_sec);
        _blended_lag_sec += _blend_weights[i] * lag_sec;
    }
    blend_timing.last_fix_ms = uint32_t(last_fix_ms);
    blend_timing.last_message_ms = uint32_t(last_message_ms);

    // Logged only when the blended message time has moved on, so passes without new data add no
    // entries.
    if (blend_timing.last_message_ms > last_blended_message_ms && should_log()) {
        Write_GPS(GPS_BLENDED_INSTANCE);
    }
}

#include "core/filter/slew_limiter.h"

#include "board/hal/system.h"

namespace {
constexpr float SLEW_FILTER_CUTOFF_HZ = 25.0f;
// A peak is held this long before it starts to decay.
constexpr uint32_t PEAK_HOLD_MS = 300;
// Events older than this decay the limiting slew rate.
constexpr uint32_t EVENT_WINDOW_MS = 900;
constexpr float EXCESS_GAIN = 1.5f;
// Peaks count at most this many times the maximum, so one huge spike cannot dominate.
constexpr float PEAK_LIMIT_RATIO = 10.0f;
// Decay per millisecond of event age beyond the window, divided by tau.
constexpr float EVENT_DECAY_PER_MS = 0.001f;
}  // namespace

SlewLimiter::SlewLimiter(const float &max_slew_rate, const float &tau)
    : slew_rate_max(max_slew_rate), slew_rate_tau(tau)
{
    slew_filter.set_cutoff_frequency(SLEW_FILTER_CUTOFF_HZ);
    slew_filter.reset(0.0f);
}

float SlewLimiter::modifier(float sample, float dt)
{
    // the comparison is also false for NaN
    if (!(dt >= FLT_EPSILON)) {
        return 1.0f;
    }
    const float rate = slew_filter.apply((sample - last_sample) / dt, dt);
    last_sample = sample;
    const uint32_t now_ms = NV_HAL::millis();

    const float tau = slew_rate_tau;
    const float decay = (dt < tau ? dt : tau) / tau;
    const float alpha = 2.0f * decay < 1.0f ? 2.0f * decay : 1.0f;

    hold_peaks(rate, decay, now_ms);

    // rises with the filter, falls at once
    const float raw_slew_rate = 0.5f * (max_pos_slew_rate + max_neg_slew_rate);
    output_slew_rate =
        std::fmin(alpha * raw_slew_rate + (1.0f - alpha) * output_slew_rate, raw_slew_rate);

    const float max_rate = slew_rate_max;
    if (!is_positive(max_rate)) {
        return 1.0f;
    }

    const float peak_limit = PEAK_LIMIT_RATIO * max_rate;
    float limiting_slew_rate =
        0.5f * (std::fmin(max_pos_slew_rate, peak_limit) + std::fmin(max_neg_slew_rate, peak_limit));

    record_event(rate, now_ms);
    const uint32_t oldest_ms = oldest_event_ms();
    const uint32_t age_ms = oldest_ms > now_ms ? 0 : now_ms - oldest_ms;
    if (age_ms > EVENT_WINDOW_MS) {
        limiting_slew_rate *= std::exp(-EVENT_DECAY_PER_MS * float(age_ms - EVENT_WINDOW_MS) / tau);
    }
    modifier_slew_rate = std::fmin(
        alpha * limiting_slew_rate + (1.0f - alpha) * modifier_slew_rate, limiting_slew_rate);

    if (modifier_slew_rate > max_rate) {
        return max_rate / (max_rate + EXCESS_GAIN * (modifier_slew_rate - max_rate));
    }
    return 1.0f;
}

void SlewLimiter::hold_peaks(float rate, float decay, uint32_t now_ms)
{
    if (rate > max_pos_slew_rate) {
        max_pos_slew_rate = rate;
        max_pos_slew_event_ms = now_ms;
    } else if (now_ms - max_pos_slew_event_ms > PEAK_HOLD_MS) {
        max_pos_slew_rate *= 1.0f - decay;
    }
    if (-rate > max_neg_slew_rate) {
        max_neg_slew_rate = -rate;
        max_neg_slew_event_ms = now_ms;
    } else if (now_ms - max_neg_slew_event_ms > PEAK_HOLD_MS) {
        max_neg_slew_rate *= 1.0f - decay;
    }
}

// Only an excursion of the other sign than the last stored one counts.
void SlewLimiter::record_event(float rate, uint32_t now_ms)
{
    const float max_rate = slew_rate_max;
    if (!pos_event_stored && rate > max_rate) {
        pos_event_ms[pos_event_index] = now_ms;
        pos_event_index = uint8_t((pos_event_index + 1) % 2);
        pos_event_stored = true;
        neg_event_stored = false;
    } else if (!neg_event_stored && -rate > max_rate) {
        neg_event_ms[neg_event_index] = now_ms;
        neg_event_index = uint8_t((neg_event_index + 1) % 2);
        neg_event_stored = true;
        pos_event_stored = false;
    }
}

uint32_t SlewLimiter::oldest_event_ms() const
{
    const uint32_t pos = pos_event_ms[0] < pos_event_ms[1] ? pos_event_ms[0] : pos_event_ms[1];
    const uint32_t neg = neg_event_ms[0] < neg_event_ms[1] ? neg_event_ms[0] : neg_event_ms[1];
    return pos < neg ? pos : neg;
}

/*
 * Computes PosHold's lean angles from plain numbers without keeping state: the caller hands each
 * pass's result back in at the next pass, so skipped or doubled calls change how fast the angles
 * move.
 */
#include "vehicle/poshold_steps.h"

#include <math.h>

#include <algorithm>

#include "core/math/math_util.h"

namespace poshold_steps {

namespace {
// The pilot's lean beyond which it is followed at once, cd.
constexpr float PILOT_LEAN_FOLLOWED_CD = 1800.0f;
// The share of the pilot's lean it decays by per pass.
constexpr float PILOT_LEAN_DECAY = 0.0125f;
}  // namespace

float brake_gain(int16_t brake_rate)
{
    return (15.0f * float(brake_rate) + 95.0f) * 0.01f;
}

float update_pilot_lean_angle(float filtered_cd, float raw_cd, int16_t brake_rate)
{
    // A centred stick is no reversal, so a released lean decays instead of jumping to zero.
    if ((filtered_cd > 0.0f && raw_cd < 0.0f) || (filtered_cd < 0.0f && raw_cd > 0.0f) ||
        fabsf(raw_cd) > PILOT_LEAN_FOLLOWED_CD) {
        return raw_cd;
    }
    const float decay = fmaxf(fabsf(filtered_cd) * PILOT_LEAN_DECAY, fmaxf(1.0f, float(brake_rate) / 4.0f));
    if (filtered_cd > 0.0f) {
        return fmaxf(filtered_cd - decay, raw_cd);
    }
    if (filtered_cd < 0.0f) {
        return fminf(filtered_cd + decay, raw_cd);
    }
    return raw_cd;
}

float update_brake_angle(float brake_angle_cd, float velocity_cms, float gain, int16_t brake_rate,
                         int16_t brake_angle_max_cd)
{
    const float rate = fmaxf(float(brake_rate) / 4.0f, 1.0f);
    // The 60 keeps the quotient finite at standstill; at gain 2.15 and 100 cm/s the lean is -215 x
    // 4.125, about -887 cd.
    const float lean = -gain * velocity_cms * (1.0f + 500.0f / (fabsf(velocity_cms) + 60.0f));
    const float angle = constrain_float(lean, brake_angle_cd - rate, brake_angle_cd + rate);
    return constrain_float(angle, -float(brake_angle_max_cd), float(brake_angle_max_cd));
}

int16_t brake_timeout(float brake_angle_cd, int16_t brake_rate)
{
    const int32_t divisor = int32_t(std::max(brake_rate, int16_t(1))) * 10;
    // A 3000 cd peak at rate 8 gives 1 + 180000 / 80 = 2251 passes; the product needs 32 bits.
    return int16_t(1 + int32_t(fabsf(brake_angle_cd)) * 60 / divisor);
}

float mix_controls(float ratio, float first, float second)
{
    const float r = constrain_float(ratio, 0.0f, 1.0f);
    return r * first + (1.0f - r) * second;
}

}  // namespace poshold_steps

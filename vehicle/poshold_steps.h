#pragma once

#include <stdint.h>

// The arithmetic of PosHold's axes, apart from the vehicle: angles in centidegrees,
// speeds in cm/s, one call per main-loop pass.
namespace poshold_steps {

// The braking gain for PHLD_BRAKE_RATE (deg/s).
float brake_gain(int16_t brake_rate);
// The pilot's lean smoothed after a release: it follows the stick at once when the stick
// reverses or leans beyond 18 degrees, else decays towards it by at least 1.25 % of
// itself (and PHLD_BRAKE_RATE / 4) per pass, never past it.
float update_pilot_lean_angle(float filtered_cd, float raw_cd, int16_t brake_rate);
// The braking lean against `velocity` (positive where a positive angle accelerates),
// changing by at most PHLD_BRAKE_RATE / 4 per pass and within +-brake_angle_max.
float update_brake_angle(float brake_angle_cd, float velocity_cms, float gain, int16_t brake_rate,
                         int16_t brake_angle_max_cd);
// The passes a brake of `brake_angle_cd` still takes once it passes its peak. A brake
// rate below 1 counts as 1, so that the timeout never divides by zero.
int16_t brake_timeout(float brake_angle_cd, int16_t brake_rate);
// ratio x first + (1 - ratio) x second, the ratio within 0..1.
float mix_controls(float ratio, float first, float second);

}  // namespace poshold_steps

/*
 * Derives inertial, compass and GPS readings from a truth set by the test. set_truth() fills the
 * stored body-axis values, and the attitude reference reads them through the overrides, where
 * rates and forces become increments over dt. Waiting for a sample moves the scheduler's time on
 * and then lets the test change the readings.
 */
#include "tests/estimation/support/fake_sensors.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/math/math_util.h"

namespace ahrs_test {

void FakeSensors::set_truth(float roll_deg, float pitch_deg, float yaw_deg, const Vector3f &rates,
                            const Vector3f &accel_ned)
{
    Matrix3f body_to_ned;
    body_to_ned.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
    // Accelerometers sense acceleration less gravity, so a level board at rest reads about -9.8 on
    // z.
    const Vector3f specific_force = body_to_ned.mul_transpose(accel_ned - Vector3f(0, 0, GRAVITY_MSS));
    for (uint8_t i = 0; i < IMUS; i++) {
        gyro[i] = rates;
        accel[i] = specific_force;
    }
    field = body_to_ned.mul_transpose(earth_field);
}

void FakeSensors::set_accel(const Vector3f &a)
{
    for (Vector3f &each : accel) {
        each = a;
    }
}

void FakeSensors::ins_wait_for_sample()
{
    waits++;
    // The 16-bit delay limits dt to about 65 ms; 0.0025 s gives 2500 us.
    hal.scheduler->delay_microseconds(uint16_t(dt * 1e6f));
    if (on_wait) {
        on_wait(waits);
    }
}

bool FakeSensors::ins_delta_angle(uint8_t i, Vector3f &angle, float &delta_t) const
{
    if (i >= IMUS || !delta_angle_ok) {
        return false;
    }
    angle = gyro[i] * dt;
    delta_t = dt;
    return true;
}

bool FakeSensors::ins_delta_velocity(uint8_t i, Vector3f &velocity, float &delta_t) const
{
    if (i >= IMUS) {
        return false;
    }
    velocity = accel[i] * dt;
    delta_t = dt;
    return true;
}

// The heading of the field turned into the earth frame by the estimate, with the
// estimate's own yaw: the true heading whatever the estimate's yaw error.
float FakeSensors::compass_heading(const Matrix3f &body_to_ned) const
{
    const Vector3f ef = body_to_ned * field;
    const float yaw = atan2f(body_to_ned.b.x, body_to_ned.a.x);
    // With the truth at 20 degrees and the estimate at 30, a north field appears at 10 degrees,
    // and 30 - 10 gives 20 again.
    return wrap_PI(yaw - atan2f(ef.y, ef.x) + declination);
}

void FakeSensors::new_gps_fix(uint32_t now_ms, const Vector3f &velocity)
{
    gps.last_fix_ms = now_ms;
    gps.velocity = velocity;
    gps.ground_speed = Vector2f(velocity.x, velocity.y).length();
    // Wrapped to 0 to 360: a velocity due west gives -90, stored as 270.
    gps.ground_course = wrap_360(degrees(atan2f(velocity.y, velocity.x)));
}

}  // namespace ahrs_test

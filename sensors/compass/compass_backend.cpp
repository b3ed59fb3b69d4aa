/*
 * Turns raw magnetometer readings into the field the front end publishes, and writes a driver's
 * identity and mounting into its slot. The backend keeps only the length filter's mean and its
 * error count; calibration, sums and results live in the Compass state slot that registration
 * hands out, so a driver must register before it calls anything that takes an instance. Samples
 * are rotated, offered to the calibrator, corrected and filtered before they join the sum, and the
 * main thread later divides that sum. The semaphore covers just the sum and its count between the
 * two threads.
 */
#include "sensors/compass/compass_backend.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/matrix3.h"
#include "sensors/compass/compass.h"

NV_Compass_Backend::NV_Compass_Backend() : _compass(*NV::compass()) {}

bool NV_Compass_Backend::register_compass(int32_t dev_id, uint8_t &instance) const
{
    return _compass.register_compass(dev_id, instance);
}

void NV_Compass_Backend::set_dev_id(uint8_t instance, uint32_t dev_id)
{
    Compass::mag_state &state = _compass._state[instance];
    state.dev_id.set_and_notify(int32_t(dev_id));
    state.detected_dev_id = dev_id;
}

void NV_Compass_Backend::set_external(uint8_t instance, bool external)
{
    NV_Int8 &flag = _compass._state[instance].external;
    // A stored 2 is the forced setting and survives detection; is_external counts it as external
    // because it is not zero.
    if (flag.get() != 2) {
        flag.set_and_notify(external ? 1 : 0);
    }
}

bool NV_Compass_Backend::is_external(uint8_t instance) const
{
    return _compass._state[instance].external.get() != 0;
}

void NV_Compass_Backend::set_rotation(uint8_t instance, Rotation rotation)
{
    _compass._state[instance].rotation = rotation;
}

void NV_Compass_Backend::rotate_field(Vector3f &mag, uint8_t instance) const
{
    const Compass::mag_state &state = _compass._state[instance];
    // The driver's own rotation comes first, since the second one is defined from the axes it
    // yields. Rotations do not commute, so the order matters.
    mag.rotate(state.rotation);
    // An external compass is mounted on its own; an internal one turns with the board.
    if (is_external(instance)) {
        mag.rotate(Rotation(state.orientation.get()));
    } else {
        mag.rotate(_compass._board_orientation);
    }
}

void NV_Compass_Backend::correct_field(Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];

    // The offset is in unscaled units: it goes in before the scale factor and the soft-iron
    // matrix, and both act on it too.
    mag += state.offset.get();
    if (_compass.scale_factor_valid(state)) {
        mag *= state.scale_factor.get();
    }

    // A slot whose diagonals were all cleared has no soft-iron calibration.
    const Vector3f &dia = state.diagonals.get();
    const Vector3f &odi = state.offdiagonals.get();
    if (!dia.is_zero()) {
        const Matrix3f soft_iron(Vector3f(dia.x, odi.x, odi.y), Vector3f(odi.x, dia.y, odi.z),
                                 Vector3f(odi.y, odi.z, dia.z));
        mag = soft_iron * mag;
    }

    // Stays zero when no compensation applies, so the slot's motor_offset is cleared rather than
    // left at an old value.
    Vector3f motor_offset;
    float amps = 0.0f;
    if (_compass._per_motor.enabled() && instance == 0) {
        _compass._per_motor.compensate(motor_offset);
    } else if (_compass._motor_comp_type.get() == Compass::MOT_COMP_THROTTLE) {
        motor_offset = state.motor_compensation.get() * _compass._thr;
    } else if (_compass._motor_comp_type.get() == Compass::MOT_COMP_CURRENT &&
               Compass::links().battery_current_amps(amps)) {
        motor_offset = state.motor_compensation.get() * amps;
    }
    state.motor_offset = motor_offset;
    mag += motor_offset;
}

bool NV_Compass_Backend::field_ok(const Vector3f &field)
{
    if (field.is_inf() || field.is_nan()) {
        return false;
    }
    // COMPASS_FLTR_RNG is a percentage kept in a signed byte: -1 reads as 255.
    const uint8_t range = uint8_t(_compass._filter_range.get());
    if (range == 0) {
        return true;
    }
    const float length = field.length();
    if (is_zero(_mean_field_length)) {
        _mean_field_length = length;
        return true;
    }

    bool ok = true;
    float weight = 0.1f;
    // With a mean of 400 and a length of 600, jump is 200 / 1000 = 0.2 and is tested as 40
    // percent. A range of 30 rejects the sample, the weight drops to 0.1 / 2 = 0.05, and the mean
    // still moves to 410.
    const float jump = fabsf(_mean_field_length - length) / (_mean_field_length + length);
    if (float(range) < 200.0f * jump) {
        ok = false;
        _error_count++;
        // A rejected length still moves the mean, the less the further it lies away.
        weight /= 10.0f * jump;
    }
    _mean_field_length = _mean_field_length * (1.0f - weight) + length * weight;
    return ok;
}

void NV_Compass_Backend::publish_raw_field(const Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    // Calibrators are indexed by priority, not by state slot, so the slot's priority is looked up
    // first.
    CompassCalibrator *calibrator = _compass._calibrator[state.priority.get()];
    if (calibrator != nullptr) {
        // Refreshed even if the length filter later drops this sample.
        state.last_update_ms = NV_HAL::millis();
        calibrator->new_sample(mag);
    }
}

void NV_Compass_Backend::accumulate_sample(Vector3f &field, uint8_t instance, uint32_t max_samples)
{
    rotate_field(field, instance);
    // The calibrator must see the field before correct_field changes it in place, or it would fit
    // on top of the old calibration.
    publish_raw_field(field, instance);
    correct_field(field, instance);
    if (!field_ok(field)) {
        return;
    }

    WITH_SEMAPHORE(_sem);
    Compass::mag_state &state = _compass._state[instance];
    state.accum += field;
    state.accum_count++;
    // Keeps the sum bounded when the main thread drains late.
    if (max_samples != 0 && state.accum_count >= max_samples) {
        // Halving both keeps the mean for an even count: 10 samples summing to 4000 become 5
        // summing to 2000. Newer samples then weigh more than older ones.
        state.accum_count /= 2;
        state.accum /= 2.0f;
    }
}

void NV_Compass_Backend::drain_accumulated_samples(uint8_t instance, const Vector3f *scaling)
{
    WITH_SEMAPHORE(_sem);
    Compass::mag_state &state = _compass._state[instance];
    // The old field and its timestamps stay as they were, so their age shows that no data came.
    if (state.accum_count == 0) {
        return;
    }
    if (scaling != nullptr) {
        state.accum.x *= scaling->x;
        state.accum.y *= scaling->y;
        state.accum.z *= scaling->z;
    }
    state.accum /= float(state.accum_count);
    publish_filtered_field(state.accum, instance);
    state.accum.zero();
    state.accum_count = 0;
}

void NV_Compass_Backend::publish_filtered_field(const Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    state.field = mag;
    state.last_update_ms = NV_HAL::millis();
    state.last_update_usec = NV_HAL::micros();
}

#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"

class Compass;

// The base of every compass driver. The driver's bus thread hands each raw reading (sensor
// axes, milligauss) to accumulate_sample, which rotates it into the body frame, corrects
// it with the slot's calibration and motor compensation, filters implausible lengths and
// sums it; the driver's read(), in the main thread, publishes the mean into the front
// end's slot with drain_accumulated_samples.
class NV_Compass_Backend {
public:
    // The device-type byte of each driver's device id.
    enum DevTypes : uint8_t {
        DEVTYPE_BMM150 = 5,
        DEVTYPE_HMC5883 = 7,
        DEVTYPE_LIS3MDL = 8,
        DEVTYPE_AK09916 = 9,
        DEVTYPE_IST8310 = 10,
        DEVTYPE_MMC3416 = 12,
        DEVTYPE_QMC5883L = 13,
        DEVTYPE_IST8308 = 16,
        DEVTYPE_RM3100 = 17,
        DEVTYPE_AK09918 = 20,
        DEVTYPE_AK09915 = 21,
    };

    NV_Compass_Backend();
    virtual ~NV_Compass_Backend() = default;
    NV_Compass_Backend(const NV_Compass_Backend &) = delete;
    NV_Compass_Backend &operator=(const NV_Compass_Backend &) = delete;

    // Publishes what was accumulated (main thread).
    virtual void read() = 0;

    // Samples the length filter has rejected.
    uint32_t get_error_count() const { return _error_count; }

protected:
    // The instance numbers below are the state slots registration gave.
    bool register_compass(int32_t dev_id, uint8_t &instance) const;
    // Into the slot's device-id parameter (announced, not saved) and its detected id.
    void set_dev_id(uint8_t instance, uint32_t dev_id);
    // Unless the slot is forced external.
    void set_external(uint8_t instance, bool external);
    bool is_external(uint8_t instance) const;
    void set_rotation(uint8_t instance, Rotation rotation);

    // From the bus thread: `field` in sensor axes, milligauss; the sum and its count are
    // halved whenever the count reaches `max_samples` (0: never).
    void accumulate_sample(Vector3f &field, uint8_t instance, uint32_t max_samples = 10);
    // From read(): publishes the mean, scaled component-wise by `scaling` when given;
    // nothing when no sample arrived.
    void drain_accumulated_samples(uint8_t instance, const Vector3f *scaling = nullptr);

    void rotate_field(Vector3f &mag, uint8_t instance) const;
    // The rotated, uncorrected field to the slot's calibration, when one was ever started.
    void publish_raw_field(const Vector3f &mag, uint8_t instance);
    void correct_field(Vector3f &mag, uint8_t instance);
    // False for a field that is not finite or whose length jumps away from the running
    // mean by more than COMPASS_FLTR_RNG allows.
    bool field_ok(const Vector3f &field);
    void publish_filtered_field(const Vector3f &mag, uint8_t instance);

    Compass &_compass;
    HAL_Semaphore _sem;

private:
    float _mean_field_length = 0.0f;
    uint32_t _error_count = 0;
};

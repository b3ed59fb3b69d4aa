#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/rangefinder/rangefinder.h"

// The common base of the rangefinder backends: a backend brings its instance's state up
// to date in `update()`; the base holds the status rules and the queries other libraries
// use.
class NV_RangeFinder_Backend {
public:
    NV_RangeFinder_Backend(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);
    virtual ~NV_RangeFinder_Backend() = default;
    NV_RangeFinder_Backend(const NV_RangeFinder_Backend &) = delete;
    NV_RangeFinder_Backend &operator=(const NV_RangeFinder_Backend &) = delete;

    // Main thread, 20 Hz.
    virtual void update() = 0;
    // Opens the `serial_instance`-th rangefinder port; nothing for other sensors.
    virtual void init_serial(uint8_t serial_instance) { (void)serial_instance; }
    virtual void handle_msg(const mavlink_message_t &msg) { (void)msg; }
    virtual int16_t max_distance_cm() const { return params.max_distance_cm; }
    virtual int16_t min_distance_cm() const { return params.min_distance_cm; }
    // The sensor's temperature in degrees Celsius, when it reports one.
    virtual bool get_temp(float &temp) const
    {
        (void)temp;
        return false;
    }

    // NOT_CONNECTED while TYPE is 0.
    RangeFinder::Status status() const;
    // A reading arrived, in range or not.
    bool has_data() const { return status() > RangeFinder::Status::NO_DATA; }
    MAV_DISTANCE_SENSOR get_mav_distance_sensor_type() const;
    // The type the backend was created for.
    RangeFinder::Type type() const { return _backend_type; }

    Rotation orientation() const { return Rotation(params.orientation.get()); }
    float distance() const { return state.distance_m; }
    // The distance in cm, within 0..65535.
    uint16_t distance_cm() const;
    int8_t signal_quality_pct() const { return state.signal_quality_pct; }
    uint16_t voltage_mv() const { return state.voltage_mv; }
    uint8_t range_valid_count() const { return state.range_valid_count; }
    int16_t ground_clearance_cm() const { return params.ground_clearance_cm; }
    const Vector3f &get_pos_offset() const { return params.pos_offset.get(); }
    uint32_t last_reading_ms() const { return state.last_reading_ms; }

protected:
    virtual MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const = 0;

    // The status of the state's distance against the minimum and maximum.
    void update_status();
    // GOOD counts a valid reading; any other status resets the count.
    void set_status(RangeFinder::Status status);

    RangeFinder::RangeFinder_State &state;
    NV_RangeFinder_Params &params;
    // Guards what a bus or CAN thread shares with `update()`.
    HAL_Semaphore _sem;

private:
    const RangeFinder::Type _backend_type;
};

// The readings gathered for one update: the valid distances summed, the out-of-range
// ones counted.
class ReadingSum {
public:
    void add(float distance) { sum += distance, count++; }
    void add_out_of_range() { out_of_range++; }
    bool have_valid() const { return count > 0; }
    bool only_out_of_range() const { return count == 0 && out_of_range > 0; }
    // The mean of the valid distances in metres (`units_per_metre` converts them, by
    // division so that a whole distance at a limit stays exact); `beyond_m` when only
    // out-of-range readings came; false when none came at all.
    bool result(float &reading_m, float units_per_metre, float beyond_m = 0.0f) const;

private:
    float sum = 0.0f;
    uint32_t count = 0;
    uint32_t out_of_range = 0;
};

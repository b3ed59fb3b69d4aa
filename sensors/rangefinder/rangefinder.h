#pragma once

// The rangefinder front end: up to ten distance sensors, each configured by its RNGFNDn_
// group and read by the backend its TYPE chooses (serial, I2C, pin, analog, raw CAN,
// DroneCAN or MAVLink sensors). Backends are created once, at start-up; the vehicle's
// 20 Hz task updates them and logs RFND records; other libraries query the sensors by
// their mounting orientation (down-facing altitude, forward-facing distance).

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/math/rotation.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/rangefinder/rangefinder_params.h"

class NV_RangeFinder_Backend;
class NV_WheelEncoder;

// MAV_DISTANCE_SENSOR values.
enum MAV_DISTANCE_SENSOR : uint8_t {
    MAV_DISTANCE_SENSOR_LASER = 0,
    MAV_DISTANCE_SENSOR_ULTRASOUND = 1,
    MAV_DISTANCE_SENSOR_INFRARED = 2,
    MAV_DISTANCE_SENSOR_RADAR = 3,
    MAV_DISTANCE_SENSOR_UNKNOWN = 4,
};

class RangeFinder {
    friend class NV_RangeFinder_Backend;
    // Creates its backend at run time, on the first message from its sensor.
    friend class NV_RangeFinder_DroneCAN;

public:
    static constexpr uint8_t RANGEFINDER_MAX_INSTANCES = 10;
    // The valid-reading count stops here.
    static constexpr uint8_t VALID_COUNT_MAX = 10;

    // TYPE values.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG = 1,
        MBI2C = 2,
        PLI2C = 3,
        PX4_PWM = 5,
        LWI2C = 7,
        LWSER = 8,
        MAVLink = 10,
        USD1_Serial = 11,
        LEDDARONE = 12,
        MBSER = 13,
        TRI2C = 14,
        PLI2CV3 = 15,
        VL53L0X = 16,
        NMEA = 17,
        WASP = 18,
        BenewakeTF02 = 19,
        BenewakeTFmini = 20,
        PLI2CV3HP = 21,
        PWM = 22,
        BLPing = 23,
        DroneCAN = 24,
        BenewakeTFminiPlus = 25,
        Lanbao = 26,
        BenewakeTF03 = 27,
        VL53L1X_Short = 28,
        LeddarVu8_Serial = 29,
        HC_SR04 = 30,
        GYUS42v2 = 31,
        USD1_CAN = 33,
        Benewake_CAN = 34,
        TeraRanger_Serial = 35,
        TOFSenseP_CAN = 38,
        NRA24_CAN = 39,
    };

    enum class Status : int32_t {
        NOT_CONNECTED = 0,
        NO_DATA = 1,
        OUT_OF_RANGE_LOW = 2,
        OUT_OF_RANGE_HIGH = 3,
        GOOD = 4,
    };

    // One instance's reading, filled by its backend.
    struct RangeFinder_State {
        float distance_m;
        int8_t signal_quality_pct;  // -1: unknown
        uint16_t voltage_mv;        // analog sensors only
        Status status;
        uint8_t range_valid_count;  // consecutive good readings, up to VALID_COUNT_MAX
        uint32_t last_reading_ms;
        const NV_Param::GroupInfo *var_info;  // the backend's own parameters, null when none
    };

    RangeFinder();
    ~RangeFinder();
    RangeFinder(const RangeFinder &) = delete;
    RangeFinder &operator=(const RangeFinder &) = delete;

    static RangeFinder *get_singleton() { return _singleton; }

    // Creates the backends of the configured instances, once; every ORIENT defaults to
    // `orientation_default`. A changed TYPE takes effect after a reboot.
    void init(Rotation orientation_default);
    // The vehicle's 20 Hz task: every backend reads its sensor; then the RFND records.
    void update();
    // DISTANCE_SENSOR from the ground station or a companion computer.
    void handle_msg(const mavlink_message_t &msg);

    // The records are written while this bit of LOG_BITMASK is set.
    void set_log_rfnd_bit(uint32_t bit) { _log_rfnd_bit = bit; }
    // The vehicle's estimate of the terrain's height below it, read by PWM sensors.
    void set_estimated_terrain_height(float height_m) { estimated_terrain_height = height_m; }
    const float &get_estimated_terrain_height() const { return estimated_terrain_height; }

    uint8_t num_sensors() const { return num_instances; }
    // The backend of instance `id`; null without one or while its TYPE is 0.
    NV_RangeFinder_Backend *get_backend(uint8_t id) const;
    // The first good sensor facing `orientation`, else the first facing it, else null.
    NV_RangeFinder_Backend *find_instance(Rotation orientation) const;

    // Queries by orientation: 0 or false without a sensor facing it.
    Status status_orient(Rotation orientation) const;
    bool has_orientation(Rotation orientation) const;
    float distance_orient(Rotation orientation) const;
    uint16_t distance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    bool has_data_orient(Rotation orientation) const;
    uint8_t range_valid_count_orient(Rotation orientation) const;

    // False, with the first failure's text in `failure_msg`, when a configured sensor is
    // missing, misconfigured or silent.
    bool prearm_healthy(char *failure_msg, uint8_t failure_msg_len) const;

    static const NV_Param::GroupInfo var_info[];
    // The run-time tables of the backends' own parameters, one per instance.
    static const NV_Param::GroupInfo *backend_var_info[RANGEFINDER_MAX_INSTANCES];

protected:
    // Creates the backend of instance `instance` for its TYPE; serial sensors take the
    // rangefinder serial ports in instance order, `serial_instance` counting them.
    virtual void detect_instance(uint8_t instance, uint8_t &serial_instance);
    // Puts `backend` in its slot (null is ignored) and starts it on its serial port.
    bool _add_backend(NV_RangeFinder_Backend *backend, uint8_t instance, uint8_t serial_instance = 0);

    NV_RangeFinder_Params params[RANGEFINDER_MAX_INSTANCES];
    RangeFinder_State state[RANGEFINDER_MAX_INSTANCES];

private:
    // The backend of a sensor that is not on a serial port; null for the serial types and
    // when the sensor is not found.
    NV_RangeFinder_Backend *create_backend(Type type, uint8_t instance);
    void Log_RFND() const;
    // The instance's pin problem for the pre-arm check; false when there is none.
    bool pin_failure(uint8_t instance, char *failure_msg, uint8_t failure_msg_len) const;

    static RangeFinder *_singleton;

    NV_RangeFinder_Backend *drivers[RANGEFINDER_MAX_INSTANCES] = {};
    uint8_t num_instances = 0;
    HAL_Semaphore detect_sem;
    float estimated_terrain_height = 0.0f;
    uint32_t _log_rfnd_bit = uint32_t(-1);
};

namespace NV {
RangeFinder *rangefinder();
// No wheel encoder library is part of the system: always null.
NV_WheelEncoder *wheelencoder();
}

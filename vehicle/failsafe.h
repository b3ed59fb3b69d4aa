// What the vehicle's failsafes and health checks keep between their runs, the actions a
// failsafe can take, and the subsystems and codes of the error records they write.
#pragma once

#include <stdint.h>

// The error records' subsystems written by the failsafes and health checks.
enum class FailsafeLogSubsystem : uint8_t {
    RADIO_FS = 5,
    BATTERY_FS = 6,
    GCS_FS = 8,
    FENCE = 9,
    GPS_GLITCH = 11,
    EKF_VARIANCE = 16,
    EKF_FS = 17,
    LOCKUP = 19,
    TERRAIN_FS = 23,
    EKF_PRIMARY = 24,
    VIBRATION = 29,
    DEADRECKON_FS = 31,
};

// Their codes where the code is not a number of its own (breach bits, lane index).
namespace failsafe_code {
constexpr uint8_t RESOLVED = 0;
constexpr uint8_t OCCURRED = 1;
constexpr uint8_t GPS_GLITCH = 2;
constexpr uint8_t BAD_VARIANCE = 2;
}  // namespace failsafe_code

// What a failsafe does; the numbers are those of the FS_DR_ENABLE and BATT_FS_*_ACT
// parameters and of the battery monitor's priority list.
enum class FailsafeAction : uint8_t {
    NONE = 0,
    LAND = 1,
    RTL_OR_LAND = 2,
    SMARTRTL_OR_RTL = 3,
    SMARTRTL_OR_LAND = 4,
    DISARM = 5,
    LAND_SEQUENCE_OR_RTL = 6,
    BRAKE_OR_LAND = 7,
};

// The action of each FS_THR_ENABLE and FS_GCS_ENABLE value.
FailsafeAction radio_failsafe_action(int8_t fs_thr_enable);
FailsafeAction gcs_failsafe_action(int8_t fs_gcs_enable);

// The estimator's health check and the checks that follow its flags.
struct EkfCheckState {
    uint8_t fail_count;
    bool bad_variance;
    bool has_ever_passed;
    uint32_t last_warn_time_ms;
    uint32_t variance_filter_update_us;
    bool variances_valid;
    uint32_t last_yaw_reset_ms;
    int8_t last_primary_core;
};

struct VibrationCheckState {
    bool high_vibes;
    uint32_t start_ms;
    uint32_t clear_ms;
};

struct DeadReckoningState {
    bool active;
    bool timed_out;
    uint32_t start_ms;
};

// The window of terrain-data failures a mode reported.
struct TerrainFailureState {
    uint32_t first_failure_ms;
    uint32_t last_failure_ms;
};

// The lock-up watchdog: written by the timer thread, enabled and disabled by the main
// thread.
struct LockupWatchdogState {
    volatile bool enabled;
    volatile bool in_failsafe;
    volatile uint32_t last_ticks;
    volatile uint32_t last_timestamp_us;
};

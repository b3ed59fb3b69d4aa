#pragma once

// The only way the Kalman filter sees the rest of the system. Once per inertial frame it
// takes a snapshot of everything the filter may read (time, arming and flight flags,
// home, trim, vehicle class and every sensor's state) and records each part of it as a
// replay record when that part changed since the previous frame, so that a recorded
// flight fed to the filter again reproduces its output. Measurements that arrive between
// frames and events that change the filter are recorded when they happen.

#include <stddef.h>
#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "estimation/dal/dal_airspeed.h"
#include "estimation/dal/dal_baro.h"
#include "estimation/dal/dal_compass.h"
#include "estimation/dal/dal_gps.h"
#include "estimation/dal/dal_inertial_sensor.h"
#include "estimation/dal/dal_links.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/dal/dal_rangefinder.h"
#include "estimation/dal/dal_visualodom.h"

class NV_DAL {
public:
    enum class FrameType : uint8_t {
        InitialiseFilterEKF3 = 1U << 2,
        UpdateFilterEKF3 = 1U << 3,
        LogWriteEKF3 = 1U << 5,
    };
    enum class Event : uint8_t {
        resetGyroBias = 0,
        resetHeightDatum = 1,
        setTerrainHgtStable = 9,
        unsetTerrainHgtStable = 10,
        requestYawReset = 11,
        checkLaneSwitch = 12,
        setSourceSet0 = 13,
        setSourceSet1 = 14,
        setSourceSet2 = 15,
    };
    // The estimator kinds of the slow bits.
    enum class EKFType : uint8_t { EKF3 = 1 };
    enum class MemoryType : uint8_t { FAST = 1 };

    // State bits of RFRN.
    static constexpr uint8_t STATE_ARMED = 1U << 0;
    static constexpr uint8_t STATE_FLY_FORWARD = 1U << 2;
    static constexpr uint8_t STATE_AIRSPEED_USABLE = 1U << 3;
    static constexpr uint8_t STATE_OPTICALFLOW_ENABLED = 1U << 4;
    static constexpr uint8_t STATE_WHEELENCODER_ENABLED = 1U << 5;
    static constexpr uint8_t STATE_TAKEOFF_EXPECTED = 1U << 6;
    static constexpr uint8_t STATE_TOUCHDOWN_EXPECTED = 1U << 7;

    NV_DAL() = default;
    NV_DAL(const NV_DAL &) = delete;
    NV_DAL &operator=(const NV_DAL &) = delete;

    // The vehicle's links; null restores the defaults (nothing present).
    static void set_links(NV_DAL_Links *links);
    static NV_DAL_Links &links();

    // --- Frames and records ------------------------------------------------------------

    void start_frame(FrameType frametype);
    void end_frame();
    void log_event3(Event event);
    void log_SetOriginLLH3(const Location &loc);
    void writeOptFlowMeas(const uint8_t rawFlowQuality, const Vector2f &rawFlowRates, const Vector2f &rawGyroRates,
                          const uint32_t msecFlowMeas, const Vector3f &posOffset, const float heightOverride);
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float posErr, float angErr, uint32_t timeStamp_ms,
                         uint16_t delay_ms, uint32_t resetTime_ms);
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t timeStamp_ms, uint16_t delay_ms);
    void writeBodyFrameOdom(float quality, const Vector3f &delPos, const Vector3f &delAng, float delTime,
                            uint32_t timeStamp_ms, uint16_t delay_ms, const Vector3f &posOffset);

    // True (and the core's slow bit set) when a third of the loop period has gone since
    // the inertial sample; in a replay, the recorded bit.
    bool ekf_low_time_remaining(EKFType type, uint8_t core);

    // Writes `state` as record `msg_id` while logging, when it differs from `old_state`
    // (null: always), when force write is set or its previous write failed; `failed` is
    // the record's flag of a refused write.
    void WriteLogMessage(uint8_t msg_id, const void *state, const void *old_state, uint8_t size, bool &failed);

    // --- What the filter reads ---------------------------------------------------------

    NV_DAL_InertialSensor &ins() { return _ins; }
    NV_DAL_Baro &baro() { return _baro; }
    NV_DAL_GPS &gps() { return _gps; }
    NV_DAL_Compass &compass() { return _compass; }
    NV_DAL_Airspeed *airspeed() { return _airspeed; }
    NV_DAL_RangeFinder *rangefinder() { return _rangefinder; }
    NV_DAL_VisualOdom *visualodom() { return _visualodom; }

    uint64_t micros64() const { return _RFRH.time_us; }
    uint32_t micros() const { return uint32_t(_RFRH.time_us); }
    uint32_t millis() const { return _millis; }
    uint32_t time_flying_ms() const { return _RFRH.time_flying_ms; }

    bool get_armed() const { return (_RFRN.state_bitmask & STATE_ARMED) != 0; }
    bool get_fly_forward() const { return (_RFRN.state_bitmask & STATE_FLY_FORWARD) != 0; }
    bool airspeed_sensor_enabled() const { return (_RFRN.state_bitmask & STATE_AIRSPEED_USABLE) != 0; }
    bool opticalflow_enabled() const { return (_RFRN.state_bitmask & STATE_OPTICALFLOW_ENABLED) != 0; }
    bool wheelencoder_enabled() const { return (_RFRN.state_bitmask & STATE_WHEELENCODER_ENABLED) != 0; }
    bool get_takeoff_expected() const { return (_RFRN.state_bitmask & STATE_TAKEOFF_EXPECTED) != 0; }
    bool get_touchdown_expected() const { return (_RFRN.state_bitmask & STATE_TOUCHDOWN_EXPECTED) != 0; }
    uint8_t get_vehicle_class() const { return _RFRN.vehicle_class; }
    uint8_t get_ekf_type() const { return _RFRN.ekf_type; }
    float get_EAS2TAS() const { return _RFRN.EAS2TAS; }
    Vector3f get_trim() const { return Vector3f(_RFRN.ahrs_trim_x, _RFRN.ahrs_trim_y, _RFRN.ahrs_trim_z); }
    const Matrix3f &get_rotation_vehicle_body_to_autopilot_body() const
    {
        return _rotation_vehicle_body_to_autopilot_body;
    }
    const Location &get_home() const { return _home; }
    uint32_t available_memory() const { return _RFRN.available_memory; }

    void *malloc_type(size_t size, MemoryType type) const;
    int snprintf(char *str, size_t size, const char *format, ...) const;
    uint8_t logging_core(uint8_t c) const { return c; }
    // Tells the attitude reference that a takeoff is expected.
    void set_takeoff_expected();

    bool logging_started() const { return _logging_started; }
    uint8_t frame_types_pending() const { return _RFRF.frame_types; }
    uint8_t core_slow_bits() const { return _RFRF.core_slow; }

    // --- Replay: a recorded flight fed to the layer --------------------------------------
    // A layer that has been fed a frame header answers the time the filter had left in a
    // frame from the recorded slow bits.

    bool replaying() const { return _replaying; }
    void handle_message(const log_RFRH &msg);
    // A frame's records are in.
    void handle_message(const log_RFRF &msg);
    void handle_message(const log_RFRN &msg);
    void handle_message(const log_RISH &msg) { _ins.handle_message(msg); }
    void handle_message(const log_RISI &msg) { _ins.handle_message(msg); }
    void handle_message(const log_RBRH &msg) { _baro.handle_message(msg); }
    void handle_message(const log_RBRI &msg) { _baro.handle_message(msg); }
    void handle_message(const log_RGPH &msg) { _gps.handle_message(msg); }
    void handle_message(const log_RGPI &msg) { _gps.handle_message(msg); }
    void handle_message(const log_RGPJ &msg) { _gps.handle_message(msg); }
    void handle_message(const log_RMGH &msg) { _compass.handle_message(msg); }
    void handle_message(const log_RMGI &msg) { _compass.handle_message(msg); }
    void handle_message(const log_RASH &msg);
    void handle_message(const log_RASI &msg);
    void handle_message(const log_RRNH &msg);
    void handle_message(const log_RRNI &msg);
    void handle_message(const log_RVOH &msg);
    void handle_message(const log_ROFH &msg) { _ROFH = msg; }
    void handle_message(const log_REPH &msg) { _REPH = msg; }
    void handle_message(const log_REVH &msg) { _REVH = msg; }
    void handle_message(const log_RBOH &msg) { _RBOH = msg; }

    // The records as the layer last took or received them.
    const log_RFRH &RFRH() const { return _RFRH; }
    const log_RFRN &RFRN() const { return _RFRN; }
    const log_ROFH &ROFH() const { return _ROFH; }
    const log_REPH &REPH() const { return _REPH; }
    const log_REVH &REVH() const { return _REVH; }
    const log_RBOH &RBOH() const { return _RBOH; }

private:
    void init_sensors();
    void update_state();
    void update_logging_decision();
    template <typename T>
    void write_if_changed(uint8_t msg_id, const T &state, const T &old_state, bool &failed)
    {
        WriteLogMessage(msg_id, &state, &old_state, sizeof(T), failed);
    }
    template <typename T, typename F>
    void record_measurement(uint8_t msg_id, T &stored, bool &failed, F fill);

    log_RFRH _RFRH{};
    bool _RFRH_failed = false;
    log_RFRF _RFRF{};
    bool _RFRF_failed = false;
    log_RFRN _RFRN{};
    bool _RFRN_failed = false;
    log_ROFH _ROFH{};
    bool _ROFH_failed = false;
    log_REPH _REPH{};
    bool _REPH_failed = false;
    log_REVH _REVH{};
    bool _REVH_failed = false;
    log_RBOH _RBOH{};
    bool _RBOH_failed = false;

    Location _home;
    Matrix3f _rotation_vehicle_body_to_autopilot_body;
    uint32_t _millis = 0;
    uint64_t _last_imu_time_us = 0;
    bool _init_done = false;
    bool _have_frame = false;
    bool _logging_started = false;
    bool _force_write = false;
    bool _replaying = false;

    NV_DAL_InertialSensor _ins;
    NV_DAL_Baro _baro;
    NV_DAL_GPS _gps;
    NV_DAL_Compass _compass;
    NV_DAL_Airspeed *_airspeed = nullptr;
    NV_DAL_RangeFinder *_rangefinder = nullptr;
    NV_DAL_VisualOdom *_visualodom = nullptr;

    friend class NV_DAL_InertialSensor;
    friend class NV_DAL_Baro;
    friend class NV_DAL_GPS;
    friend class NV_DAL_Compass;
    friend class NV_DAL_Airspeed;
    friend class NV_DAL_RangeFinder;
    friend class NV_DAL_VisualOdom;
};

namespace NV {
// The data layer, created on first use.
NV_DAL &dal();
}

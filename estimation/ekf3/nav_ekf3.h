#pragma once

// The Kalman filter front end as the attitude reference calls it. Until the filter's
// cores exist this is a stand-in with the real front end's operations whose answers a
// test (or nothing, on the vehicle) scripts through `stand_in()`: by default it never
// starts, so the reference stays on its direction-cosine estimator.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "estimation/ekf3/nav_filter_status.h"

class GCS_MAVLINK;
class EKFGSF_yaw;

class NavEKF3 {
public:
    static constexpr uint8_t MAX_CORES = 2;

    // What the stand-in answers. The attitude of a core is the vehicle body's (body to
    // north-east-down).
    struct Core {
        Quaternion attitude;
        Vector3f gyro_bias;   // rad/s
        Vector3f accel_bias;  // m/s^2
        uint8_t imu_index = 0;
    };
    struct StandIn {
        bool starts = false;          // InitialiseFilter succeeds
        uint8_t num_cores = 1;        // cores once started
        uint8_t primary = 0;
        Core cores[MAX_CORES];
        bool healthy = true;
        uint16_t faults = 0;
        nav_filter_status status{};
        bool yaw_aligned = false;
        const char *prearm_failure = nullptr;  // null: the pre-arm check passes
        Location llh;
        bool llh_ok = false;
        Location origin;
        bool origin_set = false;
        Vector2f pos_ne;      // m from the origin
        bool pos_ne_ok = false;
        float pos_d = 0.0f;   // m
        bool pos_d_ok = false;
        Vector3f velocity;    // NED, m/s
        float pos_down_derivative = 0.0f;
        Vector3f wind;
        bool height_datum_reset_ok = true;
        // The last position resets: their system times (ms, 0 none) and sizes (m).
        uint32_t pos_ne_reset_ms = 0;
        Vector2f pos_ne_reset;
        uint32_t pos_d_reset_ms = 0;
        float pos_d_reset = 0.0f;
        // What the reference asked of the filter.
        uint32_t initialise_calls = 0;
        uint32_t update_calls = 0;
        uint32_t gyro_bias_resets = 0;
        uint32_t height_datum_resets = 0;
        uint32_t lane_switch_checks = 0;
        uint32_t yaw_reset_requests = 0;
        int8_t source_set = 0;
        bool terrain_hgt_stable = false;
    };
    StandIn &stand_in() { return _stand_in; }
    const StandIn &stand_in() const { return _stand_in; }

    NavEKF3();
    NavEKF3(const NavEKF3 &) = delete;
    NavEKF3 &operator=(const NavEKF3 &) = delete;

    // EK3_ENABLE.
    NV_Int8 &enable() { return _enable; }

    // Control, called by the reference in the main thread.
    bool InitialiseFilter();
    void UpdateFilter();
    // Each records its event through the data layer first, as the filter's front end does.
    void checkLaneSwitch();
    void requestYawReset();
    void resetGyroBias();
    bool resetHeightDatum();
    void setTerrainHgtStable(bool stable);
    void setPosVelYawSourceSet(uint8_t source_set);
    bool setOriginLLH(const Location &loc);
    bool pre_arm_check(bool requires_position, char *failure_msg, uint16_t failure_msg_len) const;
    void Log_Write();

    // Measurement inputs: recorded through the data layer (no core takes them yet).
    void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rates, const Vector2f &body_rates, uint32_t msec,
                          const Vector3f &pos_offset, float height_override);
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_ang, float delta_time,
                            uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset);
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err, uint32_t time_ms,
                         uint16_t delay_ms, uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms);

    // Queries answered by the primary core.
    uint8_t activeCores() const { return _num_cores; }
    bool healthy() const { return _num_cores != 0 && _stand_in.healthy; }
    int8_t getPrimaryCoreIndex() const { return _num_cores != 0 ? int8_t(_stand_in.primary) : int8_t(-1); }
    int8_t getPrimaryCoreIMUIndex() const;
    uint16_t getFilterFaults() const { return _num_cores != 0 ? _stand_in.faults : uint16_t(0); }
    void getFilterStatus(nav_filter_status &status) const;
    bool yawAlignComplete() const { return _num_cores != 0 && _stand_in.yaw_aligned; }
    void getEulerAngles(Vector3f &eulers) const;
    void getRotationBodyToNED(Matrix3f &mat) const;
    void getQuaternion(Quaternion &quat) const { getQuaternionBodyToNED(-1, quat); }
    // A core index below 0 or beyond the cores means the primary.
    void getQuaternionBodyToNED(int8_t core, Quaternion &quat) const;
    void getGyroBias(int8_t core, Vector3f &gyro_bias) const;
    void getAccelBias(int8_t core, Vector3f &accel_bias) const;
    bool getLLH(Location &loc) const;
    bool getOriginLLH(Location &loc) const;
    bool getPosNE(Vector2f &pos_ne) const;
    bool getPosD(float &pos_d) const;
    void getVelNED(Vector3f &vel) const { vel = _num_cores != 0 ? _stand_in.velocity : Vector3f(); }
    float getPosDownDerivative() const { return _num_cores != 0 ? _stand_in.pos_down_derivative : 0.0f; }
    bool getWind(Vector3f &wind) const;
    bool getAirSpdVec(Vector3f &vel) const;
    uint8_t getActiveAirspeed() const { return 255; }
    bool getHAGL(float &hagl) const;
    bool getInnovations(Vector3f &vel, Vector3f &pos, Vector3f &mag, float &tas, float &yaw) const;
    bool getVariances(float &vel, float &pos, float &hgt, Vector3f &mag, float &tas, Vector2f &offset) const;
    bool isVibrationAffected() const { return false; }
    bool getMagOffsets(uint8_t mag_idx, Vector3f &offsets) const;
    void send_status_report(GCS_MAVLINK &link) const { (void)link; }
    bool use_compass() const { return _num_cores != 0; }
    bool using_noncompass_for_yaw() const { return false; }
    bool using_extnav_for_yaw() const { return false; }
    const EKFGSF_yaw *get_yawEstimator() const { return nullptr; }
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) const;
    // The time (ms) and size of the last reset; 0 when there was none.
    uint32_t getLastYawResetAngle(float &yaw_angle) const;
    uint32_t getLastPosNorthEastReset(Vector2f &position) const;
    uint32_t getLastPosDownReset(float &pos_d) const;
    bool getHeightControlLimit(float &height) const;
    void getEkfControlLimits(float &speed_limit, float &gain_scaler) const;
    bool configuredToUseGPSForPosXY() const { return true; }

private:
    const Core &core(int8_t index) const;

    StandIn _stand_in;
    NV_Int8 _enable;
    uint8_t _num_cores = 0;
};

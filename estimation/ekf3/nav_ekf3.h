#pragma once

// The front end of the 24-state Kalman filter: it owns the parameters of every lane,
// creates one lane (`NavEKF3_core`) per selected IMU in fast memory, steps them every
// main-loop pass, scores them and chooses the primary lane whose answers the attitude
// reference publishes, hides a lane switch from the controllers as position and yaw
// resets, converts retired parameters and forwards every query to the primary lane.
// Every input is recorded through the data layer first so that a flight can be replayed.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "estimation/ekf3/nav_ekf_source.h"
#include "estimation/ekf3/nav_filter_status.h"

class EKFGSF_yaw;
class NavEKF3_core;

class NavEKF3 {
public:
    static constexpr uint8_t MAX_CORES = 2;

    NavEKF3();
    ~NavEKF3();
    NavEKF3(const NavEKF3 &) = delete;
    NavEKF3 &operator=(const NavEKF3 &) = delete;

    static const NV_Param::GroupInfo var_info[];
    static const NV_Param::GroupInfo var_info2[];

    // EK3_ENABLE.
    NV_Int8 &enable() { return _enable; }

    // --- Control, called by the reference in the main thread ----------------------------

    bool InitialiseFilter();
    void UpdateFilter();
    void checkLaneSwitch();
    void requestYawReset();
    void resetGyroBias();
    bool resetHeightDatum();
    void setTerrainHgtStable(bool stable);
    void setPosVelYawSourceSet(uint8_t source_set);
    bool setOriginLLH(const Location &loc);
    bool pre_arm_check(bool requires_position, char *failure_msg, uint16_t failure_msg_len) const;
    void Log_Write();

    // Measurement inputs, recorded through the data layer and handed to every lane.
    void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rates, const Vector2f &body_rates, uint32_t msec,
                          const Vector3f &pos_offset, float height_override);
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_ang, float delta_time,
                            uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset);
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err, uint32_t time_ms,
                         uint16_t delay_ms, uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms);

    // --- Queries answered by the primary lane --------------------------------------------

    uint8_t activeCores() const { return num_cores; }
    bool healthy() const;
    int8_t getPrimaryCoreIndex() const { return num_cores != 0 ? int8_t(primary) : int8_t(-1); }
    int8_t getPrimaryCoreIMUIndex() const;
    uint16_t getFilterFaults() const;
    void getFilterStatus(nav_filter_status &status) const;
    bool yawAlignComplete() const;
    void getEulerAngles(Vector3f &eulers) const;
    void getRotationBodyToNED(Matrix3f &mat) const;
    void getQuaternion(Quaternion &quat) const;
    // A core index below 0 or beyond the cores means the primary.
    void getQuaternionBodyToNED(int8_t core, Quaternion &quat) const;
    void getGyroBias(int8_t core, Vector3f &gyro_bias) const;
    void getAccelBias(int8_t core, Vector3f &accel_bias) const;
    bool getLLH(Location &loc) const;
    bool getOriginLLH(Location &loc) const;
    bool getPosNE(Vector2f &pos_ne) const;
    bool getPosD(float &pos_d) const;
    void getVelNED(Vector3f &vel) const;
    float getPosDownDerivative() const;
    bool getWind(Vector3f &wind) const;
    bool getAirSpdVec(Vector3f &vel) const;
    uint8_t getActiveAirspeed() const;
    bool getHAGL(float &hagl) const;
    bool getInnovations(Vector3f &vel, Vector3f &pos, Vector3f &mag, float &tas, float &yaw) const;
    bool getVariances(float &vel, float &pos, float &hgt, Vector3f &mag, float &tas, Vector2f &offset) const;
    bool isVibrationAffected() const;
    bool getMagOffsets(uint8_t mag_idx, Vector3f &offsets) const;
    // False without cores.
    bool getStatusReport(nav_ekf_status_report &report) const;
    bool use_compass() const;
    bool using_noncompass_for_yaw() const;
    bool using_extnav_for_yaw() const;
    const EKFGSF_yaw *get_yawEstimator() const;
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) const;
    // The time (ms) and size of the last reset; 0 when there was none.
    uint32_t getLastYawResetAngle(float &yaw_angle);
    uint32_t getLastPosNorthEastReset(Vector2f &position);
    uint32_t getLastPosDownReset(float &pos_d);
    bool getHeightControlLimit(float &height) const;
    void getEkfControlLimits(float &speed_limit, float &gain_scaler) const;
    bool configuredToUseGPSForPosXY() const;

    // The lanes (null beyond the active ones) and the source sets.
    NavEKF3_core *core(uint8_t index) const;
    const NV_NavEKF_Source &sources() const { return _sources; }
    NV_NavEKF_Source &sources() { return _sources; }
    float coreRelativeError(uint8_t index) const { return index < MAX_CORES ? coreRelativeErrors[index] : 0.0f; }
    uint8_t imuFramesPerPrediction() const { return _framesPerPrediction; }
    uint32_t imuSampleIntervalUs() const { return _frameTimeUsec; }
    uint64_t imuSampleTimeUs() const { return imuSampleTime_us; }
    bool commonOriginValid() const { return common_origin_valid; }
    // A lane's new origin becomes the common one unless there is one already.
    void setCommonOrigin(const Location &loc);

    // --- Parameters (read by the lanes) --------------------------------------------------

    NV_Int8 _enable;
    NV_Float _gpsHorizVelNoise;
    NV_Float _gpsVertVelNoise;
    NV_Int16 _gpsVelInnovGate;
    NV_Float _gpsHorizPosNoise;
    NV_Int16 _gpsPosInnovGate;
    NV_Int8 _gpsGlitchRadiusMax;
    NV_Float _baroAltNoise;
    NV_Int16 _hgtInnovGate;
    NV_Int16 _hgtDelay_ms;
    NV_Float _magNoise;
    NV_Int8 _magCal;
    NV_Int16 _magInnovGate;
    NV_Float _easNoise;
    NV_Int16 _tasInnovGate;
    NV_Float _rngNoise;
    NV_Int16 _rngInnovGate;
    NV_Float _maxFlowRate;
    NV_Float _flowNoise;
    NV_Int16 _flowInnovGate;
    NV_Int8 _flowDelay_ms;
    NV_Float _gyrNoise;
    NV_Float _accNoise;
    NV_Float _gyroBiasProcessNoise;
    NV_Float _accelBiasProcessNoise;
    NV_Float _windVelProcessNoise;
    NV_Float _wndVarHgtRateScale;
    NV_Int8 _gpsCheck;
    NV_Int8 _imuMask;
    NV_Int16 _gpsCheckScaler;
    NV_Float _noaidHorizNoise;
    NV_Int8 _betaMask;
    NV_Float _yawNoise;
    NV_Int16 _yawInnovGate;
    NV_Int8 _tauVelPosOutput;
    NV_Float _magEarthProcessNoise;
    NV_Float _magBodyProcessNoise;
    NV_Int8 _useRngSwHgt;
    NV_Float _terrGradMax;
    NV_Float _bcnNoise;
    NV_Int16 _bcnInnovGate;
    NV_Int8 _bcnDelay_ms;
    NV_Float _useRngSwSpd;
    NV_Float _accBiasLim;
    NV_Int8 _magMask;
    NV_Int8 _originHgtMode;
    NV_Float _visOdmVelErrMin;
    NV_Float _visOdmVelErrMax;
    NV_Float _wencOdmVelErr;
    NV_Int8 _flowUse;
    NV_Float _hrt_filt_freq;
    NV_Int16 _mag_ef_limit;
    NV_Int8 _gsfRunMask;
    NV_Int8 _gsfUseMask;
    NV_Int8 _gsfResetMaxCount;
    NV_Float _err_thresh;
    NV_Int32 _affinity;
    NV_NavEKF_Source _sources;
    NV_Float _dragBCoefX;
    NV_Float _dragBCoefY;
    NV_Float _dragObsNoise;
    NV_Float _momentumDragCoef;
    NV_Float _ognmTestScaleFactor;
    NV_Float _baroGndEffectDeadZone;
    NV_Int8 _primary_core;
    NV_Int8 _log_level;
    NV_Float _gpsVAccThreshold;

    // Fixed tuning constants, named by use.
    static constexpr uint16_t magDelay_ms = 60;
    static constexpr uint16_t tasDelay_ms = 100;
    static constexpr uint8_t sensorIntervalMin_ms = 50;
    static constexpr uint8_t flowIntervalMin_ms = 20;
    static constexpr uint16_t flowTimeDeltaAvg_ms = 100;
    static constexpr uint16_t gpsRetryTimeUseTAS_ms = 10000;
    static constexpr float gyroBiasNoiseScaler = 2.0f;

    // EK3_AFFINITY bits.
    static constexpr int32_t AFFINITY_GPS = 1 << 0;
    static constexpr int32_t AFFINITY_BARO = 1 << 1;
    static constexpr int32_t AFFINITY_MAG = 1 << 2;
    static constexpr int32_t AFFINITY_AIRSPEED = 1 << 3;
    // EK3_OGN_HGT_MASK bit: the origin height is not replaced by the GPS reference.
    static constexpr int8_t OGN_HGT_USE_ORIGIN_ALT = 1 << 2;

    // Shared by every instance: when a lane was last unhealthy.
    static uint64_t core_last_unhealthy_us;

private:
    struct ResetRecord {
        uint32_t last_function_call;  // ms
        bool core_changed;
        uint32_t last_primary_change;  // ms
        // Whether the old primary's reset at `reset_ms` has not reached the callers yet: a
        // reset they have already been given is not passed on a second time at a switch.
        bool unreported(uint32_t reset_ms) const
        {
            return reset_ms > last_primary_change && reset_ms > last_function_call;
        }
    };

    NavEKF3_core &primary_core() const;
    NavEKF3_core *core_or_primary(int8_t index) const;
    void convert_parameters();
    void updateCoreRelativeErrors();
    bool coreBetterScore(uint8_t new_core, uint8_t current_core) const;
    void switch_lane(uint8_t new_primary, uint64_t now_us);
    void updateLaneSwitchYawResetData(uint8_t new_primary, uint8_t old_primary);
    void updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary);
    void updateLaneSwitchPosDownResetData(uint8_t new_primary, uint8_t old_primary);

    uint8_t num_cores = 0;
    uint8_t primary = 0;
    NavEKF3_core *core_array = nullptr;
    uint32_t _frameTimeUsec = 0;
    uint8_t _framesPerPrediction = 0;
    uint64_t imuSampleTime_us = 0;
    uint32_t lastLaneSwitch_ms = 0;

    ResetRecord yaw_reset_data{};
    float yaw_reset_jump = 0.0f;
    ResetRecord pos_reset_data{};
    Vector2f pos_reset_jump;
    ResetRecord pos_down_reset_data{};
    float pos_down_reset_jump = 0.0f;

    bool runCoreSelection = false;
    uint64_t lastUnhealthyTime_us = 0;
    bool coreSetupRequired[MAX_CORES]{};
    uint8_t coreImuIndex[MAX_CORES]{};
    float coreRelativeErrors[MAX_CORES]{};
    float coreErrorScores[MAX_CORES]{};
    uint64_t coreLastTimePrimary_us[MAX_CORES]{};

    Location common_EKF_origin;
    bool common_origin_valid = false;
    uint64_t last_log_frame_us = 0;
};

#pragma once

// One lane of the 24-state Kalman filter: one per inertial sensor that the front end
// selects. Every main-loop pass it reads the newest IMU sample; whenever a down-sampled
// step has completed at the delayed time horizon it predicts the states and covariance
// over that step and fuses what measurements have reached the horizon; then the output
// observer carries the delayed solution forward to the present, which is what the
// getters report.
//
// The results of the control step and the fusions (alignment flags, aiding mode,
// time-outs, test ratios) are the members of `ControlState`, which the reports read and
// which tests may set directly.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "estimation/ekf3/ekf3_buffer.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_prediction_model.h"
#include "estimation/ekf3/nav_filter_status.h"

class NavEKF3;
class NV_DAL;
class EKFGSF_yaw;

// Scratch storage shared by every lane: the lanes run one after another in the main
// thread, never concurrently.
class NavEKF_core_common {
public:
    using Matrix24 = ekf3_model::Matrix24;

    // Sets elements first..last (inclusive) of a row to zero.
    static void zero_range(float *row, uint8_t first, uint8_t last);
    void fill_scratch_variables() {}

protected:
    static Matrix24 KH;
    static Matrix24 KHP;
    static Matrix24 nextP;
    static float Kfusion[28];
};

// The working state of a lane's control step and of its velocity, position and height
// fusion; a lane resets it as one when it initialises.
struct NavEKF3_control_vars {
    bool motorsArmed = false;
    bool prevMotorsArmed = false;
    uint32_t timeAtArming_ms = 0;
    float rngAtStartOfFlight = 0.0f;
    bool gyroBiasLearned_ = false;
    uint8_t yaw_source_last = 0;
    float meaHgtAtTakeOff = 0.0f;
    Vector2f lastKnownPositionNE;
    bool flowFusionActive = false;
    bool bodyVelFusionActive = false;
    uint32_t prevFlowFuseTime_ms = 0;
    uint32_t prevBodyVelFuseTime_ms = 0;
    uint32_t lastRngBcnPassTime_ms = 0;
    uint32_t flowValidMeaTime_ms = 0;
    // GPS pre-flight checks.
    bool gpsChecksStarted = false;
    float gpsDriftNE = 0.0f;
    float gpsVertVelFilt = 0.0f;
    float gpsHorizVelFilt = 0.0f;
    Location gpsloc_prev;
    uint32_t lastPreAlignGpsCheckTime_ms = 0;
    uint32_t lastGpsVelPass_ms = 0;
    uint32_t lastGpsVelFail_ms = 0;
    uint32_t magYawResetTimer_ms = 0;
    // In-flight GPS accuracy.
    float sAccFilterState1 = 0.0f;
    float sAccFilterState2 = 0.0f;
    uint32_t lastGpsCheckTime_ms = 0;
    bool gpsSpdAccPass = false;
    bool gpsVertAccPass = false;
    bool ekfInnovationsPass = false;
    bool gpsAccuracyGoodForAltitude_ = false;
    uint32_t lastGpsInnovPassTime_ms = 0;
    uint32_t lastGpsInnovFailTime_ms = 0;
    uint32_t lastGpsVertAccPassTime_ms = 0;
    uint32_t lastGpsVertAccFailTime_ms = 0;

    // Whether the yaw estimator runs.
    bool EKFGSF_run_filterbank = false;

    // Velocity, position and height fusion.
    float velPosObs[6]{};
    float innovVelPos[6]{};
    float varInnovVelPos[6]{};
    bool fuseVelData = false;
    bool fusePosData = false;
    bool fuseHgtData = false;
    bool velPosSkipToggle = false;  // load shedding: every second step with a compass fusion
    Vector2f velResetNE;
    uint32_t lastVelReset_ms = 0;
    uint32_t badIMUdata_ms = 0;
    uint32_t goodIMUdata_ms = 0;
    float hgtMea = 0.0f;  // m, up
    float posDownObsNoise = 0.0f;
    uint8_t activeHgtSource_ = 1;
    uint8_t prevHgtSource = 1;
    uint16_t hgtRetryTime_ms = 5000;
    float baroHgtOffset_ = 0.0f;
    bool baroDataToFuse = false;
    bool rangeDataToFuse = false;
    Vector3f gpsVelInnov;
    Vector3f gpsVelVarInnov;
    uint32_t gpsVelInnovTime_ms = 0;
    uint8_t posxy_source_last = 0;
    bool posxy_source_reset = false;
    uint8_t last_gps_idx = 0;
    uint32_t lastLaunchAccelTime_ms = 0;
    uint32_t lastOriginHgtTime_ms = 0;
    uint8_t velPosFaults_ = 0;
    uint32_t terrainValidTime_ms = 0;
};

class NavEKF3_core : public NavEKF_core_common, private NavEKF3_control_vars {
public:
    static constexpr uint8_t NUM_STATES = ekf3_model::NUM_STATES;
    static constexpr uint8_t MAX_IMUS = 2;
    static constexpr float GRAVITY_MSS = ekf3_model::GRAVITY_MSS;
    static constexpr float EARTH_RATE = 7.2921e-5f;  // rad/s

    // Aiding modes.
    static constexpr uint8_t AID_ABSOLUTE = 0;
    static constexpr uint8_t AID_NONE = 1;
    static constexpr uint8_t AID_RELATIVE = 2;

    struct imu_elements {
        Vector3f delAng;      // rad
        Vector3f delVel;      // m/s
        float delAngDT;       // s
        float delVelDT;       // s
        uint32_t time_ms;
        uint8_t gyro_index;
        uint8_t accel_index;
    };
    struct output_elements {
        Quaternion quat;
        Vector3f velocity;
        Vector3f position;
    };
    struct gps_elements {
        uint32_t time_ms;
        int32_t lat;
        int32_t lng;
        float hgt;  // m above the GPS height reference
        Vector3f vel;
        uint8_t sensor_idx;
        uint8_t corrected;
        uint8_t have_vz;
    };
    struct mag_elements {
        uint32_t time_ms;
        Vector3f mag;  // gauss, body frame
    };
    struct baro_elements {
        uint32_t time_ms;
        float hgt;  // m
    };
    struct tas_elements {
        uint32_t time_ms;
        float tas;
        float tasVariance;
        uint8_t allowFusion;
    };
    struct range_elements {
        uint32_t time_ms;
        float rng;
        uint8_t sensor_idx;
    };
    struct of_elements {
        uint32_t time_ms;
        Vector2f flowRadXY;
        Vector2f flowRadXYcomp;
        Vector3f bodyRadXYZ;
        Vector3f body_offset;
        float heightOverride;
    };
    struct yaw_elements {
        uint32_t time_ms;
        float yawAng;
        float yawAngErr;
        uint8_t order;
    };

    // What the control and fusion steps decide; the reports read it and tests may set it.
    struct ControlState {
        // Set by a test that writes these results itself: then neither the control step
        // nor the velocity, position and height fusion runs.
        bool scripted;
        bool tiltAlignComplete;
        bool yawAlignComplete;
        bool magFieldLearned;
        uint8_t PV_AidingMode;
        bool onGround;
        bool inFlight;
        bool takeOffDetected;
        bool posTimeout;
        bool velTimeout;
        bool hgtTimeout;
        bool magTimeout;
        bool tasTimeout;
        bool dragTimeout;
        bool badIMUdata;
        bool validOrigin;
        bool gpsGoodToAlign;
        bool gpsAccuracyGood;
        bool flowDataValid;
        bool terrainValid;
        bool assume_zero_sideslip;
        float velTestRatio;
        float posTestRatio;
        float hgtTestRatio;
        Vector3f magTestRatio;
        float tasTestRatio;
        float yawTestRatio;
        float hgtInnovFiltState;
        Vector3f innovVelPos[2];  // velocity, position
        uint32_t lastPosPassTime_ms;
        uint32_t lastVelPassTime_ms;
        uint32_t lastHgtPassTime_ms;
        uint32_t lastTasFailTime_ms;
        uint32_t lastTasPassTime_ms;
        uint16_t gpsCheckStatus;
        // Bits 2-6 of the fault word: a fusion found a badly conditioned innovation
        // variance (set by the fusion, cleared when it works again).
        uint8_t fusionFaults;
        // The lane's own last resets: their times (ms, 0 none) and sizes.
        uint32_t lastYawReset_ms;
        float yawResetAngle;  // rad
        uint32_t lastPosReset_ms;
        Vector2f posResetNE;  // m
        uint32_t lastPosResetD_ms;
        float posResetD;  // m
    };

    explicit NavEKF3_core(NavEKF3 *frontend);
    ~NavEKF3_core();
    NavEKF3_core(const NavEKF3_core &) = delete;
    NavEKF3_core &operator=(const NavEKF3_core &) = delete;

    // --- Called by the front end -------------------------------------------------------

    bool setup_core(uint8_t imu_index, uint8_t core_index);
    bool InitialiseFilterBootstrap();
    void UpdateFilter(bool predict);

    // Measurements (flow is taken; body-frame odometry and external navigation are not
    // fused in this build).
    void writeOptFlowMeas(uint8_t rawFlowQuality, const Vector2f &rawFlowRates, const Vector2f &rawGyroRates,
                          uint32_t msecFlowMeas, const Vector3f &posOffset, float heightOverride);

    // --- Outputs -------------------------------------------------------------------------

    bool healthy() const;
    float errorScore() const;
    void getFilterStatus(nav_filter_status &status) const { status = filterStatus; }
    uint16_t getFilterFaults() const;
    void getEulerAngles(Vector3f &eulers) const;
    void getRotationBodyToNED(Matrix3f &mat) const;
    void getQuaternion(Quaternion &quat) const { quat = outputDataNew.quat; }
    void getVelNED(Vector3f &vel) const;
    float getPosDownDerivative() const;
    bool getPosNE(Vector2f &posNE) const;
    bool getPosD(float &posD) const;
    bool getPosD_local(float &posD) const;
    bool getLLH(Location &loc) const;
    bool getOriginLLH(Location &loc) const;
    bool getHAGL(float &hagl) const;
    void getGyroBias(Vector3f &gyroBias) const;
    void getAccelBias(Vector3f &accelBias) const;
    bool getWind(Vector3f &wind) const;
    bool getAirSpdVec(Vector3f &vel) const;
    void getMagNED(Vector3f &magNED) const { magNED = stateVec(16) * 1000.0f; }
    void getMagXYZ(Vector3f &magXYZ) const { magXYZ = stateVec(19) * 1000.0f; }
    bool getMagOffsets(uint8_t mag_idx, Vector3f &magOffsets) const;
    uint8_t getActiveAirspeed() const { return selected_airspeed; }
    bool getInnovations(Vector3f &velInnov, Vector3f &posInnov, Vector3f &magInnov, float &tasInnov,
                        float &yawInnov) const;
    bool getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                      Vector2f &offset) const;
    uint32_t getLastYawResetAngle(float &yawAng) const;
    uint32_t getLastPosNorthEastReset(Vector2f &pos) const;
    uint32_t getLastPosDownReset(float &posD) const;
    void getEkfControlLimits(float &ekfGndSpdLimit, float &ekfNavVelGainScaler) const;
    bool getHeightControlLimit(float &height) const;
    uint8_t getFramesSincePredict() const { return framesSincePredict; }
    const char *prearm_failure_reason() const;
    void getStatusReport(nav_ekf_status_report &report) const;
    bool getOptFlowSample(uint32_t &timeStamp_ms, Vector2f &flowRate, Vector2f &bodyRate, Vector2f &losPred) const;
    void Log_Write(uint64_t time_us);

    uint8_t getIMUIndex() const { return imu_index; }
    bool have_aligned_tilt() const { return control.tiltAlignComplete; }
    bool have_aligned_yaw() const { return control.yawAlignComplete; }
    bool statesInitialised() const { return statesInitialised_; }
    bool use_compass() const;
    bool using_extnav_for_yaw() const { return false; }
    bool isVibrationAffected() const { return false; }
    const EKFGSF_yaw *get_yawEstimator() const { return yawEstimator; }
    bool resetHeightDatum();
    void setPosVelYawSourceSet(uint8_t) {}
    bool checkForYawReset() { return false; }

    ControlState &control_state() { return control; }
    const ControlState &control_state() const { return control; }

    // --- Prediction and covariance upkeep ------------------------------------------------

    void UpdateStrapdownEquationsNED();
    // Null: one prediction step; else re-initialises the quaternion covariance from the
    // three earth-frame rotation variances (rad^2).
    void CovariancePrediction(const Vector3f *rotVarVecPtr);
    void CovarianceInit();
    void ConstrainStates();
    void ConstrainVariances();
    void ForceSymmetry();
    static void zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last);
    static void zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last);
    void calcTiltErrorVariance();
    float tiltErrorVariance() const { return tiltErrorVariance_; }

    void correctDeltaAngle(Vector3f &delAng, float delAngDT, uint8_t gyro_index) const;
    void correctDeltaVelocity(Vector3f &delVel, float delVelDT, uint8_t accel_index) const;
    void StoreOutputReset();
    void StoreQuatRotate(const Quaternion &deltaQuat);
    static void calcEarthRateNED(Vector3f &omega, int32_t latitude);
    void moveEKFOrigin();
    void calcOutputStates();
    void updateFilterStatus();

    // --- Measurement intake --------------------------------------------------------------

    void readIMUData();
    void update_sensor_selection();
    void readGpsData();
    void readGpsYawData();
    void readBaroData();
    void readMagData();
    void readRangeFinder();
    void readAirSpdData();
    void learnInactiveBiases();
    void updateMovementCheck();
    void updateTimingStatistics();
    bool tryChangeCompass();

    // --- Read access for the tests and the benchmark -------------------------------------

    float state(uint8_t i) const { return statesArray[i]; }
    float &state(uint8_t i) { return statesArray[i]; }
    const Matrix24 &covariance() const { return P; }
    Matrix24 &covariance() { return P; }
    uint8_t stateIndexLim() const { return stateIndexLim_; }
    void setStateIndexLim(uint8_t lim) { stateIndexLim_ = lim; }
    struct Inhibits {
        bool dAngBias;
        bool dVelBias;
        bool mag;
        bool wind;
    };
    Inhibits &inhibits() { return inhibit; }
    const imu_elements &imuDataDelayed() const { return imuDataDelayed_; }
    const imu_elements &imuDataNew() const { return imuDataNew_; }
    const output_elements &outputDataNew_() const { return outputDataNew; }
    const output_elements &outputDataDelayed_() const { return outputDataDelayed; }
    float dtEkfAvg() const { return dtEkfAvg_; }
    float dtIMUavg() const { return dtIMUavg_; }
    bool runUpdates() const { return runUpdates_; }
    uint8_t imuBufferLength() const { return imu_buffer_length; }
    uint8_t obsBufferLength() const { return obs_buffer_length; }
    const EKF_obs_buffer_t<gps_elements> &gpsBuffer() const { return storedGPS; }
    const EKF_obs_buffer_t<mag_elements> &magBuffer() const { return storedMag; }
    const EKF_obs_buffer_t<baro_elements> &baroBuffer() const { return storedBaro; }
    float gpsNoiseScaler() const { return gpsNoiseScaler_; }
    float gpsSpdAccuracy() const { return gpsSpdAccuracy_; }
    float gpsPosAccuracy() const { return gpsPosAccuracy_; }
    float gpsHgtAccuracy() const { return gpsHgtAccuracy_; }
    uint16_t vertVelVarClipCounter() const { return vertVelVarClipCounter_; }
    void setVertVelVarClipCounter(uint16_t n) { vertVelVarClipCounter_ = n; }
    const Vector3f &accelPosOffsetNED() const { return velOffsetNED; }
    const Quaternion &stateQuat() const { return stateQuat_(); }
    void setStateQuat(const Quaternion &q);
    Vector3f stateVec(uint8_t first) const
    {
        return Vector3f(statesArray[first], statesArray[first + 1], statesArray[first + 2]);
    }
    void setStateVec(uint8_t first, const Vector3f &v);
    bool onGroundNotMoving() const { return onGroundNotMoving_; }
    uint8_t selectedCompass() const { return magSelectIndex; }


    // --- Magnetometer and yaw fusion -----------------------------------------------------

    enum class yawFusionMethod : uint8_t {
        MAGNETOMETER = 0,  // yaw computed from the compass
        GPS = 1,
        GSF = 2,        // the Gaussian-sum yaw estimator
        STATIC = 3,     // hold the last heading while not moving
        PREDICTED = 4,  // the observation equals the prediction
    };
    enum class rotationOrder : uint8_t {
        TAIT_BRYAN_321 = 0,
        TAIT_BRYAN_312 = 1,
    };

    // The alignment, reset and bookkeeping state of the heading; the control steps read and
    // write it too, and tests set it directly.
    struct MagYawState {
        bool finalInflightYawInit;  // the in-flight yaw alignment 2.5 m above take-off is done
        bool finalInflightMagInit;  // the in-flight field alignment is done
        bool magStateInitialised;   // the field states have been set once
        bool magYawResetRequest;
        bool gpsYawResetRequest;
        bool yawSourceChanged;  // set when the source set's yaw source changes
        float posDownAtTakeoff;  // m; the down position at the last moment on the ground
        // At the last magnetic reset.
        float posDownAtLastMagReset;
        Quaternion quatAtLastMagReset;
        float yawInnovAtLastMagReset;
        Quaternion prevQuatMagReset;  // the quaternion of the previous step
        uint8_t magYawAnomallyCount;
        // Innovations (predicted - measured), their variances and health.
        Vector3f innovMag;  // gauss
        Vector3f varInnovMag;
        float innovYaw;  // rad
        bool magHealth;  // the last magnetometer or yaw fusion passed its gate
        bool magFusePerformed;  // the magnetometer was fused in this step
        bool badYawFusion;
        bool badDeclinationFusion;
        // GPS yaw.
        uint32_t lastSynthYawTime_ms;
        uint32_t lastGpsYawSample_ms;
        uint32_t lastGpsYawFusionTime_ms;
        bool yawFallbackActive;
        bool magBiasLearnedFromGps;
        uint8_t magBiasLearnCount;
        uint8_t gpsVelAlignCount;
        uint32_t gpsVelAlignSample_ms;  // the GPS sample the count last took
        uint32_t lastNonCompassYawReset_ms;  // 0: the yaw was last set from the compass
        // The yaw estimator.
        uint8_t EKFGSF_yaw_valid_count;  // consecutive valid estimator yaws, at most 5
        uint8_t EKFGSF_yaw_reset_count;
        uint32_t EKFGSF_yaw_reset_ms;
        uint32_t EKFGSF_yaw_reset_request_ms;
        // The field states' variances, kept while they are learned.
        float savedFieldVariances[6];
    };
    MagYawState &mag_state() { return mag; }
    const MagYawState &mag_state() const { return mag; }

    void SelectMagFusion();
    void controlMagYawReset();
    void FuseMagnetometer();
    void FuseDeclination(float declErr);
    bool fuseEulerYaw(yawFusionMethod method);
    void resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order);
    void setYawFromMag();
    void resetMagFieldStates();
    void recordMagReset();
    void alignMagStateDeclination();
    void alignYawAngle(const yaw_elements &yawAngData);
    bool EKFGSF_getYaw(float &yaw, float &yawVariance) const;
    bool learnMagBiasFromGPS();
    void getEarthFieldTable(const Location &loc);
    void checkUpdateEarthField();
    float MagDeclination() const;
    void bestRotationOrder(rotationOrder &order) const;
    // Marks the yaw aligned and, in flight, the final in-flight yaw alignment done.
    void recordYawReset();

    bool haveTableEarthField() const { return have_table_earth_field; }
    const Vector3f &tableEarthField() const { return table_earth_field_ga; }
    float tableDeclination() const { return table_declination; }
    bool magStateResetRequested() const { return magStateResetRequest; }
    void requestMagStateReset() { magStateResetRequest = true; }
    mag_elements &magDataDelayed_() { return magDataDelayed; }
    yaw_elements &yawAngDataDelayed_() { return yawAngDataDelayed; }
    yaw_elements &yawAngDataStatic_() { return yawAngDataStatic; }
    bool &magFieldLearnedInFlight_() { return magFieldLearnedInFlight; }

    // --- Control: flight detection, state learning, alignment, aiding modes, GPS checks --

    // The data a state reset takes: the best fresh data, or GPS even when not fresh.
    enum class resetDataSource : uint8_t { DEFAULT = 0, GPS = 1 };

    void controlFilterModes();
    void detectFlight();
    void setWindMagStateLearningMode();
    void checkAttitudeAlignmentStatus();
    void setAidingMode();
    void setYawSource();
    void checkGyroCalStatus();
    void updateStateIndexLim();
    void calcGpsGoodToAlign();
    void calcGpsGoodForFlight();
    void detectOptFlowTakeoff();
    bool using_noncompass_for_yaw() const;
    bool assume_zero_sideslip() const;
    bool useAirspeed() const;
    bool readyToUseGPS() const;
    bool readyToUseOptFlow() const;
    static float InitialGyroBiasUncertainty();
    uint8_t effective_magCal() const;
    bool setOriginLLH(const Location &loc);
    // Takes `loc` as the origin unless one exists (the GPS intake's way in).
    bool setOrigin(const Location &loc);
    void resetGyroBias();
    void setTerrainHgtStable(bool val) { terrainHgtStable = val; }
    void EKFGSF_requestYawReset();
    void runYawEstimatorPrediction();
    void runYawEstimatorCorrection();

    // Read access to the control state for the tests.
    uint8_t yawSourceInUse() const { return yaw_source_last; }
    bool gyroBiasLearned() const { return gyroBiasLearned_; }
    float gpsDriftFilter() const { return gpsDriftNE; }
    float gpsHorizVelFilter() const { return gpsHorizVelFilt; }
    float gpsSpeedAccuracyFilter(uint8_t i) const { return i == 0 ? sAccFilterState1 : sAccFilterState2; }
    bool gpsAccuracyGoodForAltitude() const { return gpsAccuracyGoodForAltitude_; }

    // --- Velocity, position and height fusion ----------------------------------------------

    void SelectVelPosFusion();
    void selectHeightForFusion();
    void FuseVelPosNED();
    void ResetVelocity(resetDataSource source);
    void ResetPosition(resetDataSource source);
    void ResetHeight();
    void ResetPositionNE(float posN, float posE);
    void ResetPositionD(float posD);
    void CorrectGPSForAntennaOffset(gps_elements &gps_data) const;
    void CalculateVelInnovationsAndVariances(const Vector3f &velocity, float noise, float accelScale,
                                             Vector3f &innovations, Vector3f &variances) const;
    void calcFiltBaroOffset();
    void correctEkfOriginHeight();

    // The observation bits of `velPosFaults`: a fusion refused as numerically unhealthy.
    static constexpr uint8_t FAULT_VEL_N = 1U << 0;
    static constexpr uint8_t FAULT_POS_D = 1U << 5;

    // Read access to the fusion state for the tests.
    uint8_t activeHgtSource() const { return activeHgtSource_; }
    // The IMU whose gyro the lane uses, and the delta-angle bias it keeps for gyro i.
    uint8_t activeGyroIndex() const { return gyro_index_active; }
    const Vector3f &storedGyroBias(uint8_t i) const { return inactiveGyroBias[i < MAX_IMUS ? i : 0]; }
    float measuredHeight() const { return hgtMea; }
    float heightObsNoise() const { return posDownObsNoise; }
    float baroHgtOffset() const { return baroHgtOffset_; }
    float heightInnovation() const { return innovVelPos[5]; }
    const float *velPosInnovations() const { return innovVelPos; }
    const float *velPosInnovVariances() const { return varInnovVelPos; }
    uint8_t velPosFaults() const { return velPosFaults_; }
    double gpsHeightReference() const { return ekfGpsRefHgt; }
    float originHeightVariance() const { return ekfOriginHgtVar; }
    uint32_t lastVelReset(Vector2f &velNE) const
    {
        velNE = velResetNE;
        return lastVelReset_ms;
    }
    const Vector2f &lastKnownPosition() const { return lastKnownPositionNE; }

    // The yaw alignments from GPS velocity and from the yaw estimator.
    void realignYawGPS(bool emergency);
    bool EKFGSF_resetMainFilterYaw(bool emergency);

    // --- Optical flow, terrain and air data --------------------------------------------

    // The flow fusion and the terrain estimator (whose state and variance are
    // `terrainState` and `Popt`); tests read and set it.
    struct FlowTerrainState {
        bool terrainStateInhibited;
        uint32_t timeAtLastAuxEKF_ms;  // the terrain's last process-noise step
        Vector2f prevPosNE;            // and the horizontal position then
        float innovRng;                // m
        float varInnovRng;
        float auxRngTestRatio;
        float auxFlowTestRatio[2];
        float auxFlowObsInnov[2];  // rad/s
        float R_LOS;               // flow noise variance
        float flowVarInnov[2];
        float flowInnov[2];
        float flowTestRatio[2];
        uint8_t flowFaults;  // bit 0 x, bit 1 y: an ill-conditioned or unhealthy update
        bool flowSkipToggle;
        // The last flow sample fused or tried, for the flow sensor's calibrator.
        bool haveSample;
        uint32_t sample_ms;
        Vector2f sampleFlowRate;
        Vector2f sampleBodyRate;
        Vector2f sampleLosPred;
    };
    // The airspeed and synthetic sideslip fusions.
    struct AirDataState {
        float innovVtas;  // m/s
        float varInnovVtas;
        float innovBeta;  // rad
        bool windStatesOnly;
        uint32_t prevBetaDragStep_ms;
        bool tasSkipToggle;
        bool betaSkipToggle;
    };
    FlowTerrainState &flow_state() { return flowTerrain; }
    const FlowTerrainState &flow_state() const { return flowTerrain; }
    AirDataState &air_state() { return airData; }
    float &terrain() { return terrainState; }
    float &terrainVariance() { return Popt; }
    float rangeOnGround() const { return rngOnGnd; }
    tas_elements &tasDataDelayed_() { return tasDataDelayed; }
    bool &useDefaultAirspeed_() { return useDefaultAirspeed; }
    bool flowFusionActive_() const { return flowFusionActive; }

    // The floating-point operations of the lane's filter steps (the covariance prediction
    // and every scalar update, counted exactly from their sizes), for the cost benchmark.
    struct CostTally {
        uint32_t steps;
        uint64_t flops;
        uint32_t worstStep;
    };
    const CostTally &costTally() const { return cost; }

    static constexpr uint8_t FAULT_AIRSPEED = 1U << 5;
    static constexpr uint8_t FAULT_SIDESLIP = 1U << 6;

    void SelectFlowFusion();
    void EstimateTerrainOffset(const of_elements &ofDataDelayed);
    void FuseOptFlow(const of_elements &ofDataDelayed, bool really_fuse);
    void SelectTasFusion();
    void FuseAirspeed();
    void SelectBetaDragFusion();
    void FuseSideslip();

private:
    friend class NavEKF3;

    // The filter's parameters and constants.
    const NavEKF3 &fe() const { return *frontend; }
    NV_DAL &dal;

    const Quaternion &stateQuat_() const { return *reinterpret_cast<const Quaternion *>(&statesArray[0]); }

    void InitialiseVariables();
    void InitialiseVariablesMag();
    void readDeltaVelocity(uint8_t ins_index, Vector3f &dVel, float &dVel_dt);
    void readDeltaAngle(uint8_t ins_index, Vector3f &dAng, float &dAng_dt);
    void updateDelVelBiasHold();
    void reinitialiseQuaternionCovariance(const Vector3f &rotVarVec);
    bool MagTableConstrain();
    void update_mag_selection();
    void update_airspeed_selection();
    void writeTimingLog(uint64_t time_us);
    void writeMovementLog(uint64_t time_us);
    bool yawEstimatorUsable() const;
    void selectLaunchVelocityFusion();
    void selectActiveHeightSource();
    // A downward rangefinder whose last sample was stored less than 500 ms ago.
    bool rangeFinderDataIsFresh() const;
    void detectBadImuData(const float R_OBS[6]);
    void checkPositionInnovations(const float R_CHECK[6]);
    void checkVelocityInnovations(const float R_CHECK[6]);
    void checkHeightInnovations(float R);
    void fuseScalarObservation(uint8_t obsIndex, float innovation, float varInnov);
    bool gpsFreshForReset(resetDataSource source) const;
    static Location gps_location(const gps_elements &gps);
    uint32_t imuSampleTime_ms() const { return imuSampleTime_ms_; }

    NavEKF3 *frontend;
    uint8_t imu_index = 0;
    uint8_t gyro_index_active = 0;
    uint8_t accel_index_active = 0;
    uint8_t core_index = 0;
    uint8_t imu_buffer_length = 0;
    uint8_t obs_buffer_length = 0;
    uint8_t flow_buffer_length = 0;

    // States and covariance.
    float statesArray[NUM_STATES];
    Matrix24 P;
    uint8_t stateIndexLim_ = 23;
    Inhibits inhibit{};
    bool lastInhibitMagStates = false;
    bool needMagBodyVarReset = false;
    bool needEarthBodyVarReset = false;
    Vector3f inactiveGyroBias[MAX_IMUS];   // delta-angle bias per IMU, rad
    Vector3f inactiveAccelBias[MAX_IMUS];  // delta-velocity bias per IMU, m/s
    struct DelVelBiasHold {
        bool held;
        float variance;
    } dvelBiasHold[3]{};
    uint16_t vertVelVarClipCounter_ = 0;

    // Time steps.
    float dtIMUavg_ = 0.0025f;
    float dtEkfAvg_ = 0.012f;
    float dt = 0.0f;  // covariance step of the current prediction
    uint8_t localFilterTimeStep_ms = 12;
    uint32_t imuSampleTime_ms_ = 0;

    // IMU records.
    imu_elements imuDataNew_{};
    imu_elements imuDataDownSampledNew{};
    Quaternion imuQuatDownSampleNew;
    imu_elements imuDataDelayed_{};
    Vector3f delAngCorrected;
    Vector3f delVelCorrected;
    uint8_t framesSincePredict = 0;
    bool runUpdates_ = false;
    bool startPredictEnabled = false;

    Matrix3f prevTnb;
    Vector3f earthRateNED;
    Vector3f accNavMag3;  // the last step's NED acceleration
    Vector3f accNavLpf;
    float accNavMag = 0.0f;
    float accNavMagHoriz = 0.0f;
    float hgtRate = 0.0f;
    float tiltErrorVariance_ = 0.0f;

    // Optical-flow delta-angle accumulator of the strapdown.
    Vector3f delAngBodyOF;
    float delTimeOF = 0.0f;

    // Origin.
    Location EKF_origin;
    double ekfGpsRefHgt = 0.0;  // m; the one double: the GPS height reference
    float ekfOriginHgtVar = 0.0f;
    uint32_t lastOriginMoveTime_ms = 0;
    bool statesInitialised_ = false;
    uint32_t bootstrapStart_ms = 0;
    bool bootstrapStarted = false;
    uint32_t ekfStartTime_ms = 0;
    uint32_t lastFilterOk_ms = 0;
    bool terrainHgtStable = true;
    float terrainState = 0.0f;
    float Popt = 0.0f;  // terrain variance
    float rngOnGnd = 0.05f;
    bool prevOnGround = true;
    bool prevInFlight = false;
    uint8_t PV_AidingModePrev = AID_NONE;
    uint8_t effectiveMagCal = 0;

    ControlState control{};
    nav_filter_status filterStatus{};

    // Output observer.
    output_elements outputDataNew{};
    output_elements outputDataDelayed{};
    Vector3f delAngCorrection;
    Vector3f velErrintegral;
    Vector3f posErrintegral;
    float badImuVelErrIntegral = 0.0f;
    float vertCompFiltState_pos = 0.0f;
    float vertCompFiltState_vel = 0.0f;
    float vertCompFiltState_acc = 0.0f;
    float outputTrackError[3]{};  // angle, velocity, position
    Vector3f velOffsetNED;
    Vector3f posOffsetNED;


    // Buffers.
    EKF_IMU_buffer_t<imu_elements> storedIMU;
    EKF_IMU_buffer_t<output_elements> storedOutput;
    EKF_obs_buffer_t<gps_elements> storedGPS;
    EKF_obs_buffer_t<mag_elements> storedMag;
    EKF_obs_buffer_t<baro_elements> storedBaro;
    EKF_obs_buffer_t<tas_elements> storedTAS;
    EKF_obs_buffer_t<range_elements> storedRange;
    EKF_obs_buffer_t<of_elements> storedOF;
    EKF_obs_buffer_t<yaw_elements> storedYawAng;

    // Measurement intake.
    uint8_t selected_gps = 0;
    uint8_t preferred_gps = 0;
    uint8_t selected_baro = 0;
    uint8_t selected_airspeed = 0;
    uint8_t magSelectIndex = 0;
    uint32_t lastTimeGpsReceived_ms = 0;
    uint32_t lastGpsYawTime_ms = 0;
    uint32_t lastBaroReceived_ms = 0;
    uint32_t lastMagUpdate_us = 0;
    uint32_t lastMagRead_ms = 0;
    uint32_t lastTasReceived_ms = 0;
    uint32_t lastRngMeasTime_ms = 0;
    uint32_t lastRngPush_ms = 0;
    uint32_t flowMeaTime_ms = 0;
    uint32_t lastOfAccept_ms = 0;
    uint32_t lastHealthyMagTime_ms = 0;
    uint32_t lastLearnOffsetsTime_ms = 0;
    uint32_t lastInitTime_ms = 0;
    float gpsSpdAccuracy_ = 0.0f;
    float gpsPosAccuracy_ = 0.0f;
    float gpsHgtAccuracy_ = 0.0f;
    float gpsNoiseScaler_ = 1.0f;
    bool useGpsVertVel = false;
    bool gpsDataToFuse = false;
    bool gpsDataReceived = false;
    bool magDataToFuse = false;
    bool magStateResetRequest = false;
    bool allMagSensorsFailed = false;
    bool magFieldLearnedInFlight = false;
    bool consistentMagData = false;
    bool have_table_earth_field = false;
    Vector3f table_earth_field_ga;
    Vector3f lastMagOffsets;
    bool lastMagOffsetsValid = false;
    Vector2f flowGyroBias;
    float storedRngMeas[2][3]{};
    uint32_t storedRngMeasTime_ms[2][3]{};
    uint8_t rngMeasIndex[2]{};
    range_elements rangeDataNew{};
    tas_elements tasDataDelayed{};
    bool tasDataToFuse = false;
    bool useDefaultAirspeed = false;
    uint8_t gpsCheckByte = 0;  // bit 1: waiting for a 3-D fix
    char prearm_fail_string[41]{};

    // Movement check.
    Vector3f gyro_prev;
    Vector3f accel_prev;
    float gyro_diff = 0.0f;
    float accel_diff = 0.0f;
    bool onGroundNotMoving_ = false;
    uint32_t lastMoveCheckLogTime_ms = 0;

    // Timing statistics.
    struct {
        uint32_t count;
        float dtIMUavg_min, dtIMUavg_max;
        float dtEKFavg_min, dtEKFavg_max;
        float delAngDT_min, delAngDT_max;
        float delVelDT_min, delVelDT_max;
    } timing{};
    bool timingStatsReset = true;
    uint32_t lastTimingLogTime_ms = 0;
    uint32_t lastVarianceLogTime_ms = 0;


    // Magnetometer and yaw fusion (the public block above).
    MagYawState mag{};
    mag_elements magDataDelayed{};
    yaw_elements yawAngDataDelayed{};
    yaw_elements yawAngDataStatic{};
    float table_declination = 0.0f;  // rad
    // The yaw of the delayed magnetometer sample with the state's roll and pitch in `order`.
    float yawFromMagSample(rotationOrder order) const;
    rotationOrder yawFusionOrder() const;
    // The yaw estimator may reset this lane's yaw (an emergency reset only so many times).
    bool gsfResetAllowed(bool emergency) const;
    // The synthetic yaw step shared by the yaw estimator and the sources without a compass.
    void fuseSyntheticYaw(bool tryEstimator);
    // A pending magnetic yaw reset (with its texts) and then a pending field reset.
    void performMagResets(bool finalRequest, bool interimRequest);
    // Zeroes the gains of states a fusion may not correct (a vertical observation may
    // correct the accelerometer biases without aiding too).
    void zeroInhibitedGains(float K[NUM_STATES], bool verticalObservation = false) const;
    // The sparse update of a healthy scalar observation: P, symmetry, variances, states.
    void applyScalarUpdate(const float K[NUM_STATES], float innovation);
    void normaliseQuat();

    // The samples at the horizon that this step fuses.
    gps_elements gpsDataNew{};  // the newest sample taken in
    gps_elements gpsDataDelayed{};
    baro_elements baroDataDelayed{};
    range_elements rangeDataDelayed{};

    // Optical flow, terrain and air data (the public block above).
    static constexpr uint8_t MAG_H_ENTRIES = 8;
    CostTally cost{};
    uint32_t stepFlops_ = 0;
    uint8_t updateHEntries_ = MAG_H_ENTRIES;  // of the next scalar update
    void noteUpdate(uint8_t hEntries, uint32_t modelFlops)
    {
        updateHEntries_ = hEntries;
        stepFlops_ += modelFlops;
    }
    FlowTerrainState flowTerrain{};
    AirDataState airData{};
    // Whether a fusion may skip this step: the compass was fused in it on a fast loop.
    bool shedLoad(bool &toggle) const;
    // The flow observation's noise variance.
    float flowNoiseVariance() const;
    // The terrain lies at least the range-on-ground below the vehicle.
    void terrainBelowVehicle();
    // Zeroes the gains the air-data fusions may not change: with `mainStates` false all but
    // the wind's.
    void zeroAirDataGains(float K[NUM_STATES], bool mainStates) const;
    // The sparse update of an air-data observation (no numerical health test).
    void fuseAirDataObservation(const ekf3_mag_model::SparseH &h, float innovation, float varInnov, bool mainStates);

    EKFGSF_yaw *yawEstimator = nullptr;
    // One text for every lane waiting for the receiver.
    static uint32_t lastGpsConfigWarning_ms;
};

// The air-data fusions of a lane: the true airspeed and, for vehicles that fly forward
// without sideslip, a synthetic zero sideslip. Both observe the wind states; while the
// vehicle is navigating otherwise they may be held to the wind alone.
#include <math.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_flow_air_model.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;
using ekf3_util::sq;

namespace {

// A prediction not above this speed is not fused at all: FuseAirspeed returns before it touches
// the covariance, the test ratio or the timeouts.
constexpr float TAS_PRED_MIN = 1.0f;          // m/s
constexpr uint32_t TAS_TIMEOUT_MS = 5000;     // without an airspeed pass
constexpr uint32_t DEAD_RECKONING_MS = 1000;  // without a velocity or position pass
constexpr uint32_t BETA_INTERVAL_MS = 100;
constexpr float BETA_FORWARD_MIN = 5.0f;  // m/s of body-forward air speed
// A standard deviation of about 0.17 rad, or 10 degrees, so a slight real sideslip fits the zero
// sideslip observation.
constexpr float R_BETA = 0.03f;           // rad^2
constexpr float BETA_INNOV_CLIP = 0.5f;   // rad

constexpr int8_t BETA_MASK_ALWAYS = 1 << 0;    // fuse into every state, not the wind alone
constexpr int8_t BETA_MASK_NO_YAW = 1 << 1;    // without a yaw source, count as dead reckoning

}  // namespace

// A zero gain leaves its state uncorrected. Without `mainStates` indices 0 to 21 are cleared and
// only the wind, 22 and 23, learns; otherwise only the inhibited biases and field states are held.
void NavEKF3_core::zeroAirDataGains(float K[NUM_STATES], bool mainStates) const
{
    if (!mainStates) {
        zero_range(K, 0, 21);
        return;
    }
    if (inhibit.dAngBias) {
        zero_range(K, 10, 12);
    }
    if (inhibit.dVelBias) {
        zero_range(K, 13, 15);
    }
    if (inhibit.mag) {
        zero_range(K, 16, 21);
    }
}

void NavEKF3_core::fuseAirDataObservation(const ekf3_mag_model::SparseH &h, float innovation, float varInnov,
                                          bool mainStates)
{
    noteUpdate(h.n, 0);
    float PHt[NUM_STATES];
    ekf3_mag_model::pht(P, h, stateIndexLim_, PHt);
    float K[NUM_STATES];
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        K[i] = PHt[i] / varInnov;
    }
    // The gains are cleared before the covariance product is formed, so the states and the
    // covariance are updated with the same gains.
    zeroAirDataGains(K, mainStates);
    ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP);
    applyScalarUpdate(K, innovation);
    normaliseQuat();
}

void NavEKF3_core::SelectTasFusion()
{
    if (shedLoad(airData.tasSkipToggle)) {
        return;
    }
    readAirSpdData();
    // The prediction is ground velocity less wind, so a sample is of no use here until
    // setWindMagStateLearningMode has released the wind states.
    if (tasDataToFuse && statesInitialised_ && !inhibit.wind) {
        FuseAirspeed();
    }
}

void NavEKF3_core::FuseAirspeed()
{
    ControlState &c = control;
    const float vel[3] = {statesArray[4], statesArray[5], statesArray[6]};
    const float wind[2] = {statesArray[22], statesArray[23]};
    const float predicted = ekf3_flow_air_model::airspeed_predict(vel, wind);
    stepFlops_ += ekf3_flow_air_model::airspeed_model_flops();
    ekf3_mag_model::SparseH h;
    // The negated comparison also turns away a NaN prediction, which a plain `<=` test would let
    // through.
    if (!(predicted > TAS_PRED_MIN) || !ekf3_flow_air_model::airspeed_jacobian(vel, wind, h)) {
        return;
    }
    airData.innovVtas = predicted - tasDataDelayed.tas;
    airData.varInnovVtas = ekf3_mag_model::hpht(P, h) + tasDataDelayed.tasVariance;
    // The projected state variance cannot be negative in a valid covariance, so a sum below the
    // measurement variance alone shows that P has broken down; it is initialised again instead of
    // being used.
    if (airData.varInnovVtas < tasDataDelayed.tasVariance) {
        CovarianceInit();
        c.fusionFaults |= FAULT_AIRSPEED;
        return;
    }
    c.fusionFaults &= uint8_t(~FAULT_AIRSPEED);

    const uint32_t now = imuSampleTime_ms_;
    // The gate is in hundredths of a standard deviation and never less than one. With a gate of
    // 300, an innovation of 6 m/s and a variance of 4, the ratio is 36 / (9 * 4) = 1, which just
    // fails.
    c.tasTestRatio = sq(airData.innovVtas) / (sq(max_of(0.01f * float(fe()._tasInnovGate.get()), 1.0f)) *
                                             airData.varInnovVtas);
    c.tasTimeout = now - c.lastTasPassTime_ms > TAS_TIMEOUT_MS;
    const bool allowed = tasDataDelayed.allowFusion != 0;
    const bool pass = c.tasTestRatio < 1.0f;
    // A failing sample is still fused during bad IMU data, or once airspeed and position have both
    // timed out, so that the lane can recover. The pass time is stamped then too, and
    // setAidingMode reads it as airspeed aiding.
    if (allowed && (pass || c.badIMUdata || (c.tasTimeout && c.posTimeout))) {
        c.lastTasPassTime_ms = now;
        fuseAirDataObservation(h, airData.innovVtas, airData.varInnovVtas, allowed && !airData.windStatesOnly);
    }
    c.lastTasFailTime_ms = !pass && !c.badIMUdata ? now : 0;
}

void NavEKF3_core::SelectBetaDragFusion()
{
    if (shedLoad(airData.betaSkipToggle)) {
        return;
    }
    const uint32_t now = imuSampleTime_ms_;
    const int8_t mask = fe()._betaMask.get();
    bool deadReckoning =
        now - control.lastVelPassTime_ms > DEAD_RECKONING_MS && now - control.lastPosPassTime_ms > DEAD_RECKONING_MS;
    if (!use_compass() && !using_noncompass_for_yaw() && (mask & BETA_MASK_NO_YAW) != 0) {
        deadReckoning = true;
    }
    if (!assume_zero_sideslip() || inhibit.wind || now - airData.prevBetaDragStep_ms < BETA_INTERVAL_MS) {
        return;
    }
    // FuseAirspeed and FuseSideslip both read this flag. It keeps its value between passes, so
    // SelectTasFusion works with the last decision made here.
    airData.windStatesOnly = !deadReckoning && (mask & BETA_MASK_ALWAYS) == 0;
    if (useDefaultAirspeed) {
        FuseAirspeed();
    }
    FuseSideslip();
    airData.prevBetaDragStep_ms = now;
}

void NavEKF3_core::FuseSideslip()
{
    const float vel[3] = {statesArray[4], statesArray[5], statesArray[6]};
    const float wind[2] = {statesArray[22], statesArray[23]};
    const Vector3f airBody = prevTnb * Vector3f(vel[0] - wind[0], vel[1] - wind[1], vel[2]);
    // Sideslip is taken as sideways over forward air speed, so the forward part must be well away
    // from zero. NaN is rejected as well.
    if (!(airBody.x > BETA_FORWARD_MIN)) {
        return;
    }
    stepFlops_ += ekf3_flow_air_model::sideslip_model_flops();
    ekf3_mag_model::SparseH h;
    if (!ekf3_flow_air_model::sideslip_jacobian(statesArray, vel, wind, h)) {
        control.fusionFaults |= FAULT_SIDESLIP;
        return;
    }
    const float varInnov = ekf3_mag_model::hpht(P, h) + R_BETA;
    if (varInnov < R_BETA) {
        CovarianceInit();
        control.fusionFaults |= FAULT_SIDESLIP;
        return;
    }
    control.fusionFaults &= uint8_t(~FAULT_SIDESLIP);
    // The observation is zero, so the predicted angle is itself the innovation: 20 m/s forward and
    // 2 m/s sideways give 0.1 rad. The clip bounds what one step can correct.
    airData.innovBeta = constrain_float(airBody.y / airBody.x, -BETA_INNOV_CLIP, BETA_INNOV_CLIP);
    fuseAirDataObservation(h, airData.innovBeta, varInnov, !airData.windStatesOnly);
}

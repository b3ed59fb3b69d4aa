// The optical-flow fusion of a lane and its one-state terrain estimator: which flow and
// range data reach the horizon this step, the terrain's process noise and its range and
// flow updates, and the sequential fusion of the two line-of-sight rates into the main
// states.
#include <math.h>

#include "core/math/math_util.h"
#include "board/hal/gcs_text.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_flow_air_model.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::has_offset;
using ekf3_util::max_of;
using ekf3_util::min_of;
using ekf3_util::sq;

namespace {

using SourceXY = NV_NavEKF_Source::SourceXY;
using SourceZ = NV_NavEKF_Source::SourceZ;

// Below this down component of the body z axis the sensor looks too far sideways.
constexpr float DCM33_FLOW_MIN = 0.71f;
// A flow sample is valid this long after it reached the horizon, ms.
constexpr uint32_t FLOW_VALID_MS = 1000;
// The terrain estimate is valid this long after its last update; older, a range resets it.
constexpr uint32_t TERRAIN_VALID_MS = 5000;
// Before take-off the vehicle rests on ground this close below it, m.
constexpr float RESTING_HEIGHT = 0.5f;
// Flow aids the terrain only at this squared ground speed or more, (m/s)^2.
constexpr float TERRAIN_FLOW_SPEED_SQ = 25.0f;
constexpr float FLOW_NOISE_MIN = 0.05f;  // rad/s
constexpr float TERRAIN_VAR_MIN = 1.0e-6f;
constexpr float RANGE_MAX = 1000.0f;  // m
// The terrain estimator's own arithmetic: process noise and the range update (about 40),
// and the two flow updates with their prediction (about 50).
constexpr uint32_t TERRAIN_STEP_FLOPS = 40;
constexpr uint32_t TERRAIN_FLOW_UPDATE_FLOPS = 50;

// The larger flow rate magnitude: a rate limit holds for both signs alike.
float largest_flow_rate(const NavEKF3_core::of_elements &sample)
{
    return max_of(fabsf(sample.flowRadXY.x), fabsf(sample.flowRadXY.y));
}

float gate_sq(int16_t gate_percent)
{
    return sq(max_of(0.01f * float(gate_percent), 1.0f));
}

}  // namespace

bool NavEKF3_core::shedLoad(bool &toggle) const
{
    if (mag.magFusePerformed && dtIMUavg_ < 0.005f && !toggle) {
        toggle = true;
        return true;
    }
    toggle = false;
    return false;
}

void NavEKF3_core::terrainBelowVehicle()
{
    terrainState = max_of(terrainState, statesArray[9] + rngOnGnd);
}

float NavEKF3_core::flowNoiseVariance() const
{
    const float noise = fe()._flowNoise.get();
    return sq(noise > FLOW_NOISE_MIN ? noise : FLOW_NOISE_MIN);
}

void NavEKF3_core::SelectFlowFusion()
{
    if (shedLoad(flowTerrain.flowSkipToggle)) {
        return;
    }
    of_elements sample{};
    const bool flowDataToFuse = storedOF.have_storage() && storedOF.recall(sample, imuDataDelayed_.time_ms);
    const uint32_t now = imuSampleTime_ms_;
    if (flowDataToFuse) {
        flowValidMeaTime_ms = now;
    }
    control.flowDataValid = now - flowValidMeaTime_ms < FLOW_VALID_MS;
    control.terrainValid = (terrainValidTime_ms != 0 && now - terrainValidTime_ms < TERRAIN_VALID_MS) ||
                           activeHgtSource_ == uint8_t(SourceZ::RANGEFINDER);

    // Resting on the ground before take-off the sensor sees no motion, whatever it reports.
    if (!control.takeOffDetected && terrainState - statesArray[9] < RESTING_HEIGHT) {
        sample.flowRadXY.zero();
        sample.flowRadXYcomp.zero();
        flowValidMeaTime_ms = now;
        control.flowDataValid = true;
    }

    const bool tiltOk = prevTnb.c.z > DCM33_FLOW_MIN;
    if (flowDataToFuse) {
        if (fe()._flowUse.get() == 2 || rangeDataToFuse) {
            if (!tiltOk) {
                return;
            }
            EstimateTerrainOffset(sample);
        }
        if (tiltOk) {
            const bool really_fuse = fe()._flowUse.get() == 1 && fe().sources().useVelXYSource(SourceXY::OPTFLOW);
            flowTerrain.R_LOS = flowNoiseVariance();
            FuseOptFlow(sample, really_fuse);
        }
    } else if (rangeDataToFuse && tiltOk) {
        EstimateTerrainOffset(sample);
    }
}

void NavEKF3_core::EstimateTerrainOffset(const of_elements &ofDataDelayed)
{
    FlowTerrainState &f = flowTerrain;
    const uint32_t now = imuSampleTime_ms_;
    const float velHorizSq = sq(statesArray[4]) + sq(statesArray[5]);
    const bool fuseFlowData = fe()._flowUse.get() == 2 && gpsDataReceived && control.PV_AidingMode != AID_RELATIVE &&
                              velHorizSq >= TERRAIN_FLOW_SPEED_SQ &&
                              largest_flow_rate(ofDataDelayed) <= fe()._maxFlowRate.get();
    if ((!rangeDataToFuse && !fuseFlowData) || activeHgtSource_ == uint8_t(SourceZ::RANGEFINDER)) {
        f.terrainStateInhibited = true;
        return;
    }
    f.terrainStateInhibited = false;

    // Process noise: the ground's slope over the distance moved and the vertical motion.
    const Vector2f posNE(statesArray[7], statesArray[8]);
    const float distanceSq = min_of(sq(posNE.x - f.prevPosNE.x) + sq(posNE.y - f.prevPosNE.y), 100.0f);
    f.prevPosNE = posNE;
    const float timeLapsed = min_of(0.001f * float(now - f.timeAtLastAuxEKF_ms), 1.0f);
    f.timeAtLastAuxEKF_ms = now;
    Popt += sq(fe()._terrGradMax.get()) * distanceSq + P[6][6] * sq(timeLapsed);

    const float c33 = prevTnb.c.z;
    stepFlops_ += TERRAIN_STEP_FLOPS;
    if (rangeDataToFuse) {
        if (now - terrainValidTime_ms > TERRAIN_VALID_MS) {
            terrainState = max_of(rangeDataDelayed.rng * c33, rngOnGnd) + statesArray[9];
        }
        const float *q = statesArray;
        const float R33 = sq(q[0]) - sq(q[1]) - sq(q[2]) + sq(q[3]);
        const float predHgt = max_of(terrainState - statesArray[9], rngOnGnd);
        // The range noise parameter is taken as a variance here.
        f.varInnovRng = Popt / sq(R33) + fe()._rngNoise.get();
        f.innovRng = predHgt / c33 - rangeDataDelayed.rng;
        terrainBelowVehicle();
        f.auxRngTestRatio = sq(f.innovRng) / (gate_sq(fe()._rngInnovGate.get()) * f.varInnovRng);
        if (f.auxRngTestRatio < 1.0f) {
            const float K = Popt / (R33 * f.varInnovRng);
            terrainState -= K * f.innovRng;
            Popt -= sq(Popt) / (sq(R33) * f.varInnovRng);
            if (!(Popt > 0.0f)) {
                Popt = 0.0f;
            }
            terrainBelowVehicle();
            terrainValidTime_ms = now;
        }
    }
    if (!fuseFlowData) {
        return;
    }

    terrainBelowVehicle();
    const float range = max_of(terrainState - statesArray[9], rngOnGnd) / c33;
    const Vector3f relVelSensor = prevTnb * stateVec(4);
    const Vector2f losPred(relVelSensor.y / range, -relVelSensor.x / range);
    f.auxFlowObsInnov[0] = losPred.x - ofDataDelayed.flowRadXYcomp.x;
    f.auxFlowObsInnov[1] = losPred.y - ofDataDelayed.flowRadXYcomp.y;
    Popt = max_of(Popt, TERRAIN_VAR_MIN);
    const float R_LOS = flowNoiseVariance();
    stepFlops_ += ekf3_flow_air_model::terrain_flow_model_flops() + TERRAIN_FLOW_UPDATE_FLOPS;
    for (int8_t obs = 1; obs >= 0; obs--) {
        float H[2];
        ekf3_flow_air_model::terrain_flow_jacobian(statesArray, &statesArray[4], terrainState, statesArray[9], H);
        const float varInnov = sq(H[obs]) * Popt + R_LOS;
        f.auxFlowTestRatio[obs] = sq(f.auxFlowObsInnov[obs]) / (gate_sq(fe()._flowInnovGate.get()) * varInnov);
        if (f.auxFlowTestRatio[obs] < 1.0f) {
            const float K = Popt * H[obs] / varInnov;
            terrainState -= K * f.auxFlowObsInnov[obs];
            Popt = max_of(Popt - K * H[obs] * Popt, TERRAIN_VAR_MIN);
            terrainBelowVehicle();
            terrainValidTime_ms = now;
        }
    }
}

void NavEKF3_core::FuseOptFlow(const of_elements &ofDataDelayed, bool really_fuse)
{
    FlowTerrainState &f = flowTerrain;
    const uint32_t now = imuSampleTime_ms_;
    const float c33 = prevTnb.c.z;
    float range = constrain_float(max_of(terrainState - statesArray[9], rngOnGnd) / c33, rngOnGnd, RANGE_MAX);
    const Vector3f posOffsetBody = ofDataDelayed.body_offset - dal.ins().get_imu_pos_offset(accel_index_active);
    if (has_offset(posOffsetBody)) {
        range -= prevTnb.mul_transpose(posOffsetBody).z / c33;
    }

    const float maxFlow = fe()._maxFlowRate.get();
    Vector2f losPred;
    for (uint8_t axis = 0; axis < 2; axis++) {
        const Vector3f relVelSensor = prevTnb * stateVec(4) + ofDataDelayed.bodyRadXYZ % posOffsetBody;
        losPred = Vector2f(relVelSensor.y / range, -relVelSensor.x / range);

        stepFlops_ += ekf3_flow_air_model::flow_model_flops();
        ekf3_mag_model::SparseH h;
        ekf3_flow_air_model::flow_jacobian(statesArray, &statesArray[4], range, axis, h);
        const uint8_t bit = uint8_t(1U << axis);
        f.flowVarInnov[axis] = ekf3_mag_model::hpht(P, h) + f.R_LOS;
        if (!(f.flowVarInnov[axis] > f.R_LOS)) {
            f.flowFaults |= bit;
            return;
        }
        f.flowFaults &= uint8_t(~bit);
        const float measured = axis == 0 ? ofDataDelayed.flowRadXYcomp.x : ofDataDelayed.flowRadXYcomp.y;
        f.flowInnov[axis] = (axis == 0 ? losPred.x : losPred.y) - measured;
        f.flowTestRatio[axis] = sq(f.flowInnov[axis]) / (gate_sq(fe()._flowInnovGate.get()) * f.flowVarInnov[axis]);

        float PHt[NUM_STATES];
        ekf3_mag_model::pht(P, h, stateIndexLim_, PHt);
        float K[NUM_STATES];
        for (uint8_t i = 0; i < NUM_STATES; i++) {
            K[i] = PHt[i] / f.flowVarInnov[axis];
        }
        zeroInhibitedGains(K);
        if (!really_fuse || f.flowTestRatio[axis] >= 1.0f || largest_flow_rate(ofDataDelayed) >= maxFlow) {
            continue;
        }
        prevFlowFuseTime_ms = now;
        if (!flowFusionActive) {
            flowFusionActive = true;
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u fusing optical flow", unsigned(imu_index));
        }
        if (!ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP)) {
            f.flowFaults |= bit;
            continue;
        }
        noteUpdate(7, 0);
        applyScalarUpdate(K, f.flowInnov[axis]);
        normaliseQuat();
    }

    f.haveSample = true;
    f.sample_ms = now;
    f.sampleFlowRate = ofDataDelayed.flowRadXY;
    f.sampleBodyRate = Vector2f(ofDataDelayed.bodyRadXYZ.x, ofDataDelayed.bodyRadXYZ.y);
    f.sampleLosPred = losPred;
}

/*
 * Runs several filter lanes side by side, one per selected IMU, and answers queries from the lane
 * currently chosen as primary. InitialiseFilter allocates and bootstraps the lanes; until it has
 * set num_cores, queries fall back to neutral results and steps do nothing. UpdateFilter then
 * advances the lanes, compares their error scores with the primary's and may move the primary role
 * through switch_lane. Since two lanes disagree slightly on yaw and position, a switch stores the
 * difference, and the getLast...Reset calls hand that jump to the caller once.
 */
#include "estimation/ekf3/nav_ekf3.h"

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;

namespace {

// The down-sampled filter step the lanes aim for, s.
constexpr float PREDICTION_INTERVAL_S = 0.012f;
// Memory left free beside the lanes, bytes.
constexpr uint32_t MEMORY_RESERVE = 4096;
// Lane selection starts once the primary has stayed healthy this long, us.
constexpr uint64_t SELECTION_HEALTHY_US = 10000000;
// A lane that was primary this recently is not chosen again, us.
constexpr uint64_t PRIMARY_HOLDOFF_US = 10000000;
// The manual lane check runs at most this often, ms.
constexpr uint32_t LANE_CHECK_INTERVAL_MS = 5000;
// The smallest relative-error threshold.
constexpr float ERR_THRESH_MIN = 0.05f;

}  // namespace

// Static, so a single value is shared by all NavEKF3 instances and is not touched by
// InitialiseFilter.
uint64_t NavEKF3::core_last_unhealthy_us = 0;

// Each row ties a name and an index to a member and its default. Indexes 1 and 9 have no row here
// but are still spoken for: convert_parameters looks up retired values under them, so a new row
// must not take either number.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NavEKF3::var_info[] = {
    PARAM_ROW_FLAGS("ENABLE", 0, NavEKF3, _enable, 1, NV_Param::FLAG_ENABLE),
    PARAM_ROW("VELNE_M_NSE", 2, NavEKF3, _gpsHorizVelNoise, 0.3f),
    PARAM_ROW("VELD_M_NSE", 3, NavEKF3, _gpsVertVelNoise, 0.5f),
    PARAM_ROW("VEL_I_GATE", 4, NavEKF3, _gpsVelInnovGate, 500),
    PARAM_ROW("POSNE_M_NSE", 5, NavEKF3, _gpsHorizPosNoise, 0.5f),
    PARAM_ROW("POS_I_GATE", 6, NavEKF3, _gpsPosInnovGate, 500),
    PARAM_ROW("GLITCH_RAD", 7, NavEKF3, _gpsGlitchRadiusMax, 25),
    PARAM_ROW("ALT_M_NSE", 10, NavEKF3, _baroAltNoise, 2.0f),
    PARAM_ROW("HGT_I_GATE", 11, NavEKF3, _hgtInnovGate, 500),
    PARAM_ROW("HGT_DELAY", 12, NavEKF3, _hgtDelay_ms, 60),
    PARAM_ROW("MAG_M_NSE", 13, NavEKF3, _magNoise, 0.05f),
    PARAM_ROW("MAG_CAL", 14, NavEKF3, _magCal, 3),
    PARAM_ROW("MAG_I_GATE", 15, NavEKF3, _magInnovGate, 300),
    PARAM_ROW("EAS_M_NSE", 16, NavEKF3, _easNoise, 1.4f),
    PARAM_ROW("EAS_I_GATE", 17, NavEKF3, _tasInnovGate, 400),
    PARAM_ROW("RNG_M_NSE", 18, NavEKF3, _rngNoise, 0.5f),
    PARAM_ROW("RNG_I_GATE", 19, NavEKF3, _rngInnovGate, 500),
    PARAM_ROW("MAX_FLOW", 20, NavEKF3, _maxFlowRate, 2.5f),
    PARAM_ROW("FLOW_M_NSE", 21, NavEKF3, _flowNoise, 0.25f),
    PARAM_ROW("FLOW_I_GATE", 22, NavEKF3, _flowInnovGate, 300),
    PARAM_ROW("FLOW_DELAY", 23, NavEKF3, _flowDelay_ms, 10),
    PARAM_ROW("GYRO_P_NSE", 24, NavEKF3, _gyrNoise, 0.015f),
    PARAM_ROW("ACC_P_NSE", 25, NavEKF3, _accNoise, 0.35f),
    PARAM_ROW("GBIAS_P_NSE", 26, NavEKF3, _gyroBiasProcessNoise, 0.001f),
    PARAM_ROW("ABIAS_P_NSE", 28, NavEKF3, _accelBiasProcessNoise, 0.02f),
    PARAM_ROW("WIND_P_NSE", 30, NavEKF3, _windVelProcessNoise, 0.2f),
    PARAM_ROW("WIND_PSCALE", 31, NavEKF3, _wndVarHgtRateScale, 1.0f),
    PARAM_ROW("GPS_CHECK", 32, NavEKF3, _gpsCheck, 31),
    PARAM_ROW("IMU_MASK", 33, NavEKF3, _imuMask, 3),
    PARAM_ROW("CHECK_SCALE", 34, NavEKF3, _gpsCheckScaler, 100),
    PARAM_ROW("NOAID_M_NSE", 35, NavEKF3, _noaidHorizNoise, 10.0f),
    PARAM_ROW("BETA_MASK", 36, NavEKF3, _betaMask, 0),
    PARAM_ROW("YAW_M_NSE", 37, NavEKF3, _yawNoise, 0.5f),
    PARAM_ROW("YAW_I_GATE", 38, NavEKF3, _yawInnovGate, 300),
    PARAM_ROW("TAU_OUTPUT", 39, NavEKF3, _tauVelPosOutput, 25),
    PARAM_ROW("MAGE_P_NSE", 40, NavEKF3, _magEarthProcessNoise, 0.001f),
    PARAM_ROW("MAGB_P_NSE", 41, NavEKF3, _magBodyProcessNoise, 0.0001f),
    PARAM_ROW("RNG_USE_HGT", 42, NavEKF3, _useRngSwHgt, -1),
    PARAM_ROW("TERR_GRAD", 43, NavEKF3, _terrGradMax, 0.1f),
    PARAM_ROW("BCN_M_NSE", 44, NavEKF3, _bcnNoise, 1.0f),
    PARAM_ROW("BCN_I_GTE", 45, NavEKF3, _bcnInnovGate, 500),
    PARAM_ROW("BCN_DELAY", 46, NavEKF3, _bcnDelay_ms, 50),
    PARAM_ROW("RNG_USE_SPD", 47, NavEKF3, _useRngSwSpd, 2.0f),
    PARAM_ROW("ACC_BIAS_LIM", 48, NavEKF3, _accBiasLim, 1.0f),
    PARAM_ROW("MAG_MASK", 49, NavEKF3, _magMask, 0),
    PARAM_ROW("OGN_HGT_MASK", 50, NavEKF3, _originHgtMode, 0),
    PARAM_ROW("VIS_VERR_MIN", 51, NavEKF3, _visOdmVelErrMin, 0.1f),
    PARAM_ROW("VIS_VERR_MAX", 52, NavEKF3, _visOdmVelErrMax, 0.9f),
    PARAM_ROW("WENC_VERR", 53, NavEKF3, _wencOdmVelErr, 0.1f),
    PARAM_ROW("FLOW_USE", 54, NavEKF3, _flowUse, 1),
    PARAM_ROW("HRT_FILT", 55, NavEKF3, _hrt_filt_freq, 2.0f),
    PARAM_ROW("MAG_EF_LIM", 56, NavEKF3, _mag_ef_limit, 50),
    PARAM_ROW("GSF_RUN_MASK", 57, NavEKF3, _gsfRunMask, 3),
    PARAM_ROW("GSF_USE_MASK", 58, NavEKF3, _gsfUseMask, 3),
    PARAM_ROW("GSF_RST_MAX", 60, NavEKF3, _gsfResetMaxCount, 2),
    PARAM_ROW("ERR_THRESH", 61, NavEKF3, _err_thresh, 0.2f),
    PARAM_ROW("AFFINITY", 62, NavEKF3, _affinity, 0),
    {"", 0, NV_Param::group(NavEKF3::var_info2), NV_Param::FLAG_NESTED_OFFSET, 63, nv_var_type::GROUP},
    PARAM_TABLE_END,
};

// Reached through the nested row 63 at the end of var_info. It numbers its rows separately, so an
// index such as 2 may appear in both tables without a clash.
const NV_Param::GroupInfo NavEKF3::var_info2[] = {
    PARAM_NESTED_GROUP("SRC", 1, NavEKF3, _sources, NV_NavEKF_Source),
    PARAM_ROW("DRAG_BCOEF_X", 2, NavEKF3, _dragBCoefX, 0.0f),
    PARAM_ROW("DRAG_BCOEF_Y", 3, NavEKF3, _dragBCoefY, 0.0f),
    PARAM_ROW("DRAG_M_NSE", 4, NavEKF3, _dragObsNoise, 0.5f),
    PARAM_ROW("DRAG_MCOEF", 5, NavEKF3, _momentumDragCoef, 0.0f),
    PARAM_ROW("OGNM_TEST_SF", 6, NavEKF3, _ognmTestScaleFactor, 2.0f),
    PARAM_ROW("GND_EFF_DZ", 7, NavEKF3, _baroGndEffectDeadZone, 4.0f),
    PARAM_ROW("PRIMARY", 8, NavEKF3, _primary_core, 0),
    PARAM_ROW("LOG_LEVEL", 9, NavEKF3, _log_level, 0),
    PARAM_ROW("GPS_VACC_MAX", 10, NavEKF3, _gpsVAccThreshold, 0.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NavEKF3::NavEKF3()
{
    // The second table is nested without a group object of its own: its defaults are
    // applied here too.
    NV_Param::setup_object_defaults(this, var_info);
    NV_Param::setup_object_defaults(this, var_info2);
}

// The lanes were built with placement new in one raw block, so each destructor has to be called by
// hand before the block is released. The size is recomputed from num_cores, which equals the count
// used for the allocation.
NavEKF3::~NavEKF3()
{
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].~NavEKF3_core();
    }
    if (core_array != nullptr) {
        hal.util->free_type(core_array, sizeof(NavEKF3_core) * num_cores, NV_HAL::Util::MEM_FAST);
    }
}

// --- Start ----------------------------------------------------------------------------------

bool NavEKF3::InitialiseFilter()
{
    // Returns before a frame is started. The two allocation failures below also clear _enable, so
    // later calls end here instead of trying the allocation again.
    if (_enable.get() == 0 || _imuMask.get() == 0) {
        return false;
    }
    NV_DAL &dal = NV::dal();
    dal.start_frame(NV_DAL::FrameType::InitialiseFilterEKF3);
    imuSampleTime_us = dal.micros64();

    // A zero loop rate must be rejected before it is used as a divisor.
    const uint16_t loop_rate = dal.ins().get_loop_rate_hz();
    if (loop_rate == 0) {
        return false;
    }
    _frameTimeUsec = 1000000U / loop_rate;
    // Adding 0.5 before the cast rounds to the nearest whole frame count. At 400 Hz a frame is
    // 2500 us, 0.012 / 0.0025 = 4.8, and 5.3 truncates to 5 frames per prediction.
    _framesPerPrediction = uint8_t(PREDICTION_INTERVAL_S / (float(_frameTimeUsec) * 1.0e-6f) + 0.5f);

    // Runs before the lanes are constructed and set up, so they start with the source selection
    // carried over from retired parameters.
    convert_parameters();

    // The allocation happens once. A repeated call, whether after a failed setup or to restart the
    // filter, keeps the existing lanes and goes straight to setup and bootstrap.
    if (core_array == nullptr) {
        // At most one lane per IMU present, in IMU order.
        const uint8_t present = uint8_t((1U << dal.ins().get_accel_count()) - 1U);
        // Drops mask bits for IMUs that are not present. With two accelerometers present is 3, so
        // a mask of 7 becomes 3.
        _imuMask.set(int8_t(_imuMask.get() & present));
        uint8_t wanted = 0;
        for (uint8_t imu = 0; imu < MAX_CORES; imu++) {
            if ((_imuMask.get() & (1 << imu)) != 0) {
                // Packs the chosen IMUs without gaps, so lane number and IMU number can differ: a
                // mask of 5 gives lane 0 IMU 0 and lane 1 IMU 2.
                coreImuIndex[wanted++] = imu;
            }
        }
        if (wanted == 0) {
            return false;
        }
        // Checked for the whole block at once, with the reserve added, so either every wanted lane
        // is created or none is.
        if (dal.available_memory() < uint32_t(sizeof(NavEKF3_core)) * wanted + MEMORY_RESERVE) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "EKF3 not enough memory");
            _enable.set(0);
            return false;
        }
        void *mem = dal.malloc_type(sizeof(NavEKF3_core) * wanted, NV_DAL::MemoryType::FAST);
        if (mem == nullptr) {
            _enable.set(0);
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "EKF3 allocation failed");
            return false;
        }
        core_array = static_cast<NavEKF3_core *>(mem);
        for (uint8_t i = 0; i < wanted; i++) {
            new (&core_array[i]) NavEKF3_core(this);
            // Marks the lane for the setup pass below. The flag stays set until setup_core
            // succeeds.
            coreSetupRequired[i] = true;
        }
        // Set only after every lane is constructed. The rest of the class tests num_cores, not the
        // pointer, before touching a lane.
        num_cores = wanted;
    }

    bool core_setup_success = true;
    for (uint8_t i = 0; i < num_cores; i++) {
        // Only lanes still awaiting setup are tried, so when one lane fails, the next
        // InitialiseFilter call retries that lane and leaves the finished ones alone.
        if (coreSetupRequired[i]) {
            coreSetupRequired[i] = !core_array[i].setup_core(coreImuIndex[i], i);
            core_setup_success &= !coreSetupRequired[i];
        }
    }
    if (!core_setup_success) {
        return false;
    }

    for (float &e : coreRelativeErrors) {
        e = 0.0f;
    }
    // A configured primary outside the existing lanes, such as 2 with two lanes or a negative
    // value, falls back to lane 0.
    primary = _primary_core.get() >= 0 && _primary_core.get() < num_cores ? uint8_t(_primary_core.get()) : 0;
    // Releases the shared origin, so that the next setCommonOrigin call is accepted again.
    common_origin_valid = false;
    bool ret = true;
    for (uint8_t i = 0; i < num_cores; i++) {
        // Using &= rather than && means every lane is bootstrapped even after an earlier one has
        // reported failure.
        ret &= core_array[i].InitialiseFilterBootstrap();
    }

    // Forgets jumps from an earlier run. A switch recorded before a restart would otherwise still
    // be reported to the next caller.
    yaw_reset_data = {};
    yaw_reset_jump = 0.0f;
    pos_reset_data = {};
    pos_reset_jump.zero();
    pos_down_reset_data = {};
    pos_down_reset_jump = 0.0f;
    // Zero means "never primary" to the hold-off test in UpdateFilter, so no lane starts out
    // barred.
    for (uint64_t &t : coreLastTimePrimary_us) {
        t = 0;
    }
    return ret;
}

// --- Step -----------------------------------------------------------------------------------

void NavEKF3::UpdateFilter()
{
    NV_DAL &dal = NV::dal();
    dal.start_frame(NV_DAL::FrameType::UpdateFilterEKF3);
    if (num_cores == 0) {
        return;
    }
    // The single time used for the whole step: the health timer, the hold-off stamps and the
    // once-per-step test in Log_Write all compare against it.
    imuSampleTime_us = dal.micros64();

    for (uint8_t i = 0; i < num_cores; i++) {
        // A lane far behind predicts whatever the loop's time; otherwise only with time left.
        bool allow = core_array[i].getFramesSincePredict() > _framesPerPrediction + 2;
        // At 5 frames per prediction the forced case begins at 8 frames since the last one. Below
        // that a lane may put its prediction off when the loop is short of time, which spreads the
        // load without letting it fall behind indefinitely.
        if (!allow) {
            allow = !dal.ekf_low_time_remaining(NV_DAL::EKFType::EKF3, i);
        }
        core_array[i].UpdateFilter(allow);
    }

    // A latch: the timer restarts on each step with an unhealthy primary, and once more than ten
    // seconds pass without one, selection is on. This test is then skipped, so a primary that
    // fails later does not switch selection off just when it is needed.
    if (!runCoreSelection) {
        if (lastUnhealthyTime_us == 0 || !primary_core().healthy()) {
            lastUnhealthyTime_us = imuSampleTime_us;
        }
        runCoreSelection = imuSampleTime_us - lastUnhealthyTime_us > SELECTION_HEALTHY_US;
    }

    const bool armed = dal.get_armed();
    if (runCoreSelection && armed) {
        // Scores are taken for all lanes first, since updateCoreRelativeErrors needs the primary's
        // score to compare the others with.
        for (uint8_t i = 0; i < num_cores; i++) {
            coreErrorScores[i] = core_array[i].errorScore();
        }
        const float primaryErrorScore = coreErrorScores[primary];
        updateCoreRelativeErrors();

        uint8_t newPrimaryIndex = primary;
        bool altCoreAvailable = false;
        for (uint8_t i = 0; i < num_cores; i++) {
            if (i == primary) {
                continue;
            }
            // A lane that has just lost the primary role is barred for ten seconds, which keeps
            // two lanes of similar quality from swapping back and forth. The nonzero test exempts
            // lanes that have never been primary.
            const bool recently_primary = coreLastTimePrimary_us[i] != 0 &&
                                          imuSampleTime_us - coreLastTimePrimary_us[i] < PRIMARY_HOLDOFF_US;
            // Compares with the best candidate so far, not with the primary, so the sweep ends on
            // the best eligible lane.
            if (coreBetterScore(i, newPrimaryIndex) && !recently_primary) {
                newPrimaryIndex = i;
                // Rewritten whenever the candidate changes, so it always describes the lane in
                // newPrimaryIndex. It holds when that lane has built up a clear lead of 0.5, or
                // has its yaw aligned while the primary has not.
                altCoreAvailable = coreRelativeErrors[i] <= -0.5f ||
                                   (core_array[i].have_aligned_yaw() && !primary_core().have_aligned_yaw());
            }
        }
        // A better lane alone is not enough. The primary must also score above 1.0, be unhealthy,
        // or be clearly outclassed; otherwise it is kept, because every switch gives the
        // controllers a jump to absorb.
        if (newPrimaryIndex != primary &&
            (primaryErrorScore > 1.0f || !primary_core().healthy() || altCoreAvailable)) {
            switch_lane(newPrimaryIndex, imuSampleTime_us);
            // The sums were measured against the old primary and mean nothing relative to the new
            // one, so the comparison starts afresh.
            for (float &e : coreRelativeErrors) {
                e = 0.0f;
            }
        }
    }

    // While disarmed the configured lane takes over as soon as it is healthy. The role is assigned
    // directly here, without switch_lane, so no jump, hold-off stamp or message is produced.
    if (!armed) {
        const uint8_t preferred =
            _primary_core.get() >= 0 && _primary_core.get() < num_cores ? uint8_t(_primary_core.get()) : 0;
        if (preferred != primary && core_array[preferred].healthy()) {
            primary = preferred;
        }
    }

    _sources.align_inactive_sources();
}

// The common path for automatic and manual switches. It stores the yaw, horizontal and vertical
// jumps between the two lanes, then hands over the role.
void NavEKF3::switch_lane(uint8_t new_primary, uint64_t now_us)
{
    const uint8_t old_primary = primary;
    updateLaneSwitchYawResetData(new_primary, old_primary);
    updateLaneSwitchPosResetData(new_primary, old_primary);
    updateLaneSwitchPosDownResetData(new_primary, old_primary);
    // Starts the hold-off for the lane being left, not for the one taking over.
    coreLastTimePrimary_us[old_primary] = now_us;
    primary = new_primary;
    // Also read by checkLaneSwitch, so an automatic switch delays a manual one as well.
    lastLaneSwitch_ms = NV::dal().millis();
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "EKF3 lane switch %u", unsigned(primary));
}

// Adds up, step by step, how much worse (positive) or better (negative) each lane scores than the
// primary. A single good sample therefore does not cause a switch; a lane has to stay ahead.
void NavEKF3::updateCoreRelativeErrors()
{
    const float threshold = max_of(_err_thresh.get(), ERR_THRESH_MIN);
    for (uint8_t i = 0; i < num_cores; i++) {
        if (i == primary) {
            continue;
        }
        const float error = coreErrorScores[i] - coreErrorScores[primary];
        // The test is deliberately uneven: any deficit counts, but a lead counts only beyond the
        // threshold. With 0.2, a difference of -0.1 is ignored, while -0.25 on two steps brings a
        // fresh sum to -0.5, the level at which UpdateFilter sees a clear lead.
        if (error > 0.0f || error < -threshold) {
            // The limits bound how much history a lane carries. Even from the worst value of 1.0,
            // six steps at -0.25 reach -0.5.
            coreRelativeErrors[i] = constrain_float(coreRelativeErrors[i] + error, -1.0f, 1.0f);
        }
    }
}

// Ranks two lanes by health, then tilt alignment, then yaw alignment, and only then by accumulated
// error. A lane with aligned yaw thus beats one without, whatever their errors. Equal errors
// return false, so a tie keeps the current lane.
bool NavEKF3::coreBetterScore(uint8_t new_core, uint8_t current_core) const
{
    const NavEKF3_core &n = core_array[new_core];
    const NavEKF3_core &c = core_array[current_core];
    if (!n.healthy()) {
        return false;
    }
    if (n.have_aligned_tilt() != c.have_aligned_tilt()) {
        return n.have_aligned_tilt();
    }
    if (n.have_aligned_yaw() != c.have_aligned_yaw()) {
        return n.have_aligned_yaw();
    }
    return coreRelativeErrors[new_core] < coreRelativeErrors[current_core];
}

// A lane change on request, outside the regular step. It judges by the momentary error scores
// instead of the accumulated ones, and depends neither on arming nor on the ten-second health
// latch.
void NavEKF3::checkLaneSwitch()
{
    NV_DAL &dal = NV::dal();
    dal.log_event3(NV_DAL::Event::checkLaneSwitch);
    const uint32_t now_ms = dal.millis();
    // The interval counts from the last lane switch, not from the last check, and zero means there
    // has been none. Calls that find no better lane do not extend the wait.
    if (num_cores == 0 || (lastLaneSwitch_ms != 0 && now_ms - lastLaneSwitch_ms < LANE_CHECK_INTERVAL_MS)) {
        return;
    }
    float bestScore = 0.0f;
    uint8_t newPrimaryIndex = primary;
    for (uint8_t i = 0; i < num_cores; i++) {
        if (i == primary) {
            continue;
        }
        const NavEKF3_core &c = core_array[i];
        if (!c.healthy() || !c.have_aligned_tilt() || !c.have_aligned_yaw()) {
            continue;
        }
        const float score = c.errorScore();
        // A candidate must beat the primary and also score below 0.9. With the primary at 1.2, a
        // lane at 0.95 is passed over, and of two at 0.8 and 0.6 the latter wins. The index test
        // is what makes the initial bestScore of 0 harmless, as it lets the first candidate in.
        if (score < primary_core().errorScore() && score < 0.9f && (newPrimaryIndex == primary || score < bestScore)) {
            bestScore = score;
            newPrimaryIndex = i;
        }
    }
    if (newPrimaryIndex != primary) {
        switch_lane(newPrimaryIndex, imuSampleTime_us);
    }
}

// --- Lane switch resets ---------------------------------------------------------------------

void NavEKF3::updateLaneSwitchYawResetData(uint8_t new_primary, uint8_t old_primary)
{
    Vector3f eulers_old, eulers_new;
    float yaw_reset;
    // A cleared flag means the last jump was already collected, so the sum restarts. If it is
    // still pending, the new jump is added to it and two quick switches reach the caller as one
    // total.
    if (!yaw_reset_data.core_changed) {
        yaw_reset_jump = 0.0f;
    }
    const uint32_t reset_ms = core_array[old_primary].getLastYawResetAngle(yaw_reset);
    // A reset inside the old lane that the caller has not yet been told about is added here,
    // because later queries read the new primary's own reset and would miss it.
    if (yaw_reset_data.unreported(reset_ms)) {
        yaw_reset_jump += yaw_reset;
    }
    core_array[old_primary].getEulerAngles(eulers_old);
    core_array[new_primary].getEulerAngles(eulers_new);
    // Wrapped so that crossing the ±pi seam gives the short way round: from 3.1 to -3.1 rad is
    // -6.2, which becomes about +0.083.
    yaw_reset_jump = wrap_PI(eulers_new.z - eulers_old.z + yaw_reset_jump);
    yaw_reset_data.last_primary_change = NV::dal().millis();
    yaw_reset_data.core_changed = true;
}

void NavEKF3::updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary)
{
    Vector2f pos_old, pos_new, reset;
    if (!pos_reset_data.core_changed) {
        pos_reset_jump.zero();
    }
    const uint32_t reset_ms = core_array[old_primary].getLastPosNorthEastReset(reset);
    if (pos_reset_data.unreported(reset_ms)) {
        pos_reset_jump += reset;
    }
    core_array[old_primary].getPosNE(pos_old);
    core_array[new_primary].getPosNE(pos_new);
    // Position jumps add up without wrapping. Two uncollected switches of (2, 0) and (-0.5, 1)
    // leave (1.5, 1) to report.
    pos_reset_jump += pos_new - pos_old;
    pos_reset_data.last_primary_change = NV::dal().millis();
    pos_reset_data.core_changed = true;
}

void NavEKF3::updateLaneSwitchPosDownResetData(uint8_t new_primary, uint8_t old_primary)
{
    float pos_old, pos_new, reset;
    if (!pos_down_reset_data.core_changed) {
        pos_down_reset_jump = 0.0f;
    }
    const uint32_t reset_ms = core_array[old_primary].getLastPosDownReset(reset);
    if (pos_down_reset_data.unreported(reset_ms)) {
        pos_down_reset_jump += reset;
    }
    core_array[old_primary].getPosD_local(pos_old);
    core_array[new_primary].getPosD_local(pos_new);
    // Positive down, like the positions it is taken from.
    pos_down_reset_jump += pos_new - pos_old;
    pos_down_reset_data.last_primary_change = NV::dal().millis();
    pos_down_reset_data.core_changed = true;
}

// Returns the time of the latest yaw change and its size, joining the last lane switch with the
// primary's own resets. The call consumes the pending switch jump, which is why it is not const.
uint32_t NavEKF3::getLastYawResetAngle(float &yaw_angle)
{
    yaw_angle = 0.0f;
    if (num_cores == 0) {
        return 0;
    }
    const uint32_t now_ms = NV::dal().millis();
    float core_reset;
    const uint32_t core_ms = primary_core().getLastYawResetAngle(core_reset);
    uint32_t last_ms = yaw_reset_data.last_primary_change;
    // The second condition repeats the jump for other callers within the same millisecond; without
    // it only the first of them would see the switch.
    if (yaw_reset_data.core_changed || yaw_reset_data.last_function_call == now_ms) {
        yaw_angle = yaw_reset_jump;
        yaw_reset_data.core_changed = false;
    }
    // A reset inside the new primary after the switch comes on top of the jump. With an
    // uncollected switch of 0.2 rad at 5000 ms and a reset of 0.1 at 5200 ms, the caller gets 0.3
    // and 5200.
    if (core_ms > last_ms) {
        yaw_angle = wrap_PI(yaw_angle + core_reset);
        last_ms = core_ms;
    }
    yaw_reset_data.last_function_call = now_ms;
    return last_ms;
}

// Horizontal counterpart of getLastYawResetAngle, with the same collect-once rule and the same
// repeat within one millisecond, but plain addition in place of the wrap.
uint32_t NavEKF3::getLastPosNorthEastReset(Vector2f &position)
{
    position.zero();
    if (num_cores == 0) {
        return 0;
    }
    const uint32_t now_ms = NV::dal().millis();
    Vector2f core_reset;
    const uint32_t core_ms = primary_core().getLastPosNorthEastReset(core_reset);
    uint32_t last_ms = pos_reset_data.last_primary_change;
    if (pos_reset_data.core_changed || pos_reset_data.last_function_call == now_ms) {
        position = pos_reset_jump;
        pos_reset_data.core_changed = false;
    }
    if (core_ms > last_ms) {
        position += core_reset;
        last_ms = core_ms;
    }
    pos_reset_data.last_function_call = now_ms;
    return last_ms;
}

// Vertical counterpart, keeping its own record so that collecting one kind of jump leaves the
// other two pending.
uint32_t NavEKF3::getLastPosDownReset(float &pos_d)
{
    pos_d = 0.0f;
    if (num_cores == 0) {
        return 0;
    }
    const uint32_t now_ms = NV::dal().millis();
    float core_reset;
    const uint32_t core_ms = primary_core().getLastPosDownReset(core_reset);
    uint32_t last_ms = pos_down_reset_data.last_primary_change;
    if (pos_down_reset_data.core_changed || pos_down_reset_data.last_function_call == now_ms) {
        pos_d = pos_down_reset_jump;
        pos_down_reset_data.core_changed = false;
    }
    if (core_ms > last_ms) {
        pos_d += core_reset;
        last_ms = core_ms;
    }
    pos_down_reset_data.last_function_call = now_ms;
    return last_ms;
}

// --- Retired parameters ---------------------------------------------------------------------

void NavEKF3::convert_parameters()
{
    if (_sources.configured()) {
        return;
    }
    uint16_t key;
    // Retired values are looked up by this object's top-level key, so without the key there is
    // nothing to convert.
    if (!NV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    // The retired GPS type chose which GPS measurements were fused.
    const NV_Param::ConversionInfo gps_type_info = {key, 1, nv_var_type::INT8, "EK3_GPS_TYPE"};
    NV_Int8 gps_type_old;
    const bool found_gps_type = NV_Param::find_old_parameter(&gps_type_info, &gps_type_old);
    if (found_gps_type && gps_type_old.get() >= 0 && gps_type_old.get() <= 2) {
        // The row is the old type, the columns are POSXY, VELXY and VELZ. Type 0 keeps all three
        // on source 3, type 1 drops vertical velocity, and type 2 drops horizontal velocity too.
        static const int8_t sources[3][3] = {{3, 3, 3}, {3, 3, 0}, {3, 0, 0}};
        const int8_t *s = sources[gps_type_old.get()];
        NV_Param::set_and_save_by_name("EK3_SRC1_POSXY", s[0]);
        NV_Param::set_and_save_by_name("EK3_SRC1_VELXY", s[1]);
        NV_Param::set_and_save_by_name("EK3_SRC1_VELZ", s[2]);
    } else {
        // With no old value in the range 0 to 2 there is nothing to write, so the sources are
        // marked as configured directly.
        _sources.mark_configured();
    }

    // The retired height source.
    const NV_Param::ConversionInfo alt_source_info = {key, 9, nv_var_type::INT8, "EK3_ALT_SOURCE"};
    NV_Int8 alt_source_old;
    if (NV_Param::find_old_parameter(&alt_source_info, &alt_source_old)) {
        // Indexed by the old value, so 1 becomes 2, 2 becomes 3, 3 becomes 4 and 4 becomes 6. The
        // first entry only fills the place of 0, which the range test leaves out: an old value of
        // 0 writes nothing.
        static const int8_t posz[5] = {0, 2, 3, 4, 6};
        const int8_t old = alt_source_old.get();
        if (old >= 1 && old <= 4) {
            NV_Param::set_and_save_by_name("EK3_SRC1_POSZ", posz[old]);
        }
    }

    // The learning modes that meant GPS yaw.
    if (_magCal.get() == 5) {
        // Only the yaw source is written; the learning mode itself stays at 5 or 6. pre_arm_check
        // relies on the two agreeing.
        NV_Param::set_and_save_by_name("EK3_SRC1_YAW", 2);
    } else if (_magCal.get() == 6) {
        NV_Param::set_and_save_by_name("EK3_SRC1_YAW", 3);
    }

    // The second source set gets flow velocity when optical flow is enabled and the old GPS type
    // was either absent or below 3.
    if (NV::dal().opticalflow_enabled() && (!found_gps_type || gps_type_old.get() < 3)) {
        NV_Param::set_and_save_by_name("EK3_SRC2_VELXY", 5);
    }
}

// --- Control forwarded to every lane --------------------------------------------------------

void NavEKF3::requestYawReset()
{
    NV::dal().log_event3(NV_DAL::Event::requestYawReset);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].EKFGSF_requestYawReset();
    }
}

void NavEKF3::resetGyroBias()
{
    NV::dal().log_event3(NV_DAL::Event::resetGyroBias);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].resetGyroBias();
    }
}

// The first origin wins and later ones are ignored until InitialiseFilter clears the flag. Once
// set, it takes precedence in getOriginLLH and makes setOriginLLH refuse.
void NavEKF3::setCommonOrigin(const Location &loc)
{
    if (!common_origin_valid) {
        common_EKF_origin = loc;
        common_origin_valid = true;
    }
}

bool NavEKF3::resetHeightDatum()
{
    NV::dal().log_event3(NV_DAL::Event::resetHeightDatum);
    // Without lanes the result is false. With lanes, &= lets every one reset its datum even if
    // another has refused.
    bool ok = num_cores != 0;
    for (uint8_t i = 0; i < num_cores; i++) {
        ok &= core_array[i].resetHeightDatum();
    }
    return ok;
}

void NavEKF3::setTerrainHgtStable(bool stable)
{
    NV::dal().log_event3(stable ? NV_DAL::Event::setTerrainHgtStable : NV_DAL::Event::unsetTerrainHgtStable);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].setTerrainHgtStable(stable);
    }
}

void NavEKF3::setPosVelYawSourceSet(uint8_t source_set)
{
    // The event is computed as an offset from setSourceSet0, so the events for the sets must have
    // consecutive values. A set out of range logs no event, but is still passed on to the sources.
    if (source_set < NV_NavEKF_Source::SOURCE_SET_MAX) {
        NV::dal().log_event3(NV_DAL::Event(uint8_t(NV_DAL::Event::setSourceSet0) + source_set));
    }
    _sources.setPosVelYawSourceSet(source_set);
}

// Accepts an origin from outside only when GPS is not the horizontal position source and no common
// origin exists yet. The request is logged even if it is refused.
bool NavEKF3::setOriginLLH(const Location &loc)
{
    NV::dal().log_SetOriginLLH3(loc);
    if (num_cores == 0) {
        return false;
    }
    if (_sources.getPosXYSource() == NV_NavEKF_Source::SourceXY::GPS || common_origin_valid) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "EKF3 refusing set origin");
        return false;
    }
    bool ret = false;
    for (uint8_t i = 0; i < num_cores; i++) {
        // Every lane is offered the origin, and one acceptance is enough for success.
        ret |= core_array[i].setOriginLLH(loc);
    }
    return ret;
}

// Stops at the first problem and describes it in failure_msg: sources first, then yaw settings,
// then lanes. Every lane has to be healthy, not just the primary, since any of them may take over
// in flight.
bool NavEKF3::pre_arm_check(bool requires_position, char *failure_msg, uint16_t failure_msg_len) const
{
    NV_DAL &dal = NV::dal();
    // The sources take an 8-bit length, so larger buffers are limited to 255; a plain cast would
    // turn 256 into 0.
    if (!_sources.pre_arm_check(requires_position, failure_msg, uint8_t(failure_msg_len > 255 ? 255 : failure_msg_len))) {
        return false;
    }
    // The learning modes that need GPS yaw: either GPS yaw source is consistent.
    const int8_t mag_cal = _magCal.get();
    const NV_NavEKF_Source::SourceYaw yaw = _sources.getYawSource();
    if ((mag_cal == 5 || mag_cal == 6) && yaw != NV_NavEKF_Source::SourceYaw::GPS &&
        yaw != NV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK) {
        dal.snprintf(failure_msg, failure_msg_len, "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
        return false;
    }
    if (num_cores == 0) {
        dal.snprintf(failure_msg, failure_msg_len, "no EKF3 cores");
        return false;
    }
    for (uint8_t i = 0; i < num_cores; i++) {
        if (!core_array[i].healthy()) {
            const char *reason = core_array[i].prearm_failure_reason();
            // A lane may be unhealthy without giving a reason, in which case its number is
            // reported instead.
            if (reason != nullptr) {
                dal.snprintf(failure_msg, failure_msg_len, "%s", reason);
            } else {
                dal.snprintf(failure_msg, failure_msg_len, "EKF3 core %d unhealthy", int(i));
            }
            return false;
        }
    }
    return true;
}

void NavEKF3::Log_Write()
{
    NV_DAL &dal = NV::dal();
    dal.start_frame(NV_DAL::FrameType::LogWriteEKF3);
    // At most one set of records per filter step: a second call before the next UpdateFilter finds
    // the same sample time and returns.
    if (num_cores == 0 || last_log_frame_us == imuSampleTime_us) {
        return;
    }
    last_log_frame_us = imuSampleTime_us;
    // Read once, so the records of all lanes carry the same time stamp and can be matched up.
    const uint64_t time_us = dal.micros64();
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].Log_Write(time_us);
    }
}

// --- Measurement inputs ---------------------------------------------------------------------

void NavEKF3::writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rates, const Vector2f &body_rates, uint32_t msec,
                               const Vector3f &pos_offset, float height_override)
{
    NV::dal().writeOptFlowMeas(quality, flow_rates, body_rates, msec, pos_offset, height_override);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].writeOptFlowMeas(quality, flow_rates, body_rates, msec, pos_offset, height_override);
    }
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_ang, float delta_time,
                                 uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset)
{
    NV::dal().writeBodyFrameOdom(quality, delta_pos, delta_ang, delta_time, time_ms, delay_ms, pos_offset);
}

void NavEKF3::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                              uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    NV::dal().writeExtNavData(pos, quat, pos_err, ang_err, time_ms, delay_ms, reset_time_ms);
}

void NavEKF3::writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms)
{
    NV::dal().writeExtNavVelData(vel, err, time_ms, delay_ms);
}

// --- Queries --------------------------------------------------------------------------------

NavEKF3_core *NavEKF3::core(uint8_t index) const
{
    return index < num_cores ? &core_array[index] : nullptr;
}

// Has no check of its own: callers must first make sure that num_cores is not zero.
NavEKF3_core &NavEKF3::primary_core() const
{
    return core_array[primary];
}

// Any negative or too large index selects the primary, so callers can pass -1 for "whichever is in
// use". The result is nullptr only when there are no lanes.
NavEKF3_core *NavEKF3::core_or_primary(int8_t index) const
{
    if (num_cores == 0) {
        return nullptr;
    }
    if (index < 0 || index >= int8_t(num_cores)) {
        index = int8_t(primary);
    }
    return &core_array[index];
}

bool NavEKF3::healthy() const
{
    return num_cores != 0 && primary_core().healthy();
}

int8_t NavEKF3::getPrimaryCoreIMUIndex() const
{
    return num_cores != 0 ? int8_t(primary_core().getIMUIndex()) : int8_t(-1);
}

uint16_t NavEKF3::getFilterFaults() const
{
    return num_cores != 0 ? primary_core().getFilterFaults() : uint16_t(0);
}

void NavEKF3::getFilterStatus(nav_filter_status &status) const
{
    // Cleared first, so without lanes the caller reads a status with no flag set.
    status.value = 0;
    if (num_cores != 0) {
        primary_core().getFilterStatus(status);
    }
}

bool NavEKF3::yawAlignComplete() const
{
    return num_cores != 0 && primary_core().have_aligned_yaw();
}

// Without lanes the argument is left as the caller had it. The matrix and quaternion getters below
// behave the same way, while the bias and velocity getters zero their output first.
void NavEKF3::getEulerAngles(Vector3f &eulers) const
{
    if (num_cores != 0) {
        primary_core().getEulerAngles(eulers);
    }
}

void NavEKF3::getRotationBodyToNED(Matrix3f &mat) const
{
    if (num_cores != 0) {
        primary_core().getRotationBodyToNED(mat);
    }
}

void NavEKF3::getQuaternion(Quaternion &quat) const
{
    if (num_cores != 0) {
        primary_core().getQuaternion(quat);
    }
}

void NavEKF3::getQuaternionBodyToNED(int8_t index, Quaternion &quat) const
{
    if (const NavEKF3_core *c = core_or_primary(index)) {
        // The vehicle body: the autopilot's attitude turned by the board rotation.
        Matrix3f m;
        c->getRotationBodyToNED(m);
        quat.from_rotation_matrix(m);
    }
}

void NavEKF3::getGyroBias(int8_t index, Vector3f &gyro_bias) const
{
    gyro_bias.zero();
    if (const NavEKF3_core *c = core_or_primary(index)) {
        c->getGyroBias(gyro_bias);
    }
}

void NavEKF3::getAccelBias(int8_t index, Vector3f &accel_bias) const
{
    accel_bias.zero();
    if (const NavEKF3_core *c = core_or_primary(index)) {
        c->getAccelBias(accel_bias);
    }
}

bool NavEKF3::getLLH(Location &loc) const
{
    return num_cores != 0 && primary_core().getLLH(loc);
}

bool NavEKF3::getOriginLLH(Location &loc) const
{
    if (num_cores == 0) {
        return false;
    }
    // The shared origin comes before the primary's own, so the answer does not change with a lane
    // switch.
    if (common_origin_valid) {
        loc = common_EKF_origin;
        return true;
    }
    return primary_core().getOriginLLH(loc);
}

bool NavEKF3::getPosNE(Vector2f &pos_ne) const
{
    return num_cores != 0 && primary_core().getPosNE(pos_ne);
}

bool NavEKF3::getPosD(float &pos_d) const
{
    return num_cores != 0 && primary_core().getPosD(pos_d);
}

void NavEKF3::getVelNED(Vector3f &vel) const
{
    vel.zero();
    if (num_cores != 0) {
        primary_core().getVelNED(vel);
    }
}

float NavEKF3::getPosDownDerivative() const
{
    return num_cores != 0 ? primary_core().getPosDownDerivative() : 0.0f;
}

bool NavEKF3::getWind(Vector3f &wind) const
{
    wind.zero();
    return num_cores != 0 && primary_core().getWind(wind);
}

bool NavEKF3::getAirSpdVec(Vector3f &vel) const
{
    return num_cores != 0 && primary_core().getAirSpdVec(vel);
}

uint8_t NavEKF3::getActiveAirspeed() const
{
    // 255 stands for no active airspeed sensor, as 0 is a valid index.
    return num_cores != 0 ? primary_core().getActiveAirspeed() : 255;
}

bool NavEKF3::getHAGL(float &hagl) const
{
    return num_cores != 0 && primary_core().getHAGL(hagl);
}

bool NavEKF3::getInnovations(Vector3f &vel, Vector3f &pos, Vector3f &mag, float &tas, float &yaw) const
{
    return num_cores != 0 && primary_core().getInnovations(vel, pos, mag, tas, yaw);
}

bool NavEKF3::getVariances(float &vel, float &pos, float &hgt, Vector3f &mag, float &tas, Vector2f &offset) const
{
    return num_cores != 0 && primary_core().getVariances(vel, pos, hgt, mag, tas, offset);
}

bool NavEKF3::isVibrationAffected() const
{
    return num_cores != 0 && primary_core().isVibrationAffected();
}

bool NavEKF3::getMagOffsets(uint8_t mag_idx, Vector3f &offsets) const
{
    if (num_cores == 0) {
        return false;
    }
    // The primary is asked first so that its offsets are preferred. If it has none for this
    // compass, the first lane that does supplies them, which can be a lane running on another IMU.
    if (primary_core().getMagOffsets(mag_idx, offsets)) {
        return true;
    }
    for (uint8_t i = 0; i < num_cores; i++) {
        if (core_array[i].getMagOffsets(mag_idx, offsets)) {
            return true;
        }
    }
    return false;
}

// The result only says whether a lane exists, not whether the reported state is good.
bool NavEKF3::getStatusReport(nav_ekf_status_report &report) const
{
    if (num_cores == 0) {
        return false;
    }
    primary_core().getStatusReport(report);
    return true;
}

bool NavEKF3::use_compass() const
{
    return num_cores != 0 && primary_core().use_compass();
}

bool NavEKF3::using_noncompass_for_yaw() const
{
    return num_cores != 0 && primary_core().using_noncompass_for_yaw();
}

bool NavEKF3::using_extnav_for_yaw() const
{
    return num_cores != 0 && primary_core().using_extnav_for_yaw();
}

const EKFGSF_yaw *NavEKF3::get_yawEstimator() const
{
    return num_cores != 0 ? primary_core().get_yawEstimator() : nullptr;
}

bool NavEKF3::getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) const
{
    return num_cores != 0 && primary_core().getOptFlowSample(time_ms, flow_rate, body_rate, los_pred);
}

bool NavEKF3::getHeightControlLimit(float &height) const
{
    return num_cores != 0 && primary_core().getHeightControlLimit(height);
}

void NavEKF3::getEkfControlLimits(float &speed_limit, float &gain_scaler) const
{
    if (num_cores != 0) {
        primary_core().getEkfControlLimits(speed_limit, gain_scaler);
        return;
    }
    // With no lane to impose a limit, the caller gets a high speed limit and a scaler of 1, which
    // leaves its gains unchanged.
    speed_limit = 400.0f;
    gain_scaler = 1.0f;
}

// Answers from the source configuration alone, so it is meaningful even before any lane exists,
// and does not say that GPS is actually being fused.
bool NavEKF3::configuredToUseGPSForPosXY() const
{
    return _sources.getPosXYSource() == NV_NavEKF_Source::SourceXY::GPS;
}

// One lane's flow fusion and air-data fusions on the booted host board, fed hand-made
// frames: which flow samples reach the states (tilt, the flow-use setting, resting on the
// ground), and the airspeed and sideslip updates with their gain gating, wind-only mode
// and covariance re-initialisation.
#include <gtest/gtest.h>

#include <math.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_lane_rig.h"

namespace {

using namespace ekf3_lane_rig;

// A lane resting at a roll angle with a flow sensor whose raw rates the test sets, sampled
// every 100 ms.
struct FlowLane {
    Lane &lane;
    Vector2f raw_flow;  // rad/s, as the sensor reports them
    bool sensor_on = false;

    FlowLane(Lane &l, float roll_deg) : lane(l)
    {
        log_RFRN frn{};
        frn.available_memory = 100000;
        frn.EAS2TAS = 1.0f;
        frn.vehicle_class = 2;
        frn.state_bitmask = NV_DAL::STATE_OPTICALFLOW_ENABLED;
        lane.dal.handle_message(frn);
        Matrix3f Tbn;
        Tbn.from_euler(radians(roll_deg), 0, 0);
        lane.accel[0] = lane.accel[1] = Tbn.mul_transpose(Vector3f(0, 0, -G));
    }
    void steps(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            lane.frame();
            lane.ekf.UpdateFilter();
            if (sensor_on && i % 40 == 0) {
                lane.ekf.writeOptFlowMeas(255, raw_flow, Vector2f(), uint32_t(lane.now_us / 1000), Vector3f(), 0.0f);
            }
        }
    }
};

TEST(Ekf3FlowFusion, WhichSamplesReachTheStates)
{
    struct Case {
        const char *name;
        float roll_deg;
        int8_t flow_use;
        float terrain_below_m;  // set below the lane before the samples; 0 leaves it resting
        bool fused;             // into the main states
        bool innovation;        // a non-zero flow innovation (the rates were not zeroed)
    } cases[] = {
        {"level, resting: zero rates fused", 0, 1, 0, true, false},
        {"tilted to a down component of 0.707", 45, 1, 0, false, false},
        {"flow use 2: innovations only", 0, 2, 2.0f, false, true},
        {"a metre above the terrain before take-off: rates kept", 0, 1, 1.0f, true, true},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            NV_Param::set_and_save_by_name("EK3_SRC1_POSXY", 0);
            NV_Param::set_and_save_by_name("EK3_SRC1_VELXY", 5);
            NV_Param::set_and_save_by_name("EK3_FLOW_USE", c.flow_use);
            FlowLane f(lane, c.roll_deg);
            ASSERT_TRUE(lane.start()) << c.name;
            f.steps(400);
            NavEKF3_core &core = lane.core(0);
            EXPECT_EQ(core.flowFusionActive_(), false) << c.name << ": nothing before the first sample";
            if (c.terrain_below_m > 0.0f) {
                core.terrain() = core.state(9) + c.terrain_below_m;
            }
            f.raw_flow = Vector2f(0.3f, -0.2f);
            f.sensor_on = true;
            const Vector3f vel_before = core.stateVec(4);
            f.steps(200);
            EXPECT_EQ(core.flowFusionActive_(), c.fused) << c.name;
            // Without a compass the resting lane drops back to no aiding and takes the flow
            // up again, so the text may come twice.
            EXPECT_EQ(count_text("6 EKF3 IMU0 fusing optical flow") != 0, c.fused) << c.name;
            uint32_t ms;
            Vector2f rate, body, los;
            EXPECT_EQ(lane.ekf.getOptFlowSample(ms, rate, body, los), c.roll_deg < 40) << c.name;
            const NavEKF3_core::FlowTerrainState &s = core.flow_state();
            EXPECT_EQ(fabsf(s.flowInnov[0]) > 0.05f, c.innovation) << c.name << " " << s.flowInnov[0];
            if (c.flow_use == 2) {
                EXPECT_LT((core.stateVec(4) - vel_before).length(), 0.01f) << c.name << ": states untouched";
            }
        });
    }
}

// --- Air data -------------------------------------------------------------------------------

// A started lane moving north at 20 m/s through a wind, with the wind states learned, and a
// delayed airspeed sample that the test sets.
void moving_through_wind(Lane &lane)
{
    ASSERT_TRUE(lane.start());
    lane.steps(400);
    NavEKF3_core &core = lane.core(0);
    core.control_state().scripted = true;
    core.setStateVec(4, Vector3f(20, 0, 0));
    core.state(22) = 3.0f;
    core.state(23) = 1.0f;
    core.inhibits().wind = false;
    core.setStateIndexLim(23);
    auto &P = core.covariance();
    P[22][22] = P[23][23] = 1.0f;
    NavEKF3_core::tas_elements &tas = core.tasDataDelayed_();
    tas.tas = 17.5f;
    tas.tasVariance = 1.0f;
    tas.allowFusion = 1;
}

struct Snapshot {
    Vector3f vel;
    Vector2f wind;
    Quaternion q;
    explicit Snapshot(NavEKF3_core &core)
        : vel(core.stateVec(4)), wind(core.state(22), core.state(23)), q(core.stateQuat())
    {
    }
};

TEST(Ekf3AirData, AirspeedFusionGatesItsGainsAndReinitialisesABadCovariance)
{
    struct Case {
        const char *name;
        uint8_t allow;
        bool wind_only;
        float tas;
        bool bad_imu;
        bool fused;
        bool main_states;  // velocity corrected as well as the wind
    } cases[] = {
        {"allowed", 1, false, 17.5f, false, true, true},
        {"wind only", 1, true, 17.5f, false, true, false},
        {"not allowed", 0, false, 17.5f, false, false, false},
        {"outside the gate", 1, false, 40.0f, false, false, false},
        {"outside the gate with bad IMU data", 1, false, 40.0f, true, true, true},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            moving_through_wind(lane);
            NavEKF3_core &core = lane.core(0);
            core.tasDataDelayed_().allowFusion = c.allow;
            core.tasDataDelayed_().tas = c.tas;
            core.air_state().windStatesOnly = c.wind_only;
            core.control_state().badIMUdata = c.bad_imu;
            core.control_state().posTimeout = false;
            const Snapshot before(core);
            core.FuseAirspeed();
            const Snapshot after(core);
            EXPECT_NEAR(core.air_state().innovVtas, Vector3f(17, -1, 0).length() - c.tas, 1e-3f) << c.name;
            EXPECT_EQ(core.control_state().lastTasPassTime_ms != 0, c.fused) << c.name;
            EXPECT_EQ((after.wind - before.wind).length() > 1e-4f, c.fused) << c.name;
            EXPECT_EQ((after.vel - before.vel).length() > 1e-4f, c.main_states) << c.name;
            EXPECT_EQ(core.control_state().lastTasFailTime_ms != 0, c.tas > 20.0f && !c.bad_imu) << c.name;
        });
    }
    on_board([](Lane &lane) {
        moving_through_wind(lane);
        NavEKF3_core &core = lane.core(0);
        core.covariance()[4][4] = -50.0f;  // H P H^T below zero
        core.FuseAirspeed();
        EXPECT_EQ(core.getFilterFaults() & NavEKF3_core::FAULT_AIRSPEED, NavEKF3_core::FAULT_AIRSPEED);
        EXPECT_GT(core.covariance()[4][4], 0.0f) << "re-initialised";
        EXPECT_EQ(core.covariance()[22][22], 0.0f);
        core.FuseAirspeed();
        EXPECT_EQ(core.getFilterFaults() & NavEKF3_core::FAULT_AIRSPEED, 0) << "cleared when it works again";
    });
}

TEST(Ekf3AirData, SideslipFusionCorrectsTheWindAloneOrEveryState)
{
    struct Case {
        const char *name;
        Vector3f vel;
        bool wind_only;
        bool fused;
        bool main_states;
    } cases[] = {
        {"every state", Vector3f(20, 0, 0), false, true, true},
        {"wind only", Vector3f(20, 0, 0), true, true, false},
        {"too slow forward", Vector3f(4, 0, 0), false, false, false},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            moving_through_wind(lane);
            NavEKF3_core &core = lane.core(0);
            core.setStateVec(4, c.vel);
            core.air_state().windStatesOnly = c.wind_only;
            const Snapshot before(core);
            core.FuseSideslip();
            const Snapshot after(core);
            EXPECT_EQ((after.wind - before.wind).length() > 1e-4f, c.fused) << c.name;
            const float turn = fabsf(after.q.q1 - before.q.q1) + fabsf(after.q.q2 - before.q.q2) +
                               fabsf(after.q.q3 - before.q.q3) + fabsf(after.q.q4 - before.q.q4);
            EXPECT_EQ((after.vel - before.vel).length() > 1e-4f || turn > 1e-6f, c.main_states) << c.name;
            if (c.fused) {
                // The air moves 1 m/s west relative to the body, which faces north.
                EXPECT_NEAR(core.air_state().innovBeta, -1.0f / 17.0f, 1e-3f) << c.name;
            }
        });
    }
    on_board([](Lane &lane) {
        moving_through_wind(lane);
        NavEKF3_core &core = lane.core(0);
        core.covariance()[23][23] = -50.0f;  // the east wind dominates the sideslip
        core.FuseSideslip();
        EXPECT_EQ(core.getFilterFaults() & NavEKF3_core::FAULT_SIDESLIP, NavEKF3_core::FAULT_SIDESLIP);
        EXPECT_EQ(core.covariance()[23][23], 0.0f) << "re-initialised";
    });
}

}  // namespace

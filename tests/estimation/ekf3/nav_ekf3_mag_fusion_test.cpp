// The heading of one lane on the booted host board, fed data-layer frames built from a
// truth attitude and the world's magnetic field: the earth-field table against the world's
// model, the initial compass alignment in both rotation orders, the three-axis fusion, the
// clipped yaw correction, the synthetic yaw, the field reset, and a failed or misaligned
// compass.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "sim/world/magnetic_model.h"
#include "tests/estimation/support/ekf3_lane_rig.h"

// Sets the yaw estimator's outputs directly.
struct EKFGSFYawProbe {
    EKFGSF_yaw &gsf;
    // With equal weights summing to one, a weighted mean of the models' innovations equals
    // vel_innov, so a test can place that figure exactly on either side of a limit. The running
    // flag is set too, because the core reports no yaw before the estimator has fused velocity.
    void set(float yaw, float variance, float vel_innov)
    {
        gsf._vel_fuse_running = true;
        gsf._gsf_yaw = yaw;
        gsf._gsf_yaw_variance = variance;
        for (uint8_t i = 0; i < EKFGSF_yaw::N_MODELS; i++) {
            gsf._weights[i] = 1.0f / EKFGSF_yaw::N_MODELS;
            gsf._ekf[i].innov[0] = vel_innov;
            gsf._ekf[i].innov[1] = 0.0f;
        }
    }
};

namespace {

using namespace ekf3_lane_rig;

// A home whose declination is far from zero (about 23 degrees east).
constexpr double HOME_LAT = -41.29;
// Far from Greenwich, but still inside the integer form used by home(): 174.78 degrees becomes
// about 1747800000, under the int32_t maximum of 2147483647.
constexpr double HOME_LON = 174.78;
// The world's start date as a decimal year.
constexpr double YEAR = 2023.42;

// Latitude and longitude are integers of 1e-7 degrees. The casts truncate toward zero, so a
// product that lands just short of the whole number loses one unit, around a centimetre on the
// ground.
Location home()
{
    Location loc;
    loc.lat = int32_t(HOME_LAT * 1e7);
    loc.lng = int32_t(HOME_LON * 1e7);
    loc.alt = 0;
    return loc;
}

// The world's field at a position, gauss north-east-down, and its declination in rad.
Vector3f world_field(double lat, double lon, float *declination = nullptr)
{
    const sim::world::MagneticField f = sim::world::MagneticModel::builtin().field(lat, lon, 0.0, YEAR);
    if (declination != nullptr) {
        *declination = float(radians(float(f.declination_deg)));
    }
    // One gauss is 1e5 nanotesla, so a component of 50000 nT comes out as 0.5.
    return Vector3f(float(f.ned_nt.x), float(f.ned_nt.y), float(f.ned_nt.z)) * 1.0e-5f;
}

// Wrapping the difference before taking its size keeps headings on both sides of south close
// together: 179 and -179 degrees are 2 degrees apart, not 358.
float yaw_error_deg(const Quaternion &a, const Quaternion &b)
{
    return fabsf(degrees(wrap_PI(a.get_euler_yaw() - b.get_euler_yaw())));
}

// A lane whose frames come from a truth attitude turning at a body rate, with compasses
// that read the world's field at home (with hard iron and a mounting error).
struct TruthLane {
    // Borrowed from on_board's callback, so a TruthLane must not outlive the lane it drives.
    Lane &lane;
    Quaternion truth;
    Vector3f body_rate;   // rad/s
    // North-east-down, fixed at the home position by the constructor and turned into the body
    // frame for each compass sample.
    Vector3f earth_ga;
    // Radians. A changed value reaches the lane only when compass_header() is sent again.
    float declination = 0.0f;
    // Added after the mounting rotation, so it is fixed in the compass's own axes and does not
    // turn with the earth's field.
    Vector3f hard_iron_mga[2];
    Matrix3f mounting[2];  // body to compass
    bool healthy[2] = {true, true};
    // How many compasses frame() feeds. The constructor has already announced one, so a test that
    // changes this must call compass_header() again before starting the lane.
    uint8_t compasses = 1;
    uint32_t last_mag_us = 0;

    // The home position and the compass header go into the data layer here, before start() asks
    // the filter to initialise. The angles are in degrees.
    explicit TruthLane(Lane &l, float roll_deg = 0, float pitch_deg = 0, float yaw_deg = 0) : lane(l)
    {
        truth.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
        earth_ga = world_field(HOME_LAT, HOME_LON, &declination);
        mounting[0].from_euler(0, 0, 0);
        mounting[1].from_euler(0, 0, 0);
        log_RFRN frn{};
        frn.lat = home().lat;
        frn.lng = home().lng;
        frn.available_memory = 100000;
        lane.dal.handle_message(frn);
        compass_header();
    }

    void compass_header()
    {
        log_RMGH mgh{};
        mgh.available = 1;
        mgh.count = compasses;
        mgh.num_enabled = compasses;
        mgh.consistent = 1;
        mgh.declination = declination;
        lane.dal.handle_message(mgh);
    }

    // The sensors are written from the truth, the lane runs its frame, and only then does the
    // truth turn. That order makes the gyro, accelerometer and compass values of one frame
    // describe the same attitude.
    void frame()
    {
        const float dt = 1.0f / float(lane.rate);
        Matrix3f Tbn;
        truth.rotation_matrix(Tbn);
        lane.gyro[0] = lane.gyro[1] = body_rate;
        // The transpose takes north-east-down into the body frame. An accelerometer at rest
        // measures the push that holds it up, so a level body reads (0, 0, -G).
        lane.accel[0] = lane.accel[1] = Tbn.mul_transpose(Vector3f(0, 0, -G));
        // A compass sample every 80 ms is slower than the frames: about one in 32 at 400 Hz. The
        // unsigned subtraction gives the right interval even when the 32-bit microsecond count
        // wraps.
        if (uint32_t(lane.now_us) - last_mag_us >= 80000) {
            last_mag_us = uint32_t(lane.now_us);
            for (uint8_t i = 0; i < compasses; i++) {
                log_RMGI mgi{};
                mgi.instance = i;
                mgi.use_for_yaw = 1;
                mgi.healthy = healthy[i];
                mgi.have_scale_factor = 1;
                // A failed compass still sends its record, with the health flag down and an update
                // time of zero, so the lane sees a compass that has stopped and not one that was
                // never there.
                mgi.last_update_usec = healthy[i] ? last_mag_us : 0;
                // Evaluated left to right: earth field into the body, body into the compass, gauss
                // to milligauss, then the hard iron. A component of 0.2 gauss with 40 of hard iron
                // reads 240.
                const Vector3f field = mounting[i] * Tbn.mul_transpose(earth_ga) * 1000.0f + hard_iron_mga[i];
                mgi.field_x = field.x;
                mgi.field_y = field.y;
                mgi.field_z = field.z;
                lane.dal.handle_message(mgi);
            }
        }
        lane.frame();
        truth.rotate(body_rate * dt);
        // The long runs apply tens of thousands of small rotations; without this, rounding would
        // let the quaternion's length drift from one and scale the sensor values derived from it.
        truth.normalize();
    }
    // Feeds a frame before each attempt, so the filter has new data to initialise from. Gives up
    // after 2000 frames, 5 s at 400 Hz, and returns false.
    bool start()
    {
        for (int i = 0; i < 2000; i++) {
            frame();
            if (lane.ekf.InitialiseFilter()) {
                return true;
            }
        }
        return false;
    }
    // One frame of data for one filter update; at 400 Hz, 400 steps are a second.
    void steps(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            frame();
            lane.ekf.UpdateFilter();
        }
    }
    // Steps in which the lane's tilt is put back to the truth's every 100 ms, standing in
    // for the velocity fusion that keeps it in flight; the heading is the lane's own.
    void steps_tilt_aided(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            steps(1);
            // True on the first step as well, so the tilt is corrected at the start of a run and
            // then every 40 steps.
            if (i % 40 == 0) {
                float roll, pitch, yaw, truth_roll, truth_pitch, truth_yaw;
                core().stateQuat().to_euler(roll, pitch, yaw);
                truth.to_euler(truth_roll, truth_pitch, truth_yaw);
                Quaternion q;
                // Only roll and pitch come from the truth. Taking the truth's yaw as well would
                // hide the very heading error the tests measure.
                q.from_euler(truth_roll, truth_pitch, yaw);
                core().setStateQuat(q);
            }
        }
    }
    NavEKF3_core &core() { return lane.core(0); }
    Quaternion attitude()
    {
        Quaternion q;
        core().getQuaternion(q);
        return q;
    }
};

// A started lane with its origin at home, its tilt aligned and the table looked up there;
// the test sets what the control step would decide, so the lane runs no control step.
void start_aligned(TruthLane &t)
{
    ASSERT_TRUE(t.start());
    // Every active core is prepared, not just the one a test reads, so that none is left waiting
    // for a control step that will not come.
    for (uint8_t c = 0; c < t.lane.ekf.activeCores(); c++) {
        NavEKF3_core &core = t.lane.core(c);
        core.control_state().scripted = true;
        core.setOrigin(home());
        // The same position the simulated compasses take their field from, so the table and the
        // samples agree to within the table's own error.
        core.getEarthFieldTable(home());
        core.control_state().tiltAlignComplete = true;
    }
}

// The field states and the gyro biases learned, as the control step sets them in flight.
void learn_field(NavEKF3_core &core)
{
    NavEKF3_core::Inhibits &inh = core.inhibits();
    inh.mag = false;
    inh.dAngBias = false;
    // States 16 to 18 are the earth field and 19 to 21 the body field, so 21 is the last index
    // needed for both; the states after it stay out.
    core.setStateIndexLim(21);
}

// --- Earth-field table ----------------------------------------------------------------------

TEST(Ekf3MagTable, TheTablesAgreeWithTheWorldsFieldWellInsideTheLimit)
{
    struct Case {
        const char *name;
        double lat, lon;
    } cases[] = {
        {"the test home", HOME_LAT, HOME_LON},
        {"far north-west, declination west", 49.3, -123.1},
        {"north of the equator, declination small", 35.0, 139.0},
    };
    // One lane serves all the places: each lookup replaces the table values of the one before, so
    // the checks must follow directly on their own lookup.
    on_board([&](Lane &lane) {
        ASSERT_TRUE(lane.start());
        NavEKF3_core &core = lane.core();
        // The parameter is in milligauss. With a limit of 50 this is 0.05 gauss, and the quarter
        // allowed below is 0.0125 gauss for the length of the whole difference vector.
        const float limit_ga = float(lane.ekf._mag_ef_limit.get()) * 0.001f;
        for (const Case &c : cases) {
            Location loc;
            loc.lat = int32_t(c.lat * 1e7);
            loc.lng = int32_t(c.lon * 1e7);
            core.getEarthFieldTable(loc);
            float declination;
            const Vector3f world = world_field(c.lat, c.lon, &declination);
            ASSERT_TRUE(core.haveTableEarthField());
            EXPECT_LT((core.tableEarthField() - world).length(), 0.25f * limit_ga) << c.name;
            EXPECT_NEAR(degrees(core.tableDeclination()), degrees(declination), 1.0f) << c.name;
        }
        // Guards the choice of home. With a declination near zero, the tests that tell magnetic
        // from true heading would pass even if the declination were ignored.
        float home_declination;
        world_field(HOME_LAT, HOME_LON, &home_declination);
        EXPECT_GT(degrees(home_declination), 15.0f) << "a home well away from zero declination";
    });
}

// The library's 0.1 rad is far from the table's value at home, about 0.4 rad, so the result shows
// which source was used.
TEST(Ekf3MagTable, TheDeclinationComesFromTheTableThenTheCompassLibrary)
{
    struct Case {
        const char *name;
        bool table;
        // Milligauss. Zero makes the lane pass over the table's declination even though the table
        // has been looked up.
        int16_t ef_limit;
        bool compass;
        float expected_rad;  // of 0.1 rad in the compass library and the table's own
    } cases[] = {
        {"the table with a field limit", true, 50, true, -1.0f},
        {"the table without a limit: the compass library's", true, 0, true, 0.1f},
        {"no table: the compass library's", false, 50, true, 0.1f},
        {"no compass in use: none", false, 50, false, 0.0f},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            TruthLane t(lane);
            t.declination = 0.1f;
            t.healthy[0] = c.compass;
            t.compass_header();
            if (!c.compass) {
                // An all-zero header replaces the one just sent: no compass available, none
                // counted. It goes in before start(), so the lane comes up without one.
                log_RMGH mgh{};
                lane.dal.handle_message(mgh);
            }
            ASSERT_TRUE(t.start());
            lane.ekf._mag_ef_limit.set(c.ef_limit);
            NavEKF3_core &core = t.core();
            if (c.table) {
                core.getEarthFieldTable(home());
            }
            // A negative expectation stands for the table's own declination, which is read from
            // the core after the lookup and not written down here.
            const float expected = c.expected_rad < 0 ? core.tableDeclination() : c.expected_rad;
            EXPECT_NEAR(core.MagDeclination(), expected, 1e-6f) << c.name;
        });
    }
}

// --- Yaw alignment --------------------------------------------------------------------------

TEST(Ekf3MagYaw, TheInitialAlignmentTakesTheCompassHeadingInEitherOrder)
{
    // The order follows the body z axis: 3-2-1 while its east component is the larger.
    constexpr auto O321 = NavEKF3_core::rotationOrder::TAIT_BRYAN_321;
    constexpr auto O312 = NavEKF3_core::rotationOrder::TAIT_BRYAN_312;
    struct Case {
        float roll, pitch, yaw;  // degrees
        // Worked from the body z axis in north and east: roll 15, pitch -10, yaw -150 gives about
        // 0.02 and 0.31, so 3-2-1; roll -5, pitch 35, yaw 0 gives 0.57 and 0.09, so 3-1-2.
        NavEKF3_core::rotationOrder order;
    } cases[] = {
        {15, -10, -150, O321}, {40, 5, 10, O321}, {-5, 35, 0, O312}, {10, 30, 170, O312}, {-20, -25, 60, O312},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            lane.imus = 1;
            TruthLane t(lane, c.roll, c.pitch, c.yaw);
            start_aligned(t);
            // A second of samples. start_aligned() leaves the yaw alone, so the heading checked
            // below is the lane's own work from the compass.
            t.steps(400);
            NavEKF3_core &core = t.core();
            NavEKF3_core::rotationOrder order;
            core.bestRotationOrder(order);
            EXPECT_EQ(int(order), int(c.order)) << c.yaw;
            // Exactly one message: a lane that went on realigning would report it again.
            EXPECT_EQ(count_text("6 EKF3 IMU0 MAG0 initial yaw alignment complete"), 1u) << c.yaw;
            EXPECT_TRUE(core.have_aligned_yaw());
            EXPECT_LT(yaw_error_deg(t.attitude(), t.truth), 0.5f) << c.roll << " " << c.pitch << " " << c.yaw;
            EXPECT_TRUE(core.mag_state().magStateInitialised);
            EXPECT_LT((core.stateVec(16) - core.tableEarthField()).length(), 1e-3f)
                << "the earth field starts at the table's";
        });
    }
}

// --- Three-axis fusion ----------------------------------------------------------------------

TEST(Ekf3MagFusion, ThreeAxisFusionLearnsTheHorizontalBodyFieldAndReducesTheHeadingErrorItCaused)
{
    on_board([](Lane &lane) {
        lane.imus = 1;
        TruthLane t(lane, 5, -3, 30);
        // Milligauss. The horizontal part, 50 in length, pulls the compass heading aside; it is
        // present from the start, so the initial alignment takes it in.
        t.hard_iron_mga[0] = Vector3f(40, -30, 20);
        start_aligned(t);
        t.steps(400);
        NavEKF3_core &core = t.core();
        ASSERT_TRUE(core.have_aligned_yaw());
        learn_field(core);
        // The control step is not running, so the flight state and aiding mode are set by hand. No
        // GPS is fed; the tilt correction in steps_tilt_aided() takes its place.
        core.control_state().onGround = false;
        core.control_state().inFlight = true;
        core.control_state().PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
        NavEKF3_core::MagYawState &m = core.mag_state();
        m.finalInflightYawInit = true;
        // Turning slowly about the vertical, so that the body field shows against the earth's.
        t.body_rate = Vector3f(0, 0, 0.3f);
        t.steps_tilt_aided(400);
        const float aligned_error = yaw_error_deg(t.attitude(), t.truth);
        printf("aligned with the hard iron: heading error %.2f deg\n", double(aligned_error));
        // A precondition: if the alignment had started almost right, halving the error would prove
        // nothing.
        ASSERT_GT(aligned_error, 2.0f) << "the alignment took the hard iron as heading";
        // A minute at 0.3 rad/s is 18 rad, nearly three full turns. The hard iron turns with the
        // body while the earth field stays put, which is what lets the filter tell them apart.
        t.steps_tilt_aided(400 * 60);
        // Held still (the compass's delay then no longer shows as a heading error).
        t.body_rate.zero();
        t.steps_tilt_aided(400 * 20);
        // The heading is held against the earth field, whose direction only the declination
        // and the table's limit pin without GPS: it halves, at least.
        const float final_error = yaw_error_deg(t.attitude(), t.truth);
        printf("after 80 s of three-axis fusion: %.2f deg\n", double(final_error));
        EXPECT_LT(final_error, 0.5f * aligned_error);
        EXPECT_TRUE(m.magHealth);
        // States in gauss, compared in milligauss. The z component is not checked: turning about
        // the body z axis leaves the earth field along that axis constant, so it cannot be
        // separated from the hard iron there.
        const Vector3f learned = core.stateVec(19) * 1000.0f;
        EXPECT_NEAR(learned.x, 40.0f, 8.0f);
        EXPECT_NEAR(learned.y, -30.0f, 8.0f);
        EXPECT_EQ(core.getFilterFaults(), 0u);
        Vector3f vel, pos, magInnov;
        float tas, yawInnov;
        core.getInnovations(vel, pos, magInnov, tas, yawInnov);
        EXPECT_LT(magInnov.length(), 0.02f) << "gauss";
        EXPECT_FALSE(core.control_state().magTimeout);
    });
}

// --- Euler yaw ------------------------------------------------------------------------------

TEST(Ekf3MagYaw, AYawInnovationBeyondHalfARadianMovesTheStatesAsHalfARadian)
{
    on_board([](Lane &lane) {
        lane.imus = 1;
        TruthLane t(lane);
        start_aligned(t);
        t.steps(400);
        NavEKF3_core &core = t.core();
        ASSERT_TRUE(core.have_aligned_yaw());
        core.control_state().onGround = true;
        // Each fusion must start from the same states and covariance. A fusion shrinks the yaw
        // variance, so without the restore the next one would move less for the same innovation.
        float saved_states[24];
        NavEKF3_core::Matrix24 saved_P;
        for (uint8_t i = 0; i < 24; i++) {
            saved_states[i] = core.state(i);
        }
        memcpy(saved_P, core.covariance(), sizeof(saved_P));
        const Quaternion q0 = core.stateQuat();
        const float predicted = q0.to_vector312().z;
        // The state change of a fusion with innovation d.
        const auto fuse = [&](float d) {
            for (uint8_t i = 0; i < 24; i++) {
                core.state(i) = saved_states[i];
            }
            memcpy(core.covariance(), saved_P, sizeof(saved_P));
            // The innovation is predicted minus measured, so a positive d puts the measurement
            // behind the prediction and the yaw must move down.
            const float measured = predicted - d;
            // The reverse of how the filter gets yaw from a level compass: declination minus the
            // angle of the horizontal field. With a declination of 0.4, a prediction of 0 and d of
            // 0.5, the measurement is -0.5 and the field angle 0.9.
            const float heading = core.MagDeclination() - measured;
            core.magDataDelayed_().mag = Vector3f(cosf(heading), sinf(heading), 2.0f) * 0.2f;
            EXPECT_TRUE(core.fuseEulerYaw(NavEKF3_core::yawFusionMethod::MAGNETOMETER)) << d;
            // The reported innovation stays unclipped: 1.0 is read back as 1.0, and the limit
            // shows only in the state change.
            EXPECT_NEAR(core.mag_state().innovYaw, d, 1e-4f);
            EXPECT_LT(core.control_state().yawTestRatio, 1.0f) << "inside the gate";
            return wrap_PI(core.stateQuat().to_vector312().z - predicted);
        };
        // The change at the limit itself, used as the yardstick for the other cases.
        const float half = fuse(0.5f);
        EXPECT_LT(half, -0.01f) << "the yaw moves toward the measurement";
        struct Case {
            float innovation;
            // Below the limit the change is proportional to the innovation, so 0.3 gives 0.3 / 0.5
            // = 0.6 of the yardstick; at 1.0 it is the yardstick itself, with the sign following
            // the innovation.
            float expected;
        } cases[] = {{1.0f, half}, {-1.0f, -half}, {0.3f, 0.6f * half}, {0.5f, half}};
        for (const Case &c : cases) {
            EXPECT_NEAR(fuse(c.innovation), c.expected, 2e-5f) << c.innovation;
        }
    });
}

TEST(Ekf3MagYaw, WithTheEstimatorAsSourceAndNoEstimatorYawASyntheticYawHoldsTheHeading)
{
    struct Case {
        const char *name;
        bool on_ground;
        uint8_t aiding;
        const char *kind;  // "static", "predicted" or "none"
    } cases[] = {
        {"on the ground, not moving", true, NavEKF3_core::AID_NONE, "static"},
        {"in flight without aiding", false, NavEKF3_core::AID_NONE, "predicted"},
        {"in flight with aiding and a settled attitude", false, NavEKF3_core::AID_ABSOLUTE, "none"},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            lane.imus = 1;
            TruthLane t(lane);
            // The constructor has announced one compass; the count is taken back to zero and sent
            // again before the lane starts, so no compass heading can mask the synthetic yaw.
            t.compasses = 0;
            t.compass_header();
            ASSERT_TRUE(NV_Param::set_and_save_by_name("EK3_SRC1_YAW", 8));
            start_aligned(t);
            NavEKF3_core &core = t.core();
            // Set by hand, since there is no compass to align the yaw from.
            core.control_state().yawAlignComplete = true;
            t.steps(800);
            core.control_state().onGround = c.on_ground;
            core.control_state().inFlight = !c.on_ground;
            core.control_state().PV_AidingMode = c.aiding;
            // A tenth of a second for the lane to act on the flags just changed; the next check
            // confirms that its stillness detection agrees with the case.
            t.steps(40);
            ASSERT_EQ(core.onGroundNotMoving(), c.on_ground) << c.name;
            // A heading error of 0.2 rad against the held record.
            Quaternion turned = core.stateQuat();
            turned.rotate(Vector3f(0, 0, 0.2f));
            core.setStateQuat(turned);
            // A marker no wrapped yaw innovation can reach, as it lies beyond pi. If it is still
            // there at the end, no yaw was fused.
            core.mag_state().innovYaw = 9.0f;
            // A change of this time marks a synthetic yaw step. It moves on even in the case where
            // nothing is fused, so the rate is checked there too and the marker alone shows the
            // difference.
            uint32_t last = core.mag_state().lastSynthYawTime_ms;
            uint32_t fusions = 0;
            for (int i = 0; i < 400; i++) {
                t.steps(1);
                const uint32_t now = core.mag_state().lastSynthYawTime_ms;
                if (now != last) {
                    EXPECT_GT(now - last, 140u) << c.name;
                    last = now;
                    fusions++;
                }
            }
            // The 400 steps last one second, and 1000 / 150 leaves room for six whole intervals.
            EXPECT_GE(fusions, 6u) << c.name << ": one every 150 ms";
            const float innov = core.mag_state().innovYaw;
            if (strcmp(c.kind, "static") == 0) {
                EXPECT_GT(fabsf(innov), 0.01f) << c.name << ": the held heading pulls back";
                // The error starts near 0.2 rad and shrinks as the held heading is fused, so the
                // last innovation is smaller but not yet gone.
                EXPECT_LT(fabsf(innov), 0.25f) << c.name;
            } else if (strcmp(c.kind, "predicted") == 0) {
                // Exactly zero, because the measurement is the lane's own predicted yaw: it limits
                // the variance without moving the heading.
                EXPECT_EQ(innov, 0.0f) << c.name;
            } else {
                EXPECT_EQ(innov, 9.0f) << c.name << ": nothing fused";
            }
        });
    }
}

TEST(Ekf3MagYaw, TheEstimatorsYawIsTakenOnlyWithASmallVarianceAndSmallVelocityInnovations)
{
    struct Case {
        // Fifteen degrees is 0.261799 rad, or 0.0685389 squared. Two cases a few 1e-8 apart
        // straddle it and show that the limit itself is refused.
        float variance;    // rad^2
        float vel_innov;   // m/s
        bool taken;
    } cases[] = {
        {0.01f, 1.0f, true},
        {0.0685389f, 1.0f, true},    // just below 15 degrees squared
        {0.06853893f, 1.0f, false},  // 15 degrees squared itself
        {1.0e-8f, 1.0f, false},      // below the float resolution: not believed
        {0.01f, 1.99f, true},
        {0.01f, 2.0f, false},        // the velocity innovations say the estimate is off
    };
    on_board([&](Lane &lane) {
        lane.imus = 1;
        TruthLane t(lane);
        start_aligned(t);
        NavEKF3_core &core = t.core();
        ASSERT_NE(core.get_yawEstimator(), nullptr);
        float yaw, variance;
        EXPECT_FALSE(core.EKFGSF_getYaw(yaw, variance)) << "before the estimator fuses velocity";
        // The core hands out its estimator as const, so the cast is needed to write to the very
        // object that EKFGSF_getYaw reads. No frame runs between setting and reading, so the
        // values stay as set.
        EKFGSFYawProbe probe{*const_cast<EKFGSF_yaw *>(core.get_yawEstimator())};
        for (const Case &c : cases) {
            probe.set(0.7f, c.variance, c.vel_innov);
            EXPECT_EQ(core.EKFGSF_getYaw(yaw, variance), c.taken) << c.variance << " " << c.vel_innov;
            if (c.taken) {
                EXPECT_EQ(yaw, 0.7f);
                EXPECT_EQ(variance, c.variance);
            }
        }
    });
}

// --- Field reset ----------------------------------------------------------------------------

TEST(Ekf3MagReset, TheFieldResetStartsRowsEighteenToTwentyOneAgainAndKeepsTheHorizontalEarthField)
{
    struct Case {
        const char *name;
        // Zero turns the table off, so the reset must take the earth field from the compass
        // sample.
        int16_t ef_limit;
        bool learned_in_flight;
    } cases[] = {
        {"table field, declination aligned", 50, false},
        {"measured field, declination aligned", 0, false},
        {"learned in flight: no declination alignment", 50, true},
    };
    on_board([&](Lane &lane) {
        lane.imus = 1;
        TruthLane t(lane, 10, 5, 75);
        start_aligned(t);
        t.steps(400);
        NavEKF3_core &core = t.core();
        learn_field(core);
        t.steps(400);
        for (const Case &c : cases) {
            lane.ekf._mag_ef_limit.set(c.ef_limit);
            core.magFieldLearnedInFlight_() = c.learned_in_flight;
            // A reference, so the writes below land in the filter's own covariance.
            auto &P = core.covariance();
            for (uint8_t i = 16; i <= 21; i++) {
                for (uint8_t j = 0; j < 22; j++) {
                    if (i != j) {
                        // A recognisable value in both halves, keeping the matrix symmetric.
                        // Afterwards, a zero shows an element that was reset and 1e-5 one that was
                        // kept.
                        P[i][j] = P[j][i] = 1e-5f;
                    }
                }
            }
            // Equal components point 45 degrees east of north and match neither the table nor the
            // sample, so a reset that left the states alone would fail.
            core.setStateVec(16, Vector3f(0.1f, 0.1f, 0.1f));
            core.resetMagFieldStates();
            for (uint8_t i = 18; i <= 21; i++) {
                for (uint8_t j = 0; j < 24; j++) {
                    // A fresh variance on the diagonal and no correlation elsewhere. With the
                    // default noise of 0.05 gauss the diagonal is 0.0025.
                    const float expected = i == j ? lane.ekf._magNoise.get() * lane.ekf._magNoise.get() : 0.0f;
                    ASSERT_EQ(P[i][j], expected) << c.name << " " << int(i) << "," << int(j);
                    ASSERT_EQ(P[j][i], expected) << c.name << " " << int(j) << "," << int(i);
                }
            }
            if (c.learned_in_flight) {
                EXPECT_EQ(P[16][5], 1e-5f) << c.name << ": rows 16 and 17 are kept";
                EXPECT_EQ(P[17][0], 1e-5f) << c.name;
            } else {
                EXPECT_EQ(P[16][5], 0.0f) << c.name << ": the declination alignment starts them again";
                EXPECT_NE(P[16][17], 0.0f) << c.name << ": the declination fusion correlates them";
                // East over north gives the direction of the horizontal field, which the
                // declination alignment must have turned to the declination in use.
                const float decl = atan2f(core.state(17), core.state(16));
                EXPECT_NEAR(degrees(decl), degrees(core.MagDeclination()), 2.0f) << c.name;
            }
            const Vector3f earth = core.stateVec(16);
            if (c.ef_limit > 0) {
                EXPECT_LT((earth - core.tableEarthField()).length(), 0.005f) << c.name;
            } else {
                // The sample rotated into NED, the horizontal part turned to the declination.
                EXPECT_NEAR(earth.z, t.earth_ga.z, 0.005f) << c.name;
                EXPECT_NEAR(Vector2f(earth.x, earth.y).length(), Vector2f(t.earth_ga.x, t.earth_ga.y).length(),
                            0.005f)
                    << c.name;
            }
            EXPECT_TRUE(core.mag_state().magStateInitialised);
            EXPECT_FALSE(core.magStateResetRequested());
        }
    });
}

// --- Compass faults -------------------------------------------------------------------------

TEST(Ekf3MagFaults, AFailedOrMisalignedCompassLeavesTheYawOnTheGyros)
{
    struct Case {
        const char *name;
        uint8_t compasses;
        bool misaligned;  // else failed
        const char *text;
    } cases[] = {
        {"one compass turned 90 degrees: rejected", 1, true, nullptr},
        {"the first of two fails: the lane takes the second", 2, false, "6 EKF3 IMU0 switching to compass 1"},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            lane.imus = 1;
            TruthLane t(lane, 0, 0, -40);
            t.compasses = c.compasses;
            t.compass_header();
            start_aligned(t);
            t.steps(400);
            NavEKF3_core &core = t.core();
            ASSERT_TRUE(core.have_aligned_yaw());
            learn_field(core);
            core.control_state().onGround = false;
            core.control_state().inFlight = true;
            core.control_state().PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
            core.mag_state().finalInflightYawInit = true;
            // Ten seconds of good samples, so that the fault strikes a lane that is already fusing
            // its compass.
            t.steps(4000);
            ASSERT_TRUE(core.mag_state().magHealth) << c.name;
            // Drops the messages from the start-up, so the count below covers only what the fault
            // causes.
            texts.clear();
            if (c.misaligned) {
                // The compass stays healthy and its samples fresh; only their direction is wrong.
                // The lane has to notice it from the innovations, not from a health flag.
                t.mounting[0].from_euler(0, 0, radians(90.0f));
            } else {
                t.healthy[0] = false;
            }
            // Nine seconds: no time-out yet, the heading held.
            t.steps(400 * 9);
            EXPECT_FALSE(core.control_state().magTimeout) << c.name;
            EXPECT_LT(yaw_error_deg(t.attitude(), t.truth), 1.0f) << c.name;
            // Eleven seconds since the fault, past the ten-second time-out that the nine-second
            // check stayed short of.
            t.steps(400 * 2);
            if (c.text == nullptr) {
                EXPECT_TRUE(core.control_state().magTimeout) << c.name << ": after 10 s";
                EXPECT_FALSE(core.mag_state().magHealth) << c.name;
                EXPECT_GT(core.control_state().magTestRatio.length(), 1.0f) << c.name;
            } else {
                EXPECT_EQ(count_text(c.text), 1u) << c.name;
                EXPECT_EQ(core.selectedCompass(), 1u) << c.name;
                // Two more seconds for samples of the second compass to be fused after the switch.
                t.steps(400 * 2);
                EXPECT_TRUE(core.mag_state().magHealth) << c.name << ": the second compass is fused";
            }
            EXPECT_LT(yaw_error_deg(t.attitude(), t.truth), 1.0f) << c.name;
        });
    }
}

// The filter's second parameter table is nested in the first without an object of its
// own; its defaults hold from construction, as the first table's do (the movement check's
// scale among them, without which the lane never sees itself still).
TEST(Ekf3Params, TheNestedTableHasItsDefaultsFromConstruction)
{
    // Built alone, with no board, lane or parameter call, so the values read here can come from
    // nothing but construction.
    std::unique_ptr<NavEKF3> ekf(new NavEKF3());
    EXPECT_EQ(ekf->_ognmTestScaleFactor.get(), 2.0f);
    EXPECT_EQ(ekf->_baroGndEffectDeadZone.get(), 4.0f);
    EXPECT_EQ(ekf->_dragObsNoise.get(), 0.5f);
    EXPECT_EQ(ekf->_magNoise.get(), 0.05f) << "the first table";
}

}  // namespace

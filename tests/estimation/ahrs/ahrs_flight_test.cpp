// The attitude reference of the vehicle on the host board, reading the real
// sensor front ends (the board's IMUs and compass, a u-blox receiver model on serial 3)
// that measure the world: at rest and through a scripted flight that the truth pilot
// flies, DCM's attitude at each pass's newest IMU sample against the world's truth.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "sim/world/world.h"
#include "tests/estimation/support/truth_pilot.h"
#include "tests/sensors/gps/gps_board.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using gps_test::MS;
using gps_test::SECOND;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::world::kPi;
using sim::world::Quat;
using sim::world::Vec3;

constexpr double DEG = kPi / 180;

double wrap_180(double deg)
{
    return remainder(deg, 360.0);
}

// The largest errors of one part of the flight, degrees.
struct Worst {
    const char *phase;
    double roll = 0, pitch = 0, yaw = 0;
    uint32_t passes = 0;
};

sim::devices::UbloxReceiver::Options preconfigured_receiver()
{
    sim::devices::UbloxReceiver::Options o;
    o.preconfigured = true;
    return o;
}

// The board with a receiver on serial 3, its reference, and the pilot of its world.
struct FlightBoard : gps_test::ReceiverBoard {
    explicit FlightBoard(const std::string &folder) : ReceiverBoard(folder, preconfigured_receiver()) {}

    NV_AHRS &ahrs() { return raviri.ahrs; }

    // Runs to the end of the next main-loop pass whose reference update published a new
    // attitude: the clock then reads the time of that pass, whose IMU samples are the
    // newest the attitude integrated.
    void pass()
    {
        Matrix3f before = ahrs().get_rotation_body_to_ned();
        ASSERT_TRUE(boot->run_until(
            [&] { return memcmp(&before, &ahrs().get_rotation_body_to_ned(), sizeof(before)) != 0; }, 100 * MS));
    }

    // Passes for `us`, the pilot (when flying) stepping before each, every pass's
    // attitude compared with the truth at its time.
    void fly(Worst &worst, uint64_t us)
    {
        const uint64_t end = now() + us;
        while (now() < end) {
            if (flying) {
                world();  // up to the clock
                pilot.step();
            }
            pass();
            compare(worst);
        }
        parse_usb();
    }

    void compare(Worst &worst)
    {
        const Quat &truth = world().state().attitude;
        worst.roll = fmax(worst.roll, fabs(wrap_180((double(ahrs().get_roll()) - truth.roll()) / DEG)));
        worst.pitch = fmax(worst.pitch, fabs(wrap_180((double(ahrs().get_pitch()) - truth.pitch()) / DEG)));
        worst.yaw = fmax(worst.yaw, fabs(wrap_180((double(ahrs().get_yaw()) - truth.yaw()) / DEG)));
        worst.passes++;
    }

    // Turns the held vehicle at body rates (rad/s) for `us`, then holds it still.
    void turn_held(Worst &worst, const Vec3 &rates, uint64_t us)
    {
        world().hold_rates(rates);
        fly(worst, us);
        world().hold_rates({});
    }

    void parse_usb()
    {
        const std::vector<uint8_t> &sent = usb.sent();
        gcs.parse(sent.data() + parsed, sent.size() - parsed, now());
        parsed = sent.size();
    }

    truth_pilot::TruthPilot pilot{the_world};
    bool flying = false;
};

void report(const Worst &w)
{
    printf("[          ] %-28s worst roll %.2f, pitch %.2f, yaw %.2f deg over %u passes\n", w.phase, w.roll, w.pitch,
           w.yaw, unsigned(w.passes));
}

void expect_within(const Worst &w, double roll_pitch_deg, double yaw_deg)
{
    report(w);
    EXPECT_GT(w.passes, 0u) << w.phase;
    EXPECT_LT(w.roll, roll_pitch_deg) << w.phase;
    EXPECT_LT(w.pitch, roll_pitch_deg) << w.phase;
    EXPECT_LT(w.yaw, yaw_deg) << w.phase;
}

TEST(AhrsFlight, DcmFollowsTheWorldAtRestAndThroughAScriptedFlight)
{
    TempDir dir;
    // The compass calibrated for the world's hard iron (body axes, mG); the motors' ESCs
    // left to the pilot; the Kalman filter off, DCM alone.
    EXPECT_TRUE(in_fresh_process([&] {
        FlightBoard board(dir.path());
        board.run(SECOND);
        board.set_params({{"COMPASS_OFS_X", -24}, {"COMPASS_OFS_Y", 15}, {"COMPASS_OFS_Z", -31}, {"EK3_ENABLE", 0},
                          {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
                          {"SERVO4_FUNCTION", -1}});
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        FlightBoard board(dir.path());
        board.say_hello();
        // On the ground until the GPS gives a position and the compass its declination.
        ASSERT_TRUE(board.run_until(
            [&] {
                Location loc;
                return board.ahrs().get_location(loc) && board.now() > 25 * SECOND;
            },
            60 * SECOND));
        EXPECT_EQ(board.ahrs().active_EKF_type(), NV_AHRS::EKFType::DCM);
        EXPECT_TRUE(board.ahrs().have_initial_yaw());
        EXPECT_NE(raviri.compass.get_declination(), 0.0f);

        Worst rest{"at rest"};
        board.fly(rest, 5 * SECOND);
        expect_within(rest, 0.5, 5);

        // Armed, DCM compares the accelerometers with the GPS's acceleration.
        hal.util->set_soft_armed(true);
        board.pilot.targets.height_m = 10;
        board.pilot.targets.yaw_rad = board.world().state().attitude.yaw();
        board.flying = true;
        Worst hover{"take-off and hover"};
        board.fly(hover, 15 * SECOND);
        EXPECT_NEAR(board.world().state().position_ned.z, -10, 1);
        expect_within(hover, 2, 5);

        // On the test stand in the air: banks of 30 degrees each way and in pitch, then a
        // full turn each way at 90 deg/s.
        board.flying = false;
        board.world().hold(board.world().state().attitude);
        const Quat &truth = board.world().state().attitude;
        Worst banks{"30 degree banks"};
        board.turn_held(banks, {kPi / 3, 0, 0}, 500 * MS);
        EXPECT_NEAR(truth.roll() / DEG, 30, 1);
        board.fly(banks, 3 * SECOND);
        board.turn_held(banks, {-kPi / 3, 0, 0}, 1000 * MS);
        EXPECT_NEAR(truth.roll() / DEG, -30, 1);
        board.fly(banks, 3 * SECOND);
        board.turn_held(banks, {kPi / 3, 0, 0}, 500 * MS);
        board.turn_held(banks, {0, kPi / 3, 0}, 500 * MS);
        EXPECT_NEAR(truth.pitch() / DEG, 30, 1);
        board.fly(banks, 3 * SECOND);
        board.turn_held(banks, {0, -kPi / 3, 0}, 500 * MS);
        expect_within(banks, 2, 5);
        Worst turns{"90 deg/s yaw turns"};
        const double heading_deg = truth.yaw() / DEG;
        board.turn_held(turns, {0, 0, kPi / 2}, 4 * SECOND);
        EXPECT_NEAR(wrap_180(truth.yaw() / DEG - heading_deg), 0, 1) << "one whole turn";
        board.fly(turns, SECOND);
        board.turn_held(turns, {0, 0, -kPi / 2}, 4 * SECOND);
        board.fly(turns, SECOND);
        expect_within(turns, 2, 5);
        board.world().release();

        // Legs of a square at 5 m/s, the nose along each.
        board.flying = true;
        board.pilot.targets.yaw_rad = board.world().state().attitude.yaw();
        Worst legs{"5 m/s legs"};
        board.fly(legs, 3 * SECOND);
        const double courses_deg[] = {0, 90, 180, 270};
        for (double course : courses_deg) {
            board.pilot.targets.north_mps = 5 * cos(course * DEG);
            board.pilot.targets.east_mps = 5 * sin(course * DEG);
            board.pilot.targets.yaw_rad = course * DEG;
            board.fly(legs, 8 * SECOND);
            EXPECT_NEAR(hypot(board.world().state().velocity_ned.x, board.world().state().velocity_ned.y), 5, 0.3)
                << course;
        }
        board.pilot.targets.north_mps = 0;
        board.pilot.targets.east_mps = 0;
        board.fly(legs, 4 * SECOND);
        expect_within(legs, 2, 5);
        EXPECT_FALSE(board.world().crash().crashed());

        // DCM stayed active, told once.
        EXPECT_EQ(board.ahrs().active_EKF_type(), NV_AHRS::EKFType::DCM);
        EXPECT_EQ(board.count_text("AHRS: DCM active"), 1u);
        EXPECT_EQ(board.count_text("AHRS: EKF3 active"), 0u);
        hal.util->set_soft_armed(false);
    }));
}

}  // namespace

namespace {

// The Kalman filter on the vehicle: both IMUs' lanes start a second after the
// receiver has told its lag, then the reference hands over to the filter.
TEST(AhrsFlight, TheFiltersLanesStartOnTheBoardAndTheReferenceHandsOver)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        FlightBoard board(dir.path());
        board.say_hello();
        ASSERT_TRUE(board.run_until(
            [&] {
                board.parse_usb();
                return board.count_text("AHRS: EKF3 active") != 0;
            },
            30 * SECOND));
        const std::vector<std::string> texts = board.texts();
        const auto at = [&](const std::string &t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
        EXPECT_LT(at("EKF3 IMU0 initialised"), at("AHRS: EKF3 active"));
        EXPECT_LT(at("EKF3 IMU1 initialised"), at("AHRS: EKF3 active"));
        EXPECT_EQ(board.count_text("EKF3 IMU0 initialised"), 1u);
        EXPECT_EQ(board.count_text("EKF3 IMU1 initialised"), 1u);
        EXPECT_EQ(board.ahrs().active_EKF_type(), NV_AHRS::EKFType::THREE);
    }));
}

}  // namespace

// Precision landing on the controllers' rig with the companion computer's backend: the
// test hands LANDING_TARGET messages to it as a camera on the vehicle would send them,
// with the vehicle level, facing north, where the test puts it. The inertial history's
// length, the Kalman filter's start, failure and loss, the outlier rejection, the sensor
// vector's turns, the messages that cannot be used, the range gate, and the state
// machine's answers when the target is lost.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "control/precland/precland.h"
#include "control/precland/precland_state_machine.h"
#include "tests/control/support/group_param.h"
#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;
using Advice = SK_PrecLand_StateMachine::LandingAdvice;
using Choice = SK_PrecLand_StateMachine::FailsafeChoice;
using State = SK_PrecLand::TargetState;

constexpr uint32_t PASSES_PER_FRAME = 20;  // the camera at 20 Hz
constexpr float HEIGHT_M = 6.0f;

// The target's direction from a level camera facing north: by its angles off the axis
// with the distance, or (frame 12) as a body-frame position.
mavlink_landing_target_t landing_target(const Vector3f &relative_ned, bool as_position)
{
    mavlink_landing_target_t t{};
    t.distance = relative_ned.length();
    if (as_position) {
        t.position_valid = 1;
        t.frame = 12;
        t.x = relative_ned.x;
        t.y = relative_ned.y;
        t.z = relative_ned.z;
    } else {
        t.angle_x = atanf(relative_ned.y / relative_ned.z);
        t.angle_y = -atanf(relative_ned.x / relative_ned.z);
    }
    return t;
}

// The vehicle 6 m above the origin, still, with precision landing on the companion
// backend (parameters set by `configure` before its start). One rig per test; a table's
// rows each build their own precision landing on it.
struct Bench {
    Controllers &c;
    SK_PrecLand precland;
    Vector3f vehicle{0.0f, 0.0f, -HEIGHT_M};
    // The target on the ground, m from the origin, and whether the camera sees it.
    Vector3f target{2.0f, 1.0f, 0.0f};
    bool visible = true;
    bool as_position = false;
    bool height_valid = true;
    uint32_t pass = 0;

    explicit Bench(Controllers &rig, const std::function<void(SK_PrecLand &)> &configure = {}) : c(rig)
    {
        group_param<NV_Int8>(precland, "ENABLED").set(1);
        group_param<NV_Int8>(precland, "TYPE").set(1);
        if (configure) {
            configure(precland);
        }
        precland.init(400);
        c.set_position(vehicle);
        c.rig.clear_texts();
    }
    float height_m() const { return -vehicle.z; }
    // Passes of the reference and of precision landing, the camera's frames among them.
    void run(uint32_t n, const std::function<void()> &each = {})
    {
        c.passes(n, [&] {
            c.set_position(vehicle);
            if (visible && pass++ % PASSES_PER_FRAME == 0) {
                precland.handle_msg(landing_target(target - vehicle, as_position), NV_HAL::millis());
            }
            precland.update(int32_t(lroundf(height_m() * 100.0f)), height_valid);
            if (each) {
                each();
            }
        });
    }
    void run_ms(uint32_t ms, const std::function<void()> &each = {}) { run(ms * 1000 / ahrs_test::PASS_US, each); }
    Vector2f relative_m()
    {
        Vector2f r;
        EXPECT_TRUE(precland.get_target_position_relative_cm(r));
        return r * 0.01f;
    }
    size_t count(const char *text) const { return c.rig.count(text); }
};

TEST(PrecLand, HistoryHoldsTheLagAtTheUpdateRate)
{
    on_board([] {
        Controllers c;
        struct Row {
            float lag;
            uint16_t frames;
        };
        // 0.5 s is used as 0.25 s; too short a lag as 0.02 s.
        for (const Row &row : {Row{0.02f, 8}, Row{0.1f, 40}, Row{0.5f, 100}, Row{0.0f, 8}}) {
            Bench b(c, [&](SK_PrecLand &p) { group_param<NV_Float>(p, "LAG").set(row.lag); });
            EXPECT_EQ(b.precland.history_length(), row.frames) << row.lag;
        }
    });
}

TEST(PrecLand, KalmanFilterHoldsTheTargetAfterTwoSecondsAndLosesItAfterTwoSilent)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.run_ms(1900);
        EXPECT_FALSE(b.precland.target_acquired());
        EXPECT_EQ(b.count("6 PrecLand: Target Found"), 1u);
        b.run_ms(200);
        ASSERT_TRUE(b.precland.target_acquired());
        EXPECT_EQ(b.count("6 PrecLand: Init Complete"), 1u);
        EXPECT_EQ(b.precland.get_target_state(), State::TARGET_TRACKING);
        const Vector2f r = b.relative_m();
        EXPECT_NEAR(r.x, 2.0f, 0.05f);
        EXPECT_NEAR(r.y, 1.0f, 0.05f);
        Vector2f from_origin;
        ASSERT_TRUE(b.precland.get_target_position_cm(from_origin));
        EXPECT_NEAR(from_origin.x, 200.0f, 5.0f);

        b.visible = false;
        b.run_ms(1900);
        EXPECT_TRUE(b.precland.target_acquired());
        b.run_ms(200);
        EXPECT_FALSE(b.precland.target_acquired());
        EXPECT_EQ(b.count("2 PrecLand: Target Lost"), 1u);
        EXPECT_EQ(b.precland.get_target_state(), State::TARGET_RECENTLY_LOST);
        EXPECT_EQ(internal_errors(), 0u);
    });
}

TEST(PrecLand, KalmanFilterStartFailsWhenTheMeasurementsStopForHalfASecond)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.run_ms(1000);
        b.visible = false;
        b.run_ms(450);
        EXPECT_EQ(b.count("2 PrecLand: Init Failed"), 0u);
        b.run_ms(100);
        EXPECT_EQ(b.count("2 PrecLand: Init Failed"), 1u);
        b.run_ms(2000);
        EXPECT_FALSE(b.precland.target_acquired());
        // Seen again, it starts over.
        b.visible = true;
        b.run_ms(2100);
        EXPECT_TRUE(b.precland.target_acquired());
        EXPECT_EQ(b.count("6 PrecLand: Target Found"), 2u);
    });
}

TEST(PrecLand, TheRawEstimatorHoldsTheTargetOnlyWhileTheVelocityIsGood)
{
    on_board([] {
        Controllers c;
        Bench b(c, [](SK_PrecLand &p) { group_param<NV_Int8>(p, "EST_TYPE").set(0); });
        // The raw estimator takes the first measurement.
        b.run(PASSES_PER_FRAME + 1);
        ASSERT_TRUE(b.precland.target_acquired());
        EXPECT_NEAR(b.relative_m().x, 2.0f, 0.05f);
        // The filter loses its horizontal aiding: from the first pass whose velocity is
        // not good the target is let go, measurements or not.
        c.rig.filter.horizontal = false;
        uint32_t bad = 0;
        b.run(PASSES_PER_FRAME * 3, [&] {
            nav_filter_status status;
            if (c.rig.ahrs.get_filter_status(status) && !status.flags.horiz_vel_ok) {
                bad++;
                EXPECT_FALSE(b.precland.target_acquired()) << bad;
            }
        });
        EXPECT_GT(bad, PASSES_PER_FRAME * 2);
        // Good again: held once the bad frame has left the history and a frame came.
        c.rig.filter.horizontal = true;
        b.run_ms(500);
        EXPECT_TRUE(b.precland.target_acquired());
        EXPECT_EQ(internal_errors(), 0u);
    });
}

TEST(PrecLand, AnOutlierIsRejectedThreeTimesThenFused)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.run_ms(2500);
        ASSERT_TRUE(b.precland.target_acquired());
        // The target jumps 4 m north: far beyond the filter's spread.
        b.target.x += 4.0f;
        for (uint32_t rejected = 1; rejected <= 3; rejected++) {
            b.run(PASSES_PER_FRAME);
            EXPECT_EQ(b.precland.outlier_count(), rejected);
            EXPECT_NEAR(b.relative_m().x, 2.0f, 0.05f);
        }
        b.run(PASSES_PER_FRAME);
        EXPECT_EQ(b.precland.outlier_count(), 0u);
        EXPECT_GT(b.relative_m().x, 2.5f);
    });
}

TEST(PrecLand, TheSensorVectorTurnsWithItsYawAlignmentAndOrientation)
{
    on_board([] {
        Controllers c;
        struct Row {
            const char *what;
            float yaw_align_cd;
            int8_t orient;
            Vector3f target;     // from the origin
            Vector3f measured;   // relative to the vehicle
        };
        const Row rows[] = {
            {"looking down", 0, 25, {2, 1, 0}, {2, 1, 6}},
            // Turned 90 degrees clockwise: north becomes east.
            {"yaw aligned 90", 9000, 25, {2, 0, 0}, {0, 2, 6}},
            // Looking forward, the sensor's axis is north: straight along it, 5 m.
            {"looking forward", 0, 0, {0, 0, 0}, {5, 0, 0}},
        };
        for (const Row &row : rows) {
            Bench b(c, [&](SK_PrecLand &p) {
                group_param<NV_Int8>(p, "EST_TYPE").set(0);
                group_param<NV_Float>(p, "YAW_ALIGN").set(row.yaw_align_cd);
                group_param<NV_Int8>(p, "ORIENT").set(row.orient);
            });
            if (row.orient != 25) {
                // The camera's axis along the vehicle's nose, the target 5 m out on it.
                b.precland.handle_msg(landing_target(Vector3f(0, 0, 5), false), NV_HAL::millis());
                b.visible = false;
            } else {
                b.target = row.target;
            }
            b.run(5);
            Vector3f m;
            b.precland.get_target_position_measurement_cm(m);
            m *= 0.01f;
            EXPECT_NEAR(m.x, row.measured.x, 0.01f) << row.what;
            EXPECT_NEAR(m.y, row.measured.y, 0.01f) << row.what;
            EXPECT_NEAR(m.z, row.measured.z, 0.01f) << row.what;
            EXPECT_TRUE(b.precland.target_acquired()) << row.what;
        }
    });
}

TEST(PrecLand, LandingTargetsThatCannotBeUsedAreIgnored)
{
    on_board([] {
        Controllers c;
        Bench b(c);
        b.visible = false;
        mavlink_landing_target_t zero = landing_target(Vector3f(2, 1, 10), true);
        zero.distance = 0.0f;
        mavlink_landing_target_t wrong_frame = landing_target(Vector3f(2, 1, 10), true);
        wrong_frame.frame = 1;
        for (uint32_t i = 0; i < 60; i++) {
            b.precland.handle_msg(i % 2 == 0 ? zero : wrong_frame, NV_HAL::millis());
            b.run(PASSES_PER_FRAME);
        }
        EXPECT_EQ(b.count("6 PrecLand: Target Found"), 0u);
        EXPECT_EQ(b.count("6 Plnd: Frame not supported "), 1u);
        EXPECT_FALSE(b.precland.target_acquired());
    });
}

TEST(PrecLand, TheSensorsHeightRangeGatesTheTargetState)
{
    on_board([] {
        Controllers c;
        struct Row {
            float alt_min, alt_max, height;
            bool valid;
            State state;
        };
        const Row rows[] = {
            {0.75f, 8.0f, 5.0f, true, State::TARGET_NOT_SEEN},
            {0.75f, 8.0f, 0.5f, true, State::TARGET_OUT_OF_RANGE},
            {0.75f, 8.0f, 9.0f, true, State::TARGET_OUT_OF_RANGE},
            {0.75f, 8.0f, 5.0f, false, State::TARGET_OUT_OF_RANGE},
            {0.0f, 8.0f, 0.2f, true, State::TARGET_NOT_SEEN},
            {0.75f, 0.0f, 50.0f, true, State::TARGET_NOT_SEEN},
            {0.0f, 0.0f, 5.0f, false, State::TARGET_NOT_SEEN},
        };
        for (const Row &row : rows) {
            Bench b(c, [&](SK_PrecLand &p) {
                group_param<NV_Float>(p, "ALT_MIN").set(row.alt_min);
                group_param<NV_Float>(p, "ALT_MAX").set(row.alt_max);
            });
            b.visible = false;
            b.vehicle.z = -row.height;
            b.height_valid = row.valid;
            b.run(2);
            EXPECT_EQ(b.precland.get_target_state(), row.state)
                << row.alt_min << " " << row.alt_max << " " << row.height << " " << row.valid;
        }
    });
}

// The state machine once the target is lost, 6 m up: where it sends the vehicle and
// when it gives up, the vehicle put where it is sent.
struct Lost {
    Bench b;
    SK_PrecLand_StateMachine machine;
    Vector3f retry;

    Lost(Controllers &c, int8_t strict, int8_t retry_max = 4)
        : b(c, [&](SK_PrecLand &p) {
              group_param<NV_Int8>(p, "STRICT").set(strict);
              group_param<NV_Int8>(p, "RET_MAX").set(retry_max);
          })
    {
        machine.init();
        acquire();
    }
    void acquire()
    {
        b.visible = true;
        b.run_ms(2100, [&] { machine.update(retry); });
        EXPECT_EQ(machine.update(retry), Advice::ADVICE_DESCEND);
        b.visible = false;
    }
    // Passes for `ms`; the answers seen, in order, each once.
    std::vector<Advice> watch(uint32_t ms)
    {
        std::vector<Advice> seen;
        b.run_ms(ms, [&] {
            const Advice a = machine.update(retry);
            if (seen.empty() || seen.back() != a) {
                seen.push_back(a);
            }
        });
        return seen;
    }
};

TEST(PrecLandStateMachine, StrictZeroDescendsAtOnce)
{
    on_board([] {
        Controllers c;
        Lost lost(c, 0);
        EXPECT_EQ(lost.watch(10000), std::vector<Advice>{Advice::ADVICE_DESCEND});
        EXPECT_EQ(lost.b.precland.get_target_state(), State::TARGET_RECENTLY_LOST);
        EXPECT_EQ(lost.b.count("6 PrecLand: Retrying"), 0u);
    });
}

TEST(PrecLandStateMachine, RetriesFromAboveTheLastPointThenHolds)
{
    on_board([] {
        Controllers c;
        for (const int8_t strict : {1, 2}) {
            Lost lost(c, strict);
            // Lost after 2 s; the retry 4 s after the last output.
            EXPECT_EQ(lost.watch(5900), std::vector<Advice>{Advice::ADVICE_DESCEND}) << int(strict);
            EXPECT_EQ(lost.watch(200).back(), Advice::ADVICE_RETRY) << int(strict);
            EXPECT_EQ(lost.b.count("6 PrecLand: Retrying"), 1u);
            // 1.5 m above where the vehicle last saw the target.
            EXPECT_NEAR(lost.retry.x, 0.0f, 1e-3f);
            EXPECT_NEAR(lost.retry.z, -HEIGHT_M - 1.5f, 1e-3f);
            lost.b.vehicle = lost.retry;
            lost.watch(10);
            // Then down to the retry point's height, where it is.
            lost.b.vehicle.x = 0.3f;
            lost.watch(10);
            EXPECT_NEAR(lost.retry.x, 0.3f, 1e-3f);
            EXPECT_NEAR(lost.retry.z, -HEIGHT_M, 1e-3f);
            lost.b.vehicle = lost.retry;
            EXPECT_EQ(lost.watch(10).back(), Advice::ADVICE_FAILSAFE);
            EXPECT_EQ(lost.b.count("6 PrecLand: Retry Completed"), 1u);

            EXPECT_EQ(lost.machine.get_failsafe_actions(), Choice::HOLD_POSITION);
            EXPECT_EQ(lost.b.count("6 PrecLand: Failsafe Measures"), 1u);
            lost.b.run_ms(6900);
            EXPECT_EQ(lost.machine.get_failsafe_actions(), Choice::HOLD_POSITION);
            lost.b.run_ms(200);
            EXPECT_EQ(lost.machine.get_failsafe_actions(), strict == 1 ? Choice::DESCEND : Choice::HOLD_POSITION);
            lost.b.run_ms(60000);
            EXPECT_EQ(lost.machine.get_failsafe_actions(), strict == 1 ? Choice::DESCEND : Choice::HOLD_POSITION);
            EXPECT_EQ(lost.b.count("6 PrecLand: Failsafe Measures"), 1u);
        }
    });
}

TEST(PrecLandStateMachine, ExactlyRetMaxRetriesRunBeforeTheFailsafe)
{
    on_board([] {
        Controllers c;
        for (const int8_t retry_max : {0, 1, 2}) {
            Lost lost(c, 1, retry_max);
            for (int retry = 0; retry < retry_max; retry++) {
                std::vector<Advice> seen = lost.watch(6100);
                EXPECT_EQ(seen.back(), Advice::ADVICE_RETRY) << int(retry_max) << " " << retry;
                lost.acquire();
            }
            std::vector<Advice> seen = lost.watch(6100);
            EXPECT_EQ(seen.back(), Advice::ADVICE_FAILSAFE) << int(retry_max);
            EXPECT_EQ(lost.machine.retries_used(), uint8_t(retry_max));
            EXPECT_EQ(lost.b.count("6 PrecLand: Retrying"), size_t(retry_max));
        }
    });
}

TEST(PrecLandStateMachine, WithoutPrecisionLandingThereIsNoAdvice)
{
    on_board([] {
        SK_PrecLand_StateMachine machine;
        Vector3f retry;
        EXPECT_EQ(machine.update(retry), Advice::ADVICE_ERROR);
        EXPECT_EQ(machine.get_failsafe_actions(), Choice::DESCEND);
        SK_PrecLand disabled;
        EXPECT_EQ(machine.update(retry), Advice::ADVICE_ERROR);
        EXPECT_EQ(machine.get_failsafe_actions(), Choice::DESCEND);
    });
}

}  // namespace
}  // namespace control_test

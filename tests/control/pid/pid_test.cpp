// The update rules of the controller family, step by step.
#include <gtest/gtest.h>

#include <string.h>

#include <cmath>
#include <limits>
#include <string>

#include "control/pid/sk_p.h"
#include "control/pid/sk_p_1d.h"
#include "control/pid/sk_p_2d.h"
#include "control/pid/sk_pi_2d.h"
#include "control/pid/sk_pid.h"
#include "control/pid/sk_pid_2d.h"
#include "control/pid/sk_pid_basic.h"
#include "core/internal_error/internal_error.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

bool same_info(const NV_PIDInfo &a, const NV_PIDInfo &b)
{
    // Compares bytes instead of values: a NaN matches its own copy, while 0 and -0 count as
    // different.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// P 2, I 0.5, D 0.1, FF 0.3, IMAX 10, no filters, no slew limit.
SK_PID::Defaults plain_pid{2, 0.5f, 0.1f, 0.3f, 10, 0, 0, 0, 0, 1, 0};

TEST(SKPID, FirstStepIsProportionalThenTheFiltersRun)
{
    SK_PID pid(plain_pid);
    // The error is 6, so P gives 12 and I 0.03, in all 12.03. The feed-forward of 0.3·10 = 3 is
    // not part of the result; a caller of SK_PID adds get_ff itself.
    EXPECT_NEAR(pid.update_all(10, 4, 0.01f), 2 * 6 + 0.5f * 6 * 0.01f, 1e-5f);
    const NV_PIDInfo &info = pid.get_pid_info();
    EXPECT_TRUE(info.reset);
    // A derivative needs two samples, and the first step after a reset has one.
    EXPECT_EQ(info.D, 0.0f);
    EXPECT_NEAR(info.FF, 3, 1e-6f);
    EXPECT_NEAR(pid.get_ff(), 3, 1e-6f);
    EXPECT_EQ(info.Dmod, 1.0f);

    // the error fell by 1 in 10 ms
    const float I = 0.03f + 0.5f * 5 * 0.01f;
    // The error goes from 6 to 5 in 0.01 s, a slope of -100, so D is -10 and cancels the P of 10.
    // What remains is the integrator, 0.03 + 0.025 = 0.055.
    EXPECT_NEAR(pid.update_all(10, 5, 0.01f), 2 * 5 + 0.1f * -100 + I, 1e-4f);
    EXPECT_FALSE(pid.get_pid_info().reset);
    EXPECT_NEAR(pid.get_pid_info().D, -10, 1e-4f);
    EXPECT_NEAR(pid.get_i(), I, 1e-6f);

    // after a filter reset the next step starts from its sample again
    pid.reset_filter();
    // The error jumps from 5 to 15, which would give a D of 0.1·10/0.01 = 100 if the old sample
    // were still in use.
    pid.update_all(20, 5, 0.01f);
    EXPECT_TRUE(pid.get_pid_info().reset);
    EXPECT_EQ(pid.get_pid_info().D, 0.0f);
}

TEST(SKPID, FiltersAndTargetDerivativeFeedForward)
{
    // target filter 5 Hz, error filter 10 Hz, derivative filter 20 Hz, D_FF 0.2
    SK_PID pid(SK_PID::Defaults{1, 0, 1, 0.5f, 0, 5, 10, 20, 0, 1, 0.2f});
    const float dt = 0.0025f;
    // A first step at zero fills the filters with zeros; without it the step to 10 would itself be
    // the first sample and pass unfiltered.
    pid.update_all(0, 0, dt);
    pid.update_all(10, 0, dt);
    // The usual first-order low-pass factor. With a step of 2.5 ms it is about 0.073 at 5 Hz,
    // 0.136 at 10 Hz and 0.239 at 20 Hz.
    const float aT = dt / (dt + 1 / (2 * NV_PI * 5));
    const float aE = dt / (dt + 1 / (2 * NV_PI * 10));
    const float aD = dt / (dt + 1 / (2 * NV_PI * 20));
    EXPECT_NEAR(pid.get_filt_T_alpha(dt), aT, 1e-6f);
    // The filters are chained: the error is taken from the filtered target and then filtered, and
    // the derivative comes from that filtered error and is filtered once more. The target of 10
    // becomes about 0.728 and the error about 0.099.
    const float target = aT * 10;
    const float error = aE * target;
    EXPECT_NEAR(pid.get_pid_info().target, target, 1e-5f);
    EXPECT_NEAR(pid.get_pid_info().error, error, 1e-5f);
    EXPECT_NEAR(pid.get_pid_info().D, aD * error / dt, 1e-3f);
    // The second term follows the slope of the filtered target, from 0 to 0.728 in one step. It
    // gives about 58.3, far more than the 0.36 of the plain feed-forward.
    EXPECT_NEAR(pid.get_ff(), 0.5f * target + 0.2f * target / dt, 1e-3f);
    // No elapsed time means no movement of the filter, and the zero step is not divided by.
    EXPECT_EQ(pid.get_filt_D_alpha(0), 0.0f);
    // The setters drop the sign of what they store. A cutoff of 0 means no filter, hence the
    // factor of 1 below.
    pid.filt_T_hz(-8);
    pid.filt_E_hz(0);
    pid.slew_limit(-3);
    EXPECT_EQ(pid.filt_T_hz().get(), 8.0f);
    EXPECT_EQ(pid.get_filt_E_alpha(dt), 1.0f);
    EXPECT_EQ(pid.slew_limit().get(), 3.0f);
}

// The error is 10 minus the measurement, so 9 gives +1 and 11 gives -1. With the limit flag set,
// the integrator is held when it and the error share a sign and may still move back toward zero.
// The IMAX cases add 0.5·100·0.1 = 5 to 9.99 and are cut to 10. A zero gain or time step clears
// the integrator instead of holding it.
TEST(SKPID, IntegratorHeldOnlyWhileTheOutputIsSaturatedTowardTheError)
{
    const struct {
        const char *what;
        float ki, before, measurement, dt;
        bool limit;
        float after;
    } cases[] = {
        {"no limit", 0.5f, 3, 9, 0.1f, false, 3 + 0.5f * 1 * 0.1f},
        {"limited, same sign: held", 0.5f, 3, 9, 0.1f, true, 3},
        {"limited, negative both: held", 0.5f, -3, 11, 0.1f, true, -3},
        {"limited, error against it: integrates", 0.5f, 3, 11, 0.1f, true, 3 - 0.5f * 1 * 0.1f},
        {"limited, error against a negative one", 0.5f, -3, 9, 0.1f, true, -3 + 0.5f * 1 * 0.1f},
        {"IMAX", 0.5f, 9.99f, -90, 0.1f, false, 10},
        {"-IMAX", 0.5f, -9.99f, 110, 0.1f, false, -10},
        {"no I gain", 0, 3, 9, 0.1f, false, 0},
        {"no time step", 0.5f, 3, 9, 0, false, 0},
    };
    for (const auto &c : cases) {
        // A new controller for each case, so neither the integrator nor the filters carry over.
        SK_PID pid(plain_pid);
        pid.kI().set(c.ki);
        pid.set_integrator(c.before);
        pid.update_all(10, c.measurement, c.dt, c.limit);
        EXPECT_NEAR(pid.get_i(), c.after, 1e-5f) << c.what;
        EXPECT_EQ(pid.get_pid_info().limit, c.limit) << c.what;
        EXPECT_NEAR(pid.get_pid_info().I, c.after, 1e-5f) << c.what;
    }
}

TEST(SKPID, OutsideChangesOfTheIntegratorAreReportedOnce)
{
    SK_PID pid(plain_pid);
    pid.set_integrator(50);
    // A value from outside is held to IMAX, here 10, in the same way as one reached by
    // integrating.
    EXPECT_EQ(pid.get_i(), 10.0f);
    // Target and measurement are equal, so the integrator does not move by itself and the flag can
    // stem from set_integrator alone. The update that reports the flag also clears it.
    pid.update_all(1, 1, 0.01f);
    EXPECT_TRUE(pid.get_pid_info().I_term_set);
    pid.update_all(1, 1, 0.01f);
    EXPECT_FALSE(pid.get_pid_info().I_term_set);

    pid.reset_I();
    EXPECT_EQ(pid.get_i(), 0.0f);
    // toward 8 with a lag of 0.9 s: a tenth of the way in 0.1 s, then nothing for no dt
    pid.relax_integrator(8, 0.1f, 0.9f);
    EXPECT_NEAR(pid.get_i(), 0.8f, 1e-6f);
    pid.relax_integrator(-80, 0, 0.9f);
    EXPECT_NEAR(pid.get_i(), 0.8f, 1e-6f);
    pid.relax_integrator(-80, 0.1f, 0.9f);  // the target is limited to -IMAX
    // From 0.8 a tenth of the way to -10 is -1.08, which leaves -0.28; toward an unlimited -80 it
    // would have been -7.28.
    EXPECT_NEAR(pid.get_i(), 0.8f + (-10 - 0.8f) * 0.1f, 1e-5f);
    pid.update_all(1, 1, 0.01f);
    EXPECT_TRUE(pid.get_pid_info().I_term_set);
}

TEST(SKPID, PDLimitScalesPAndDTogetherAndBoostMultipliesThem)
{
    SK_PID pid(SK_PID::Defaults{0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    pid.kPDMAX().set(0.1f);
    // P alone would be 0.2 and is cut to the limit of 0.1. A limit of 0, as in the controllers
    // above, turns this off.
    EXPECT_NEAR(pid.update_all(1, 0, 0.01f), 0.1f, 1e-6f);
    EXPECT_NEAR(pid.get_pid_info().P, 0.1f, 1e-6f);
    EXPECT_TRUE(pid.get_pid_info().PD_limit);
    // Now P is 0.05, below the limit, and the flag must drop again instead of sticking.
    pid.update_all(0.25f, 0, 0.01f);
    EXPECT_FALSE(pid.get_pid_info().PD_limit);

    SK_PID boosted(plain_pid);
    // The boost of 1.5 raises P from 2 to 3 but leaves the integrator's 0.005 as it is.
    EXPECT_NEAR(boosted.update_all(2, 1, 0.01f, false, 1.5f), 1.5f * 2 * 1 + 0.5f * 0.01f, 1e-5f);
}

TEST(SKPID, SlewLimitLowersPAndDOfAnOscillatingOutput)
{
    SK_PID pid(SK_PID::Defaults{1, 0, 0, 0, 0, 0, 0, 0, 5, 1, 0});
    for (int i = 0; i < 400; i++) {
        // The measurement flips by 20 every 2.5 ms, a slope of 8000 per second against a slew
        // limit of 5, and it does so for one second, long enough for the modifier to drop.
        pid.update_all(0, (i % 2) ? 10.0f : -10.0f, 0.0025f);
    }
    const NV_PIDInfo &info = pid.get_pid_info();
    EXPECT_LT(info.Dmod, 0.5f);
    EXPECT_GT(info.slew_rate, 5.0f);
    // The reported P is the value after scaling by Dmod, not the raw gain times error, so logged
    // terms add up to the real output.
    EXPECT_NEAR(info.P, info.error * info.Dmod, 1e-4f);
}

TEST(SKPID, NonFiniteInputsReturnZeroAndChangeNothing)
{
    for (const auto &bad : {std::pair<float, float>{NaN, 1}, {1, NaN}, {INF, 1}, {1, -INF}}) {
        SK_PID pid(plain_pid);
        pid.update_all(3, 1, 0.01f);
        // A copy, since the controller's own record would change along with the steps that follow.
        const NV_PIDInfo before = pid.get_pid_info();
        const float integrator = pid.get_i();
        EXPECT_EQ(pid.update_all(bad.first, bad.second, 0.01f), 0.0f);
        EXPECT_TRUE(same_info(pid.get_pid_info(), before));
        EXPECT_EQ(pid.get_i(), integrator);
        // and the next step carries on from the state before
        EXPECT_NEAR(pid.update_all(3, 1, 0.01f), 2 * 2 + 0.1f * 0 + integrator + 0.5f * 2 * 0.01f, 1e-5f);
    }
}

TEST(SKPID2D, FirstStepAndFeedForwardPerAxis)
{
    SK_PID_2D pid(2, 1, 0.5f, 0.25f, 100, 0, 0);
    // The last vector is the direction in which the output is limited; zero means no limit. Unlike
    // SK_PID, the result includes the feed-forward: x is 8 + 0.04 + 2.5 = 10.54.
    const Vector2f out = pid.update_all(Vector2f(10, -4), Vector2f(6, -2), 0.01f, Vector2f());
    // P·error + I·error·dt + FF·target, no derivative yet
    EXPECT_NEAR(out.x, 2 * 4 + 1 * 4 * 0.01f + 0.25f * 10, 1e-5f);
    EXPECT_NEAR(out.y, 2 * -2 + 1 * -2 * 0.01f + 0.25f * -4, 1e-5f);
    EXPECT_NEAR(pid.get_pid_info_y().P, -4, 1e-6f);
    EXPECT_NEAR(pid.get_pid_info_x().FF, 2.5f, 1e-6f);
    EXPECT_EQ(pid.get_pid_info_x().D, 0.0f);
    const Vector2f second = pid.update_all(Vector2f(10, -4), Vector2f(7, -2), 0.01f, Vector2f());
    // The x error falls from 4 to 3 within 0.01 s, which gives -50; the y error is unchanged.
    EXPECT_NEAR(pid.get_pid_info_x().D, 0.5f * -100, 1e-3f);
    EXPECT_NEAR(second.x, 2 * 3 + pid.get_i().x + 0.5f * -100 + 2.5f, 1e-3f);

    // a non-finite component returns nothing and changes nothing
    const Vector2f integrator = pid.get_i();
    // One bad component is enough to refuse both axes, so the two never get out of step.
    EXPECT_TRUE(pid.update_all(Vector2f(NaN, 0), Vector2f(), 0.01f, Vector2f()).is_zero());
    EXPECT_TRUE(pid.update_all(Vector2f(), Vector2f(0, INF), 0.01f, Vector2f()).is_zero());
    EXPECT_EQ(pid.get_i(), integrator);
    // This is still the error of the second good step, (10 - 7, -4 + 2).
    EXPECT_EQ(pid.get_error(), Vector2f(3, -2));
}

TEST(SKPID2D, IntegratorNeverGrowsInALimitedDirection)
{
    SK_PID_2D pid(1, 2, 0, 0, 50, 0, 0);
    // Starts the integrator along the direction that will be limited, where further growth would
    // be windup.
    pid.set_integrator(Vector2f(3, 0));
    float length = pid.get_i().length();
    for (int i = 0; i < 200; i++) {
        // saturated along +x while the error pushes that way (and sideways)
        pid.update_all(Vector2f(10, 5), Vector2f(0, 0), 0.01f, Vector2f(1, 0));
        // The bound is last pass's length, not the starting one, so even slow growth is caught.
        // The integrator may turn toward the sideways error as long as it gets no longer.
        ASSERT_LE(pid.get_i().length(), length + 1e-5f) << i;
        ASSERT_TRUE(pid.get_pid_info_x().limit && pid.get_pid_info_y().limit) << i;
        length = pid.get_i().length();
    }
    // an error away from the saturated direction integrates freely, up to IMAX
    for (int i = 0; i < 1000; i++) {
        // The error now points against the limit. Each pass adds about 2·11.2·0.01 = 0.22, so 1000
        // passes are more than enough to reach the IMAX of 50.
        pid.update_all(Vector2f(-10, 5), Vector2f(0, 0), 0.01f, Vector2f(1, 0));
        ASSERT_FALSE(pid.get_pid_info_x().limit) << i;
    }
    EXPECT_NEAR(pid.get_i().length(), 50, 1e-3f);
    // IMAX bounds the length of the vector, not each axis: (300, 400) has length 500 and is cut to
    // 50.
    pid.set_integrator(Vector2f(300, 400));
    EXPECT_NEAR(pid.get_i().length(), 50, 1e-3f);
    pid.reset_I();
    EXPECT_TRUE(pid.get_i().is_zero());
}

// Here the limits come as two flags, one per side, and the sign of the error alone decides. An
// integrator of +2 with a negative error is held at the low limit, though it would shrink; SK_PID
// would let it move.
TEST(SKPIDBasic, IntegratorHeldOnTheSaturatedSideAndFeedForwardIncluded)
{
    const struct {
        const char *what;
        float ki, measurement;
        bool limit_neg, limit_pos;
        float after;
    } cases[] = {
        {"free", 1, 8, false, false, 2 + 2 * 0.1f},
        {"low limit, positive error", 1, 8, true, false, 2 + 2 * 0.1f},
        {"high limit, positive error: held", 1, 8, false, true, 2},
        {"low limit, negative error: held", 1, 12, true, false, 2},
        {"high limit, negative error", 1, 12, false, true, 2 - 2 * 0.1f},
        {"IMAX", 1, -1000, false, false, 5},
        {"no I gain", 0, 8, false, false, 0},
    };
    for (const auto &c : cases) {
        SK_PID_Basic pid(3, c.ki, 0.2f, 0.1f, 5, 0, 0);
        pid.set_integrator(2);
        const float out = pid.update_all(10, c.measurement, 0.1f, c.limit_neg, c.limit_pos);
        EXPECT_NEAR(pid.get_i(), c.after, 1e-5f) << c.what;
        EXPECT_NEAR(out, 3 * (10 - c.measurement) + c.after + 0.1f * 10, 1e-4f) << c.what;
        EXPECT_NEAR(pid.get_pid_info().FF, 1, 1e-6f) << c.what;
    }

    SK_PID_Basic pid(3, 1, 0.2f, 0.1f, 5, 0, 0);
    // The error mask is shared by the whole program, so it is cleared first, and the count is
    // compared with its earlier value instead of with zero.
    NV::internalerror().internal_errors = 0;
    const uint32_t errors = NV::internalerror().count();
    EXPECT_EQ(pid.update_all(NaN, 0, 0.1f), 0.0f);
    EXPECT_EQ(pid.update_all(0, INF, 0.1f), 0.0f);
    EXPECT_EQ(NV::internalerror().count(), errors + 2);
    EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::invalid_arguments), 0u);
    EXPECT_EQ(pid.get_i(), 0.0f);
}

TEST(SKPI2D, FilteredInputIntegratorLimitsAndShrinking)
{
    const float dt = 0.0025f;
    SK_PI_2D pi(0.2f, 0.3f, 30, 5, dt);
    pi.set_input(Vector2f(10, 0));
    EXPECT_NEAR(pi.get_p().x, 2, 1e-6f);  // the first input sets the filter
    pi.set_input(Vector2f(20, 0));
    const float alpha = dt / (dt + 1 / (2 * NV_PI * 5));
    // The filtered input is 10 + 10·0.073 = 10.73, so P gives about 2.15.
    EXPECT_NEAR(pi.get_p().x, 0.2f * (10 + 10 * alpha), 1e-5f);
    pi.set_input(Vector2f(NaN, 0));
    pi.set_input(Vector2f(0, INF));
    // The two bad inputs left the filter where it was.
    EXPECT_NEAR(pi.get_p().x, 0.2f * (10 + 10 * alpha), 1e-5f);

    const float input = 10 + 10 * alpha;
    // get_i is not a plain getter: each call adds one time step, here about 0.008, so call it once
    // per control step.
    EXPECT_NEAR(pi.get_i().x, input * 0.3f * dt, 1e-6f);
    // Some 3700 calls would reach the IMAX of 30; the rest show that it stays there.
    for (int i = 0; i < 100000; i++) {
        pi.get_i();
    }
    EXPECT_NEAR(pi.get_i().length(), 30, 1e-3f);
    // shrinking: the same input may not grow it, the opposite one shrinks it
    EXPECT_NEAR(pi.get_i_shrink().length(), 30, 1e-3f);
    // Without the reset, -10 would be blended with the old input of 10.73, and the filtered value
    // would still point the same way.
    pi.reset_filter();
    pi.set_input(Vector2f(-10, 0));
    const float shrunk = pi.get_i_shrink().length();
    EXPECT_LT(shrunk, 30.0f);

    // without I gain nothing comes out and the integrator is kept
    pi.kI().set(0);
    // Unlike SK_PID, which clears its integrator at zero gain, this one keeps it, as the check
    // after the gain is restored shows.
    EXPECT_TRUE(pi.get_i_shrink().is_zero());
    EXPECT_EQ(pi.get_pi(), pi.get_p());
    pi.kI().set(0.3f);
    // One more step of 10·0.3·0.0025 = 0.0075 is taken off the length from before.
    EXPECT_NEAR(pi.get_i_shrink().length(), shrunk - 10 * 0.3f * dt, 1e-4f);
    pi.filt_hz(0);
    // The setter raises a zero cutoff to 0.01 Hz, while the parameter itself, written directly
    // further down, can still hold 0.
    EXPECT_EQ(pi.filt_hz().get(), 0.01f);
    pi.filt_hz(-2);
    EXPECT_EQ(pi.filt_hz().get(), 2.0f);
    pi.reset_I();
    EXPECT_TRUE(pi.get_i_shrink().is_zero());
    // a zero cutoff set from outside passes the input once the time step is set again
    pi.filt_hz().set(0);
    pi.set_dt(dt);
    pi.set_input(Vector2f(0, 50));
    EXPECT_NEAR(pi.get_p().y, 10, 1e-6f);
}

// Past a linear region the output follows a square root of the error, so that the braking stays
// within 100. The region ends at an error of 100/2² = 25: an error of 20 gives the plain 2·20 =
// 40, while 325 gives √(2·100·(325 - 12.5)) = 250.
TEST(SKP1D, ErrorLimitsKeepTheOutputWithinItsLimits)
{
    SK_P_1D p(2);
    // outputs -150..250 with a first-derivative limit of 100
    p.set_limits(-150, 250, 100);
    const struct {
        float target, measurement, output, target_after;
    } cases[] = {
        {10000, 0, 250, 325},    // 325 = 250²/(2·100) + 100/(2·2²)
        {-10000, 50, -150, 50 - (150.0f * 150 / 200 + 100.0f / 8)},
        {20, 0, 40, 20},         // within the linear region
    };
    for (const auto &c : cases) {
        // A writable copy, since update_all pulls the target in until its error is within the
        // limits. Without that a far target would stay far, and the controller would lag behind
        // it.
        float target = c.target;
        EXPECT_NEAR(p.update_all(target, c.measurement), c.output, 1e-3f) << c.target;
        EXPECT_NEAR(target, c.target_after, 1e-3f) << c.target;
        EXPECT_NEAR(p.get_error(), c.target_after - c.measurement, 1e-3f) << c.target;
    }
    // no limits: the plain controller, the target untouched
    p.set_limits(0, 0, 0);
    // All three limits at zero switch off both the square root and the error limits, so P applies
    // to the full 10000.
    float target = 10000;
    EXPECT_NEAR(p.update_all(target, 0), 20000, 1e-2f);
    EXPECT_EQ(target, 10000.0f);
}

TEST(SKP2D, ErrorLengthLimitAndItsLowering)
{
    SK_P_2D p(2);
    p.set_limits(250, 100);
    EXPECT_NEAR(p.get_error_max(), 325, 1e-3f);
    // The error has length 5000 and is cut to 325 along its own direction, (0.6, 0.8), which gives
    // a target of (195, 260).
    float x = 3000, y = 4000;
    const Vector2f out = p.update_all(x, y, Vector2f(0, 0));
    EXPECT_NEAR(out.length(), 250, 1e-2f);
    EXPECT_NEAR(x, 325 * 0.6f, 1e-3f);
    EXPECT_NEAR(y, 325 * 0.8f, 1e-3f);

    SK_P_2D q(1);
    q.set_error_max(5);
    EXPECT_EQ(q.get_error_max(), 5.0f);
    // Once a limit is set it can be lowered but not raised, and a negative value is ignored.
    q.set_error_max(8);
    EXPECT_EQ(q.get_error_max(), 5.0f);
    q.set_error_max(-1);
    EXPECT_EQ(q.get_error_max(), 5.0f);
    q.set_error_max(3);
    EXPECT_EQ(q.get_error_max(), 3.0f);
}

}  // namespace

// The magnetometer and yaw fusions of one filter lane, at the state limits a lane runs with
// (21: field states learned, no wind; 23: every group): the exact floating-point
// operation count of one three-axis magnetometer sample (three sparse scalar updates of
// eight H entries each), of one declination and one Euler-yaw observation, and their time
// on the host. The target is about 7,000 operations per magnetometer sample; a dense
// update would spend some 30,000 on each axis.
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "estimation/ekf3/ekf3_mag_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ekf3_mag_model;

// One scalar update as the lane does it: variance, gains, KHP, subtraction.
void scalar_update(Matrix24 &P, const SparseH &h, float R, uint8_t limit, float states[NUM_STATES])
{
    static Matrix24 KHP;
    const float variance = hpht(P, h) + R;
    float PHt[NUM_STATES];
    pht(P, h, limit, PHt);
    float K[NUM_STATES];
    const float inv = 1.0f / variance;
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        K[i] = PHt[i] * inv;
    }
    if (khp(P, K, PHt, limit, KHP)) {
        subtract(P, KHP, limit);
        for (uint8_t i = 1; i <= limit; i++) {
            for (uint8_t j = 0; j < i; j++) {
                const float t = 0.5f * (P[i][j] + P[j][i]);
                P[i][j] = P[j][i] = t;
            }
        }
        for (uint8_t i = 0; i <= limit; i++) {
            states[i] -= K[i] * 1e-3f;
        }
    }
}

void reset(Matrix24 &P)
{
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 24; j++) {
            P[i][j] = i == j ? 0.01f : 0.0001f;
        }
    }
}

template <typename F>
double time_per_call_us(F f)
{
    const int calls = 20000;
    const auto start = Clock::now();
    for (int n = 0; n < calls; n++) {
        f();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

}  // namespace

int main()
{
    static Matrix24 P;
    float states[NUM_STATES] = {0.9f, 0.1f, -0.2f, 0.37f};
    states[16] = 0.2f;
    states[17] = 0.05f;
    states[18] = -0.45f;
    std::printf("ekf3 magnetometer and yaw fusion (sparse scalar updates)\n");
    for (const uint8_t limit : {21, 23}) {
        const uint32_t mag = mag_model_flops() + 3 * scalar_update_flops(8, limit);
        const uint32_t decl = declination_jacobian_flops() + scalar_update_flops(2, limit);
        const uint32_t yaw = euler_yaw_jacobian_flops() + scalar_update_flops(4, limit);
        const double mag_us = time_per_call_us([&] {
            reset(P);
            for (uint8_t axis = 0; axis < 3; axis++) {
                SparseH h;
                mag_jacobian(states, states + 16, axis, h);
                scalar_update(P, h, 0.0025f, limit, states);
            }
        });
        const double decl_us = time_per_call_us([&] {
            reset(P);
            SparseH h;
            declination_jacobian(states[16], states[17], h);
            scalar_update(P, h, 0.01f, limit, states);
        });
        const double yaw_us = time_per_call_us([&] {
            reset(P);
            SparseH h;
            if (euler_yaw_jacobian(states, ORDER_321, h)) {
                scalar_update(P, h, 0.25f, limit, states);
            }
        });
        std::printf("  state limit %2u: magnetometer %5u flops (target ~7000) %.2f us, declination %4u flops %.2f us, "
                    "Euler yaw %4u flops %.2f us on the host (each with a covariance reset of ~0.3 us)\n",
                    unsigned(limit), unsigned(mag), mag_us, unsigned(decl), decl_us, unsigned(yaw), yaw_us);
    }
    return 0;
}

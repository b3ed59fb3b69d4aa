// The covariance prediction of one filter lane, at the state limits the lane runs with
// (23: every group, 15: no field or wind states): the exact floating-point operation
// count of the structured propagation and its time on the host. The target is at most
// 5,000 operations per prediction; a dense 24 x 24 F P F^T would take about 55,000, more
// than the 168 MHz Cortex-M4F can spend in its 2,500 us pass for two lanes.
#include <chrono>
#include <cstdio>
#include <random>

#include "estimation/ekf3/ekf3_prediction_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double time_per_call_us(uint8_t limit)
{
    ekf3_model::Matrix24 P, work, next;
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 24; j++) {
            P[i][j] = i == j ? 0.01f : 0.0f;
        }
    }
    const float q[4] = {0.9f, 0.1f, -0.2f, 0.37f};
    const float da[3] = {0.01f, -0.02f, 0.005f};
    const float dv[3] = {0.05f, 0.01f, -0.12f};
    ekf3_model::Jacobian jac;
    ekf3_model::jacobian(q, da, dv, 0.0125f, jac);
    const float input[6] = {1e-6f, 1e-6f, 1e-6f, 1e-4f, 1e-4f, 1e-4f};
    float process[24] = {};
    const int calls = 20000;
    const auto start = Clock::now();
    for (int n = 0; n < calls; n++) {
        ekf3_model::propagate(P, jac, input, process, limit, work, next);
        P[0][0] += next[0][0] * 1e-9f;  // keeps the work observable
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return us / calls;
}

}  // namespace

int main()
{
    std::printf("ekf3 covariance prediction (structured F P F^T + Q, upper triangle)\n");
    for (const uint8_t limit : {23, 15}) {
        const uint32_t flops = ekf3_model::propagate_flops(limit);
        std::printf("  state limit %2u: %5u flops (target <= 5000, dense 24x24 ~55000), %.2f us per call on the host\n",
                    unsigned(limit), unsigned(flops), time_per_call_us(limit));
    }
    return 0;
}

// The velocity, position and height fusion of one filter lane: each of its observations
// (velocity north, east, down, position north, east, and the height) observes one state,
// so each is a scalar update with a single non-zero Jacobian entry. Exact floating-point
// operation counts at the state limits a lane runs with (23: every group, 15: no field or
// wind states) and the host time of the six updates of one GPS step. The target is about
// 2,000 operations per scalar observation.
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "estimation/ekf3/ekf3_mag_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using ekf3_mag_model::Matrix24;
using ekf3_mag_model::NUM_STATES;

// One scalar update of state `s` with innovation variance P[s][s] + R, as the lane does.
void fuse_state(Matrix24 &P, uint8_t s, float R, uint8_t limit, Matrix24 &KHP)
{
    ekf3_mag_model::SparseH h{};
    h.n = 1;
    h.index[0] = s;
    h.value[0] = 1.0f;
    float PHt[NUM_STATES];
    ekf3_mag_model::pht(P, h, limit, PHt);
    const float var = ekf3_mag_model::hpht(P, h) + R;
    float K[NUM_STATES];
    for (uint8_t j = 0; j < NUM_STATES; j++) {
        K[j] = PHt[j] / var;
    }
    if (ekf3_mag_model::khp(P, K, PHt, limit, KHP)) {
        ekf3_mag_model::subtract(P, KHP, limit);
        for (uint8_t i = 0; i <= limit; i++) {
            for (uint8_t j = 0; j < i; j++) {
                const float m = 0.5f * (P[i][j] + P[j][i]);
                P[i][j] = P[j][i] = m;
            }
        }
    }
}

double gps_step_us(uint8_t limit)
{
    Matrix24 P, KHP;
    const int calls = 20000;
    const auto start = Clock::now();
    float keep = 0.0f;
    for (int n = 0; n < calls; n++) {
        for (int i = 0; i < 24; i++) {
            for (int j = 0; j < 24; j++) {
                P[i][j] = i == j ? 1.0f : (i + j) % 5 == 0 ? 0.01f : 0.0f;
            }
        }
        for (uint8_t s = 4; s <= 9; s++) {
            fuse_state(P, s, 0.25f, limit, KHP);
        }
        keep += P[4][4];
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return keep > 0.0f ? us / calls : 0.0;  // keeps the work observable
}

}  // namespace

int main()
{
    std::printf("ekf3 velocity, position and height fusion (scalar updates of one state each)\n");
    for (const uint8_t limit : {23, 15}) {
        const uint32_t one = ekf3_mag_model::scalar_update_flops(1, limit);
        std::printf("  state limit %2u: %5u flops per observation (target ~2000), %5u for the six of a GPS step "
                    "(velocity 3, position 2, height 1); %.2f us for the six on the host\n",
                    unsigned(limit), unsigned(one), unsigned(6 * one), gps_step_us(limit));
    }
    return 0;
}

#pragma once

#include "core/param/param.h"

// How the vehicle's modes shape one axis of the pilot's rate command: the rate at full
// stick (deg/s), the stick exponential and the time constant of the rate response (s).
// The defaults come from the owner.
class SK_CommandModel {
public:
    SK_CommandModel(float initial_rate, float initial_expo, float initial_tc);
    SK_CommandModel(const SK_CommandModel &) = delete;
    SK_CommandModel &operator=(const SK_CommandModel &) = delete;

    float get_rate_tc() const { return rate_tc; }
    float get_rate() const { return rate; }
    float get_expo() const { return expo; }
    // The rate in memory (the tuning knob), deg/s.
    void set_rate(float new_rate) { rate.set(new_rate); }

    static const NV_Param::GroupInfo var_info[];

private:
    NV_Float rate_tc;
    NV_Float rate;
    NV_Float expo;

    float default_rate_tc;
    float default_rate;
    float default_expo;
};

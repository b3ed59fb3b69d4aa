/*
 * Checks that settings stored as named parameters come out of HarmonicNotchFilterParams with the
 * right values and can configure a filter bank. A static parameter table points at raw storage,
 * and the fixture builds a new settings object in that storage for each test before it sets up the
 * parameter system. Tests then write by name, read through the object's accessors, and in one case
 * hand the results to a real bank.
 */
#include "core/filter/harmonic_notch_filter_params.h"

#include <gtest/gtest.h>

#include <new>

#include "core/filter/harmonic_notch_filter.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

// Raw bytes with the right alignment: the table needs an address that is fixed from the start,
// while the object itself is built anew for each test.
alignas(HarmonicNotchFilterParams) uint8_t notch_storage[sizeof(HarmonicNotchFilterParams)];

// The bank's settings under the prefix its owner gives them.
const NV_Param::Info var_info[] = {
    {"INS_HNTCH_", notch_storage, NV_Param::group(HarmonicNotchFilterParams::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

using test_board::get_param;
using test_board::set_param;

class HarmonicNotchParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built before setup(), because the table already refers to this storage and the parameter
        // system must find a live object there.
        params = new (notch_storage) HarmonicNotchFilterParams();
        NV_Param::setup();
    }
    // Placement new is paired with a direct destructor call; the storage is static and must not be
    // deleted.
    void TearDown() override { params->~HarmonicNotchFilterParams(); }

    HarmonicNotchFilterParams *params = nullptr;
};

TEST_F(HarmonicNotchParams, DefaultsNotchTheFundamentalAndSecondHarmonic)
{
    EXPECT_FALSE(params->enabled());
    set_param("INS_HNTCH_ENABLE", 1);
    const struct {
        const char *name;
        float value;
    } defaults[] = {
        {"INS_HNTCH_FREQ", 80}, {"INS_HNTCH_BW", 40},  {"INS_HNTCH_ATT", 40},  {"INS_HNTCH_HMNCS", 3},
        {"INS_HNTCH_REF", 0},   {"INS_HNTCH_MODE", 1}, {"INS_HNTCH_OPTS", 0}, {"INS_HNTCH_FM_RAT", 1},
    };
    for (const auto &d : defaults) {
        EXPECT_EQ(get_param(d.name), d.value) << d.name;
    }

    HarmonicNotchFilter<Vector3f> bank;
    // The default harmonics value 3 has bits 0 and 1 set, so one source gets two notches, at 80
    // and 2 x 80 = 160 Hz.
    bank.allocate_filters(1, params->harmonics(), 1);
    bank.init(1000.0f, params->center_freq_hz(), params->bandwidth_hz(), params->attenuation_dB());
    ASSERT_EQ(bank.num_notches_enabled(), 2u);
    EXPECT_NEAR(bank.notch_center_freq_hz(0), 80.0f, 1e-3f);
    EXPECT_NEAR(bank.notch_center_freq_hz(1), 160.0f, 1e-3f);
}

TEST_F(HarmonicNotchParams, SettingsReachTheBank)
{
    set_param("INS_HNTCH_ENABLE", 1);
    set_param("INS_HNTCH_FREQ", 120);
    set_param("INS_HNTCH_HMNCS", 0x15);  // harmonics 1, 3 and 5
    set_param("INS_HNTCH_OPTS", 6);
    EXPECT_TRUE(params->enabled());
    // Read from the same object without another setup: set_param has to change the storage the
    // object lives in.
    EXPECT_EQ(params->center_freq_hz(), 120.0f);
    EXPECT_EQ(params->harmonics(), 0x15u);
    EXPECT_EQ(params->options(), 6u);
}

}  // namespace

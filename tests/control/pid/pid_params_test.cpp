// The controllers' parameters as owners nest them under their own prefixes: the full
// names, the defaults each owner gives, the storage identity of every row (persistent
// data) and the gains save_gains keeps over a reboot of the test board.
#include <gtest/gtest.h>

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "control/pid/sk_p.h"
#include "control/pid/sk_p_1d.h"
#include "control/pid/sk_p_2d.h"
#include "control/pid/sk_pi_2d.h"
#include "control/pid/sk_pid.h"
#include "control/pid/sk_pid_2d.h"
#include "control/pid/sk_pid_basic.h"
#include "tests/core/support/layout_decoder.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using test_board::get_param;
using test_board::set_param;

// Owners shaped like the attitude controller, the position controller and a flight mode.
struct Attitude {
    static const NV_Param::GroupInfo var_info[];
    // The values are positional: P, I, D, FF, IMAX, the target, error and derivative filters, the
    // slew limit, one value that has no row in this test, and D_FF. The ATC_RAT_RLL_ rows check
    // that each lands under its own name.
    SK_PID rate_roll{0.135f, 0.135f, 0.0036f, 0, 0.5f, 0, 0, 20, 0, 1, 0};
    // The same order as above, passed as a Defaults object instead of separate arguments; 2.5 is
    // the seventh value and so must show up as FLTE.
    SK_PID rate_yaw{SK_PID::Defaults{0.18f, 0.018f, 0, 0, 0.5f, 0, 2.5f, 0, 0, 1, 0}};
    SK_P angle_roll{4.5f};
};

struct Position {
    static const NV_Param::GroupInfo var_info[];
    SK_P_1D pos_z{1};
    // The constructor takes P, I, D, FF, IMAX, FLTE, FLTD, but the stored indexes run P, I, IMAX,
    // FLTE, D, FLTD, FF. The two orders are independent, so changing one must not be taken as a
    // reason to change the other.
    SK_PID_Basic vel_z{5, 0, 0, 0, 1000, 5, 5};
    // Eight values are given, ending with the derivative filter; the 20 is the error filter, which
    // the PSC_ACCZ_FLTE row expects.
    SK_PID accel_z{0.5f, 1, 0, 0, 800, 0, 20, 0};
    SK_P_2D pos_xy{1};
    SK_PID_2D vel_xy{2, 1, 0.5f, 0, 1000, 5, 5};
};

struct FlowHold {
    static const NV_Param::GroupInfo var_info[];
    // The last value is the time step, which has no row: the controller has four parameters, P, I,
    // IMAX and FILT_HZ.
    SK_PI_2D flow{0.2f, 0.3f, 3000, 5, 0.0025f};
};

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo Attitude::var_info[] = {
    PARAM_NESTED_GROUP("RAT_RLL_", 1, Attitude, rate_roll, SK_PID),
    PARAM_NESTED_GROUP("RAT_YAW_", 2, Attitude, rate_yaw, SK_PID),
    PARAM_NESTED_GROUP("ANG_RLL_", 3, Attitude, angle_roll, SK_P),
    PARAM_TABLE_END,
};
// These prefixes begin with an underscore because the owner's own prefix is "PSC" without one:
// "PSC" + "_POSZ_" + "P" gives PSC_POSZ_P. The attitude table leaves it out, as "ATC_" already
// ends in one. The indexes start at 2 here, and the rows below depend on them.
const NV_Param::GroupInfo Position::var_info[] = {
    PARAM_NESTED_GROUP("_POSZ_", 2, Position, pos_z, SK_P_1D),
    PARAM_NESTED_GROUP("_VELZ_", 3, Position, vel_z, SK_PID_Basic),
    PARAM_NESTED_GROUP("_ACCZ_", 4, Position, accel_z, SK_PID),
    PARAM_NESTED_GROUP("_POSXY_", 5, Position, pos_xy, SK_P_2D),
    PARAM_NESTED_GROUP("_VELXY_", 6, Position, vel_xy, SK_PID_2D),
    PARAM_TABLE_END,
};
const NV_Param::GroupInfo FlowHold::var_info[] = {
    PARAM_NESTED_GROUP("_XY_", 1, FlowHold, flow, SK_PI_2D),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

alignas(Attitude) uint8_t attitude_storage[sizeof(Attitude)];
// Raw aligned bytes rather than an object: the parameter table needs an address that stays fixed,
// while the object in it is destroyed and built again at each simulated reset.
alignas(Position) uint8_t position_storage[sizeof(Position)];
alignas(FlowHold) uint8_t flowhold_storage[sizeof(FlowHold)];

// The keys are half of a parameter's stored identity. They must differ from one another and from
// the 0 used by the format version, or records of two owners could not be told apart.
constexpr uint16_t ATC_KEY = 10, PSC_KEY = 11, FHLD_KEY = 12;
NV_Int16 format_version;
// Each group row joins an owner's fixed buffer to that owner's table. The closing NONE row ends
// the list and is not part of the count of 4 that the test hands to tables_valid.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"ATC_", attitude_storage, NV_Param::group(Attitude::var_info), 0, ATC_KEY, nv_var_type::GROUP},
    {"PSC", position_storage, NV_Param::group(Position::var_info), 0, PSC_KEY, nv_var_type::GROUP},
    {"FHLD", flowhold_storage, NV_Param::group(FlowHold::var_info), 0, FHLD_KEY, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
// Defined after the table because objects in one source file are initialised in the order of their
// definitions.
NV_Param param_system(var_info);

// One parameter: its name, default, and where it lives: the owner's key, the controller's
// index in the owner's table and the parameter's index in the controller's table.
struct Row {
    const char *name;
    float def;
    uint16_t key;
    uint8_t owner_idx;
    uint8_t idx;
};

// The indexes are written out instead of being read from the tables, so a renumbered parameter
// fails the test rather than silently losing its stored value. The yaw and vertical acceleration
// controllers are listed in part, which makes 40 rows against 55 parameters; the count in the test
// covers the rest.
const Row rows[] = {
    {"ATC_RAT_RLL_P", 0.135f, ATC_KEY, 1, 0},     {"ATC_RAT_RLL_I", 0.135f, ATC_KEY, 1, 1},
    {"ATC_RAT_RLL_D", 0.0036f, ATC_KEY, 1, 2},    {"ATC_RAT_RLL_FF", 0, ATC_KEY, 1, 4},
    {"ATC_RAT_RLL_IMAX", 0.5f, ATC_KEY, 1, 5},    {"ATC_RAT_RLL_FLTT", 0, ATC_KEY, 1, 9},
    {"ATC_RAT_RLL_FLTE", 0, ATC_KEY, 1, 10},      {"ATC_RAT_RLL_FLTD", 20, ATC_KEY, 1, 11},
    {"ATC_RAT_RLL_SMAX", 0, ATC_KEY, 1, 12},      {"ATC_RAT_RLL_PDMX", 0, ATC_KEY, 1, 13},
    {"ATC_RAT_RLL_D_FF", 0, ATC_KEY, 1, 14},
    {"ATC_RAT_YAW_P", 0.18f, ATC_KEY, 2, 0},      {"ATC_RAT_YAW_I", 0.018f, ATC_KEY, 2, 1},
    {"ATC_RAT_YAW_FLTE", 2.5f, ATC_KEY, 2, 10},   {"ATC_RAT_YAW_FLTD", 0, ATC_KEY, 2, 11},
    {"ATC_ANG_RLL_P", 4.5f, ATC_KEY, 3, 0},
    {"PSC_POSZ_P", 1, PSC_KEY, 2, 0},
    {"PSC_VELZ_P", 5, PSC_KEY, 3, 0},             {"PSC_VELZ_I", 0, PSC_KEY, 3, 1},
    {"PSC_VELZ_IMAX", 1000, PSC_KEY, 3, 2},       {"PSC_VELZ_FLTE", 5, PSC_KEY, 3, 3},
    {"PSC_VELZ_D", 0, PSC_KEY, 3, 4},             {"PSC_VELZ_FLTD", 5, PSC_KEY, 3, 5},
    {"PSC_VELZ_FF", 0, PSC_KEY, 3, 6},
    {"PSC_ACCZ_P", 0.5f, PSC_KEY, 4, 0},          {"PSC_ACCZ_I", 1, PSC_KEY, 4, 1},
    {"PSC_ACCZ_IMAX", 800, PSC_KEY, 4, 5},        {"PSC_ACCZ_FLTE", 20, PSC_KEY, 4, 10},
    {"PSC_POSXY_P", 1, PSC_KEY, 5, 0},
    {"PSC_VELXY_P", 2, PSC_KEY, 6, 0},            {"PSC_VELXY_I", 1, PSC_KEY, 6, 1},
    {"PSC_VELXY_IMAX", 1000, PSC_KEY, 6, 2},      {"PSC_VELXY_FLTE", 5, PSC_KEY, 6, 3},
    {"PSC_VELXY_D", 0.5f, PSC_KEY, 6, 4},         {"PSC_VELXY_FLTD", 5, PSC_KEY, 6, 5},
    {"PSC_VELXY_FF", 0, PSC_KEY, 6, 6},
    {"FHLD_XY_P", 0.2f, FHLD_KEY, 1, 0},          {"FHLD_XY_I", 0.3f, FHLD_KEY, 1, 1},
    {"FHLD_XY_IMAX", 3000, FHLD_KEY, 1, 2},       {"FHLD_XY_FILT_HZ", 5, FHLD_KEY, 1, 3},
};

// The group element of a row two groups deep: the owner's index, then the controller's
// (index 0 is stored as 63 below the first level).
uint32_t group_element(const Row &r)
{
    // The owner's index fills the low six bits and the controller's sits above it. PSC_ACCZ_FLTE
    // (4, 10) gives 4 + 10·64 = 644, and ATC_RAT_RLL_P (1, 0) gives 1 + 63·64 = 4033. With a plain
    // 0 the latter would be 1, the same as the owner's bare index.
    return r.owner_idx + (uint32_t(r.idx == 0 ? 63 : r.idx) << 6);
}

struct Owners {
    Attitude *attitude;
    Position *position;
    FlowHold *flowhold;
};

// Keeps one set of owners in the static buffers for the length of a test. Each test calls boot
// itself, after SetUp has built the objects, since loading writes over the defaults that the
// constructors put there.
class PidParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The storage outlives a single test, so without this the values saved by one test would
        // be loaded by the next one's first boot.
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        owners = construct();
    }
    void TearDown() override { destroy(); }

    // The owners as a boot builds them: every parameter at its owner's default.
    static Owners construct()
    {
        // Placement new puts the objects at the addresses already entered in var_info, so the
        // parameter system finds them without being told again.
        return {new (attitude_storage) Attitude(), new (position_storage) Position(),
                new (flowhold_storage) FlowHold()};
    }
    void destroy()
    {
        // Objects made by placement new need their destructors called by hand; the buffers are
        // static, so there is no memory to give back.
        owners.attitude->~Attitude();
        owners.position->~Position();
        owners.flowhold->~FlowHold();
    }
    // The parameters' start-up: the stored values loaded (the first boot finds none).
    static void boot()
    {
        NV_Param::setup();
        NV_Param::load_all();
    }
    // A reset: the objects built again at their defaults, then booted.
    void reboot()
    {
        // The old objects must be gone before new ones are built in the same buffers. The storage
        // image is deliberately left as it is: what was saved comes back, and what was merely set
        // falls back to the default.
        destroy();
        owners = construct();
        boot();
    }
    // Gives saves time to reach the storage image; call it after saving and before reading the
    // image or rebooting.
    static void drain() { test_board::scheduler().delay(5); }

    static const layout::Record *stored(uint16_t key, uint32_t element)
    {
        // Static so that the returned pointer stays valid after the call. The next call decodes
        // the image anew and replaces the contents, so a result must be used before stored is
        // called again. Returns null when no record matches.
        static std::vector<layout::Record> all;
        all = layout::param_records(layout::params_area(test_board::ram_storage().image));
        for (const layout::Record &r : all) {
            if (r.key == key && r.group_element == element) {
                return &r;
            }
        }
        return nullptr;
    }

    Owners owners{};
};

TEST_F(PidParams, NamesDefaultsAndStoredIdentitiesPerOwner)
{
    ASSERT_TRUE(NV_Param::tables_valid(var_info, 4));
    ASSERT_TRUE(test_board::run([&] {
        boot();
        for (const Row &r : rows) {
            // For the large defaults the tolerance is finer than the spacing of floats (about
            // 0.0002 near 3000), so there it amounts to an exact comparison.
            EXPECT_NEAR(get_param(r.name), r.def, 1e-6f) << r.name;
        }
        // the whole list: the format version, then 11 + 11 + 1 + 1 + 7 + 11 + 1 + 7 + 4
        uint16_t count = 0;
        NV_Param::ParamToken token{};
        nv_var_type type;
        for (NV_Param *p = NV_Param::first(&token, &type); p != nullptr; p = NV_Param::next_scalar(&token, &type)) {
            count++;
        }
        // A parameter added to or dropped from a controller's table changes this sum even if it
        // has no row above.
        EXPECT_EQ(count, 55);

        for (const Row &r : rows) {
            // The shift makes each value differ from its default, also where the default is 0, so
            // a record holding the default would be noticed. The last argument asks for the value
            // to be saved as well as set.
            set_param(r.name, r.def + 1.5f, true);
        }
        drain();
    }));
    for (const Row &r : rows) {
        // The lookup goes by key and element, not by name: a name may change without harm to saved
        // values, while these two numbers may not.
        const layout::Record *record = stored(r.key, group_element(r));
        ASSERT_NE(record, nullptr) << r.name;
        float value;
        // The record holds raw bytes, and copying them into a float avoids any question of
        // alignment.
        memcpy(&value, record->value.data(), sizeof(value));
        EXPECT_NEAR(value, r.def + 1.5f, 1e-6f) << r.name;
    }
}

TEST_F(PidParams, SaveGainsKeepsTheGainsAndFiltersOverAReboot)
{
    const char *const saved[] = {"ATC_RAT_RLL_P",    "ATC_RAT_RLL_I",    "ATC_RAT_RLL_D",   "ATC_RAT_RLL_FF",
                                 "ATC_RAT_RLL_FLTT", "ATC_RAT_RLL_FLTE", "ATC_RAT_RLL_FLTD", "ATC_ANG_RLL_P"};
    // These are changed in memory like the others but lie outside what save_gains writes, so the
    // reboot must bring back the owner's defaults.
    const char *const not_saved[] = {"ATC_RAT_RLL_IMAX", "ATC_RAT_RLL_SMAX", "ATC_RAT_RLL_PDMX",
                                     "ATC_RAT_RLL_D_FF"};
    ASSERT_TRUE(test_board::run([&] {
        boot();
        for (const char *name : saved) {
            // Set without saving, so a value found after the reboot can have come from save_gains
            // alone. 7.25 is exact in binary, which allows the equality checks.
            set_param(name, 7.25f);
        }
        for (const char *name : not_saved) {
            set_param(name, 3.5f);
        }
        owners.attitude->rate_roll.save_gains();
        owners.attitude->angle_roll.save_gains();
        drain();
    }));
    ASSERT_TRUE(test_board::run([&] {
        // This replaces the owner pointers, so the controllers have to be reached through owners
        // again afterwards.
        reboot();
        for (const char *name : saved) {
            EXPECT_EQ(get_param(name), 7.25f) << name;
        }
        EXPECT_EQ(get_param("ATC_RAT_RLL_IMAX"), 0.5f);
        for (const char *name : {"ATC_RAT_RLL_SMAX", "ATC_RAT_RLL_PDMX", "ATC_RAT_RLL_D_FF"}) {
            EXPECT_EQ(get_param(name), 0.0f) << name;
        }
        // the gains reach the controller after the reboot
        EXPECT_EQ(owners.attitude->rate_roll.kP().get(), 7.25f);
    }));
}

}  // namespace

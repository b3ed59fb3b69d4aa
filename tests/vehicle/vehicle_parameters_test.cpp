// The vehicle's parameter tables on the host board: the list a ground station receives,
// in the tables' order with their defaults, the keys kept free for libraries that join
// later, and the values older firmware stored carried into today's parameters.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/support/test_params.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The whole list as a ground station receives it, by index.
std::vector<std::pair<std::string, float>> parameter_list(VehicleBoard &board)
{
    // Forget what came before, so that parameter values sent during the start-up do not count
    // towards this list.
    board.gcs.clear();
    mavlink_param_request_list_t list{};
    list.target_system = VEHICLE_SYSID;
    list.target_component = 1;
    board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_REQUEST_LIST, list);
    // Reads the received messages anew on each call, so the wait below sees the list grow.
    auto values = [&] { return board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE); };
    // The first value tells how many are to come, and the empty check must stand before it because
    // there is no element 0 yet. The macro is EXPECT because gtest's ASSERT needs a function
    // returning void; after a timeout the function goes on with what has arrived.
    EXPECT_TRUE(board.run_until([&] { return !values().empty() && values().size() >= values()[0].param_count; },
                                60 * SECOND));
    // With no answer at all the vector is empty, which the caller asserts against before it reads
    // element 0.
    std::vector<std::pair<std::string, float>> out(values().empty() ? 0 : values()[0].param_count);
    for (const mavlink_param_value_t &v : values()) {
        // An index at or past the announced count has no slot; without this test the write below
        // would run past the vector.
        if (v.param_index < out.size()) {
            // Placed by its index, a value lands right in whatever order the messages arrive, and
            // a repeat overwrites its own slot.
            out[v.param_index] = {param_name(v.param_id), v.param_value};
        }
    }
    return out;
}

// The scalars of the top-level table and of the second block, in the order of the
// tables, with their defaults.
const std::vector<std::pair<const char *, float>> TOP_LEVEL_SCALARS = {
    {"FORMAT_VERSION", 120}, {"SYSID_THISMAV", 1}, {"SYSID_MYGCS", 255}, {"PILOT_THR_FILT", 0},
    {"PILOT_TKOFF_ALT", 0}, {"PILOT_THR_BHV", 0}, {"TELEM_DELAY", 0}, {"GCS_PID_MASK", 0},
    {"RTL_ALT", 1500}, {"RTL_CONE_SLOPE", 3}, {"RTL_SPEED", 0}, {"RTL_ALT_FINAL", 0},
    {"RTL_CLIMB_MIN", 0}, {"RTL_LOIT_TIME", 5000}, {"RTL_ALT_TYPE", 0}, {"FS_GCS_ENABLE", 0},
    {"GPS_HDOP_GOOD", 140}, {"SUPER_SIMPLE", 0}, {"WP_YAW_BEHAVIOR", 2}, {"LAND_SPEED", 50},
    {"LAND_SPEED_HIGH", 0}, {"PILOT_SPEED_UP", 250}, {"PILOT_ACCEL_Z", 250}, {"FS_THR_ENABLE", 1},
    {"FS_THR_VALUE", 975}, {"THR_DZ", 100}, {"FLTMODE1", 0}, {"FLTMODE2", 0},
    {"FLTMODE3", 0}, {"FLTMODE4", 0}, {"FLTMODE5", 0}, {"FLTMODE6", 0},
    {"FLTMODE_CH", 5}, {"INITIAL_MODE", 0}, {"SIMPLE", 0}, {"LOG_BITMASK", 176126},
    {"ESC_CALIBRATION", 0}, {"TUNE", 0}, {"FRAME_TYPE", 1}, {"DISARM_DELAY", 10},
    {"ANGLE_MAX", 3000}, {"PHLD_BRAKE_RATE", 8}, {"PHLD_BRAKE_ANGLE", 3000}, {"LAND_REPOSITION", 1},
    {"FS_EKF_ACTION", 1}, {"FS_EKF_THRESH", 0.8f}, {"FS_CRASH_CHECK", 1}, {"RC_SPEED", 490},
    {"ACRO_BAL_ROLL", 1}, {"ACRO_BAL_PITCH", 1}, {"ACRO_TRAINER", 2}, {"THROW_MOT_START", 0},
    {"THROW_ALT_MIN", 0}, {"THROW_ALT_MAX", 0},
    // The second block.
    {"WP_NAVALT_MIN", 0}, {"THROW_NEXTMODE", 18}, {"THROW_TYPE", 0}, {"GND_EFFECT_COMP", 1},
    {"DEV_OPTIONS", 0}, {"ACRO_THR_MID", 0}, {"SYSID_ENFORCE", 0}, {"PILOT_SPEED_DN", 0},
    {"LAND_ALT_LOW", 1000}, {"TUNE_MIN", 0}, {"TUNE_MAX", 0}, {"FS_VIBE_ENABLE", 1},
    {"FS_OPTIONS", 16}, {"ACRO_OPTIONS", 0}, {"AUTO_OPTIONS", 0}, {"GUID_OPTIONS", 0},
    {"FS_GCS_TIMEOUT", 5}, {"RTL_OPTIONS", 0}, {"FLIGHT_OPTIONS", 0}, {"RNGFND_FILT", 0.5f},
    {"GUID_TIMEOUT", 3}, {"SURFTRAK_MODE", 1}, {"FS_DR_ENABLE", 2}, {"FS_DR_TIMEOUT", 30},
    {"ACRO_RP_RATE", 360}, {"ACRO_RP_EXPO", 0.3f}, {"ACRO_Y_RATE", 202.5f}, {"PILOT_Y_RATE", 202.5f},
    {"PILOT_Y_EXPO", 0}, {"TKOFF_SLEW_TIME", 2}, {"TKOFF_RPM_MIN", 0}, {"PLDP_THRESH", 0.9f},
    {"PLDP_RNG_MIN", 0}, {"PLDP_DELAY", 0}, {"PLDP_SPEED_DN", 0}, {"SURFTRAK_TC", 1},
    {"TKOFF_THR_MAX", 0.9f}, {"TKOFF_RPM_MAX", 0}, {"FS_EKF_FILT", 5},
};

// One parameter of each group, in the order of the top-level table; the scalars' places
// between them are checked with the scalars.
const std::vector<std::pair<const char *, const char *>> GROUPS_AFTER = {
    {"SERIAL0_PROTOCOL", "PILOT_THR_BHV"}, {"TELEM_DELAY", "SERIAL0_PROTOCOL"},
    {"CAM1_TYPE", "ACRO_TRAINER"},         {"RELAY1_FUNCTION", "CAM1_TYPE"},
    {"CHUTE_ENABLED", "RELAY1_FUNCTION"},  {"LGR_ENABLE", "CHUTE_ENABLED"},
    {"COMPASS_ENABLE", "LGR_ENABLE"},      {"INS_GYRO_FILTER", "COMPASS_ENABLE"},
    {"ATC_INPUT_TC", "INS_GYRO_FILTER"},   {"PSC_POSZ_P", "ATC_INPUT_TC"},
    {"SR0_EXTRA1", "PSC_POSZ_P"},          {"SR4_EXTRA1", "SR0_EXTRA1"},
    {"AHRS_EKF_TYPE", "SR4_EXTRA1"},       {"LOG_DISARMED", "AHRS_EKF_TYPE"},
    {"BATT_MONITOR", "LOG_DISARMED"},      {"BRD_SAFETY_DEFLT", "BATT_MONITOR"},
    {"CAN_LOGLEVEL", "BRD_SAFETY_DEFLT"},  {"BARO_PRIMARY", "CAN_LOGLEVEL"},
    {"GPS_DELAY_MS", "BARO_PRIMARY"},      {"SCHED_LOOP_RATE", "GPS_DELAY_MS"},
    {"AVOID_ENABLE", "SCHED_LOOP_RATE"},   {"RALLY_TOTAL", "AVOID_ENABLE"},
    {"MOT_PWM_TYPE", "RALLY_TOTAL"},       {"RCMAP_ROLL", "MOT_PWM_TYPE"},
    {"EK3_ENABLE", "RCMAP_ROLL"},          {"MIS_TOTAL", "EK3_ENABLE"},
    {"RSSI_TYPE", "MIS_TOTAL"},            {"RNGFND1_TYPE", "RSSI_TYPE"},
    {"TERRAIN_ENABLE", "RNGFND1_TYPE"},    {"FLOW_TYPE", "TERRAIN_ENABLE"},
    {"RPM1_TYPE", "FLOW_TYPE"},
    {"NTF_LED_TYPES", "RPM1_TYPE"},        {"THROW_MOT_START", "NTF_LED_TYPES"},
    {"BTN_ENABLE", "THROW_ALT_MAX"},       {"STAT_BOOTCNT", "SYSID_ENFORCE"},
    {"SERVO1_FUNCTION", "FRAME_CLASS"},    {"RC7_OPTION", "SERVO1_FUNCTION"},
    {"TCAL_ENABLED", "RC7_OPTION"},        {"SRTL_ACCURACY", "TCAL_ENABLED"},
    {"ACRO_RP_RATE", "FS_DR_TIMEOUT"},     {"PLDP_THRESH", "TKOFF_RPM_MIN"},
    {"VISO_TYPE", "FS_EKF_FILT"},          {"FLTMODE_GCSBLOCK", "VISO_TYPE"},
};

TEST(VehicleParameters, TheListFollowsTheTablesWithTheirDefaults)
{
    // The folder outlives the process that runs the board. An ASSERT inside the lambda leaves just
    // the lambda, so the result of the process has to be checked as well.
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        const std::vector<std::pair<std::string, float>> list = parameter_list(board);
        ASSERT_FALSE(list.empty());
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < list.size(); i++) {
            // emplace keeps the first index and returns false for a name already there. Slots that
            // no message filled have an empty name, so two of them fail here too.
            EXPECT_TRUE(index.emplace(list[i].first, i).second) << list[i].first << " twice";
        }
        // One past the index of the previous scalar, so that 0 can mean "none yet" with an
        // unsigned type. FORMAT_VERSION at index 0 gives 1 > 0 and sets it to 1; the next scalar
        // then needs an index of at least 1.
        size_t last = 0;
        for (const auto &[name, def] : TOP_LEVEL_SCALARS) {
            // Asked with count() first, because operator[] would insert a missing name with index
            // 0 and hide that it is absent.
            ASSERT_EQ(index.count(name), 1u) << name;
            const size_t at = index[name];
            // Gaps are allowed: members of groups may lie between two scalars, but going back or
            // staying on the same index fails.
            EXPECT_GT(at + 1, last) << name << " out of order";
            last = at + 1;
            // The tolerance is absolute. At LOG_BITMASK's 176126 neighbouring floats are 1/64
            // apart, so there it demands the exact value.
            EXPECT_NEAR(list[at].second, def, 1e-6f) << name;
        }
        // Each pair fixes an order, not a neighbourhood. Most rows name the parameter of the row
        // before, which makes a chain: CAM1_TYPE after ACRO_TRAINER, RELAY1_FUNCTION after
        // CAM1_TYPE, and so on.
        for (const auto &[name, after] : GROUPS_AFTER) {
            ASSERT_EQ(index.count(name), 1u) << name;
            ASSERT_EQ(index.count(after), 1u) << after;
            EXPECT_GT(index[name], index[after]) << name << " before " << after;
        }
        // The comparisons above are relative and would accept a stranger in front of the first
        // scalar; this pins the start of the list.
        EXPECT_EQ(list[0].first, "FORMAT_VERSION");
    }));
}

// No row takes a key or index kept for a library that joins later.
TEST(VehicleParameters, KeysOfLaterLibrariesStayFree)
{
    // The tables are static, so no board has to be started to read them.
    std::set<uint16_t> keys;
    // The table carries no length; the walk depends on a last row of type NONE.
    for (const NV_Param::Info *row = Raviri::var_info; row->type != nv_var_type::NONE; row++) {
        // Stored records are addressed by key, so two rows with one key could not tell their
        // values apart.
        EXPECT_TRUE(keys.insert(row->key).second) << row->name;
    }
    for (uint16_t key : reserved_params::TOP_LEVEL_KEYS) {
        EXPECT_EQ(keys.count(key), 0u) << key;
    }
    // Indexes of the second block are numbered apart from the top-level keys, so the same number
    // in both sets is no clash.
    std::set<uint8_t> indexes;
    for (const NV_Param::GroupInfo *row = ParametersG2::var_info; row->type != nv_var_type::NONE; row++) {
        indexes.insert(row->idx);
    }
    for (uint8_t idx : reserved_params::G2_INDEXES) {
        // Converted to int because a uint8_t would be printed as a character.
        EXPECT_EQ(indexes.count(idx), 0u) << int(idx);
    }
}

// Values stored by older firmware under other keys, types or groups load into today's
// parameters at the next boot; the frame class and the motors' output type set defaults
// that stored values still win over.
TEST(VehicleParameters, OlderStoredValuesAndFrameDefaultsApplyAtBoot)
{
    // Shared by both boots below: the first leaves its storage here and the second starts from it.
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        // These are saved under today's names before the second boot. The servo function decides
        // which output receives the old retract pulse, the frame class and output type select the
        // defaults, and the pitch gain is the stored value that must beat them.
        board.set_params({{"SERVO5_FUNCTION", 29}, {"FRAME_CLASS", 5}, {"MOT_PWM_TYPE", 3}, {"ATC_RAT_PIT_P", 0.2f}});
        // Each constant has the width of the type it is stored under below, since store_old_record
        // gets just an address and a type; change both together.
        const int8_t arm_disarm = 41;
        const int8_t camera_trigger = 9;
        const float low_volt = 11.1f;
        const int8_t fs_low_act = 2;
        const int8_t compass_off = 0;
        const int16_t rtl_alt = 3000;
        const int16_t retract = 1100;
        const int8_t smoothing = 50;
        const float acro_p = 4.5f;
        const float fence_alt = 80.0f;
        // The parameter storage is the main thread's.
        board.in_loop([&] {
        // Written after start(), so this boot's own conversion is already over and the records
        // wait for the next one. The 41 must come back as 154 in RC7_OPTION, the 9 unchanged in
        // RC8_OPTION.
        test_board::store_old_record(152, 0, nv_var_type::INT8, &arm_disarm);
        test_board::store_old_record(31, 0, nv_var_type::INT8, &camera_trigger);
        test_board::store_old_record(151, 0, nv_var_type::FLOAT, &low_volt);
        test_board::store_old_record(193, 0, nv_var_type::INT8, &fs_low_act);
        test_board::store_old_record(146, 0, nv_var_type::INT8, &compass_off);
        test_board::store_old_record(160, 0, nv_var_type::INT16, &rtl_alt);
        test_board::store_old_record(18, 0, nv_var_type::INT16, &retract);
        test_board::store_old_record(40, 0, nv_var_type::INT8, &smoothing);
        test_board::store_old_record(221, 0, nv_var_type::FLOAT, &acro_p);
        test_board::store_old_record(69, 3, nv_var_type::FLOAT, &fence_alt);
        });
        // Time for the saves to reach the storage; the next process knows nothing but what was
        // written there.
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        // The conversions belong to the start-up, so the values can be read as soon as this
        // returns.
        board.start();
        const std::vector<std::pair<const char *, float>> expected = {
            {"RC7_OPTION", 154},  // carried over, then the old arm/disarm function renumbered
            {"RC8_OPTION", 9},
            {"BATT_LOW_VOLT", 11.1f},
            {"BATT_FS_LOW_ACT", 2},
            {"COMPASS_ENABLE", 0},
            {"RTL_ALT", 3000},
            // The landing gear's retract pulse; deploy missing: 1750.
            {"SERVO5_MIN", 1100},
            {"SERVO5_TRIM", 1100},
            {"SERVO5_MAX", 1750},
            {"SERVO5_REVERSED", 0},
            {"ATC_INPUT_TC", 1.0f / 7.0f},
            {"ACRO_RP_RATE", 4.5f * 45},
            {"FENCE_ALT_MAX", 80},
            // Y6 rate gains, the stored pitch gain winning; brushed motors' rate.
            {"ATC_RAT_RLL_P", 0.1f},
            {"ATC_RAT_RLL_D", 0.006f},
            {"ATC_RAT_PIT_P", 0.2f},
            {"ATC_RAT_YAW_P", 0.15f},
            {"ATC_RAT_YAW_I", 0.015f},
            {"RC_SPEED", 16000},
        };
        // EXPECT lets one run report all mismatches. The tolerance leaves room for rounding in
        // computed values such as 1/7, while 4.5 * 45 = 202.5 is exact in a float.
        for (const auto &[name, value] : expected) {
            EXPECT_NEAR(test_board::get_param(name), value, 1e-5f) << name;
        }
    }));
}

}  // namespace

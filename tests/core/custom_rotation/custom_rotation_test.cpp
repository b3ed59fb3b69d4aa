/*
 * Exercises the two user-defined orientations together with the parameter system that stores their
 * angles. A small parameter table holds a version and the rotation group; boot() applies defaults
 * and then loads storage, after which rotating a vector or quaternion uses the orientations.
 * Storage is cleared before each test, but the global objects persist between tests.
 */
#include "core/custom_rotation/custom_rotation.h"

#include <gtest/gtest.h>

#include <string.h>

#include "core/internal_error/internal_error.h"
#include "tests/core/math/expect_near.h"
#include "tests/core/support/test_board.h"

namespace {

NV_Int16 format_version;
NV_CustomRotations custom;

const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 0.0f, 0, 0, nv_var_type::INT16},
    {"CUST_ROT", &custom, NV_Param::group(NV_CustomRotations::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

class CustomRotations : public ::testing::Test {
protected:
    // Empties the stored parameters, so values saved by one test cannot be loaded by the next.
    void SetUp() override { memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image)); }
    // Defaults go in first and load_all comes last, so stored values win over defaults. Calling it
    // again acts as a restart.
    static void boot()
    {
        NV_Param::setup_object_defaults(&custom, NV_CustomRotations::var_info);
        NV_Param::setup_object_defaults(&custom.params1, NV_CustomRotation_params::var_info);
        NV_Param::setup_object_defaults(&custom.params2, NV_CustomRotation_params::var_info);
        NV_Param::setup();
        NV_Param::load_all();
    }
    // True only when the name resolves and a value for it is in storage, not merely a default in
    // RAM.
    static bool stored(const char *name)
    {
        nv_var_type type;
        NV_Param *p = NV_Param::find(name, &type);
        return p != nullptr && p->configured_in_storage();
    }
};

// Runs in order within one process: the orientations, once created, live on.
TEST_F(CustomRotations, CreatedOnFirstUseSavedAndRotating)
{
    ASSERT_TRUE(NV_Param::tables_valid(var_info, 2));
    ASSERT_TRUE(test_board::run([] {
        boot();
        EXPECT_EQ(custom.enable.get(), 0);
        // The user mounts orientation 2 at yaw 90 before it is used.
        nv_var_type type;
        // The angle can be found by name although enable is still 0 and the parameter count leaves
        // it out.
        NV_Param *yaw2 = NV_Param::find("CUST_ROT2_YAW", &type);
        ASSERT_NE(yaw2, nullptr);
        static_cast<NV_Float *>(yaw2)->set_and_save(90);

        Vector3f v(1, 2, 3);
        // This first use also switches enable to 1.
        v.rotate(ROTATION_CUSTOM_1);  // all angles 0
        expect_near(v, Vector3f(1, 2, 3));
        EXPECT_EQ(custom.enable.get(), 1);
        // Gives the save time to reach storage before it is looked up.
        test_board::scheduler().delay(5);
        EXPECT_TRUE(stored("CUST_ROT_ENABLE"));

        v = Vector3f(1, 0, 0);
        v.rotate(ROTATION_CUSTOM_2);
        expect_near(v, Vector3f(0, 1, 0));
        Quaternion q;
        q.from_rotation(ROTATION_CUSTOM_2);
        // The same yaw of 90 takes +Y to -X, so the quaternion and vector paths agree.
        expect_near(q * Vector3f(0, 1, 0), Vector3f(-1, 0, 0));

        // The retired angles go over only while the user has configured none of them.
        custom.convert(ROTATION_CUSTOM_2, 10, 20, 30);
        // Yaw 2 was already configured, so none of the three angles is taken over.
        EXPECT_EQ(custom.params2.roll.get(), 0);
        custom.convert(ROTATION_CUSTOM_1, 0, 0, 180);
        v = Vector3f(1, 2, 3);
        v.rotate(ROTATION_CUSTOM_1);
        // A yaw of 180 negates x and y, and it takes effect on the orientation already in use.
        expect_near(v, Vector3f(-1, -2, 3));
        test_board::scheduler().delay(5);
        EXPECT_TRUE(stored("CUST_ROT1_YAW"));
        // Roll was converted as 0, equal to its default, yet it is stored as well.
        EXPECT_TRUE(stored("CUST_ROT1_ROLL"));

        EXPECT_EQ(custom.get_rotation(Rotation(100)), nullptr);
        // Tests a single bit, since other errors may be recorded too.
        EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::bad_rotation), 0u);
    }));
}

TEST_F(CustomRotations, TheEnableParameterListsAndLoadsTheAngles)
{
    ASSERT_TRUE(test_board::run([] {
        boot();
        EXPECT_EQ(NV_Param::count_parameters(), 2);  // FORMAT_VERSION, CUST_ROT_ENABLE
        custom.enable.set_and_save(1);
        custom.params1.pitch.set_and_save(45);
        test_board::scheduler().delay(5);
        // Resets the RAM values to defaults, so the 1 and 45 checked next must have come from
        // storage.
        boot();
        EXPECT_EQ(custom.enable.get(), 1);
        EXPECT_EQ(custom.params1.pitch.get(), 45);
        // Enabling adds three angles for each of two orientations: 2 + 6 = 8.
        EXPECT_EQ(NV_Param::count_parameters(), 8);
        custom.init();  // both exist: nothing stops
        EXPECT_NE(custom.get_rotation(ROTATION_CUSTOM_2), nullptr);
    }));
}

}  // namespace

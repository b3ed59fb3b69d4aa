/*
 * Pins the contents of the firmware version record. Fixed fields are compared exactly, while the
 * two revision hashes are checked only for their form.
 */
#include "core/common/fwversion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Accepts exactly eight hexadecimal digits and rejects null. The cast is needed because isxdigit
// is undefined for negative char values.
bool is_revision(const char *text)
{
    if (text == nullptr || strlen(text) != 8) {
        return false;
    }
    for (int i = 0; i < 8; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

TEST(FwVersion, RecordContents)
{
    const NV_FWVersion &v = NV::fwversion();
    EXPECT_EQ(v.marker, NV_FWVersion::MARKER);
    EXPECT_EQ(v.format_version, 0x0200);
    EXPECT_EQ(v.pointer_size, sizeof(void *));
    EXPECT_EQ(v.vehicle_type, 2);
    EXPECT_EQ(v.board_type, 10);
    EXPECT_EQ(v.board_subtype, 5009);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 5);
    EXPECT_EQ(v.patch, 7);
    EXPECT_EQ(v.fw_type, 255);
    EXPECT_EQ(v.os_sw_version, 0u);
    EXPECT_STREQ(v.fw_short_string, "Skelvar V4.5.7");
    EXPECT_TRUE(is_revision(v.fw_hash_str));
    // Built from the record's own hash, so the comparison holds for whatever revision was compiled
    // in.
    EXPECT_EQ(std::string(v.fw_string), std::string("Skelvar V4.5.7 (") + v.fw_hash_str + ")");
    EXPECT_EQ(v.middleware_name, nullptr);
    EXPECT_EQ(v.middleware_hash_str, nullptr);
    EXPECT_STREQ(v.os_name, "ChibiOS");
    EXPECT_TRUE(is_revision(v.os_hash_str));
}

}  // namespace

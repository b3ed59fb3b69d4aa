/*
 * Runs the parameter system on a test board with storage in memory, covering default overlays and
 * the conversion of records from older layouts. An overlay is text that replaces defaults and can
 * mark parameters read-only, while stored values take precedence over it. Conversion tests plant
 * records under old keys, convert them and usually boot again, so that the values read back must
 * have come from storage. Parameters, storage, console and overlay are global, so the fixture
 * cleans them around each test.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/storage/storage_manager.h"
#include "tests/core/param/param_fixture.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using fixture::outer;

class ParamDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture::reset_values();
        // Zeroes the whole storage image, so no record from an earlier test can be loaded.
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        test_board::console().clear();
    }
    void TearDown() override
    {
        // Loading an empty text drops the overlay. Without this its defaults and read-only flags
        // would carry over into the next test.
        NV_Param::load_param_defaults("", 0, true);
        fixture::reset_values();
    }
    // Imitates a restart. The values in memory are reset first, so whatever a test finds
    // afterwards came from a default or from storage, not from what it had set before.
    static void boot()
    {
        fixture::reset_values();
        NV_Param::setup();
        NV_Param::load_all();
    }
    // Passes the length explicitly, so the loader is told where the text ends.
    static void load(const std::string &text) { NV_Param::load_param_defaults(text.data(), int32_t(text.size()), true); }

    // Plants a record in the old form. The key, group element and type must match what the
    // conversion under test is told to look for.
    static void store_old(uint16_t key, uint32_t group_element, nv_var_type type, const void *value)
    {
        test_board::store_old_record(key, group_element, type, value);
    }
};

TEST_F(ParamDefaults, TheDefaultsBlockIsInTheImage)
{
    const volatile NV_Param::param_defaults_struct &block = NV_Param::param_defaults_data;
    // The block is volatile, which memcmp does not accept, so the qualifier is cast away for
    // reading only.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(const_cast<const NV_Param::param_defaults_struct *>(&block));
    const uint8_t head[20] = {'P', 'A', 'R', 'M', 'D', 'E', 'F', 0, 0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B,
                              0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(memcmp(bytes, head, sizeof(head)), 0);
    EXPECT_EQ(sizeof(block), 1044u);
    NV_Param::reload_defaults_file(false);  // empty: no overlay
    EXPECT_FALSE(outer.gain.is_read_only());
}

TEST_F(ParamDefaults, LinesParseWithAnySeparators)
{
    // For lines that must be rejected only the first two members count; the rest are placeholders.
    struct Case {
        const char *line;
        bool ok;
        const char *name;
        float value;
        bool read_only;
    } cases[] = {
        {"OUT_GAIN, 0.2 @READONLY", true, "OUT_GAIN", 0.2f, true},
        {"OUT_GAIN=0.2\t@READONLY\r", true, "OUT_GAIN", 0.2f, true},
        {"  OUT_GAIN   7", true, "OUT_GAIN", 7, false},
        {"OUT_GAIN 7 @readonly", true, "OUT_GAIN", 7, false},
        {"# OUT_GAIN 7", false, nullptr, 0, false},
        {"OUT_GAIN", false, nullptr, 0, false},
        {"", false, nullptr, 0, false},
        {"ABCDEFGHIJKLMNOPQ 1", false, nullptr, 0, false},
        {"ABCDEFGHIJKLMNOP 1", true, "ABCDEFGHIJKLMNOP", 1, false},
    };
    for (const Case &c : cases) {
        // The parser takes a writable buffer, so the literal is copied afresh for each case. A
        // name may have 16 characters, and 17 are refused. A marker in lower case does not make
        // the parameter read-only, but the line is still accepted.
        char line[100];
        strcpy(line, c.line);
        char *name = nullptr;
        float value = 0;
        bool read_only = false;
        ASSERT_EQ(NV_Param::parse_param_line(line, &name, value, read_only), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(name, c.name);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(read_only, c.read_only) << c.line;
        }
    }
}

TEST_F(ParamDefaults, TheOverlaySetsDefaultsAndReadOnlyFlags)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.count.set_and_save(5);  // stored: the overlay only changes its default
        // Waits after the save so that the stored value is in place before the overlay arrives.
        test_board::scheduler().delay(5);
        // The name and 12 take 16 characters and the spaces 83, together 99, so the 3 is the
        // hundredth. It must disturb neither this value nor the line that follows.
        const std::string long_line = "OUT_M_I_DEPTH 12" + std::string(83, ' ') + "3";  // cut at 99 characters
        load("OUT_GAIN, 0.2 @READONLY\n# comment\n\nOUT_COUNT 9\nNO_SUCH 1\n" + long_line + "\nOUT_OFS_Y 4\n");
        EXPECT_EQ(outer.gain.get(), 0.2f);
        EXPECT_TRUE(outer.gain.is_read_only());
        // The overlay alone makes a parameter count as configured, although nothing was stored for
        // it.
        EXPECT_TRUE(outer.gain.configured());
        EXPECT_FALSE(outer.count.is_read_only());
        // The stored 5 wins over the overlay's 9, which shows up only as the new default further
        // down.
        EXPECT_EQ(outer.count.get(), 5);
        EXPECT_EQ(outer.mid.inner.depth.get(), 12);
        EXPECT_EQ(outer.ofs.get().y, 4);
        EXPECT_EQ(NV_Param::get_default_value(&outer.count, fixture::Outer::var_info[1]), 9);
        uint16_t count = 0;
        // The text is exactly 30 characters long. Of its three lines the unknown name is not
        // counted.
        NV_Param::count_param_defaults("OUT_GAIN 1\nNO_SUCH 2\nOUT_I16 3", 30, count);
        EXPECT_EQ(count, 2);

        // A value equal to the overlay's default is not stored.
        outer.mid.inner.depth.save(false);
        test_board::scheduler().delay(5);
        EXPECT_FALSE(outer.mid.inner.depth.configured_in_storage());
        load("");
        EXPECT_FALSE(outer.gain.is_read_only());
        EXPECT_FALSE(outer.gain.configured());
    }));
}

// Near a large default a float within 0.0001 of its value still counts as the default,
// while an integer one step away is a change and is stored.
TEST_F(ParamDefaults, NearTheDefaultOnlyFloatsCountAsEqual)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        load("OUT_I16 30000\nOUT_GAIN 30000\n");
        // Both values are one above the default. For the float the allowed gap is 0.0001 * 30000 =
        // 3, so 1 is too little to store.
        outer.i16.set(30001);
        outer.i16.save(false);
        outer.gain.set(30001);
        outer.gain.save(false);
        test_board::scheduler().delay(5);
        EXPECT_TRUE(outer.i16.configured_in_storage());
        EXPECT_FALSE(outer.gain.configured_in_storage());
    }));
}

TEST_F(ParamDefaults, OldLayoutsConvertAtLoad)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        const int8_t minus_one = -1;
        const float old_gain = 4.5f;
        const int16_t old_rate = 20;
        const int8_t wide = -1;
        store_old(40, 0, nv_var_type::INT8, &minus_one);       // reversed into SCALAR_I8
        store_old(41, 3, nv_var_type::FLOAT, &old_gain);       // same type: copied as is
        store_old(42, 7, nv_var_type::INT16, &old_rate);       // scaled into OUT_PDEF
        store_old(5, 8, nv_var_type::INT8, &wide);              // OUT_I16 stored as INT8 once
        store_old(43, 0, nv_var_type::FLOAT, &old_gain);
        const NV_Param::ConversionInfo table[] = {
            {40, 0, nv_var_type::INT8, "SCALAR_I8"},
            {41, 3, nv_var_type::FLOAT, "OUT_GAIN"},
            {43, 0, nv_var_type::FLOAT, "NO_SUCH"},
            {43, 0, nv_var_type::FLOAT, "OUT_OFS"},
            {44, 0, nv_var_type::FLOAT, "OUT_COUNT"},  // nothing stored
        };
        // Only the first entry is reversed, turning -1 into 1, so it is converted alone and the
        // other four go through the plain call.
        NV_Param::convert_old_parameter(&table[0], 1.0f, NV_Param::CONVERSION_FLAG_REVERSED);
        NV_Param::convert_old_parameters(&table[1], 4);
        const NV_Param::ConversionInfo scaled = {42, 7, nv_var_type::INT16, "OUT_PDEF"};
        // 20 * 0.5 = 10, converted from INT16 on the way.
        NV_Param::convert_old_parameters_scaled(&scaled, 1, 0.5f, 0);
        // Treating the old byte as a bitmask keeps its bits and fills the new ones with zeros, so
        // -1, or 0xFF, becomes 255.
        EXPECT_TRUE(outer.i16._convert_parameter_width(nv_var_type::INT8, 1.0f, true));
        // A bad entry is reported on the console and does not stop the rest of the table.
        EXPECT_NE(test_board::console().find("Unknown conversion 'NO_SUCH'\n"), std::string::npos);
        EXPECT_NE(test_board::console().find("Bad conversion type 'OUT_OFS'\n"), std::string::npos);
        // The converted values must be in storage before the restart below, which wipes the copies
        // in memory.
        NV_Param::flush();
        test_board::scheduler().delay(5);

        boot();
        EXPECT_EQ(fixture::scalar_i8.get(), 1);
        EXPECT_EQ(outer.gain.get(), 4.5f);
        EXPECT_EQ(outer.pdef.get(), 10);
        EXPECT_EQ(outer.i16.get(), 255);
        // The table named an old record that was never stored, so the parameter keeps its normal
        // default.
        EXPECT_EQ(outer.count.get(), 100000);

        // Once the new parameter is stored, conversions leave it alone.
        outer.gain.set_and_save(1);
        test_board::scheduler().delay(5);
        // The old record with 4.5 is still named by the table, but the stored 1 must not be
        // overwritten. This makes it harmless to repeat a conversion at later starts.
        NV_Param::convert_old_parameters(&table[1], 1);
        EXPECT_EQ(outer.gain.get(), 1);
        // The wider value is already stored, so there is nothing left to convert.
        EXPECT_FALSE(outer.i16._convert_parameter_width(nv_var_type::INT8, 1.0f, true));
    }));
}

TEST_F(ParamDefaults, WidthConversionWithoutBitmaskKeepsTheSign)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        const int8_t wide = -1;
        store_old(5, 8, nv_var_type::INT8, &wide);
        // The same byte read as a signed number stays -1, where the bitmask form gives 255.
        EXPECT_TRUE(outer.i16._convert_parameter_width(nv_var_type::INT8, 1.0f, false));
        EXPECT_EQ(outer.i16.get(), -1);
        // No older record exists for this parameter, so the call reports that nothing was
        // converted.
        EXPECT_FALSE(outer.count._convert_parameter_width(nv_var_type::INT16, 1.0f, false));
    }));
}

TEST_F(ParamDefaults, ClassesMoveFromAnOldGroupLayout)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        // The Middle object used to live at the top level under key 50, and as a nested
        // group at index 4 of key 51.
        const int8_t mode = 9;
        const Vector3f offs(3, 2, 1);
        // The element number packs one index per level, six bits each. Here it is 63 * 64 = 4032,
        // and in the next record 4 + 64 = 68, whose low six bits hold the 4 later passed to the
        // conversion.
        store_old(50, 0 + (63 << 6), nv_var_type::INT8, &mode);
        store_old(51, 4 + (1 << 6), nv_var_type::VECTOR3F, &offs);
        NV_Param::convert_class(50, &outer.mid, fixture::Middle::var_info, 0, 0, false);
        EXPECT_EQ(outer.mid.mode.get(), 9);
        // The second call fills the same object from another old place and must leave the mode set
        // by the first call alone, as the checks after the restart confirm.
        NV_Param::convert_class(51, &outer.mid, fixture::Middle::var_info, 4, 0, false);
        EXPECT_EQ(outer.mid.offs.get(), offs);
        test_board::scheduler().delay(5);
        boot();
        EXPECT_EQ(outer.mid.mode.get(), 9);
        EXPECT_EQ(outer.mid.offs.get(), offs);

        const float rate = 33;
        store_old(52, 0, nv_var_type::FLOAT, &rate);
        // Static because the fixture keeps a pointer to it after this function has returned.
        static fixture::Backend top{};
        fixture::top_backend = &top;
        // The last argument marks an object that sat at the top level, where the element is a
        // plain index without the six-bit shift.
        NV_Param::convert_class(52, &top, fixture::Backend::var_info, 0, 0, true);
        EXPECT_EQ(top.rate.get(), 33);
        // Used as a parameter object through a cast, so it needs the alignment of a float. Only
        // the first four bytes are compared, the size of the stored type.
        alignas(4) uint8_t buffer[12];
        const float gain = 2.75f;
        store_old(5, 1, nv_var_type::FLOAT, &gain);
        EXPECT_TRUE(NV_Param::get_param_by_index(&outer, 1, nv_var_type::FLOAT, reinterpret_cast<NV_Param *>(buffer)));
        EXPECT_EQ(memcmp(buffer, &gain, 4), 0);
        EXPECT_FALSE(NV_Param::get_param_by_index(&top, 0, nv_var_type::FLOAT, reinterpret_cast<NV_Param *>(buffer)));
        test_board::scheduler().delay(5);
    }));
}

}  // namespace

// The mission store: its stored bytes read back independently, capacity, the version
// word, clearing at start-up, and the command table from MISSION_ITEM_INT to storage
// and back.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "tests/control/mission/mission_fixture.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using namespace mission_test;
using test_board::get_param;
using test_board::set_param;

// Independent reading of the mission area.
struct StoredRecord {
    // Byte 0 is the command id in the short form, or 0 in the long form, where the id follows in
    // bytes 1 and 2.
    uint8_t bytes[15];
    uint8_t marker() const { return bytes[0]; }
    // Put together low byte first, whatever the byte order of the machine running the test.
    uint16_t u16(int at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    int32_t i32(int at) const
    {
        int32_t v;
        // Copied, not cast, because the 32-bit fields start at odd offsets such as 7 and 11. The
        // bytes are taken in the machine's own order.
        memcpy(&v, bytes + at, 4);
        return v;
    }
};

uint32_t stored_version()
{
    const std::vector<uint8_t> area = area_bytes(StorageManager::AREA_MISSION);
    // Each byte is widened before the shift: a plain uint8_t would become an int, and a top byte
    // of 128 or more would not fit after a shift by 24.
    return uint32_t(area[0]) | (uint32_t(area[1]) << 8) | (uint32_t(area[2]) << 16) | (uint32_t(area[3]) << 24);
}

StoredRecord stored(uint16_t index)
{
    const std::vector<uint8_t> area = area_bytes(StorageManager::AREA_MISSION);
    StoredRecord r;
    // Records follow the four version bytes without gaps, so index 3 starts at 4 + 45 = 49. The
    // index has to lie within the area.
    memcpy(r.bytes, &area[4 + 15 * index], 15);
    return r;
}

Cmd accepted(const Item &item)
{
    Cmd cmd;
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
    // the test goes on with whatever the conversion left in cmd.
    EXPECT_EQ(NV_Mission::mavlink_int_to_mission_cmd(item, cmd), NV_Mission::ACCEPTED) << item.command;
    return cmd;
}

TEST(MissionStore, StoredBytesShortLongAndLocationForms)
{
    run([] {
        mission().init();
        EXPECT_EQ(mission().num_commands_max(), 303);
        // The first init() on an empty store already writes the version word.
        EXPECT_EQ(stored_version(), 26030U);
        // Its coordinates of 1 and 1 are deliberately not those of home; after the reboot below
        // they must not come back for index 0.
        Cmd home = accepted(make_item(16, 0, 0, 0, 0, 1, 1, 0));
        ASSERT_TRUE(mission().add_cmd(home));
        // Loiter turns 0.5 at 300 m counter-clockwise, 123.45 m above home.
        Cmd loiter = accepted(make_item(18, 0.5f, 0, -300, 0, -353600000, 1491600000, 123.45f, 3));
        ASSERT_TRUE(mission().add_cmd(loiter));
        // Gimbal pitch and yaw: a long-form command.
        Cmd gimbal = accepted(make_item(1000, -20, 300, 5, -1, 0x1234, 0, 7));
        ASSERT_TRUE(mission().add_cmd(gimbal));
        Cmd jump = accepted(make_item(177, 1, 3));
        ASSERT_TRUE(mission().add_cmd(jump));
        EXPECT_EQ(mission().num_commands(), 4);
        // Gets pending parameter saves done, because the second run below relies on the stored
        // count of 4.
        NV_Param::flush();
        EXPECT_EQ(get_param("MIS_TOTAL"), 4);
    });
    const StoredRecord loiter = stored(1);
    EXPECT_EQ(loiter.marker(), 18);
    // Turns are in the low byte and the radius in the high byte. Half a turn is kept as 0.5 * 256
    // = 128 and 300 m as 300 / 10 = 30. The sign of the radius is not here but in the direction
    // flag.
    EXPECT_EQ(loiter.u16(1), 128 | (30 << 8));
    // relative (bit 0), counter-clockwise (bit 2), type bits 0 and 1 (bits 6, 7)
    EXPECT_EQ(loiter.bytes[3], 0x01 | 0x04 | 0x40 | 0x80);
    // The altitude is in centimetres in three bytes, 123.45 m as 12345. A signed 24-bit value ends
    // at 8388607 cm, a little under 83.9 km, which leaves room for the altitudes accepted in the
    // table below.
    EXPECT_EQ(loiter.bytes[4] | (loiter.bytes[5] << 8) | (loiter.bytes[6] << 16), 12345);
    EXPECT_EQ(loiter.i32(7), -353600000);
    EXPECT_EQ(loiter.i32(11), 1491600000);

    // An id of 1000 does not fit in one byte, so this record has the long form: p1 moves to bytes
    // 3 and 4 and the content starts at byte 5, which leaves 10 bytes for it instead of 12.
    const StoredRecord gimbal = stored(2);
    EXPECT_EQ(gimbal.marker(), 0);
    EXPECT_EQ(gimbal.u16(1), 1000);
    EXPECT_EQ(gimbal.u16(3), 0);
    EXPECT_EQ(int8_t(gimbal.bytes[5]), -20);
    EXPECT_EQ(int16_t(gimbal.u16(6)), 300);
    EXPECT_EQ(gimbal.bytes[8], 5);
    EXPECT_EQ(int8_t(gimbal.bytes[9]), -1);
    // Only one byte of x is kept, so 0x1234 comes back as 0x34.
    EXPECT_EQ(gimbal.bytes[10], 0x34);  // low byte of x
    EXPECT_EQ(gimbal.bytes[11], 7);     // z

    const StoredRecord jump = stored(3);
    EXPECT_EQ(jump.marker(), 177);
    // In the short form p1 takes bytes 1 and 2 and the content starts at byte 3: first the target,
    // then the repeat count.
    EXPECT_EQ(jump.u16(3), 1);
    EXPECT_EQ(int16_t(jump.u16(5)), 3);

    // A reboot reads the same commands back; index 0 is home whatever slot 0 holds.
    run(
        [] {
            mission().init();
            ASSERT_EQ(mission().num_commands(), 4);
            Cmd cmd;
            // The slot was written with latitude and longitude 1, yet the read gives the home
            // position.
            ASSERT_TRUE(mission().read_cmd_from_storage(0, cmd));
            EXPECT_EQ(cmd.id, 16);
            EXPECT_EQ(cmd.location().lat, HOME_LAT);
            EXPECT_EQ(cmd.location().lng, HOME_LNG);
            EXPECT_EQ(cmd.location().alt, HOME_ALT_CM);
            ASSERT_TRUE(mission().read_cmd_from_storage(1, cmd));
            EXPECT_EQ(cmd.index, 1);
            EXPECT_EQ(cmd.type_specific_bits, 3);
            EXPECT_TRUE(cmd.location().flags.loiter_counter_clockwise);
            EXPECT_TRUE(cmd.location().flags.alt_relative);
            Item back;
            // Undoes the scaling: 128 / 256 gives 0.5 turns, and 30 * 10 with the
            // counter-clockwise flag gives -300.
            ASSERT_TRUE(NV_Mission::mission_cmd_to_mavlink_int(cmd, back));
            EXPECT_FLOAT_EQ(back.param1, 0.5f);
            EXPECT_FLOAT_EQ(back.param3, -300);
            EXPECT_EQ(back.frame, 3);
            EXPECT_EQ(mission().get_command_id(2), 1000);
            EXPECT_EQ(mission().get_command_id(3), 177);
            // There are commands at 0 to 3, so 4 is the first index past the end: the id query
            // answers 0 and the read fails.
            EXPECT_EQ(mission().get_command_id(4), 0);
            EXPECT_FALSE(mission().read_cmd_from_storage(4, cmd));
            EXPECT_TRUE(mission().contains_item(1000));
            EXPECT_FALSE(mission().contains_item(16));  // only index 0 would have it
        },
        false);
}

TEST(MissionStore, CapacityTotalBeyondItAndTheVersionWord)
{
    run([] {
        mission().init();
        // More than the 303 commands that fit, and saved, so that the next start finds it.
        set_param("MIS_TOTAL", 400, true);
    });
    run(
        [] {
            EXPECT_EQ(get_param("MIS_TOTAL"), 400);
            mission().init();
            // A count that cannot be true is treated as an empty mission, not cut down to the
            // capacity.
            EXPECT_EQ(mission().num_commands(), 0);
            Cmd wp = accepted(make_item(16, 0, 0, 0, 0, 10, 10, 5));
            // Writing is limited by the capacity and not by the count, which is 0 here: 302 is the
            // last slot, 303 the first one outside.
            EXPECT_TRUE(mission().write_cmd_to_storage(302, wp));
            EXPECT_FALSE(mission().write_cmd_to_storage(303, wp));
        },
        false);
    // 0 is read at start-up, not saved.
    run([] { EXPECT_EQ(get_param("MIS_TOTAL"), 400); }, false);

    // Any other version word clears the mission and writes the version.
    run([] {
        mission().init();
        for (int i = 0; i < 3; i++) {
            Cmd wp = accepted(make_item(16, 0, 0, 0, 0, 10, 10, 5));
            ASSERT_TRUE(mission().add_cmd(wp));
        }
    });
    // Read low byte first this is 0x65AD = 26029, one less than the version written by init().
    poke_area(StorageManager::AREA_MISSION, 0, {0xAD, 0x65, 0, 0});
    run(
        [] {
            // The count still comes from the parameter here; the version word is only compared in
            // init().
            EXPECT_EQ(mission().num_commands(), 3);
            mission().init();
            EXPECT_EQ(mission().num_commands(), 0);
            EXPECT_EQ(stored_version(), 26030U);
        },
        false);
    // Clearing saves the new count, unlike the oversized count above, which stays in the parameter
    // store as it was.
    run([] { EXPECT_EQ(get_param("MIS_TOTAL"), 0); }, false);
}

TEST(MissionStore, ClearingAtStartUpAndClearWhileRunning)
{
    run([] {
        mission().init();
        Cmd wp = accepted(make_item(16, 0, 0, 0, 0, 10, 10, 5));
        ASSERT_TRUE(mission().add_cmd(wp));
        // Adding the same command again appends a second one; add_cmd gives it the next index and
        // does not look for duplicates.
        ASSERT_TRUE(mission().add_cmd(wp));
    });
    run(
        [] {
            mission().init();
            EXPECT_EQ(mission().num_commands(), 2);
            // A start without the option leaves the mission alone and says nothing, so the text
            // below can only come from the second init().
            EXPECT_TRUE(texts().empty());
            // With this option set, each init() empties the mission, also one in the middle of a
            // run.
            set_param("MIS_OPTIONS", 1);
            mission().init();
            EXPECT_EQ(mission().num_commands(), 0);
            EXPECT_EQ(texts(), std::vector<std::string>{"Clearing Mission"});
        },
        false);
}

// One row: an item, the result, and what comes back from storage.
struct Row {
    const char *what;
    Item item;
    // For anything but ACCEPTED the test stops after comparing this, so the remaining fields of
    // such rows are only placeholders.
    NV_Mission::Result result;
    // Expected back when accepted: params, x, y, z, frame.
    float p[4];
    // Coordinates for commands with a location; for the others x and y are plain integers, or 0
    // where the command does not keep them.
    int32_t x, y;
    float z;
    // Always one of 0, 3 or 10 for a location: several incoming frames share one stored form.
    // Commands without a location give 0.
    uint8_t frame;
};

// Degrees times 1e7, so this is -35.36 degrees and the longitude below 149.16.
constexpr int32_t LAT = -353600000;
constexpr int32_t LNG = 1491600000;
const float NaN = NAN;

// The expected values show what the stored fields can hold. Some wrap: servo 265 becomes 265 - 256
// = 9 and its value 70000 becomes 70000 - 65536 = 4464. Some stop at their limit: 400 turns become
// 255, a 5000 m radius 2550, a time of 70000 becomes 65535. Attitude angles out of range become 0,
// as with 200, 95 and -200. Where only a direction is kept, a radius of -3 comes back as -1. A NaN
// is accepted only in some parameters of some commands.
const Row rows[] = {
    {"waypoint", make_item(16, 5, 0, 0, 0, LAT, LNG, 20, 3), NV_Mission::ACCEPTED, {5, 0, 0, 0}, LAT, LNG, 20, 3},
    {"waypoint NaN param4", make_item(16, 5, 0, 0, NaN, LAT, LNG, 20, 3), NV_Mission::ACCEPTED, {5, 0, 0, 0},
     LAT, LNG, 20, 3},
    {"waypoint NaN param1", make_item(16, NaN, 0, 0, 0, LAT, LNG, 20, 3), NV_Mission::INVALID_PARAM1, {}, 0, 0,
     0, 0},
    {"infinite param2", make_item(16, 0, INFINITY, 0, 0, LAT, LNG, 20, 3), NV_Mission::INVALID_PARAM2, {}, 0,
     0, 0, 0},
    {"loiter time NaN param4", make_item(19, 5, 0, 0, NaN, LAT, LNG, 20), NV_Mission::INVALID_PARAM4, {}, 0, 0,
     0, 0},
    {"loiter time NaN param3", make_item(19, 5, 0, NaN, 0, LAT, LNG, 20), NV_Mission::INVALID_PARAM3, {}, 0, 0,
     0, 0},
    {"vtol land NaN param3, 4", make_item(85, 300, 0, NaN, NaN, LAT, LNG, 20), NV_Mission::ACCEPTED,
     {44, 0, 0, 0}, LAT, LNG, 20, 3},
    {"takeoff NaN param4", make_item(22, 0, 0, 0, NaN, 0, 0, 10), NV_Mission::ACCEPTED, {}, 0, 0, 10, 3},
    {"vtol takeoff NaN param4", make_item(84, 0, 0, 0, NaN, 0, 0, 10), NV_Mission::ACCEPTED, {}, 0, 0, 10, 3},
    {"land NaN param4", make_item(21, 2, 0, 0, NaN, LAT, LNG, 0), NV_Mission::ACCEPTED, {2, 0, 0, 1}, LAT, LNG,
     0, 3},
    {"land ccw", make_item(21, 2, 0, 0, -0.5f, LAT, LNG, 0), NV_Mission::ACCEPTED, {2, 0, 0, -1}, LAT, LNG, 0,
     3},
    {"loiter turns", make_item(18, 0.5f, 0, -300, 1, LAT, LNG, 30), NV_Mission::ACCEPTED, {0.5f, 0, -300, 1},
     LAT, LNG, 30, 3},
    {"loiter turns whole", make_item(18, 3, 0, 40, 0, LAT, LNG, 30), NV_Mission::ACCEPTED, {3, 0, 40, 0}, LAT,
     LNG, 30, 3},
    {"loiter turns capped", make_item(18, 400, 0, 5000, 0, LAT, LNG, 30), NV_Mission::ACCEPTED,
     {255, 0, 2550, 0}, LAT, LNG, 30, 3},
    {"loiter unlimited", make_item(17, 0, 0, -75, 0, LAT, LNG, 30), NV_Mission::ACCEPTED, {0, 0, -75, 0}, LAT,
     LNG, 30, 3},
    {"loiter time", make_item(19, 12, 0, -3, 1, LAT, LNG, 30), NV_Mission::ACCEPTED, {12, 0, -1, 1}, LAT, LNG,
     30, 3},
    {"loiter to alt", make_item(31, 0, -60, 0, 1, LAT, LNG, 30), NV_Mission::ACCEPTED, {0, -60, 0, 1}, LAT, LNG,
     30, 3},
    {"absolute frame 0", make_item(16, 0, 0, 0, 0, LAT, LNG, 500, 0), NV_Mission::ACCEPTED, {}, LAT, LNG, 500,
     0},
    {"mission frame 2", make_item(16, 0, 0, 0, 0, LAT, LNG, 500, 2), NV_Mission::ACCEPTED, {}, LAT, LNG, 500, 0},
    {"global int frame 5", make_item(16, 0, 0, 0, 0, LAT, LNG, 500, 5), NV_Mission::ACCEPTED, {}, LAT, LNG, 500,
     0},
    {"relative int frame 6", make_item(16, 0, 0, 0, 0, LAT, LNG, 50, 6), NV_Mission::ACCEPTED, {}, LAT, LNG, 50,
     3},
    {"terrain frame 11", make_item(16, 0, 0, 0, 0, LAT, LNG, 50, 11), NV_Mission::ACCEPTED, {}, LAT, LNG, 50,
     10},
    {"local frame 1", make_item(16, 0, 0, 0, 0, LAT, LNG, 50, 1), NV_Mission::UNSUPPORTED_FRAME, {}, 0, 0, 0, 0},
    {"latitude beyond 90", make_item(16, 0, 0, 0, 0, 900001000, LNG, 50), NV_Mission::INVALID_PARAM5_X, {}, 0,
     0, 0, 0},
    {"longitude beyond 180", make_item(16, 0, 0, 0, 0, LAT, -1800001000, 50), NV_Mission::INVALID_PARAM6_Y, {},
     0, 0, 0, 0},
    {"altitude 83 km", make_item(16, 0, 0, 0, 0, LAT, LNG, 83000), NV_Mission::INVALID_PARAM7, {}, 0, 0, 0, 0},
    {"altitude NaN", make_item(16, 0, 0, 0, 0, LAT, LNG, NaN), NV_Mission::INVALID_PARAM7, {}, 0, 0, 0, 0},
    {"altitude 82999 m", make_item(16, 0, 0, 0, 0, LAT, LNG, 82999), NV_Mission::ACCEPTED, {}, LAT, LNG, 82999,
     3},
    {"altitude -82999 m", make_item(16, 0, 0, 0, 0, LAT, LNG, -82999), NV_Mission::ACCEPTED, {}, LAT, LNG,
     -82999, 3},
    {"id 0", make_item(0), NV_Mission::INVALID, {}, 0, 0, 0, 0},
    {"id 1", make_item(1), NV_Mission::INVALID, {}, 0, 0, 0, 0},
    {"unknown id", make_item(9999), NV_Mission::UNSUPPORTED, {}, 0, 0, 0, 0},
    {"unknown id location-less 94", make_item(94), NV_Mission::UNSUPPORTED, {}, 0, 0, 0, 0},
    {"rtl", make_item(20, 7, 7, 7, 7, 9, 9, 9), NV_Mission::ACCEPTED, {}, 0, 0, 0, 0},
    {"do jump", make_item(177, 4, -1), NV_Mission::ACCEPTED, {4, -1, 0, 0}, 0, 0, 0, 0},
    {"do jump negative target", make_item(177, -4, 2), NV_Mission::ACCEPTED, {0, 2, 0, 0}, 0, 0, 0, 0},
    {"change speed", make_item(178, 1, 12.5f, -1), NV_Mission::ACCEPTED, {1, 12.5f, -1, 0}, 0, 0, 0, 0},
    {"set servo truncated", make_item(183, 265, 70000), NV_Mission::ACCEPTED, {9, 4464, 0, 0}, 0, 0, 0, 0},
    {"repeat servo", make_item(184, 9, 1900, -3, 2.5f), NV_Mission::ACCEPTED, {9, 1900, -3, 2.5f}, 0, 0, 0, 0},
    {"digicam configure", make_item(202, 1, 500, 3, 1000, 0x1FF, 0x102, 1.5f), NV_Mission::ACCEPTED,
     {1, 500, 3, 1000}, 0xFF, 0x02, 1.5f, 0},
    {"digicam control", make_item(203, 1, 2, -3, 4, 5, 6), NV_Mission::ACCEPTED, {1, 2, -3, 4}, 5, 6, 0, 0},
    {"engine control", make_item(223, 0.5f, -2, 3.25f, 3), NV_Mission::ACCEPTED, {1, 0, 3.25f, 1}, 0, 0, 0, 0},
    {"scripting", make_item(217, 3, 1.5f, -2.5f, 4), NV_Mission::ACCEPTED, {3, 1.5f, -2.5f, 4}, 0, 0, 0, 0},
    {"aux function", make_item(218, 300, 2), NV_Mission::ACCEPTED, {300, 2, 0, 0}, 0, 0, 0, 0},
    {"jump to tag", make_item(601, 7, -1), NV_Mission::ACCEPTED, {7, -1, 0, 0}, 0, 0, 0, 0},
    {"gimbal", make_item(1000, -20, -300, 5, -1, 0x1234, 0, 7), NV_Mission::ACCEPTED, {-20, -300, 5, -1}, 0x34,
     0, 7, 0},
    {"image start", make_item(2000, 1, 0.5f, 10, 2), NV_Mission::ACCEPTED, {1, 0.5f, 10, 2}, 0, 0, 0, 0},
    {"winch", make_item(42600, 1, 2, 1.5f, -0.5f), NV_Mission::ACCEPTED, {1, 2, 1.5f, -0.5f}, 0, 0, 0, 0},
    {"attitude time", make_item(42703, 70000, 200, -45, 270, 0x10005), NV_Mission::ACCEPTED, {65535, 0, -45, 270},
     5, 0, 0, 0},
    {"attitude time in range", make_item(42703, 10, -170, 95, -200, -3), NV_Mission::ACCEPTED,
     {10, -170, 0, 0}, -3, 0, 0, 0},
    {"vtol transition", make_item(3000, 4), NV_Mission::ACCEPTED, {4, 0, 0, 0}, 0, 0, 0, 0},
    {"set camera zoom", make_item(531, 2, 50), NV_Mission::ACCEPTED, {2, 50, 0, 0}, 0, 0, 0, 0},
};

// Each item converted, stored, read back from storage and converted to an item again.
TEST(MissionStore, CommandTableThroughStorage)
{
    run([] {
        mission().init();
        // Takes index 0, whose stored content is not read back, so that the first row already
        // lands at an index that is.
        Cmd home = accepted(make_item(16));
        ASSERT_TRUE(mission().add_cmd(home));
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            Item in = row.item;
            // A number that is not the row's place in the mission: the conversion has to copy it
            // into the index, and add_cmd has to replace it.
            in.seq = 9;
            Cmd cmd;
            ASSERT_EQ(NV_Mission::mavlink_int_to_mission_cmd(in, cmd), row.result);
            // A rejected item must not be added, and there is nothing to read back for it.
            if (row.result != NV_Mission::ACCEPTED) {
                continue;
            }
            EXPECT_EQ(cmd.index, 9);
            ASSERT_TRUE(mission().add_cmd(cmd));
            // Read after add_cmd, which has replaced the 9 by the position at the end of the
            // mission.
            const uint16_t index = cmd.index;
            EXPECT_EQ(index, mission().num_commands() - 1);
            Cmd back_cmd;
            ASSERT_TRUE(mission().read_cmd_from_storage(index, back_cmd));
            // Equal in every compared field, so all loss has to happen in the first conversion.
            // Storing and reading add none.
            EXPECT_TRUE(back_cmd == cmd);
            Item back;
            EXPECT_TRUE(NV_Mission::mission_cmd_to_mavlink_int(back_cmd, back));
            EXPECT_EQ(back.command, row.item.command);
            EXPECT_EQ(back.seq, index);
            EXPECT_EQ(back.autocontinue, 1);
            const float params[4] = {back.param1, back.param2, back.param3, back.param4};
            // Compared with the row and not with the item sent, since the two differ wherever a
            // field is narrower than a float.
            for (int i = 0; i < 4; i++) {
                EXPECT_FLOAT_EQ(params[i], row.p[i]) << "param" << i + 1;
            }
            EXPECT_EQ(back.x, row.x);
            EXPECT_EQ(back.y, row.y);
            // Altitudes are kept in whole centimetres, so they may be off by half of one, with a
            // little more for float rounding.
            EXPECT_NEAR(back.z, row.z, 0.006f);
            // Frames 0, 2 and 5 come back as 0, 3 and 6 as 3, and 11 as 10.
            EXPECT_EQ(back.frame, row.frame);
        }
    });
}

// Every command the table knows is accepted, keeps its name and is given back as the
// same command; stored absolute altitudes keep their centimetres.
TEST(MissionStore, EveryCommandIdConvertsBothWays)
{
    // Holds ids from both record forms: those up to 255 fit in the first byte, 531 and above need
    // the long form.
    const uint16_t ids[] = {16,  17,  18,  19,  20,  21,  22,  30,  31,  82,  83,   84,   85,   92,   93,
                            112, 114, 115, 177, 178, 179, 181, 182, 183, 184, 189,  191,  193,  194,  201,
                            202, 203, 205, 206, 207, 208, 210, 212, 213, 215, 216,  217,  218,  222,  223,
                            531, 532, 534, 600, 601, 1000, 2000, 2001, 2500, 2501, 3000, 42600, 42703};
    for (uint16_t id : ids) {
        SCOPED_TRACE(id);
        // Small values that suit every command here, with a location that the commands without one
        // ignore or keep as plain numbers.
        Cmd cmd = accepted(make_item(id, 1, 2, 3, 1, LAT, LNG, 12.34f, 3));
        EXPECT_STRNE(cmd.type(), "?");
        uint8_t record[15];
        // Goes through the record alone, without the store, so the result does not depend on a
        // mission being set up.
        NV_Mission::encode_record(cmd, record);
        Cmd decoded;
        NV_Mission::decode_record(record, decoded);
        // The record has no room for the index, which in storage follows from the slot. Without
        // this copy the comparison could fail although the record is right.
        decoded.index = cmd.index;
        EXPECT_TRUE(decoded == cmd);
        Item back;
        ASSERT_TRUE(NV_Mission::mission_cmd_to_mavlink_int(cmd, back));
        EXPECT_EQ(back.command, id);
        // The first conversion may drop detail, the second must not: for a loiter time a radius of
        // 3 is reduced to its direction, 1, and that 1 has to stay 1.
        Cmd again = accepted(back);
        EXPECT_TRUE(again == cmd);
        // Only for these ids does the content hold a location; 12.34 m is then kept as 1234 cm.
        if (NV_Mission::stores_location(id)) {
            EXPECT_EQ(cmd.location().alt, 1234);
        }
    }
    Cmd unknown{};
    unknown.id = 9999;
    EXPECT_STREQ(unknown.type(), "?");
    Item item;
    EXPECT_FALSE(NV_Mission::mission_cmd_to_mavlink_int(unknown, item));
    // An absolute terrain altitude has no item form.
    Cmd terrain = accepted(make_item(16, 0, 0, 0, 0, LAT, LNG, 10, 10));
    Location loc = terrain.location();
    // Leaves the terrain mark in place and removes only the relative one, a pair that no accepted
    // frame produces.
    loc.flags.alt_relative = 0;
    terrain.set_location(loc);
    EXPECT_FALSE(NV_Mission::mission_cmd_to_mavlink_int(terrain, item));
    // The item has been partly filled by then: the frame is set although the result is false, so
    // callers must go by the result.
    EXPECT_EQ(item.frame, 10);
    EXPECT_STREQ(accepted(make_item(191, 0, 0, 0, 0, LAT, LNG, 10)).type(), "Go Around");
}

TEST(MissionStore, FloatItemConversions)
{
    mavlink_mission_item_t f{};
    f.command = 16;
    f.x = -35.36f;
    f.y = 149.16f;
    f.z = 25;
    f.param1 = 3;
    f.frame = 3;
    f.seq = 4;
    f.autocontinue = 1;
    f.mission_type = 0;
    Item i{};
    ASSERT_EQ(NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), NV_Mission::ACCEPTED);
    // The expected value uses the same float arithmetic. Near 3.5e8 floats are 32 apart, so the
    // result need not be exactly -353600000.
    EXPECT_EQ(i.x, int32_t(-35.36f * 1.0e7f));
    EXPECT_EQ(i.y, int32_t(149.16f * 1.0e7f));
    EXPECT_EQ(i.seq, 4);
    EXPECT_EQ(i.frame, 3);
    EXPECT_EQ(i.param1, 3);
    mavlink_mission_item_t back{};
    ASSERT_EQ(NV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(i, back), NV_Mission::ACCEPTED);
    // Within 0.00001 degrees, because both the float input and the way back through the integer
    // round.
    EXPECT_NEAR(back.x, f.x, 1e-5);
    EXPECT_NEAR(back.y, f.y, 1e-5);

    f.x = 91;
    EXPECT_EQ(NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), NV_Mission::INVALID_PARAM5_X);
    f.x = NAN;
    EXPECT_EQ(NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), NV_Mission::INVALID_PARAM5_X);
    // A valid latitude again, so that the longitude is what gets refused.
    f.x = 10;
    f.y = -181;
    EXPECT_EQ(NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), NV_Mission::INVALID_PARAM6_Y);
    // The check also runs in the other direction, here for 180.0001 degrees; i still holds the
    // waypoint command from the conversions above.
    i.x = 0;
    i.y = 1800001000;
    EXPECT_EQ(NV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(i, back), NV_Mission::INVALID_PARAM6_Y);

    // Other commands take x and y as plain integers, huge values included.
    f.command = 203;
    f.x = 5.9f;
    f.y = 1e20f;
    ASSERT_EQ(NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), NV_Mission::ACCEPTED);
    // The fraction is cut off, not rounded: 5.9 gives 5.
    EXPECT_EQ(i.x, 5);
    // Held at the largest integer. Casting a float this large directly to int32_t would be
    // undefined behaviour in C++.
    EXPECT_EQ(i.y, INT32_MAX);
}

TEST(MissionStore, GetItemMarksNothingCurrentWhileStopped)
{
    run([] {
        mission().init();
        Cmd home = accepted(make_item(16));
        ASSERT_TRUE(mission().add_cmd(home));
        Cmd wp = accepted(make_item(16, 0, 0, 0, 0, LAT, LNG, 10, 0));
        ASSERT_TRUE(mission().add_cmd(wp));
        Item item;
        ASSERT_TRUE(mission().get_item(1, item));
        EXPECT_EQ(item.seq, 1);
        // No command is current while the mission is not running, not even the first one.
        EXPECT_EQ(item.current, 0);
        EXPECT_EQ(item.target_system, 1);
        EXPECT_EQ(item.x, LAT);
        ASSERT_TRUE(mission().get_item(0, item));
        // Home was added with zero coordinates; the item has the actual home position, with an
        // absolute altitude as frame 0 shows.
        EXPECT_EQ(item.x, HOME_LAT);
        EXPECT_EQ(item.frame, 0);
        EXPECT_FALSE(mission().get_item(2, item));
        // Failure also overwrites the command, so the item that is reused here does not keep the
        // one from the read before.
        EXPECT_EQ(item.command, 0xFFFF);
    });
}

TEST(MissionStore, TerrainQueryFollowsChanges)
{
    run([] {
        mission().init();
        Cmd home = accepted(make_item(16));
        ASSERT_TRUE(mission().add_cmd(home));
        Cmd wp = accepted(make_item(16, 0, 0, 0, 0, LAT, LNG, 10, 3));
        ASSERT_TRUE(mission().add_cmd(wp));
        EXPECT_FALSE(mission().contains_terrain_alt_items());
        // Time passes between the query and the next edit, so that the edit is later than the
        // answer already given. The repeated query must not return the old answer.
        test_board::scheduler().delay(5);
        Cmd terrain = accepted(make_item(16, 0, 0, 0, 0, LAT, LNG, 10, 10));
        ASSERT_TRUE(mission().add_cmd(terrain));
        EXPECT_TRUE(mission().contains_terrain_alt_items());
        test_board::scheduler().delay(5);
        // Keeps indices 0 and 1 and removes the terrain waypoint at 2, so the answer has to go
        // back to false.
        mission().truncate(2);
        EXPECT_FALSE(mission().contains_terrain_alt_items());
    });
}

}  // namespace

// Rally points: the stored records, the nearest usable point, the distance limit, home
// competing with them, the capacity, and the "@MISSION/" files over the real stores.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "board/chibios/semaphores.h"
#include "control/mission/mission_file_stores.h"
#include "core/filesystem/filesystem_backend.h"
#include "tests/control/mission/mission_fixture.h"
#include "tests/core/support/test_params.h"

namespace {

using namespace mission_test;
using test_board::get_param;
using test_board::set_param;

// A point `north_m` metres north of home, `alt_m` above home.
RallyLocation point_north(float north_m, int16_t alt_m = 30)
{
    Location loc(HOME_LAT, HOME_LNG, 0, Location::AltFrame::ABOVE_HOME);
    // The east offset is zero, so only the latitude moves and every point lies on home's meridian.
    // Distances along the line can then be compared by simple subtraction.
    loc.offset(north_m, 0);
    RallyLocation p{};
    p.lat = loc.lat;
    p.lng = loc.lng;
    p.alt = alt_m;
    // Frame value 1 under the valid flag reads back as ABOVE_HOME. The altitude in the record is
    // in whole metres, while Location uses centimetres.
    p.flags = NV_Rally::FLAG_FRAME_VALID | (1 << NV_Rally::FRAME_SHIFT);
    return p;
}

Location north_of_home(float north_m)
{
    Location loc(HOME_LAT, HOME_LNG, 0, Location::AltFrame::ABOVE_HOME);
    loc.offset(north_m, 0);
    return loc;
}

TEST(Rally, RecordsCapacityAndEmptySlots)
{
    run([] {
        EXPECT_EQ(rally().get_rally_max(), 26);
        RallyLocation p = point_north(100, 45);
        p.break_alt = -7;
        p.land_dir = 270;
        // Three identical records, so that emptying slot 1 can be told apart from damage to its
        // neighbours: record 2 must still equal p in the byte check after the run.
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(rally().append(p));
        }
        // Slot 1 emptied: not a point.
        RallyLocation empty{};
        // An all-zero record marks a free slot. Writing it does not lower the total, which is
        // still 3 below.
        ASSERT_TRUE(rally().set_rally_point_with_index(1, empty));
        RallyLocation out;
        EXPECT_FALSE(rally().get_rally_point_with_index(1, out));
        EXPECT_TRUE(rally().get_rally_point_with_index(2, out));
        // Index 3 is refused by the total, not by the capacity: with three records the last valid
        // index is 2.
        EXPECT_FALSE(rally().get_rally_point_with_index(3, out));
        NV_Param::flush();
        EXPECT_EQ(get_param("RALLY_TOTAL"), 3);
        // The capacity refuses index 26 even when TOTAL is larger.
        set_param("RALLY_TOTAL", 30);
        // 26 is below the total of 30, so only the capacity check can refuse it. 25 is the last
        // slot that exists.
        EXPECT_FALSE(rally().set_rally_point_with_index(26, p));
        EXPECT_TRUE(rally().set_rally_point_with_index(25, p));
        set_param("RALLY_TOTAL", 26);
        // With the total at the capacity an append must fail and leave the count alone.
        EXPECT_FALSE(rally().append(p));
        EXPECT_EQ(rally().get_rally_total(), 26);
        // Truncating keeps the records beyond.
        rally().truncate(2);
        EXPECT_EQ(rally().get_rally_total(), 2);
        // Truncation only shrinks: asking for 5 when the total is 2 must not bring back records 2
        // to 4, whose bytes are still in storage.
        rally().truncate(5);
        EXPECT_EQ(rally().get_rally_total(), 2);
    });
    // Independent reading: record 2 at byte 30 of the rally area.
    const std::vector<uint8_t> area = area_bytes(StorageManager::AREA_RALLY);
    const RallyLocation expect = point_north(100, 45);
    int32_t lat;
    // Records are 15 bytes long, so record 2 starts at 2 * 15 = 30, which is not aligned for an
    // int32_t; hence the copy. The latitude is followed by the longitude at 34, the altitudes at
    // 38 and 40, the direction at 42 and the flags at 44.
    memcpy(&lat, &area[30], 4);
    EXPECT_EQ(lat, expect.lat);
    EXPECT_EQ(int16_t(area[38] | (area[39] << 8)), 45);
    // Low byte first: -7 is stored as F9 FF, and the cast to int16_t restores the sign that the
    // promoted int would lose.
    EXPECT_EQ(int16_t(area[40] | (area[41] << 8)), -7);
    EXPECT_EQ(area[42] | (area[43] << 8), 270);
    EXPECT_EQ(area[44], expect.flags);
}

TEST(Rally, NearestPointLimitAndHome)
{
    run([] {
        ASSERT_TRUE(rally().append(point_north(400)));
        // The empty slot sits between two usable points, so the search has to step over it instead
        // of stopping there.
        ASSERT_TRUE(rally().append(RallyLocation{}));  // empty slot
        ASSERT_TRUE(rally().append(point_north(600)));
        const Location here = north_of_home(700);
        RallyLocation out;
        // 300 m away from the nearest point's neighbour: the one 100 m away wins.
        ASSERT_TRUE(rally().find_nearest_rally_point(here, out));
        EXPECT_EQ(out.lat, point_north(600).lat);
        // At home the nearest is 400 m away: beyond LIMIT_KM 0.3, but used without a limit.
        EXPECT_FALSE(rally().find_nearest_rally_point(north_of_home(0), out));
        set_param("RALLY_LIMIT_KM", 0);
        // A limit of 0 switches the distance check off, so the same query that just failed now
        // finds the point at 400 m.
        EXPECT_TRUE(rally().find_nearest_rally_point(north_of_home(0), out));
        EXPECT_EQ(out.lat, point_north(400).lat);

        // Halfway between home and the first point, INCL_HOME 1 chooses home.
        const Location best = rally().calc_best_rally_or_home_location(north_of_home(200), 70000);
        // Both candidates are 200 m away, and the tie goes to home. The altitude passed in comes
        // back unchanged as home's absolute altitude.
        EXPECT_EQ(best.lat, HOME_LAT);
        EXPECT_EQ(best.alt, 70000);
        EXPECT_EQ(best.get_alt_frame(), Location::AltFrame::ABSOLUTE);
        // One metre further north breaks the tie: home is 201 m away, the point 199 m.
        EXPECT_EQ(rally().calc_best_rally_or_home_location(north_of_home(201), 70000).lat, point_north(400).lat);
        set_param("RALLY_INCL_HOME", 0);
        const Location rally_pt = rally().calc_best_rally_or_home_location(north_of_home(10), 70000);
        // Only 10 m from home, yet the point 390 m away is returned, because home no longer
        // competes and the limit is still off.
        EXPECT_EQ(rally_pt.lat, point_north(400).lat);
        // The record's 30 m become 3000 cm.
        EXPECT_EQ(rally_pt.alt, 3000);
        EXPECT_EQ(rally_pt.get_alt_frame(), Location::AltFrame::ABOVE_HOME);
    });
}

TEST(Rally, FrameFlagsToLocations)
{
    run([] {
        RallyLocation p = point_north(10, 12);
        p.flags = 0;  // no valid frame: above home
        EXPECT_EQ(rally().rally_location_to_location(p).get_alt_frame(), Location::AltFrame::ABOVE_HOME);
        p.flags = NV_Rally::FLAG_FRAME_VALID | (3 << NV_Rally::FRAME_SHIFT);
        EXPECT_EQ(rally().rally_location_to_location(p).get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
        p.flags = NV_Rally::FLAG_FRAME_VALID;
        EXPECT_EQ(rally().rally_location_to_location(p).get_alt_frame(), Location::AltFrame::ABSOLUTE);
        EXPECT_EQ(rally().rally_location_to_location(p).alt, 1200);
    });
}

// A file of the "@MISSION/" layer: header and items.
std::string file_bytes(uint16_t type, const std::vector<Item> &items, uint16_t count = 0xFFFF)
{
    // Five 16-bit words make the 10-byte header. A count of 0xFFFF stands for the real number of
    // items; another value lets a caller declare a count that differs from the items sent.
    const uint16_t header[5] = {0x763D, type, 0, 0, count == 0xFFFF ? uint16_t(items.size()) : count};
    std::string bytes(reinterpret_cast<const char *>(header), sizeof(header));
    for (const Item &item : items) {
        bytes.append(reinterpret_cast<const char *>(&item), NV_Filesystem_Mission::ITEM_SIZE);
    }
    return bytes;
}

// Returns whether the file was accepted. The write is expected to take every byte even for a bad
// file, so a refusal has to show in the result of close.
bool upload(NV_Filesystem_Mission &files, const char *name, const std::string &bytes)
{
    const int fd = files.open(name, NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(files.write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    return files.close(fd) == 0;
}

std::string download(NV_Filesystem_Mission &files, const char *name)
{
    const int fd = files.open(name, NV_O_RDONLY);
    EXPECT_GE(fd, 0);
    std::string out;
    // 100 bytes is not a header plus whole items: the first read can end 14 bytes into the third
    // item (10 + 2 * 38 = 86), so downloads also cover reads that split an item.
    char buffer[100];
    int32_t n;
    while ((n = files.read(fd, buffer, sizeof(buffer))) > 0) {
        out.append(buffer, size_t(n));
    }
    files.close(fd);
    return out;
}

// Copies item i out of a downloaded file; item 2, for example, starts at byte 86. There is no
// bounds check, so callers assert the file's size first.
Item item_at(const std::string &file, size_t i)
{
    Item item{};
    memcpy(&item, file.data() + 10 + 38 * i, NV_Filesystem_Mission::ITEM_SIZE);
    return item;
}

TEST(MissionFilesOnStores, MissionAndRallyUpAndDown)
{
    run([] {
        mission().init();
        NV_MissionStores stores(mission(), rally());
        // The file layer keeps this pointer in static state, so the stores object must outlive its
        // use; it is reset at the end of the body.
        NV_Filesystem_Mission::set_stores(&stores);
        NV_Filesystem_Mission files;
        const std::vector<Item> items = {make_item(16, 0, 0, 0, 0, 0, 0, 0, 0),
                                         make_item(22, 0, 0, 0, 0, 0, 0, 15, 3),
                                         make_item(16, 2, 0, 0, 0, -353600000, 1491600000, 40, 3),
                                         make_item(177, 1, 2), make_item(20)};
        ASSERT_TRUE(upload(files, "mission.dat", file_bytes(0, items)));
        // The count includes item 0, the home slot.
        EXPECT_EQ(mission().num_commands(), 5);
        // The upload must not leave the mission semaphore held by this thread once the file is
        // closed.
        EXPECT_FALSE(NV_Mission::get_semaphore().check_owner());
        const std::string down = download(files, "mission.dat");
        ASSERT_EQ(down.size(), 10U + 5 * 38);
        // Item 0 was uploaded with x = 0, but the download reports the actual home position in its
        // place.
        EXPECT_EQ(item_at(down, 0).x, HOME_LAT);  // index 0 is home
        EXPECT_EQ(item_at(down, 2).x, -353600000);
        EXPECT_FLOAT_EQ(item_at(down, 2).param1, 2);
        EXPECT_EQ(item_at(down, 3).command, 177);
        EXPECT_FLOAT_EQ(item_at(down, 3).param2, 2);
        EXPECT_EQ(item_at(down, 4).command, 20);

        // An item the store refuses fails the upload.
        ASSERT_FALSE(upload(files, "mission.dat", file_bytes(0, {make_item(16), make_item(9999)})));

        Item rp = make_item(NV_MissionStores::CMD_NAV_RALLY_POINT, 0, 0, 0, 0, -353600000, 1491600000, 55, 0);
        Item rp2 = rp;
        rp2.frame = 10;
        rp2.z = 20;
        ASSERT_TRUE(upload(files, "rally.dat", file_bytes(2, {rp, rp2})));
        EXPECT_EQ(rally().get_rally_total(), 2);
        const std::string rally_down = download(files, "rally.dat");
        ASSERT_EQ(rally_down.size(), 10U + 2 * 38);
        EXPECT_EQ(item_at(rally_down, 0).frame, 0);
        EXPECT_FLOAT_EQ(item_at(rally_down, 0).z, 55);
        EXPECT_EQ(item_at(rally_down, 1).frame, 10);
        // rp2 is a copy of rp, so the differing sequence number comes from the item's place in the
        // list, not from what was uploaded.
        EXPECT_EQ(item_at(rally_down, 1).seq, 1);
        // Refused rally items: wrong command, bad position, altitude beyond int16, frame.
        Item bad = rp;
        // Each case starts again from the good item and changes one field, so a refusal can only
        // come from that field.
        bad.command = 16;
        EXPECT_FALSE(upload(files, "rally.dat", file_bytes(2, {bad})));
        bad = rp;
        bad.z = 40000;
        EXPECT_FALSE(upload(files, "rally.dat", file_bytes(2, {bad})));
        bad = rp;
        bad.frame = 1;
        EXPECT_FALSE(upload(files, "rally.dat", file_bytes(2, {bad})));
        // The fence file is empty and refuses uploads until its store is installed.
        EXPECT_EQ(download(files, "fence.dat").size(), 10U);
        Item vertex = make_item(5001, 4, 0, 0, 0, -353600000, 1491600000);
        EXPECT_FALSE(upload(files, "fence.dat", file_bytes(1, {vertex, vertex, vertex})));
        NV_Filesystem_Mission::set_stores(nullptr);
    });
}

TEST(MissionFilesOnStores, RallyItemChecks)
{
    RallyLocation p;
    Item rp = make_item(NV_MissionStores::CMD_NAV_RALLY_POINT, 0, 0, 0, 0, 900001000, 0, 5, 3);
    // 900001000 is 90.0001 degrees in units of 1e-7, just past the pole. Each field is repaired
    // before the next is broken, so every result code names a single cause.
    EXPECT_EQ(NV_MissionStores::item_to_rally(rp, p), NV_Mission::INVALID_PARAM5_X);
    rp.x = 0;
    rp.y = -1800001000;
    EXPECT_EQ(NV_MissionStores::item_to_rally(rp, p), NV_Mission::INVALID_PARAM6_Y);
    rp.y = 0;
    rp.z = NAN;
    // NaN compares false with both ends of a range, so it has to be refused in its own right.
    EXPECT_EQ(NV_MissionStores::item_to_rally(rp, p), NV_Mission::INVALID_PARAM7);
    rp.z = -32768;
    ASSERT_EQ(NV_MissionStores::item_to_rally(rp, p), NV_Mission::ACCEPTED);
    // The lowest int16_t value is still accepted, which fixes the lower end of the altitude range
    // as inclusive.
    EXPECT_EQ(p.alt, -32768);
    // Above the origin has no item form.
    p.flags = NV_Rally::FLAG_FRAME_VALID | (2 << NV_Rally::FRAME_SHIFT);
    Item item;
    EXPECT_FALSE(NV_MissionStores::rally_to_item(p, item));
    p.flags = 0;
    ASSERT_TRUE(NV_MissionStores::rally_to_item(p, item));
    // Flags without a valid frame mean above home, which has item frame 3.
    EXPECT_EQ(item.frame, 3);
}

}  // namespace

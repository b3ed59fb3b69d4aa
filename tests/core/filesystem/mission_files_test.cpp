// "@MISSION/" files over a fixture store: downloads, whole and partial uploads, the
// checks at close, the slot rules, and uploads of garbage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/chibios/semaphores.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/filesystem_mission.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/filesystem/file_pieces.h"

namespace {

using Type = NV_MissionFileStores::Type;
using Item = mavlink_mission_item_int_t;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The fixture stores tell item kinds apart by these numbers: fence_write takes 5000 to 5004,
// rally_append takes 5100 alone, and mission_store refuses 0xFFFF.
constexpr uint16_t CMD_WAYPOINT = 16;
constexpr uint16_t CMD_DO_JUMP = 177;
constexpr uint16_t CMD_FENCE_VERTEX = 5001;
constexpr uint16_t CMD_RALLY_POINT = 5100;
constexpr uint16_t CMD_UNCONVERTIBLE = 0xFFFF;

// Fills several fields from `x`, so that a swapped or shifted field shows up: x = 2 gives y = -6
// and z = 0.5. Quarters of small integers are exact in a float, which lets same() compare with ==.
// Fields not set here, among them seq and mission_type, stay zero.
Item make_item(uint16_t command, int32_t x, float param1 = 0)
{
    Item item{};
    item.command = command;
    item.x = x;
    item.y = -x * 3;
    item.z = float(x) / 4;
    item.param1 = param1;
    item.frame = 3;
    item.autocontinue = 1;
    return item;
}

// Leaves out seq and mission_type, since a downloaded item carries its index and its file's type
// there while the item the test built still holds zeros.
bool same(const Item &a, const Item &b)
{
    return a.command == b.command && a.x == b.x && a.y == b.y && a.z == b.z && a.param1 == b.param1 &&
           a.frame == b.frame;
}

// What the navigation libraries will provide: lists of items, with the conversions'
// refusals reduced to one command number that never converts.
class FixtureStores final : public NV_MissionFileStores {
public:
    // Indexed by the numeric value of Type through list(), so those values have to stay within 0
    // to 2.
    std::vector<Item> lists[3];
    HAL_Semaphore sem;

    std::vector<Item> &list(Type t) { return lists[uint8_t(t)]; }
    bool exists(Type) override { return true; }
    uint32_t num_items(Type t) override { return uint32_t(list(t).size()); }
    // Numbers the caller's copy and leaves the stored item as it is. An index at or past the end
    // returns false without touching `item`.
    bool get_item(Type t, uint32_t index, Item &item) override
    {
        if (index >= list(t).size()) {
            return false;
        }
        item = list(t)[index];
        item.seq = uint16_t(index);
        return true;
    }
    NV_HAL::Semaphore *mission_semaphore() override { return &sem; }
    bool mission_clear() override
    {
        list(Type::MISSION).clear();
        return true;
    }
    bool mission_store(uint32_t index, const Item &item) override
    {
        // The caller has to hold the semaphore from mission_semaphore() while it stores an item; a
        // call without it fails the test but still goes on to store.
        EXPECT_TRUE(sem.check_owner());
        std::vector<Item> &m = list(Type::MISSION);
        // An index past the end would leave a gap, so it is refused. With four items stored, 0 to
        // 3 replace, 4 appends and 5 returns false.
        if (item.command == CMD_UNCONVERTIBLE || index > m.size()) {
            return false;
        }
        if (index == m.size()) {
            m.push_back(item);
        } else {
            m[index] = item;
        }
        return true;
    }
    bool fence_write(const Item *items, uint16_t count) override
    {
        // The whole list is checked before the assignment below, so one bad command leaves the old
        // fence untouched.
        for (uint16_t i = 0; i < count; i++) {
            if (items[i].command < 5000 || items[i].command > 5004) {
                return false;
            }
        }
        list(Type::FENCE).assign(items, items + count);
        return true;
    }
    bool rally_truncate(uint32_t count) override
    {
        // Without this test resize() would grow a shorter list with zeroed items. A count at or
        // above the size changes nothing and still succeeds.
        if (count < list(Type::RALLY).size()) {
            list(Type::RALLY).resize(count);
        }
        return true;
    }
    bool rally_append(const Item &item) override
    {
        if (item.command != CMD_RALLY_POINT) {
            return false;
        }
        list(Type::RALLY).push_back(item);
        return true;
    }
};

// Builds the 10-byte file header from five 16-bit fields in the host's byte order; on a
// little-endian host the magic comes out as the bytes 3D 76, which the short-header case below
// spells out by hand.
std::string header(uint16_t type, uint16_t options, uint16_t start, uint16_t count)
{
    const uint16_t fields[5] = {0x763D, type, options, start, count};
    return std::string(reinterpret_cast<const char *>(fields), sizeof(fields));
}

// Appends 38 bytes for each item, the size of an item in the file, so three items make 10 + 3 * 38
// = 124 bytes. The header's count always matches the items given; tests that need a wrong count
// join header() to the items themselves.
std::string file_of(uint16_t type, uint16_t options, uint16_t start, const std::vector<Item> &items)
{
    std::string s = header(type, options, start, uint16_t(items.size()));
    for (const Item &item : items) {
        s.append(reinterpret_cast<const char *>(&item), 38);
    }
    return s;
}

// Writes `bytes` into `path` in pieces of `piece`; the result of close, or -2 when a
// write was refused.
int upload(const char *path, const std::string &bytes, size_t piece = 50)
{
    const int fd = NV::FS().open(path, NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    // This backend's descriptors start at 1280, so the check catches a failed open as well as a
    // path that went to another backend. It does not stop the transfer.
    EXPECT_GE(fd, 5 * 256);
    return file_pieces::write_and_close(fd, bytes, piece);
}

// The result of the final read is dropped here, so a read error shows up only as a string that is
// too short or has the wrong content.
std::string download(const char *path, uint32_t piece)
{
    const int fd = NV::FS().open(path, NV_O_RDONLY);
    EXPECT_GE(fd, 5 * 256);
    return file_pieces::read_and_close(fd, piece);
}

// Runs `body` on a card board in a process of its own, so that open slots and stored lists do not
// carry over from one test to the next. The stores are static because set_stores() is given their
// address, which must stay valid after the lambda returns.
void on_board(const std::function<void(FixtureStores &)> &body)
{
    TempDir dir;
    card_board::CardBoard board(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            static FixtureStores stores;
            NV_Filesystem_Mission::set_stores(&stores);
            body(stores);
        }));
    }));
}

TEST(MissionFiles, DownloadIsHeaderThenItems)
{
    on_board([](FixtureStores &s) {
        s.list(Type::MISSION) = {make_item(CMD_WAYPOINT, 1), make_item(CMD_WAYPOINT, 2), make_item(CMD_DO_JUMP, 3, 1)};
        s.list(Type::RALLY) = {make_item(CMD_RALLY_POINT, 9)};
        // Seven bytes split both the header and the items, 38 matches an item's size but is
        // shifted by the 10-byte header, and 1000 takes the 124-byte file in one read.
        for (uint32_t piece : {7u, 38u, 1000u}) {
            const std::string file = download("@MISSION/mission.dat", piece);
            ASSERT_EQ(file.size(), 10u + 3 * 38);
            EXPECT_EQ(file.substr(0, 10), header(0, 0, 0, 3));
            for (uint32_t i = 0; i < 3; i++) {
                Item item{};
                // Copied out rather than cast, because items start at 10 + 38 * i, which need not
                // be aligned for an Item.
                memcpy(&item, file.data() + 10 + i * 38, 38);
                EXPECT_TRUE(same(item, s.list(Type::MISSION)[i]));
                EXPECT_EQ(item.seq, i);
                EXPECT_EQ(item.mission_type, 0);
            }
        }
        const std::string rally = download("@MISSION/rally.dat", 64);
        ASSERT_EQ(rally.size(), 48u);
        EXPECT_EQ(rally.substr(0, 10), header(2, 0, 0, 1));
        // The item starts at 10 and its last byte is at 10 + 37 = 47. The stored item has
        // mission_type 0, so the 2 has to be put in on the way out.
        EXPECT_EQ(uint8_t(rally[47]), 2);  // the mission-type byte
        // An empty store still downloads as a valid file: the header alone, with a count of 0.
        EXPECT_EQ(download("@MISSION/fence.dat", 64), header(1, 0, 0, 0));

        NV_Stat st;
        EXPECT_EQ(NV::FS().stat("@MISSION/fence.dat", &st), 0);
        // The size reported is a fixed 1 MiB, not the length of the content: this same fence file
        // has just downloaded as 10 bytes.
        EXPECT_EQ(st.size, 1048576u);
        errno = 0;
        EXPECT_EQ(NV::FS().open("@MISSION/other.dat", NV_O_RDONLY), -1);
        EXPECT_EQ(errno, NV_ENOENT);
        EXPECT_EQ(NV::FS().open("@MISSION/../mission.dat", NV_O_RDONLY), -1);
        const int fd = NV::FS().open("@MISSION/mission.dat", NV_O_RDONLY);
        // Item 1 starts at 10 + 1 * 38 = 48, so a seek there followed by a 38-byte read yields
        // exactly that item.
        EXPECT_EQ(NV::FS().lseek(fd, 48, NV_SEEK_SET), 48);
        char b[38];
        EXPECT_EQ(NV::FS().read(fd, b, 38), 38);  // item 1
        Item item{};
        memcpy(&item, b, 38);
        EXPECT_EQ(item.x, 2);
        EXPECT_EQ(NV::FS().lseek(fd, 0, NV_SEEK_END), -1);
        EXPECT_EQ(errno, NV_EINVAL);
        NV::FS().close(fd);
    });
}

TEST(MissionFiles, UploadsReplaceTheStores)
{
    on_board([](FixtureStores &s) {
        const std::vector<Item> mission = {make_item(CMD_WAYPOINT, 10), make_item(CMD_WAYPOINT, 11),
                                           make_item(CMD_DO_JUMP, 12, 1), make_item(CMD_WAYPOINT, 13)};
        s.list(Type::MISSION) = {make_item(CMD_WAYPOINT, 99)};
        // Pieces of 17 bytes fit neither the header nor the items: the 162-byte file arrives as
        // nine full pieces and one of 9 bytes, and has to be put together across the writes.
        ASSERT_EQ(upload("@MISSION/mission.dat", file_of(0, 0, 0, mission), 17), 0);
        ASSERT_EQ(s.list(Type::MISSION).size(), 4u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_TRUE(same(s.list(Type::MISSION)[i], mission[i])) << i;
        }
        // Partial update from item 2: replaces 2 and 3, appends 4, keeps 0 and 1.
        const std::vector<Item> tail = {make_item(CMD_WAYPOINT, 22), make_item(CMD_WAYPOINT, 23),
                                        make_item(CMD_WAYPOINT, 24)};
        // Option 1 marks a partial upload and the next field is its first index. Three items from
        // index 2 on a mission of four end at index 4, hence the five items expected.
        ASSERT_EQ(upload("@MISSION/mission.dat", file_of(0, 1, 2, tail)), 0);
        ASSERT_EQ(s.list(Type::MISSION).size(), 5u);
        EXPECT_EQ(s.list(Type::MISSION)[1].x, 11);
        EXPECT_EQ(s.list(Type::MISSION)[2].x, 22);
        EXPECT_EQ(s.list(Type::MISSION)[4].x, 24);

        std::vector<Item> fence = {make_item(CMD_FENCE_VERTEX, 1), make_item(CMD_FENCE_VERTEX, 2),
                                   make_item(CMD_FENCE_VERTEX, 3)};
        // Needed for the byte comparison at the end of the test: a fence download carries type 1
        // in each item, while make_item() leaves 0.
        for (Item &item : fence) {
            item.mission_type = 1;
        }
        ASSERT_EQ(upload("@MISSION/fence.dat", file_of(1, 0, 0, fence)), 0);
        EXPECT_EQ(s.list(Type::FENCE).size(), 3u);
        EXPECT_EQ(upload("@MISSION/fence.dat", file_of(1, 1, 0, fence)), -1);  // no partial fences
        EXPECT_EQ(errno, NV_EINVAL);

        s.list(Type::RALLY) = {make_item(CMD_RALLY_POINT, 1), make_item(CMD_RALLY_POINT, 2)};
        ASSERT_EQ(upload("@MISSION/rally.dat", file_of(2, 0, 0, {make_item(CMD_RALLY_POINT, 7)})), 0);
        ASSERT_EQ(s.list(Type::RALLY).size(), 1u);
        EXPECT_EQ(s.list(Type::RALLY)[0].x, 7);

        // Round trip: what was uploaded downloads again.
        for (uint16_t i = 0; i < 3; i++) {
            // get_item() writes the index into seq, so the expected bytes need the same numbers.
            fence[i].seq = i;  // numbered by the store
        }
        EXPECT_EQ(download("@MISSION/fence.dat", 100), file_of(1, 0, 0, fence));
    });
}

TEST(MissionFiles, BadUploadsAreRefusedAtClose)
{
    on_board([](FixtureStores &s) {
        const std::vector<Item> keep = {make_item(CMD_WAYPOINT, 1), make_item(CMD_WAYPOINT, 2)};
        s.list(Type::RALLY) = {make_item(CMD_RALLY_POINT, 5)};
        s.list(Type::FENCE) = {make_item(CMD_FENCE_VERTEX, 5)};
        const std::string three = file_of(0, 0, 0, {keep[0], keep[1], keep[0]});
        // Each case breaks one rule. The first carries 124 bytes where a count of 2 calls for 86,
        // and the unwritten-item case holds 38 item bytes of the 76 announced. The fence item has
        // command 16, outside the range that fence_write() takes.
        const struct {
            const char *name;
            const char *path;
            std::string bytes;
        } cases[] = {
            {"count 2 with 3 items", "@MISSION/mission.dat", header(0, 0, 0, 2) + three.substr(10)},
            {"bad magic", "@MISSION/rally.dat", "\x3E\x76" + file_of(2, 0, 0, keep).substr(2)},
            {"short header", "@MISSION/rally.dat", std::string("\x3D\x76\x02\x00", 4)},
            {"announced item never written", "@MISSION/fence.dat", header(1, 0, 0, 2) + std::string(38, '\x01')},
            {"fence item that does not convert", "@MISSION/fence.dat", file_of(1, 0, 0, {make_item(16, 1)})},
            {"partial rally", "@MISSION/rally.dat", file_of(2, 1, 0, {make_item(CMD_RALLY_POINT, 1)})},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared so that EINVAL left by the previous case cannot satisfy the check below.
            errno = 0;
            // Expecting -1 rather than -2 matters: the writes have to be accepted and the refusal
            // has to come from close().
            EXPECT_EQ(upload(c.path, c.bytes), -1);
            EXPECT_EQ(errno, NV_EINVAL);
        }
        // The rally and fence lists must still hold their single items. The mission list is not
        // checked until a valid upload has filled it again.
        EXPECT_EQ(s.list(Type::RALLY).size(), 1u);
        EXPECT_EQ(s.list(Type::FENCE).size(), 1u);
        // Jumps must land inside the mission.
        for (float target : {0.0f, 3.0f, -1.0f, __builtin_nanf("")}) {
            // Command 177 is CMD_DO_JUMP, with its target in param1. Three items have indexes 0 to
            // 2, so 3 is the first target past the end; 0 is refused too, while 1 is accepted in
            // the upload test above. NaN is tried because it fails every ordered comparison and
            // can slip through a range check.
            EXPECT_EQ(upload("@MISSION/mission.dat", file_of(0, 0, 0, {keep[0], keep[1], make_item(177, 3, target)})),
                      -1);
        }
        // This item passes through the upload and is turned down by mission_store(), so a refusal
        // by the store has to reach the result of close().
        EXPECT_EQ(upload("@MISSION/mission.dat", file_of(0, 0, 0, {keep[0], make_item(CMD_UNCONVERTIBLE, 1)})), -1);
        EXPECT_EQ(upload("@MISSION/mission.dat", file_of(0, 0, 0, keep)), 0);

        // Garbage of every length: nothing is stored.
        std::mt19937 rng(3);
        // Lengths run from 0 to 399, so empty files and cut headers occur too. The fixed seed
        // repeats the same noise on every run.
        for (int i = 0; i < 200; i++) {
            std::string noise(size_t(rng() % 400), '\0');
            for (char &ch : noise) {
                ch = char(rng());
            }
            // Compared with 0 and not with -1, because noise may be refused during a write (-2) as
            // well as at close.
            EXPECT_NE(upload("@MISSION/rally.dat", noise), 0);
        }
        EXPECT_EQ(s.list(Type::RALLY).size(), 1u);
        EXPECT_EQ(s.list(Type::MISSION).size(), 2u);
        // An announced count beyond the file size limit cannot reserve its space.
        const int fd = NV::FS().open("@MISSION/mission.dat", NV_O_WRONLY);
        // 65534 items would need 10 + 65534 * 38 = 2490302 bytes, well over the 1048576 that stat
        // reports. The ten header bytes are enough to know this, so the first write already fails.
        const std::string big = header(0, 0, 0, 0xFFFE);
        EXPECT_EQ(NV::FS().write(fd, big.data(), 10), -1);
        EXPECT_EQ(errno, NV_ENOSPC);
        EXPECT_EQ(NV::FS().lseek(fd, 2000000, NV_SEEK_SET), -1);
        EXPECT_EQ(NV::FS().close(fd), -1);
    });
}

TEST(MissionFiles, SlotsAndIdleUploads)
{
    on_board([](FixtureStores &) {
        const int writer = NV::FS().open("@MISSION/mission.dat", NV_O_WRONLY);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(NV::FS().open("@MISSION/fence.dat", NV_O_WRONLY), -1);  // one upload at a time
        int readers[3];
        for (int &r : readers) {
            r = NV::FS().open("@MISSION/rally.dat", NV_O_RDONLY);
            EXPECT_GE(r, 0);
        }
        // The writer and three readers take up the slots, so a fourth reader gets ENFILE.
        EXPECT_EQ(NV::FS().open("@MISSION/rally.dat", NV_O_RDONLY), -1);
        EXPECT_EQ(errno, NV_ENFILE);
        char b;
        EXPECT_EQ(NV::FS().write(readers[0], &b, 1), -1);
        EXPECT_EQ(errno, NV_EBADF);
        // Left alone for 31 s, every slot is reclaimed by the next open.
        hal.scheduler->delay(31000);
        // Succeeds although the first writer was never closed; before the wait a second upload was
        // refused.
        const int fresh = NV::FS().open("@MISSION/fence.dat", NV_O_WRONLY);
        EXPECT_GE(fresh, 0);  // the old upload is gone
        for (int r : readers) {
            // One open reclaims the idle readers as well, not just the slot it needs, so their old
            // descriptors are no longer valid.
            EXPECT_EQ(NV::FS().close(r), -1);
            EXPECT_EQ(errno, NV_EBADF);
        }
        // EINVAL, not EBADF, shows that the new upload was still open after the stale descriptors
        // were closed.
        EXPECT_EQ(NV::FS().close(fresh), -1);  // nothing was uploaded
        EXPECT_EQ(errno, NV_EINVAL);
    });
}

}  // namespace

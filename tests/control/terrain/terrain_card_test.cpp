// The terrain files on the host board's SD card: blocks from the ground station written
// to their slots, read back with the host's tools and decoded here; loaded again after a
// reboot without asking the ground station; bad or cut slots asked for again; a card
// that refuses writes backs the disk off for 5 s.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/control/terrain/terrain_files.h"
#include "tests/control/terrain/terrain_fixture.h"
#include "tests/core/filesystem/card_board.h"

namespace {

using card_board::CardBoard;
using card_board::shell;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using terrain_test::Bench;
using terrain_test::n47e008;

const char *const FILE_NAME = "N47E008.DAT";

std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The terrain file as the host's tools copy it out of the card image; "" when missing.
std::string card_file(const std::string &image)
{
    const std::string copy = image + ".dat";
    remove(copy.c_str());
    if (shell("mcopy -n -i " + image + " ::/NVX/TERRAIN/" + FILE_NAME + " " + copy).status != 0) {
        return "";
    }
    return read_host_file(copy);
}

void put_card_file(const std::string &image, const std::string &bytes)
{
    const std::string copy = image + ".dat";
    std::ofstream(copy, std::ios::binary) << bytes;
    ASSERT_EQ(shell("mcopy -o -i " + image + " " + copy + " ::/NVX/TERRAIN/" + FILE_NAME).status, 0);
}

bool settled(Bench &b) { return b.pending() == 0 && b.loaded() > 0; }

// The slot of the block that holds `where`, as the database numbers the slots.
size_t slot_of(NV_Terrain &terrain, const Location &where)
{
    NV_Terrain::grid_info info;
    terrain.calculate_grid_info(where, info);
    terrain::grid_block block{};
    block.lat_degrees = info.lat_degrees;
    block.lon_degrees = info.lon_degrees;
    block.grid_idx_x = info.grid_idx_x;
    block.grid_idx_y = info.grid_idx_y;
    return terrain.file_offset(block) / terrain::SLOT_SIZE;
}

class TerrainCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    // Boots the board with the card and runs the bench at the place in N47E008 in its
    // setup, the card mounted.
    void on_card(const std::function<void(Bench &, sim::sdcard::SdCard &)> &body)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            EXPECT_TRUE(board.run([&](sim::sdcard::SdCard &card) {
                ASSERT_TRUE(NV::FS().retry_mount());
                Bench bench(n47e008());
                body(bench, card);
            }));
        }));
    }

    // Fills the cache from the ground station and lets every block reach the card.
    void fill_card()
    {
        on_card([](Bench &b, sim::sdcard::SdCard &) {
            ASSERT_TRUE(b.run_until([&] { return settled(b); }, 90000));
        });
    }

    TempDir dir;
    CardBoard board{dir.path()};
};

// Looking for blocks in a new file finds none and writes little more than the directory
// and the file's entry: a read does not grow the file to the slot it looks at (megabytes
// of zeros, with the card busy all the while).
TEST_F(TerrainCard, ReadsOfMissingSlotsDoNotGrowTheFile)
{
    on_card([](Bench &b, sim::sdcard::SdCard &card) {
        b.station.answering = false;
        const uint64_t written_before = card.blocks_written();
        b.run_ms(3000);
        EXPECT_GT(b.pending(), 0u);
        EXPECT_LT(card.blocks_written() - written_before, 100u);
    });
}

TEST_F(TerrainCard, BlocksReachTheirSlotsAndLoadAfterAReboot)
{
    fill_card();
    const std::string file = card_file(board.image());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size() % terrain_files::SLOT, 0u);
    const std::map<size_t, terrain_files::Block> blocks = terrain_files::blocks_of(file);
    ASSERT_EQ(blocks.size(), 9u);  // the vehicle's block and the eight around it

    const gcs_test::TerrainFunction height = terrain_test::closed_form(n47e008());
    std::map<std::pair<int, int>, const terrain_files::Block *> by_index;
    NV_Terrain numbering;
    for (const auto &entry : blocks) {
        const terrain_files::Block &b = entry.second;
        SCOPED_TRACE(entry.first);
        EXPECT_TRUE(b.crc_ok);
        EXPECT_EQ(b.version, 1);
        EXPECT_EQ(b.spacing, 100);
        EXPECT_EQ(b.bitmap, (uint64_t(1) << 56) - 1);
        EXPECT_EQ(b.lat_degrees, 47);
        EXPECT_EQ(b.lon_degrees, 8);
        // The slot: east blocks of the square x idx_x + idx_y.
        const Location west(470000000, 80000000, 0, Location::AltFrame::ABSOLUTE);
        Location east(470000000, 90000000, 0, Location::AltFrame::ABSOLUTE);
        east.offset(0.0f, 6400.0f);
        const size_t east_blocks = size_t(west.get_distance_NE(east).y / 2800.0f);
        EXPECT_EQ(entry.first, east_blocks * b.grid_idx_x + b.grid_idx_y);
        // Grid point (x, y) lies (24 idx_x + x) and (28 idx_y + y) spacings from the
        // square's corner; its height is the terrain's rounded to the metre.
        for (int x = 0; x < 28; x++) {
            for (int y = 0; y < 32; y++) {
                Location p = west;
                p.offset(float((24 * b.grid_idx_x + x) * 100), float((28 * b.grid_idx_y + y) * 100));
                ASSERT_NEAR(b.height[x][y], height(p), 0.5f) << x << " " << y;
            }
        }
        by_index[{b.grid_idx_x, b.grid_idx_y}] = &b;
    }
    // Rows 24-27 are the next block north's rows 0-3; columns 28-31 the next east's 0-3.
    int shared = 0;
    for (const auto &entry : by_index) {
        const terrain_files::Block &b = *entry.second;
        const auto north = by_index.find({entry.first.first + 1, entry.first.second});
        const auto east = by_index.find({entry.first.first, entry.first.second + 1});
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 32 && north != by_index.end(); j++) {
                EXPECT_NEAR(b.height[24 + i][j], north->second->height[i][j], 1);
                shared++;
            }
            for (int j = 0; j < 28 && east != by_index.end(); j++) {
                EXPECT_NEAR(b.height[j][28 + i], east->second->height[j][i], 1);
                shared++;
            }
        }
    }
    EXPECT_GT(shared, 0);

    // After a reboot the blocks come from the card, with no ground station answering.
    on_card([](Bench &b, sim::sdcard::SdCard &) {
        b.station.answering = false;
        ASSERT_TRUE(b.run_until([&] { return settled(b); }, 10000));
        EXPECT_EQ(b.loaded(), 9 * 56);
        EXPECT_EQ(b.peer.count(MAVLINK_MSG_ID_TERRAIN_REQUEST), 0u);
    });
}

TEST_F(TerrainCard, BadOrCutSlotsAreAskedForAgain)
{
    const struct {
        const char *name;
        std::function<void(std::string &file, size_t slot)> spoil;
        bool only_that_block;
    } cases[] = {
        {"wrong CRC", [](std::string &f, size_t at) { f[at + 500] = char(f[at + 500] ^ 0x40); }, true},
        {"version 2",
         [](std::string &f, size_t at) {
             terrain_files::put_le(f, at + 18, 2, 2);
             terrain_files::put_le(f, at + 16, 2, terrain_files::reference_crc(f.substr(at, terrain_files::BLOCK)));
         },
         true},
        {"spacing 200",
         [](std::string &f, size_t at) {
             terrain_files::put_le(f, at + 20, 2, 200);
             terrain_files::put_le(f, at + 16, 2, terrain_files::reference_crc(f.substr(at, terrain_files::BLOCK)));
         },
         true},
        {"file cut inside the slot", [](std::string &f, size_t at) { f.resize(at + 1000); }, false},
    };
    fill_card();
    const std::string good = card_file(board.image());
    ASSERT_FALSE(good.empty());
    const std::string good_image = board.image() + ".good";
    ASSERT_EQ(shell("cp " + board.image() + " " + good_image).status, 0);
    NV_Terrain numbering;
    const size_t slot = slot_of(numbering, n47e008());
    NV_Terrain::grid_info info;
    numbering.calculate_grid_info(n47e008(), info);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shell("cp " + good_image + " " + board.image()).status, 0);
        std::string spoilt = good;
        c.spoil(spoilt, slot * terrain_files::SLOT);
        put_card_file(board.image(), spoilt);
        on_card([&](Bench &b, sim::sdcard::SdCard &) {
            ASSERT_TRUE(b.run_until([&] { return settled(b) && b.loaded() == 9 * 56; }, 60000));
            std::set<std::pair<int32_t, int32_t>> asked;
            for (const mavlink_terrain_request_t &r : b.station.requests) {
                asked.insert({r.lat, r.lon});
            }
            EXPECT_EQ(asked.count({info.grid_lat, info.grid_lon}), 1u);
            if (c.only_that_block) {
                EXPECT_EQ(asked.size(), 1u);
            }
        });
        // Fetched again and written back whole.
        const std::map<size_t, terrain_files::Block> blocks = terrain_files::blocks_of(card_file(board.image()));
        ASSERT_EQ(blocks.count(slot), 1u);
        EXPECT_TRUE(blocks.at(slot).crc_ok);
        EXPECT_EQ(blocks.at(slot).version, 1);
        EXPECT_EQ(blocks.at(slot).spacing, 100);
    }
}

TEST_F(TerrainCard, RefusedWriteLeavesTheCardAloneFiveSeconds)
{
    const struct {
        const char *name;
        bool refuse_first;
        std::vector<size_t> on_card;  // of the three blocks
    } cases[] = {
        {"healthy card", false, {0, 1, 2}},
        {"first write refused", true, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks beyond those around home.
        const auto block_at = [](int i) {
            Location p = n47e008();
            p.offset(8000.0f + 3000.0f * float(i), 0.0f);
            return p;
        };
        remove(board.image().c_str());
        ASSERT_TRUE(board.format_with_host_tools());
        NV_Terrain numbering;
        std::vector<size_t> slots;
        for (int i = 0; i < 3; i++) {
            slots.push_back(slot_of(numbering, block_at(i)));
        }
        on_card([&](Bench &b, sim::sdcard::SdCard &card) {
            b.station.answering = false;
            b.vehicle.have_location = false;
            b.vehicle.have_home = false;
            b.run_ms(2000);  // the blocks around home read (empty) from the card
            if (c.refuse_first) {
                card.fail_writes_after(0);
            }
            // Block 0, then, once its write is over, block 1 a second later and block 2
            // six seconds later.
            gcs_test::fill_block(b.terrain, b.height, block_at(0));
            ASSERT_TRUE(b.run_until([&] { return b.pending() % 56 == 0; }, 30000));
            card.fail_writes_after(-1);
            b.run_ms(1000);
            gcs_test::fill_block(b.terrain, b.height, block_at(1));
            b.run_ms(5000);
            gcs_test::fill_block(b.terrain, b.height, block_at(2));
            // Every block written, or dropped and kept in the cache.
            EXPECT_TRUE(b.run_until([&] { return b.pending() % 56 == 0; }, 60000));
            EXPECT_EQ(b.loaded(), 3 * 56);
        });
        const std::map<size_t, terrain_files::Block> blocks = terrain_files::blocks_of(card_file(board.image()));
        std::vector<size_t> found;
        for (size_t i = 0; i < slots.size(); i++) {
            if (blocks.count(slots[i]) == 1 && blocks.at(slots[i]).crc_ok) {
                found.push_back(i);
            }
        }
        EXPECT_EQ(found, c.on_card);
    }
}

}  // namespace

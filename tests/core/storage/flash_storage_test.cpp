#include "core/storage/flash_storage.h"

#include <gtest/gtest.h>

#include <random>

#include "core/internal_error/internal_error.h"
#include "tests/core/storage/flash_log_fixture.h"
#include "tests/core/support/layout_decoder.h"

namespace {

constexpr uint32_t kAvailable = 0x51685BFF;
constexpr uint32_t kInUse = 0x51685BFE;
constexpr uint32_t kFull = 0x51685BFC;
constexpr size_t kImage = NV_FlashStorage::storage_size;

using Image = std::vector<uint8_t>;

Image image_of(const FlashLogFixture &f) { return Image(f.image, f.image + kImage); }

// What an independent reading of the two sectors gives.
Image decoded(const FlashLogFixture &f)
{
    Image image(kImage);
    EXPECT_TRUE(layout::decode_flash_log(f.sectors[0].data(), f.sectors[1].data(), f.kSectorSize, image.data()));
    return image;
}

// A boot: a new log object loads the image from the flash.
Image reboot(FlashLogFixture &f)
{
    memset(f.image, 0xA5, kImage);
    NV_FlashStorage log = f.make_log();
    EXPECT_TRUE(log.init());
    return image_of(f);
}

// Offset of the first erased block header of a sector.
size_t log_end(const FlashLogFixture &f, uint8_t sector)
{
    size_t at = 4;
    while (layout::le16(&f.sectors[sector][at]) != 0xFFFF) {
        at += 2 + ((layout::le16(&f.sectors[sector][at]) >> 13) + 1) * 8;
    }
    return at;
}

void put_line(FlashLogFixture &f, NV_FlashStorage &log, uint16_t line, uint64_t value)
{
    memcpy(f.image + line * 8, &value, 8);
    ASSERT_TRUE(log.write(uint16_t(line * 8), 8));
}

TEST(FlashStorage, FreshFlashStartsEmptyWithSectorZeroInUse)
{
    FlashLogFixture f;
    memset(f.image, 0x77, kImage);
    NV_FlashStorage log = f.make_log();
    ASSERT_TRUE(log.init());
    EXPECT_EQ(image_of(f), Image(kImage, 0));
    EXPECT_EQ(f.header(0), kInUse);
    EXPECT_EQ(f.header(1), kAvailable);
}

TEST(FlashStorage, BlocksReplayInOrderAndTheLogContinuesAtItsEnd)
{
    FlashLogFixture f;
    NV_FlashStorage log = f.make_log();
    ASSERT_TRUE(log.init());
    put_line(f, log, 0, 0x1111111111111111ULL);
    put_line(f, log, 1919, 0x2222222222222222ULL);
    put_line(f, log, 0, 0x3333333333333333ULL);  // newer copy of the same range
    // An unaligned write of 100 bytes spans two blocks (64 + the rest).
    for (int i = 0; i < 100; i++) {
        f.image[1003 + i] = uint8_t(i + 1);
    }
    ASSERT_TRUE(log.write(1003, 100));

    const Image expected = image_of(f);
    EXPECT_EQ(reboot(f), expected);
    EXPECT_EQ(decoded(f), expected);
    // 3 one-unit blocks, then blocks of 8 and 5 units (1000..1063, 1064..1103).
    EXPECT_EQ(layout::le16(&f.sectors[0][4]) >> 2 & 0x7FF, 0u);
    EXPECT_EQ(layout::le16(&f.sectors[0][4 + 30]), uint16_t((1000 / 8) << 2 | 7 << 13));
    EXPECT_EQ(layout::le16(&f.sectors[0][4 + 30 + 66]), uint16_t((1064 / 8) << 2 | 4 << 13));

    // After the boot a new block goes behind the last one.
    NV_FlashStorage again = f.make_log();
    ASSERT_TRUE(again.init());
    put_line(f, again, 5, 0x5555555555555555ULL);
    EXPECT_EQ(layout::le16(&f.sectors[0][4 + 30 + 66 + 42]), uint16_t(5 << 2));
}

TEST(FlashStorage, ALogInSectorOneLoadsAndGrowsThere)
{
    FlashLogFixture f;
    {
        NV_FlashStorage log = f.make_log();
        ASSERT_TRUE(log.init());
        put_line(f, log, 7, 0x0102030405060708ULL);
    }
    std::swap(f.sectors[0], f.sectors[1]);  // headers (available, in use)
    NV_FlashStorage log = f.make_log();
    ASSERT_TRUE(log.init());
    uint64_t v;
    memcpy(&v, f.image + 56, 8);
    EXPECT_EQ(v, 0x0102030405060708ULL);
    put_line(f, log, 8, 42);
    EXPECT_EQ(layout::le16(&f.sectors[1][4 + 10]), uint16_t(8 << 2));
    EXPECT_EQ(layout::le16(&f.sectors[0][4]), 0xFFFF);
}

TEST(FlashStorage, HeaderPairsThatCannotBeOrderedStartOver)
{
    const struct {
        uint32_t h0, h1;
    } cases[] = {
        {kInUse, kInUse},       {kFull, kFull},           {kInUse & 0xFF00FFFFU, kAvailable},
        {kInUse, 0x51685B7E},   {kAvailable, kAvailable}, {0xFFFFFFFF, 0xFFFFFFFF},
        {0x12345678, kInUse},
    };
    for (const auto &c : cases) {
        FlashLogFixture f;
        f.sectors[0].assign(f.kSectorSize, 0x00);  // anything behind the headers
        f.set_header(0, c.h0);
        f.set_header(1, c.h1);
        NV_FlashStorage log = f.make_log();
        ASSERT_TRUE(log.init()) << std::hex << c.h0 << " " << c.h1;
        EXPECT_EQ(image_of(f), Image(kImage, 0));
        EXPECT_EQ(f.header(0), kInUse);
        EXPECT_EQ(f.header(1), kAvailable);
    }
}

TEST(FlashStorage, ABlockCutShortWhileWrittenIsSkipped)
{
    FlashLogFixture f;
    f.set_header(0, kInUse);
    f.set_header(1, kAvailable);
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&f.sectors[0][at], &v, 2); };
    put16(4, uint16_t(1 | 3 << 2));  // being written, line 3: not trusted
    memset(&f.sectors[0][6], 0x11, 8);
    put16(14, uint16_t(4 << 2));     // valid, line 4
    memset(&f.sectors[0][16], 0x22, 8);
    const Image image = reboot(f);
    EXPECT_EQ(image[24], 0);
    EXPECT_EQ(image[32], 0x22);
}

// A random mix of line writes and boots: through every kind of sector switch the
// image read back always equals what was written.
TEST(FlashStorage, ImageSurvivesSwitchesAndBoots)
{
    FlashLogFixture f;
    std::mt19937 rng(7);
    NV_FlashStorage *log = new NV_FlashStorage(f.make_log());
    ASSERT_TRUE(log->init());
    Image mirror(kImage, 0);
    for (int i = 0; i < 12000; i++) {
        const uint16_t line = uint16_t(rng() % 1920);
        const uint64_t value = (uint64_t(rng()) << 32) | rng();
        memcpy(&mirror[line * 8], &value, 8);
        put_line(f, *log, line, value);
        if (rng() % 500 == 0) {
            delete log;
            EXPECT_EQ(reboot(f), mirror);
            log = new NV_FlashStorage(f.make_log());
            ASSERT_TRUE(log->init());
        }
    }
    delete log;
    EXPECT_EQ(reboot(f), mirror);
    EXPECT_EQ(decoded(f), mirror);
    EXPECT_GT(f.erases, 5);  // both sectors were recycled several times
}

TEST(FlashStorage, AFullSectorSwitchWaitsUntilErasingIsAllowed)
{
    FlashLogFixture f;
    NV_FlashStorage log = f.make_log();
    ASSERT_TRUE(log.init());
    // Fill sector 0, switch, then fill sector 1 up to its reserve.
    int writes = 0;
    while (f.header(1) != kInUse) {
        put_line(f, log, uint16_t(writes % 1920), uint64_t(writes) + 1);
        writes++;
    }
    f.erase_allowed = false;
    uint16_t line = 0;
    for (;; line++) {
        memset(f.image + line * 8, 0x5A, 8);
        if (!log.write(uint16_t(line * 8), 8)) {
            break;
        }
    }
    EXPECT_EQ(f.header(0), kFull);
    f.erase_allowed = true;
    ASSERT_TRUE(log.write(uint16_t(line * 8), 8));
    EXPECT_EQ(f.header(0), kInUse);
    EXPECT_EQ(f.header(1), kFull);
    const Image expected = image_of(f);
    EXPECT_EQ(reboot(f), expected);
}

TEST(FlashStorage, ANestedFullSectorSwitchIsRefused)
{
    // Sectors far too small for the image: the full-sector switch would recurse.
    FlashLogFixture f;
    NV_FlashStorage log(f.image, 2048, NV_FlashStorage::FlashWrite::bind<FlashLogFixture, &FlashLogFixture::write>(&f),
                        NV_FlashStorage::FlashRead::bind<FlashLogFixture, &FlashLogFixture::read>(&f),
                        NV_FlashStorage::FlashErase::bind<FlashLogFixture, &FlashLogFixture::erase>(&f),
                        NV_FlashStorage::FlashEraseOK::bind<FlashLogFixture, &FlashLogFixture::erase_ok>(&f));
    ASSERT_TRUE(log.init());
    memset(f.image, 0x33, kImage);
    EXPECT_FALSE(log.write(0, kImage));
    EXPECT_TRUE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::sfs_recursion));
}

TEST(FlashStorage, GarbageFlashLoadsWithoutLosingValidBlocks)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        // Random sectors: start over cleanly.
        FlashLogFixture f;
        for (auto &s : f.sectors) {
            for (auto &b : s) {
                b = uint8_t(rng());
            }
        }
        if (round % 2 == 1) {
            f.set_header(0, kInUse);  // plausible headers over random blocks
            f.set_header(1, round % 4 == 1 ? kAvailable : kFull);
        }
        NV_FlashStorage log = f.make_log();
        ASSERT_TRUE(log.init());
    }
    // Valid blocks followed by garbage: the blocks stay, and later writes keep them.
    FlashLogFixture f;
    NV_FlashStorage log = f.make_log();
    ASSERT_TRUE(log.init());
    put_line(f, log, 10, 0x1010101010101010ULL);
    put_line(f, log, 20, 0x2020202020202020ULL);
    for (size_t i = 24; i < 200; i++) {
        f.sectors[0][i] = uint8_t(rng() | 0x02);  // state bits never read "erased end"
    }
    Image expected = image_of(f);
    EXPECT_EQ(reboot(f), expected);
    NV_FlashStorage after = f.make_log();
    ASSERT_TRUE(after.init());
    put_line(f, after, 30, 0x3030303030303030ULL);
    memcpy(&expected[240], f.image + 240, 8);
    EXPECT_EQ(reboot(f), expected);
}

// Power is cut after every operation of a run of line writes that crosses a sector
// switch and a full-sector switch. The next boot must find the image as it was before
// or after the write in flight, never anything else; a second cut during that boot's
// repair must not lose it either.
TEST(FlashStorage, PowerCutAtAnyOperationLeavesAConsistentImage)
{
    FlashLogFixture base;
    std::mt19937 rng(11);
    {
        NV_FlashStorage log = base.make_log();
        ASSERT_TRUE(log.init());
        for (int i = 0; i < 90; i++) {  // a spread of data for the full rewrites
            put_line(base, log, uint16_t(rng() % 1920), (uint64_t(rng()) << 32) | rng() | 1);
        }
        // Fill sector 0 up to five writes before its switch.
        uint16_t line = 0;
        while (log_end(base, 0) + 6 * 10 < base.kSectorSize) {
            put_line(base, log, uint16_t(line++ % 64), (uint64_t(rng()) << 32) | rng());
        }
    }

    // The run: each write changes one line; states[i] is the image before write i.
    struct Write {
        uint16_t line;
        uint64_t value;
    };
    std::vector<Write> run;
    {
        FlashLogFixture probe = base;
        NV_FlashStorage p = probe.make_log();
        ASSERT_TRUE(p.init());
        // Until the full-sector switch has erased sector 0.
        const int erases = probe.erases;
        while (probe.erases == erases) {
            run.push_back({uint16_t(rng() % 1920), (uint64_t(rng()) << 32) | rng()});
            put_line(probe, p, run.back().line, run.back().value);
        }
        for (int i = 0; i < 4; i++) {
            run.push_back({uint16_t(rng() % 1920), (uint64_t(rng()) << 32) | rng()});
        }
    }
    std::vector<Image> states;
    std::vector<uint64_t> start_ops;
    uint64_t total_ops;
    {
        FlashLogFixture probe = base;
        NV_FlashStorage p = probe.make_log();
        ASSERT_TRUE(p.init());
        states.push_back(image_of(probe));
        probe.operations = 0;
        for (const Write &w : run) {
            start_ops.push_back(probe.operations);
            put_line(probe, p, w.line, w.value);
            states.push_back(image_of(probe));
        }
        total_ops = probe.operations;
    }
    ASSERT_GT(total_ops, 1000u);

    auto cut_run = [&](FlashLogFixture &f, uint64_t cut) {
        NV_FlashStorage log = f.make_log();
        ASSERT_TRUE(log.init());
        f.operations = 0;
        f.cut_after = int64_t(cut);
        for (const Write &w : run) {
            memcpy(f.image + w.line * 8, &w.value, 8);
            if (!log.write(uint16_t(w.line * 8), 8)) {
                break;
            }
        }
        f.restore_power();
    };
    auto in_flight = [&](uint64_t cut) {
        size_t i = 0;
        while (i + 1 < start_ops.size() && start_ops[i + 1] <= cut) {
            i++;
        }
        return i;
    };

    for (uint64_t cut = 0; cut < total_ops; cut++) {
        FlashLogFixture f = base;
        cut_run(f, cut);
        const size_t i = in_flight(cut);
        const Image after = reboot(f);
        ASSERT_TRUE(after == states[i] || after == states[i + 1]) << "cut after " << cut << " ops, write " << i;
        ASSERT_EQ(decoded(f), after) << "cut after " << cut;
    }

    // Second cuts during the repairing boot.
    for (uint64_t cut = 0; cut < total_ops; cut += 37) {
        FlashLogFixture f = base;
        cut_run(f, cut);
        FlashLogFixture measure = f;
        {
            NV_FlashStorage log = measure.make_log();
            measure.operations = 0;
            ASSERT_TRUE(log.init());
        }
        const size_t i = in_flight(cut);
        for (uint64_t second = 0; second < measure.operations; second += 23) {
            FlashLogFixture g = f;
            {
                NV_FlashStorage log = g.make_log();
                g.cut_after = int64_t(second);
                log.init();
                g.restore_power();
            }
            const Image after = reboot(g);
            ASSERT_TRUE(after == states[i] || after == states[i + 1]) << "cuts after " << cut << " and " << second;
        }
    }
}

}  // namespace

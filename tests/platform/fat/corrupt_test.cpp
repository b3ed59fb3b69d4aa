// Damaged and garbage volumes are refused or fail cleanly: no crash, no access outside
// buffers, no endless walk. Built with the address and undefined-behaviour sanitizers.

#include <string.h>

#include "tests/platform/fat/fat_fixture.h"

namespace fat_test {
namespace {

// Damages a small FAT volume on a RAM disk and checks how the volume code answers. populate()
// leaves a known layout unmounted, poke32() and fat_entry() change bytes of the image beneath the
// volume, and a later mount reads the result. The damage goes from boot sector fields through
// cluster chains and directory entries to pseudo-random bytes. A damaged volume may still mount,
// so the later tests also check the calls made after that.
class CorruptTest : public FatTest {
protected:
    // A volume with a few files and directories, unmounted.
    void populate()
    {
        format(64 * kMiB);
        ASSERT_EQ(vol.mkdir("dir"), FR_OK);
        ASSERT_EQ(vol.mkdir("dir/sub"), FR_OK);
        // Clusters are handed out in order: the root has 2, dir 3 and dir/sub 4, so this file
        // starts at 5. Tests poke its links by number, so a call added before this one would shift
        // them.
        ASSERT_EQ(put("three clusters.bin", pattern(1500)), FR_OK);  // clusters 5, 6, 7
        ASSERT_EQ(put("dir/a file with a long name.txt", "abc"), FR_OK);
        ASSERT_EQ(put("dir/sub/B.TXT", pattern(700)), FR_OK);
        vol.unmount();
    }

    // FAT fields are little-endian, so the loop starts at the highest byte: 78 56 34 12 on disk
    // reads as 0x12345678.
    uint32_t peek32(uint64_t offset) const
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) {
            v = (v << 8) | disk->peek(offset + uint64_t(i));
        }
        return v;
    }

    // Low byte first, so 5 is stored as 05 00 00 00. It works on byte offsets, so the field need
    // not be aligned.
    void poke32(uint64_t offset, uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            disk->poke(offset + uint64_t(i), uint8_t(v >> (8 * i)));
        }
    }

    // Byte offset of a cluster's entry in the first FAT.
    uint64_t fat_entry(uint32_t cluster) const
    {
        // Bytes 14 and 15 hold the count of reserved sectors, and the first FAT follows them. With
        // 32 reserved sectors, the four-byte entry of cluster 5 is at 32 * 512 + 20 = 16404.
        const uint32_t reserved = disk->peek(14) | (disk->peek(15) << 8);
        return uint64_t(reserved) * 512 + cluster * 4;
    }
};

TEST_F(CorruptTest, DamagedBootSectorsAreRejected)
{
    populate();
    // Offsets count from the start of sector 0 and values are little-endian: {0x00, 0x04} at 11
    // reads as 1024. The 0x10 at 35 is the top byte of the sector count at 32, making it at least
    // 0x10000000 on a disk of 131072 sectors.
    const struct {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no signature", 510, {0}},
        {"no jump", 0, {0}},
        {"1024-byte sectors", 11, {0x00, 0x04}},
        {"3 sectors per cluster", 13, {3}},
        {"0 sectors per cluster", 13, {0}},
        {"no reserved sectors", 14, {0, 0}},
        {"no FAT", 16, {0}},
        {"three FATs", 16, {3}},
        {"no sectors", 32, {0, 0, 0, 0}},
        {"more sectors than the disk", 35, {0x10}},
        {"empty FAT", 36, {0, 0, 0, 0}},
        {"FAT too small", 36, {1, 0, 0, 0}},
        {"root cluster 0", 44, {0, 0, 0, 0}},
        {"root cluster outside", 44, {0xF0, 0xFF, 0xFF, 0x0F}},
        {"fixed root on FAT32", 17, {0x10}},
        {"unknown version", 42, {1}},
        {"active FAT that does not exist", 40, {0x85}},
    };
    for (const auto& c : cases) {
        uint8_t saved[kSectorSize];
        // The sector is put back after each case, so one case's damage cannot cause the next one's
        // refusal.
        disk->read(0, saved);
        for (size_t i = 0; i < c.bytes.size(); i++) {
            disk->poke(c.offset + i, c.bytes[i]);
        }
        EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM) << c.what;
        disk->write(0, saved);
    }
    // Mounting again shows that the refusals came from the damage and not from the volume itself.
    ASSERT_EQ(vol.mount(), FR_OK);

    // Whole disks of zeros or noise, and partition tables that lead nowhere.
    use_disk(std::make_unique<RamDisk>(4 * kMiB));
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);
    const std::string noise = pattern(64 * kSectorSize, 7);
    for (uint32_t s = 0; s < 64; s++) {
        disk->write(s, reinterpret_cast<const uint8_t*>(noise.data()) + s * kSectorSize);
    }
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);
    // With the 55 AA signature in place the noise can pass for a partition table, whose four
    // 16-byte entries start at 446. The type is at +4 and the first sector at +8 of each.
    disk->poke(510, 0x55);
    disk->poke(511, 0xAA);
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);  // four partitions of noise
    poke32(446 + 8, 0);                         // one starting at sector 0
    disk->poke(446 + 4, 0x0C);
    poke32(446 + 16 + 8, 0xFFFFFFF0);           // one past the disk
    disk->poke(446 + 16 + 4, 0x0C);
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);
}

// Each case breaks one link of the chain 5, 6, 7. Damage in entry 5 leaves one 512-byte cluster
// readable, damage in entry 6 leaves two, hence 512 and 1024.
TEST_F(CorruptTest, DamagedChainsFailWithInternalError)
{
    const std::string data = pattern(1500);
    const struct {
        const char* what;
        uint32_t cluster;
        uint32_t value;
        uint32_t readable;  // bytes that read before the damage shows
    } cases[] = {
        {"chain ends early", 5, 0x0FFFFFFF, 512},
        {"link to a free cluster", 6, 0, 1024},
        {"link outside the volume", 5, 0x0FFFFFF0, 512},
        {"link to a reserved cluster", 5, 1, 512},
        {"bad cluster mark", 6, 0x0FFFFFF7, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        populate();
        poke32(fat_entry(c.cluster), c.value);
        ASSERT_EQ(vol.mount(), FR_OK);
        File f;
        ASSERT_EQ(vol.open(f, "three clusters.bin", kRead | kWrite), FR_OK);
        std::string got(1500, '\0');
        uint32_t done = 0;
        EXPECT_EQ(f.read(&got[0], 1500, done), FR_INT_ERR);
        EXPECT_EQ(done, c.readable);
        EXPECT_EQ(got.substr(0, done), data.substr(0, done));
        // The seek itself succeeds. Position 1500 lies in the third cluster, which the broken
        // chain no longer reaches, so the error shows at the write.
        EXPECT_EQ(f.seek(1500), FR_OK);
        EXPECT_EQ(f.write("x", 1, done), FR_INT_ERR);
        EXPECT_EQ(f.close(), FR_OK);
        EXPECT_NE(vol.unlink("three clusters.bin"), FR_DISK_ERR);
    }
}

TEST_F(CorruptTest, CyclicChainsEnd)
{
    populate();
    poke32(fat_entry(7), 5);  // the file's last cluster leads back to its first
    poke32(fat_entry(2), 2);  // the root directory is its own successor
    ASSERT_EQ(vol.mount(), FR_OK);
    EXPECT_EQ(get("three clusters.bin"), pattern(1500));  // the size bounds the walk
    File f;
    ASSERT_EQ(vol.open(f, "three clusters.bin", kWrite), FR_OK);
    // Only 36 bytes are left in cluster 7 after position 1500, so the write of 2000 has to follow
    // the link back to 5.
    ASSERT_EQ(f.seek(1500), FR_OK);
    uint32_t done;
    EXPECT_EQ(f.write(pattern(2000).data(), 2000, done), FR_OK);  // grows into the loop, ends
    EXPECT_EQ(f.close(), FR_OK);
    // list() returns a set, so a name read again on every turn of the loop still counts once.
    EXPECT_EQ(list("/").count("dir"), 1u);  // the listing stops at the largest directory size
    EXPECT_EQ(vol.open(f, "not there", kRead), FR_NO_FILE);
    // Any failure just ends the loop; what matters is that each put() returns.
    for (int i = 0; i < 40 && put("new " + std::to_string(i), "n") == FR_OK; i++) {
    }
    EXPECT_EQ(vol.unlink("three clusters.bin"), FR_OK);
}

TEST_F(CorruptTest, EntriesPointingOutsideTheVolume)
{
    populate();
    ASSERT_EQ(vol.mount(), FR_OK);
    // Find the short entries of the root directory in its first sector.
    const uint32_t data_start = (disk->peek(14) | (disk->peek(15) << 8)) + 2 * peek32(36);
    vol.unmount();
    uint8_t root[kSectorSize];
    disk->read(data_start, root);
    for (uint32_t off = 0; off < kSectorSize; off += 32) {
        // Skips unused entries (0), deleted ones (0xE5) and long-name parts (attribute 0x0F). The
        // checksum in those parts covers just the short name, so the long names still match after
        // the edit.
        if (root[off] != 0 && root[off] != 0xE5 && root[off + 11] != 0x0F) {
            // First cluster 5 becomes 0x7FFF0005, far beyond the volume.
            root[off + 20] = 0xFF;  // high half of the first cluster
            root[off + 21] = 0x7F;
        }
    }
    disk->write(data_start, root);
    ASSERT_EQ(vol.mount(), FR_OK);
    File f;
    EXPECT_EQ(vol.open(f, "three clusters.bin", kRead), FR_INT_ERR);
    Dir d;
    EXPECT_EQ(vol.opendir(d, "dir"), FR_INT_ERR);
    EXPECT_EQ(vol.open(f, "dir/sub/B.TXT", kRead), FR_INT_ERR);
    EXPECT_EQ(vol.unlink("dir"), FR_INT_ERR);
    EXPECT_EQ(vol.unlink("three clusters.bin"), FR_INT_ERR);
    // The root's own chain does not start from any of these entries, so a new file can still be
    // created.
    EXPECT_EQ(put("fresh.txt", "still works"), FR_OK);
    EXPECT_EQ(get("fresh.txt"), "still works");
}

// Every operation on a damaged volume returns one of the defined results.
void exercise(Volume& vol, const std::string& dir, int depth, int& budget)
{
    Dir d;
    // Damage can make a directory contain itself, so both the depth and the number of entries read
    // are bounded. The budget is passed by reference and shared by the whole recursion.
    if (depth > 6 || vol.opendir(d, dir.c_str()) != FR_OK) {
        return;
    }
    FileInfo info;
    // Names are collected and the directory closed first, because the calls below rename and
    // remove its entries.
    std::vector<std::pair<std::string, bool>> children;
    while (budget-- > 0 && d.read(info) == FR_OK && info.name[0] != '\0') {
        children.emplace_back(dir + "/" + info.name, (info.attributes & kAttrDirectory) != 0);
    }
    d.close();
    static char buffer[8192];
    for (const auto& [path, is_dir] : children) {
        if (is_dir) {
            exercise(vol, path, depth + 1, budget);
            continue;
        }
        File f;
        if (vol.open(f, path.c_str(), kRead | kWrite) == FR_OK) {
            uint32_t done;
            // Success and failure both pass here, as long as the result is not above
            // FR_INVALID_PARAMETER.
            EXPECT_LE(f.read(buffer, sizeof buffer, done), FR_INVALID_PARAMETER);
            EXPECT_LE(f.seek(f.size() / 2), FR_INVALID_PARAMETER);
            EXPECT_LE(f.write(buffer, 3000, done), FR_INVALID_PARAMETER);
            EXPECT_LE(f.close(), FR_INVALID_PARAMETER);
        }
        EXPECT_LE(vol.rename(path.c_str(), (path + ".r").c_str()), FR_INVALID_PARAMETER);
        EXPECT_LE(vol.unlink((path + ".r").c_str()), FR_INVALID_PARAMETER);
    }
    EXPECT_LE(vol.mkdir((dir + "/new dir").c_str()), FR_INVALID_PARAMETER);
}

TEST_F(CorruptTest, FuzzedMetadata)
{
    populate();
    // Each round assigns this copy back into the same RamDisk object, so the attached pointer
    // stays valid and damage does not add up between rounds.
    const RamDisk pristine = *disk;
    const uint32_t reserved = disk->peek(14) | (disk->peek(15) << 8);
    const uint32_t data_start = reserved + 2 * peek32(36);
    uint32_t seed = 12345;
    // Gives a number from 0 to n - 1, so n must not be 0. The low 8 bits are dropped because they
    // repeat after few steps in this kind of generator.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 400; round++) {
        *disk = pristine;
        const int flips = 1 + int(next(24));
        for (int i = 0; i < flips; i++) {
            // The boot region, the used start of the FAT, or the first directory clusters.
            const uint32_t regions[3][2] = {{0, 8}, {reserved, 2}, {data_start, 16}};
            const auto& region = regions[next(3)];
            const uint64_t offset = uint64_t(region[0] + next(region[1])) * kSectorSize + next(kSectorSize);
            disk->poke(offset, uint8_t(next(256)));
        }
        const Result mounted = vol.mount();
        EXPECT_LE(mounted, FR_INVALID_PARAMETER);
        if (mounted != FR_OK) {
            continue;
        }
        int budget = 3000;
        exercise(vol, "", 0, budget);
        uint32_t free = 0;
        EXPECT_LE(vol.free_clusters(free), FR_INVALID_PARAMETER);
        EXPECT_LE(put("after damage.txt", pattern(2000)), FR_INVALID_PARAMETER);
    }
}

}  // namespace
}  // namespace fat_test

// Whole volumes: mkfs and its cluster sizes, volumes made by the host's tools, partition
// tables, a full volume and the free-space record.

#include "tests/platform/fat/fat_fixture.h"

namespace fat_test {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on.
#define REQUIRE_TOOLS()                                                          \
    if (!have_tools()) {                                                         \
        GTEST_SKIP() << "dosfstools or mtools not installed: image checks skipped"; \
    }

class VolumeTest : public FatTest {
protected:
    // Runs an mtools command on the saved image.
    Shell mtools(const std::string& command, const std::string& target = "")
    {
        // The target follows the image name with no space added, so a caller supplies its own
        // leading space, or appends an offset directly, as "@@1M" does for a volume that starts 1
        // MiB into the image.
        return shell(command + " -i " + image() + target);
    }

    // Makes an image with the host's mkfs.fat and loads it.
    void host_format(const std::string& options, uint32_t kib)
    {
        // mkfs.fat -C creates the file itself and refuses one that exists, hence the rm before it.
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(shell("rm -f " + image() + " && mkfs.fat " + options + " -C " + image() + " " +
                        std::to_string(kib)).status,
                  0);
    }

    void load_image()
    {
        auto d = std::make_unique<RamDisk>(0);
        ASSERT_TRUE(d->load(image()));
        use_disk(std::move(d));
    }
};

TEST_F(VolumeTest, MkfsChoosesTheClusterSizeByCardSize)
{
    // 64 and 65 MiB stand on either side of a step. With kMiB in sectors, 65 MiB is 133120
    // sectors, so two per cluster still leave about 66000 clusters, above the 65525 that FAT32
    // needs.
    const struct {
        uint32_t mib;
        uint32_t sectors_per_cluster;
    } cases[] = {{34, 1}, {64, 1}, {65, 2}, {100, 2}, {256, 4}, {1024, 8}, {8192, 8}, {16384, 16},
                 {32768, 32}, {65536, 64}};
    for (const auto& c : cases) {
        format(c.mib * kMiB);
        EXPECT_EQ(vol.type(), FatType::kFat32) << c.mib;
        EXPECT_EQ(vol.sectors_per_cluster(), c.sectors_per_cluster) << c.mib;
        EXPECT_GE(vol.cluster_count(), 65525u);
        uint32_t free = 0;
        ASSERT_EQ(vol.free_clusters(free), FR_OK);
        EXPECT_EQ(free, vol.cluster_count() - 1) << c.mib;  // the root directory
    }
    // 32 MiB is 65536 sectors. Even with one sector per cluster, a table of 4-byte entries takes
    // about 512 of them, which leaves fewer than the 65525 clusters required.
    use_disk(std::make_unique<RamDisk>(32 * kMiB));
    EXPECT_EQ(vol.mkfs(nullptr, 0), FR_MKFS_ABORTED);  // too small for FAT32
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);
}

TEST_F(VolumeTest, MkfsWorkBufferOfSeveralSectors)
{
    use_disk(std::make_unique<RamDisk>(256 * kMiB));
    std::vector<uint8_t> work(4096);
    ASSERT_EQ(vol.mkfs(work.data(), uint32_t(work.size())), FR_OK);
    ASSERT_EQ(vol.mount(), FR_OK);
    EXPECT_EQ(vol.mkfs(work.data(), 511), FR_INVALID_PARAMETER);
}

TEST_F(VolumeTest, OurVolumesPassFsckAndReadBackWithMtools)
{
    REQUIRE_TOOLS();
    format(64 * kMiB);
    ASSERT_EQ(vol.mkdir("NVX"), FR_OK);
    ASSERT_EQ(vol.mkdir("NVX/LOGS"), FR_OK);
    // At one 512-byte sector per cluster this takes 137 clusters. A FAT sector holds 128 entries,
    // so the chain has to cross into a second one.
    const std::string log = pattern(70000);
    ASSERT_EQ(put("NVX/LOGS/00000001.BIN", log), FR_OK);
    ASSERT_EQ(put("Long File Name.txt", "first\n"), FR_OK);
    ASSERT_EQ(put("Long File Name 2.txt", "second\n"), FR_OK);
    ASSERT_EQ(put("lower.txt", "lower\n"), FR_OK);
    // fsck() goes before the mtools calls: they read the image file, not the RAM disk the volume
    // has written to.
    EXPECT_EQ(fsck(), "");

    const Shell root = mtools("mdir", " ::");
    ASSERT_EQ(root.status, 0) << root.out;
    EXPECT_NE(root.out.find("LONGFI~1 TXT"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("LONGFI~2 TXT"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("Long File Name 2.txt"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("lower    txt"), std::string::npos) << root.out;  // lower case, no long name
    EXPECT_NE(root.out.find("2021-03-04"), std::string::npos) << root.out;
    EXPECT_EQ(mtools("mcopy", " \"::Long File Name 2.txt\" -").out, "second\n");
    EXPECT_EQ(mtools("mcopy", " ::NVX/LOGS/00000001.BIN -").out, log);
}

TEST_F(VolumeTest, VolumesMadeByMkfsFatMount)
{
    REQUIRE_TOOLS();
    const std::string small = image() + ".small", big = image() + ".big";
    // Covers the three FAT widths, a volume with a single FAT (-f 1) and one with 8 sectors per
    // cluster. At 40 MiB, FAT12 stays within its limit of 4084 clusters only with clusters of 16
    // KiB or more.
    for (const char* options : {"-F 32", "-F 16", "-F 12", "-F 32 -f 1", "-F 16 -s 8"}) {
        SCOPED_TRACE(options);
        host_format(options, 40 * 1024);
        const std::string data = pattern(50000);
        ASSERT_EQ(shell("printf 'hello' > " + small + " && mcopy -i " + image() + " " + small +
                        " '::A Long Name.txt' && mmd -i " + image() + " ::dir && mmd -i " + image() +
                        " ::dir/sub && mcopy -i " + image() + " " + small + " ::dir/sub/ro.txt && " +
                        "mattrib -i " + image() + " +r ::dir/sub/ro.txt")
                      .status,
                  0);
        FILE* f_big = fopen(big.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f_big);
        fclose(f_big);
        ASSERT_EQ(mtools("mcopy", " " + big + " ::dir/big.bin").status, 0);
        // Loaded only now, because the volume works on a copy in memory and would not see what
        // mtools changes in the file afterwards.
        load_image();
        ASSERT_EQ(vol.mount(), FR_OK);
        EXPECT_EQ(get("a long name.txt"), "hello");
        EXPECT_EQ(get("dir/big.bin"), data);
        EXPECT_EQ(list("dir"), (std::set<std::string>{"sub", "big.bin"}));
        File f;
        EXPECT_EQ(vol.open(f, "dir/sub/ro.txt", kWrite), FR_DENIED);
        EXPECT_EQ(vol.unlink("dir/sub/ro.txt"), FR_DENIED);
        FileInfo info;
        ASSERT_EQ(vol.stat("dir/sub/ro.txt", info), FR_OK);
        EXPECT_TRUE(info.attributes & kAttrReadOnly);

        // Changes made here read back with the tools.
        ASSERT_EQ(put("dir/sub/new file.txt", data), FR_OK);
        ASSERT_EQ(vol.rename("dir/big.bin", "moved.bin"), FR_OK);
        EXPECT_EQ(fsck(), "");
        EXPECT_EQ(mtools("mcopy", " '::dir/sub/new file.txt' -").out, data);
        EXPECT_EQ(mtools("mcopy", " ::moved.bin -").out, data);
    }
    unlink(small.c_str());
    unlink(big.c_str());
}

TEST_F(VolumeTest, FindsTheVolumeInsideAPartitionTable)
{
    REQUIRE_TOOLS();
    // One FAT32 partition at 1 MiB, as an SD card comes.
    host_format("-F 32", 40 * 1024);
    const std::string source = image() + ".in";
    ASSERT_EQ(shell("printf 'in partition' > " + source + " && mcopy -i " + image() + " " + source + " ::P.TXT").status,
              0);
    unlink(source.c_str());
    RamDisk partition(0);
    ASSERT_TRUE(partition.load(image()));
    auto card = std::make_unique<RamDisk>(kMiB + partition.sectors());
    uint8_t s[kSectorSize];
    for (uint32_t i = 0; i < partition.sectors(); i++) {
        partition.read(i, s);
        card->write(kMiB + i, s);
    }
    uint8_t mbr[kSectorSize] = {};
    uint8_t* entry = mbr + 446 + 16;  // the second slot: the first is empty
    entry[4] = 0x0C;
    // The start sector is little-endian at offset 8. 2048 is 0x800, so only the second byte is
    // nonzero; the lowest and highest keep the zeros of the initialiser.
    entry[8 + 2] = uint8_t(kMiB >> 16);
    entry[8 + 1] = uint8_t(kMiB >> 8);
    const uint32_t size = partition.sectors();
    for (int i = 0; i < 4; i++) {
        entry[12 + i] = uint8_t(size >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    card->write(0, mbr);
    use_disk(std::move(card));

    ASSERT_EQ(vol.mount(), FR_OK);
    EXPECT_EQ(get("p.txt"), "in partition");
    ASSERT_EQ(put("written.txt", "through the partition"), FR_OK);
    vol.unmount();
    ASSERT_TRUE(disk->save(image()));
    EXPECT_EQ(mtools("mcopy", "@@1M ::written.txt -").out, "through the partition");

    // A volume larger than its partition is not used.
    disk->poke(446 + 16 + 12 + 2, 0);
    EXPECT_EQ(vol.mount(), FR_NO_FILESYSTEM);
}

TEST_F(VolumeTest, AFullVolumeRefusesMoreAndRecovers)
{
    format(34 * kMiB);
    uint32_t free_at_start;
    ASSERT_EQ(vol.free_clusters(free_at_start), FR_OK);
    ASSERT_EQ(put("small.txt", "s"), FR_OK);
    File f;
    ASSERT_EQ(vol.open(f, "fill.bin", kWrite | kCreateAlways), FR_OK);
    const std::string chunk = pattern(64 * 1024);
    uint32_t done = 0;
    uint64_t total = 0;
    Result r;
    // A full volume shows first as a short write that still returns FR_OK, so the loop has to
    // compare done with the chunk size as well as test the result.
    while ((r = f.write(chunk.data(), uint32_t(chunk.size()), done)) == FR_OK && done == chunk.size()) {
        total += done;
    }
    ASSERT_EQ(r, FR_OK);  // the last write was short
    total += done;
    EXPECT_EQ(total, uint64_t(free_at_start - 1) * 512);
    EXPECT_EQ(f.write(chunk.data(), 1, done), FR_DENIED);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(f.close(), FR_OK);
    uint32_t free_now;
    ASSERT_EQ(vol.free_clusters(free_now), FR_OK);
    EXPECT_EQ(free_now, 0u);
    EXPECT_EQ(vol.mkdir("d"), FR_DENIED);
    // The root directory's existing cluster still has room for an entry, so the name is created
    // and the failure comes only when the data needs a cluster.
    EXPECT_EQ(put("other.bin", "x"), FR_DENIED);
    EXPECT_EQ(get("small.txt"), "s");
    EXPECT_EQ(get("fill.bin").size(), total);

    // The free count survives a remount through the FSInfo sector.
    ASSERT_EQ(vol.unlink("fill.bin"), FR_OK);
    ASSERT_EQ(vol.mount(), FR_OK);
    ASSERT_EQ(vol.free_clusters(free_now), FR_OK);
    EXPECT_EQ(free_now, free_at_start - 1);  // small.txt; other.bin got an entry but no cluster
    ASSERT_EQ(put("other.bin", "x"), FR_OK);
    if (have_tools()) {
        EXPECT_EQ(fsck(), "");
    }
}

TEST_F(VolumeTest, ImplausibleFreeCountIsRecounted)
{
    format(64 * kMiB);
    ASSERT_EQ(put("a.bin", pattern(10000)), FR_OK);
    uint32_t expected;
    ASSERT_EQ(vol.free_clusters(expected), FR_OK);
    // Unmounted before the damage, so that the next mount has to take the count from the disk.
    vol.unmount();
    for (int i = 0; i < 4; i++) {
        // The FSInfo sector is sector 1 and its free count lies at offset 488. The four bytes give
        // 0xEEEEEEEE, while 64 MiB at one sector per cluster cannot have more than 131072
        // clusters.
        disk->poke(512 + 488 + i, 0xEE);  // more clusters than the volume has
    }
    ASSERT_EQ(vol.mount(), FR_OK);
    uint32_t counted;
    ASSERT_EQ(vol.free_clusters(counted), FR_OK);
    EXPECT_EQ(counted, expected);
    ASSERT_EQ(put("b.bin", "b"), FR_OK);  // writes the corrected count back
    if (have_tools()) {
        EXPECT_EQ(fsck(), "");
    }
}

}  // namespace
}  // namespace fat_test

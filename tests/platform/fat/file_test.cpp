// Files through the volume on a RAM disk: open modes, read, write, seek, truncate,
// sharing rules and the results of misuse.

#include "tests/platform/fat/fat_fixture.h"

namespace fat_test {
namespace {

// Follows file data through open, write, seek, truncate and close, then reads it back through a
// new open or after a mount. Each test starts on a freshly formatted 64 MiB volume with 512-byte
// clusters, so cluster counts can be worked out from file sizes. Faults are set on the RamDisk
// itself: a failure counter of 0 makes the next access fail and -1 turns failing off. The fault
// has to be cleared before a test can check what survived on the disk.
class FileTest : public FatTest {
protected:
    void SetUp() override
    {
        FatTest::SetUp();
        format(64 * kMiB);
    }
};

TEST_F(FileTest, WrittenDataReadsBackAcrossSectorsAndClusters)
{
    // Odd sizes cross sector and cluster boundaries in every way; the last write goes
    // through the direct multi-sector path.
    const std::string data = pattern(100000);
    File f;
    ASSERT_EQ(vol.open(f, "log.bin", kWrite | kCreateAlways), FR_OK);
    uint32_t done = 0;
    size_t at = 0;
    // The first two writes end exactly at byte 512, the third crosses it, and the six together end
    // at 6123, inside a sector. The remaining 93877 bytes follow in one call.
    for (uint32_t n : {1u, 511u, 2u, 1000u, 4096u, 513u}) {
        ASSERT_EQ(f.write(data.data() + at, n, done), FR_OK);
        ASSERT_EQ(done, n);
        at += n;
    }
    ASSERT_EQ(f.write(data.data() + at, uint32_t(data.size() - at), done), FR_OK);
    EXPECT_EQ(f.size(), data.size());
    ASSERT_EQ(f.close(), FR_OK);

    EXPECT_EQ(get("log.bin"), data);
    ASSERT_EQ(vol.open(f, "LOG.BIN", kRead), FR_OK);  // names ignore case
    std::string part(3000, '\0');
    // 70001 is byte 369 of sector 136, so the read starts and ends inside a sector.
    ASSERT_EQ(f.seek(70001), FR_OK);
    ASSERT_EQ(f.read(&part[0], 3000, done), FR_OK);
    EXPECT_EQ(done, 3000u);
    EXPECT_EQ(part, data.substr(70001, 3000));
    ASSERT_EQ(f.seek(99990), FR_OK);
    ASSERT_EQ(f.read(&part[0], 3000, done), FR_OK);
    EXPECT_EQ(done, 10u);  // short at the end
    // Reading at the end of the file is not an error: it returns FR_OK with 0 bytes.
    ASSERT_EQ(f.read(&part[0], 3000, done), FR_OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f.close(), FR_OK);
    EXPECT_EQ(fsck(), "");
}

TEST_F(FileTest, OpenModes)
{
    File f;
    EXPECT_EQ(vol.open(f, "none.txt", kRead), FR_NO_FILE);
    // Open-always may create the file but not a missing directory.
    EXPECT_EQ(vol.open(f, "nodir/none.txt", kRead | kOpenAlways), FR_NO_PATH);
    EXPECT_EQ(vol.open(f, "x", 0), FR_INVALID_PARAMETER);
    // The two ways of creating exclude each other.
    EXPECT_EQ(vol.open(f, "x", kRead | kOpenAlways | kCreateAlways), FR_INVALID_PARAMETER);

    ASSERT_EQ(put("a.txt", "hello world"), FR_OK);
    // Open-always keeps the contents; writing overwrites in place.
    ASSERT_EQ(vol.open(f, "a.txt", kWrite | kOpenAlways), FR_OK);
    uint32_t done;
    ASSERT_EQ(f.write("J", 1, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    EXPECT_EQ(get("a.txt"), "Jello world");
    // Append: seek to the end first.
    ASSERT_EQ(vol.open(f, "a.txt", kWrite), FR_OK);
    ASSERT_EQ(f.seek(f.size()), FR_OK);
    ASSERT_EQ(f.write("!", 1, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    EXPECT_EQ(get("a.txt"), "Jello world!");
    // Create-always empties it.
    ASSERT_EQ(vol.open(f, "a.txt", kRead | kWrite | kCreateAlways), FR_OK);
    EXPECT_EQ(f.size(), 0u);
    ASSERT_EQ(f.write("new", 3, done), FR_OK);
    // After the write the position is 3, so without this seek the read would return nothing.
    ASSERT_EQ(f.seek(0), FR_OK);
    char buf[8];
    ASSERT_EQ(f.read(buf, 8, done), FR_OK);
    EXPECT_EQ(std::string(buf, done), "new");
    ASSERT_EQ(f.close(), FR_OK);
    EXPECT_EQ(get("a.txt"), "new");

    // Access is checked per call.
    ASSERT_EQ(vol.open(f, "a.txt", kRead), FR_OK);
    EXPECT_EQ(f.write("x", 1, done), FR_DENIED);
    EXPECT_EQ(f.truncate(), FR_DENIED);
    ASSERT_EQ(f.close(), FR_OK);
    EXPECT_EQ(f.close(), FR_INVALID_OBJECT);
    EXPECT_EQ(f.read(buf, 1, done), FR_INVALID_OBJECT);
    ASSERT_EQ(vol.open(f, "a.txt", kWrite), FR_OK);
    EXPECT_EQ(f.read(buf, 1, done), FR_DENIED);
    // Opening through an object that is already open is refused, and the close below still
    // succeeds on the first file.
    EXPECT_EQ(vol.open(f, "a.txt", kWrite), FR_INVALID_PARAMETER);  // object still open
    ASSERT_EQ(f.close(), FR_OK);

    ASSERT_EQ(vol.mkdir("d"), FR_OK);
    EXPECT_EQ(vol.open(f, "d", kRead), FR_DENIED);
    EXPECT_EQ(vol.open(f, "d", kWrite | kCreateAlways), FR_DENIED);
    EXPECT_EQ(vol.open(f, "/", kRead), FR_INVALID_NAME);
    EXPECT_EQ(vol.open(f, "a.txt/b", kRead), FR_NO_PATH);
}

TEST_F(FileTest, SeekPastTheEndGrowsWithZerosOrStopsAtTheEnd)
{
    ASSERT_EQ(put("s.bin", "abc"), FR_OK);
    File f;
    ASSERT_EQ(vol.open(f, "s.bin", kRead), FR_OK);
    // A read-only file cannot grow, so the position stops at its size, 3.
    ASSERT_EQ(f.seek(1000), FR_OK);
    EXPECT_EQ(f.tell(), 3u);
    ASSERT_EQ(f.close(), FR_OK);

    ASSERT_EQ(vol.open(f, "s.bin", kWrite), FR_OK);
    ASSERT_EQ(f.seek(5000), FR_OK);
    EXPECT_EQ(f.tell(), 5000u);
    EXPECT_EQ(f.size(), 5000u);
    uint32_t done;
    ASSERT_EQ(f.write("Z", 1, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    // Bytes 3 to 4999 were not written by the test and must read as zeros: 3 + 4997 + 1 = 5001
    // bytes in all.
    EXPECT_EQ(get("s.bin"), "abc" + std::string(4997, '\0') + "Z");
    EXPECT_EQ(fsck(), "");
}

TEST_F(FileTest, TruncateFreesTheClustersPastThePosition)
{
    uint32_t free_before;
    ASSERT_EQ(vol.free_clusters(free_before), FR_OK);
    const std::string data = pattern(20000);
    ASSERT_EQ(put("t.bin", data), FR_OK);
    File f;
    ASSERT_EQ(vol.open(f, "t.bin", kRead | kWrite), FR_OK);
    // truncate() cuts at the current position, so the seek sets the new size.
    ASSERT_EQ(f.seek(1500), FR_OK);
    ASSERT_EQ(f.truncate(), FR_OK);
    EXPECT_EQ(f.size(), 1500u);
    uint32_t done;
    ASSERT_EQ(f.write("end", 3, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    EXPECT_EQ(get("t.bin"), data.substr(0, 1500) + "end");
    uint32_t free_after;
    ASSERT_EQ(vol.free_clusters(free_after), FR_OK);
    // The 20000 bytes took 40 clusters. After the cut 1500 bytes need 3, and the 3 added bytes
    // still fit, as 3 * 512 = 1536.
    EXPECT_EQ(free_before - free_after, 3u);  // 1503 bytes in 512-byte clusters

    ASSERT_EQ(vol.open(f, "t.bin", kWrite), FR_OK);
    ASSERT_EQ(f.truncate(), FR_OK);  // at 0: the whole chain goes
    ASSERT_EQ(f.close(), FR_OK);
    ASSERT_EQ(vol.free_clusters(free_after), FR_OK);
    // The file still exists with size 0, but an empty file holds no cluster.
    EXPECT_EQ(free_after, free_before);
    EXPECT_EQ(get("t.bin"), "");
    EXPECT_EQ(fsck(), "");
}

TEST_F(FileTest, SharingRulesProtectOpenFiles)
{
    ASSERT_EQ(put("shared.txt", "data"), FR_OK);
    File writer, reader, other;
    ASSERT_EQ(vol.open(writer, "shared.txt", kWrite), FR_OK);
    EXPECT_EQ(vol.open(other, "shared.txt", kWrite), FR_LOCKED);  // two writers would cross-link
    EXPECT_EQ(vol.open(other, "shared.txt", kWrite | kCreateAlways), FR_LOCKED);
    ASSERT_EQ(vol.open(reader, "shared.txt", kRead), FR_OK);        // readers may look
    EXPECT_EQ(vol.unlink("shared.txt"), FR_LOCKED);
    EXPECT_EQ(vol.rename("shared.txt", "moved.txt"), FR_LOCKED);
    ASSERT_EQ(writer.close(), FR_OK);
    // The writer is closed, but an open reader alone also blocks removal.
    EXPECT_EQ(vol.unlink("shared.txt"), FR_LOCKED);
    ASSERT_EQ(reader.close(), FR_OK);
    EXPECT_EQ(vol.unlink("shared.txt"), FR_OK);

    // The table of open files is bounded.
    File files[kMaxOpenFiles + 1];
    // The objects used above are closed by now, so the whole table is available and exactly
    // kMaxOpenFiles files fit.
    for (uint32_t i = 0; i < kMaxOpenFiles; i++) {
        ASSERT_EQ(vol.open(files[i], ("f" + std::to_string(i)).c_str(), kWrite | kCreateAlways), FR_OK);
    }
    EXPECT_EQ(vol.open(files[kMaxOpenFiles], "extra", kWrite | kCreateAlways), FR_TOO_MANY_OPEN_FILES);
    for (uint32_t i = 0; i < kMaxOpenFiles; i++) {
        EXPECT_EQ(files[i].close(), FR_OK);
    }
}

TEST_F(FileTest, RemountInvalidatesOldObjectsAndKeepsSyncedData)
{
    File f;
    ASSERT_EQ(vol.open(f, "keep.txt", kWrite | kCreateAlways), FR_OK);
    uint32_t done;
    ASSERT_EQ(f.write("synced", 6, done), FR_OK);
    ASSERT_EQ(f.sync(), FR_OK);
    // Written after the last sync, so the directory entry on disk still says 6 bytes.
    ASSERT_EQ(f.write(" lost", 5, done), FR_OK);
    Dir d;
    ASSERT_EQ(vol.opendir(d, "/"), FR_OK);
    // Mounting without unmounting drops what the open objects hold, and they are refused from then
    // on, close() included.
    ASSERT_EQ(vol.mount(), FR_OK);  // as after a card was pulled and put back
    EXPECT_EQ(f.write("x", 1, done), FR_INVALID_OBJECT);
    EXPECT_EQ(f.close(), FR_INVALID_OBJECT);
    FileInfo info;
    EXPECT_EQ(d.read(info), FR_INVALID_OBJECT);
    EXPECT_EQ(get("keep.txt"), "synced");
    // The reopened file continues at its old position.
    ASSERT_EQ(vol.open(f, "keep.txt", kWrite | kOpenAlways), FR_OK);
    // 11 is where the old object had stopped, 6 + 5 bytes. The file now ends at 6, so the gap must
    // read as five zeros and not as " lost".
    ASSERT_EQ(f.seek(11), FR_OK);
    ASSERT_EQ(f.write("!", 1, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    // The length is given because the literal contains zero bytes.
    EXPECT_EQ(get("keep.txt"), std::string("synced\0\0\0\0\0!", 12));
}

// Unmounting, unlike a remount after the card came back, first writes what open files
// still hold: a new file's data, size and chain, an old file's growth. On a disk that
// fails the first write the files read as they were last synced.
TEST_F(FileTest, UnmountWritesWhatOpenFilesHold)
{
    // Three different seeds, so data that ended up in the wrong file or place would not compare
    // equal.
    const std::string old_part = pattern(3000, 1);
    const std::string growth = pattern(70000, 2);
    const std::string fresh_data = pattern(100000, 3);
    for (const bool disk_fails : {false, true}) {
        SCOPED_TRACE(disk_fails ? "failing disk" : "working disk");
        // Create-always resets the file to its 3000 bytes in both rounds, also after the first
        // round has grown it.
        ASSERT_EQ(put("old.bin", old_part), FR_OK);
        File fresh, old, reader;
        uint32_t done;
        ASSERT_EQ(vol.open(fresh, "fresh.bin", kWrite | kCreateAlways), FR_OK);
        ASSERT_EQ(fresh.write(fresh_data.data(), uint32_t(fresh_data.size()), done), FR_OK);
        ASSERT_EQ(vol.open(old, "old.bin", kWrite | kOpenExisting), FR_OK);
        ASSERT_EQ(old.seek(uint32_t(old_part.size())), FR_OK);
        ASSERT_EQ(old.write(growth.data(), uint32_t(growth.size()), done), FR_OK);
        ASSERT_EQ(vol.open(reader, "old.bin", kRead), FR_OK);
        // Set after the writes above, so it is the unmount that meets the failing disk.
        disk->writes_before_failure = disk_fails ? 0 : -1;
        vol.unmount();
        EXPECT_FALSE(vol.mounted());
        EXPECT_EQ(fresh.write("x", 1, done), FR_INVALID_OBJECT);
        // Failing is turned off again so that the mount and the reads see just what had reached
        // the disk.
        disk->writes_before_failure = -1;
        ASSERT_EQ(vol.mount(), FR_OK);
        // Compared whole, not printed: the files are large.
        EXPECT_TRUE(get("fresh.bin") == (disk_fails ? "" : fresh_data));
        EXPECT_TRUE(get("old.bin") == (disk_fails ? old_part : old_part + growth));
        if (!disk_fails) {
            EXPECT_EQ(fsck(), "");  // no chain without its entry
            // fsck() left the volume unmounted, and the next round starts with a put().
            ASSERT_EQ(vol.mount(), FR_OK);
        }
    }
}

TEST_F(FileTest, DiskFailuresAreReportedNotHidden)
{
    ASSERT_EQ(put("a.txt", pattern(5000)), FR_OK);
    File f;
    ASSERT_EQ(vol.open(f, "a.txt", kRead | kWrite), FR_OK);
    disk->reads_before_failure = 0;
    char buf[100];
    uint32_t done;
    // The object stays usable after the failed read: the seek below succeeds once reads work
    // again.
    EXPECT_EQ(f.read(buf, 100, done), FR_DISK_ERR);
    EXPECT_EQ(done, 0u);
    disk->reads_before_failure = -1;
    disk->writes_before_failure = 0;
    std::string big = pattern(4096);
    ASSERT_EQ(f.seek(5000), FR_OK);
    EXPECT_EQ(f.write(big.data(), 4096, done), FR_DISK_ERR);
    EXPECT_EQ(f.close(), FR_DISK_ERR);  // the grown chain could not be recorded
    // A close that reports an error still releases the object.
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(vol.mkdir("d"), FR_DISK_ERR);
    disk->present = false;
    EXPECT_EQ(vol.mount(), FR_NOT_READY);
    FileInfo info;
    // The failed mount leaves no volume mounted, hence FR_NOT_ENABLED and not a disk error.
    EXPECT_EQ(vol.stat("a.txt", info), FR_NOT_ENABLED);
    disk->present = true;
    disk->writes_before_failure = -1;
    ASSERT_EQ(vol.mount(), FR_OK);
    // The directory entry still has the old size, as the growth to 9096 bytes was not recorded. A
    // failed read would return a short marker and not match 5000.
    EXPECT_EQ(get("a.txt").size(), 5000u);
}

TEST_F(FileTest, WriteProtectedDiskReadsButRefusesChanges)
{
    ASSERT_EQ(put("a.txt", "abc"), FR_OK);
    disk->write_protected = true;
    ASSERT_EQ(vol.mount(), FR_OK);
    EXPECT_EQ(get("a.txt"), "abc");
    File f;
    EXPECT_EQ(vol.open(f, "a.txt", kWrite), FR_WRITE_PROTECTED);
    // Read access alone would be allowed, but b.txt does not exist and open-always would have to
    // create it.
    EXPECT_EQ(vol.open(f, "b.txt", kRead | kOpenAlways), FR_WRITE_PROTECTED);
    EXPECT_EQ(vol.mkdir("d"), FR_WRITE_PROTECTED);
    EXPECT_EQ(vol.unlink("a.txt"), FR_WRITE_PROTECTED);
    EXPECT_EQ(vol.mkfs(nullptr, 0), FR_WRITE_PROTECTED);
}

}  // namespace
}  // namespace fat_test

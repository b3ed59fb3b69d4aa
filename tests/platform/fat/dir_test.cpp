// Names and directories: long and short names, deep paths, large directories, rename
// and removal.

#include <string.h>

#include "platform/fat/names.h"
#include "tests/platform/fat/fat_fixture.h"

namespace fat_test {
namespace {

// Checks how names become directory entries and how directories behave as they grow, shrink and
// move. short_name_of() writes a derived short name as text: the padded name bytes, L or - for
// whether a long name is needed, then b and e for a lower-case base and extension. DirTest gives
// each test a new 64 MiB volume and works through put(), get() and list(). Most of its tests end
// with fsck(), which unmounts, so calls that need the volume come before it.
std::string short_name_of(const char* name)
{
    uint16_t units[kMaxNameLength + 1];
    uint32_t length = 0;
    if (!decode_name(name, name + strlen(name), units, length)) {
        return "<invalid>";
    }
    const ShortName s = make_short_name(units, length);
    // The length is passed because the name is a fixed field padded with spaces.
    std::string out(reinterpret_cast<const char*>(s.bytes), kShortNameLength);
    out += s.needs_long_name ? " L" : " -";
    out += s.case_flags & kLowerBase ? "b" : "";
    out += s.case_flags & kLowerExtension ? "e" : "";
    return out;
}

TEST(ShortNames, DerivedFromLongNames)
{
    // One flag per part can record lower case, so "readme.txt" needs no long name but the mixed
    // "Readme.txt" does. The last dot starts the extension: "a.b.c" gives base AB and extension C.
    // Spaces and inner dots are dropped, and other characters a short name cannot hold become an
    // underscore.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"README.TXT", "README  TXT -"},
        {"readme.txt", "README  TXT -be"},
        {"Readme.txt", "README  TXT L"},
        {"readme.TXT", "README  TXT -b"},
        {"00000012.BIN", "00000012BIN -"},
        {"longfilename.txt", "LONGFILETXT L"},  // lossy: gets a tail when stored
        {"a.b.c", "AB      C   L"},
        {".hidden", "HIDDEN      L"},
        {"x.html", "X       HTM L"},
        {"sp ace.t t", "SPACE   TT  L"},
        {"a+b[1].c", "A_B_1_  C   L"},
        {"caf\xc3\xa9.txt", "CAF_    TXT L"},
        {"trail...", "TRAIL       -b"},  // trailing dots are dropped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_name_of(c.name), c.expected) << c.name;
    }
}

TEST(ShortNames, BadNamesAreRefused)
{
    // One more than the 255 characters that the last check of this test accepts.
    const std::string too_long(256, 'a');
    // The last byte strings are malformed UTF-8: a sequence cut short, an overlong slash and an
    // encoded surrogate.
    for (const char* name : {"", ".", "..", "...", "a:b", "a*", "q?", "<x>", "p|q", "a\"b", "back\\slash",
                             "tab\tname", "\xc3", "\xc0\xaf", "\xed\xa0\x80", too_long.c_str()}) {
        EXPECT_EQ(short_name_of(name), "<invalid>") << name;
    }
    EXPECT_NE(short_name_of(std::string(255, 'a').c_str()), "<invalid>");
}

class DirTest : public FatTest {
protected:
    void SetUp() override
    {
        // The base class fixes the clock, so it runs before anything is created on the volume.
        FatTest::SetUp();
        format(64 * kMiB);
    }
};

TEST_F(DirTest, LongNamesAreKeptAndFoundWithoutRegardToCase)
{
    const std::string longest(255, 'n');
    // The names cover two-, three- and four-byte UTF-8. The four-byte one lies outside the 16-bit
    // range and takes two UTF-16 units in a long name.
    const std::vector<std::string> names = {"Flight Log 2021-03-04 (copy).bin", "caf\xc3\xa9 \xe2\x82\xac.txt",
                                            "emoji \xf0\x9f\x9a\x81.txt", longest, ".config", "MixedCase.Txt"};
    for (const auto& n : names) {
        ASSERT_EQ(put(n, "content of " + n), FR_OK) << n;
    }
    EXPECT_EQ(list("/"), std::set<std::string>(names.begin(), names.end()));
    for (const auto& n : names) {
        EXPECT_EQ(get(n), "content of " + n);
    }
    EXPECT_EQ(get("FLIGHT LOG 2021-03-04 (COPY).BIN"), "content of " + names[0]);
    EXPECT_EQ(get("mixedcase.txt"), "content of MixedCase.Txt");
    EXPECT_EQ(get("Flight Log 2021-03-04 (copy).bin..."), "content of " + names[0]);  // dots dropped
    // Create-always with other case must find the existing file. A second entry would raise the
    // count checked next.
    EXPECT_EQ(put("mixedcase.TXT", "same file"), FR_OK);
    EXPECT_EQ(list("/").size(), names.size());
    EXPECT_EQ(fsck(), "");
}

TEST_F(DirTest, InvalidPathsAreRefused)
{
    // The directory exists, so "a//b" and "a/../b" cannot be refused merely for a missing parent.
    ASSERT_EQ(vol.mkdir("a"), FR_OK);
    File f;
    for (const char* path : {"a//b", "a/../b", "./a", "dir:x", "a/b\x01"}) {
        EXPECT_EQ(vol.open(f, path, kWrite | kOpenAlways), FR_INVALID_NAME) << path;
    }
    EXPECT_EQ(vol.open(f, nullptr, kRead), FR_INVALID_PARAMETER);
    ASSERT_EQ(vol.mkdir("/d/"), FR_OK);  // leading and trailing slashes are fine
    EXPECT_EQ(put("/d/f.txt/", "x"), FR_OK);
    EXPECT_EQ(get("d/f.txt"), "x");
}

TEST_F(DirTest, DeepPaths)
{
    std::string path;
    for (int depth = 0; depth < 24; depth++) {
        path += (depth ? "/" : "") + std::string("level ") + std::to_string(depth);
        ASSERT_EQ(vol.mkdir(path.c_str()), FR_OK) << path;
    }
    ASSERT_EQ(put(path + "/deep file.txt", "bottom"), FR_OK);
    EXPECT_EQ(get(path + "/deep file.txt"), "bottom");
    EXPECT_EQ(list(path), std::set<std::string>{"deep file.txt"});
    // An existing name gives FR_EXIST, while a missing directory on the way gives FR_NO_PATH.
    EXPECT_EQ(vol.mkdir(path.c_str()), FR_EXIST);
    EXPECT_EQ(vol.mkdir((path + "/missing/more").c_str()), FR_NO_PATH);
    FileInfo info;
    ASSERT_EQ(vol.stat(path.c_str(), info), FR_OK);
    EXPECT_TRUE(info.attributes & kAttrDirectory);
    EXPECT_EQ(fsck(), "");
}

TEST_F(DirTest, DirectoriesGrowPastOneClusterAndReuseFreedEntries)
{
    // 512-byte clusters hold 16 entries; each name takes 3 (two long-name parts).
    ASSERT_EQ(vol.mkdir("many"), FR_OK);
    std::set<std::string> expected;
    // 300 names of 3 entries plus the two dot entries make 902, which fill 57 clusters of 16
    // entries.
    for (int i = 0; i < 300; i++) {
        const std::string name = "a rather long name " + std::to_string(i) + ".log";
        ASSERT_EQ(put("many/" + name, std::to_string(i)), FR_OK) << name;
        expected.insert(name);
    }
    EXPECT_EQ(list("many"), expected);
    uint32_t free_full;
    // Counted with the directory at its full size, so the comparison at the end shows any further
    // growth.
    ASSERT_EQ(vol.free_clusters(free_full), FR_OK);
    for (int i = 0; i < 300; i += 2) {
        const std::string name = "a rather long name " + std::to_string(i) + ".log";
        ASSERT_EQ(vol.unlink(("many/" + name).c_str()), FR_OK);
        expected.erase(name);
    }
    // A short name like "new 0" takes two entries and fits into the three that a removed file
    // left. The files are empty and take no data cluster, while the 150 removed ones each gave one
    // back.
    for (int i = 0; i < 150; i++) {
        const std::string name = "new " + std::to_string(i);
        ASSERT_EQ(put("many/" + name, ""), FR_OK);
        expected.insert(name);
    }
    EXPECT_EQ(list("many"), expected);
    EXPECT_EQ(get("many/a rather long name 299.log"), "299");
    uint32_t free_now;
    ASSERT_EQ(vol.free_clusters(free_now), FR_OK);
    EXPECT_EQ(free_now, free_full + 150);  // the directory did not grow; 150 data clusters went
    EXPECT_EQ(fsck(), "");
}

TEST_F(DirTest, RenameWithinAndAcrossDirectories)
{
    ASSERT_EQ(vol.mkdir("a"), FR_OK);
    ASSERT_EQ(vol.mkdir("b"), FR_OK);
    ASSERT_EQ(put("a/one.txt", "1"), FR_OK);
    ASSERT_EQ(put("a/two.txt", "2"), FR_OK);
    ASSERT_EQ(vol.rename("a/one.txt", "a/One Renamed.txt"), FR_OK);
    ASSERT_EQ(vol.rename("a/One Renamed.txt", "b/moved.txt"), FR_OK);
    EXPECT_EQ(list("a"), std::set<std::string>{"two.txt"});
    EXPECT_EQ(get("b/moved.txt"), "1");
    // An existing target is refused, not replaced.
    EXPECT_EQ(vol.rename("a/two.txt", "b/moved.txt"), FR_EXIST);
    EXPECT_EQ(vol.rename("a/none", "b/x"), FR_NO_FILE);
    EXPECT_EQ(vol.rename("a/two.txt", "c/x"), FR_NO_PATH);
    // The new name matches the file's own entry, which must not count as an existing target.
    ASSERT_EQ(vol.rename("a/two.txt", "a/TWO.txt"), FR_OK);  // a change of case only
    EXPECT_EQ(list("a"), std::set<std::string>{"TWO.txt"});

    // A moved directory takes its contents and its new parent.
    ASSERT_EQ(vol.mkdir("a/sub"), FR_OK);
    ASSERT_EQ(put("a/sub/f", "f"), FR_OK);
    ASSERT_EQ(vol.rename("a/sub", "b/sub2"), FR_OK);
    EXPECT_EQ(get("b/sub2/f"), "f");
    // Below the root, the ".." entry of a directory holds cluster 0 and not the root's real
    // cluster number.
    ASSERT_EQ(vol.rename("b/sub2", "top"), FR_OK);
    // Moving a directory into itself or its own subtree would cut that tree off from the root.
    EXPECT_EQ(vol.rename("b", "b/inside"), FR_INVALID_NAME);
    ASSERT_EQ(vol.mkdir("b/x"), FR_OK);
    EXPECT_EQ(vol.rename("b", "b/x/y"), FR_INVALID_NAME);
    EXPECT_EQ(vol.rename("/", "r"), FR_INVALID_NAME);
    EXPECT_EQ(fsck(), "");  // checks every ".." entry
}

TEST_F(DirTest, UnlinkFilesAndEmptyDirectories)
{
    ASSERT_EQ(vol.mkdir("d"), FR_OK);
    // 3000 bytes take 6 clusters of 512 bytes, the 6 in the sum below; the 1 is the directory's
    // own cluster.
    ASSERT_EQ(put("d/f", pattern(3000)), FR_OK);
    uint32_t free_with_file;
    ASSERT_EQ(vol.free_clusters(free_with_file), FR_OK);
    EXPECT_EQ(vol.unlink("d"), FR_DENIED);  // not empty
    ASSERT_EQ(vol.unlink("d/f"), FR_OK);
    EXPECT_EQ(vol.unlink("d/f"), FR_NO_FILE);
    ASSERT_EQ(vol.unlink("d"), FR_OK);
    EXPECT_EQ(vol.unlink("/"), FR_INVALID_NAME);
    uint32_t free_now;
    ASSERT_EQ(vol.free_clusters(free_now), FR_OK);
    EXPECT_EQ(free_now, free_with_file + 6 + 1);
    EXPECT_EQ(list("/"), std::set<std::string>{});
    Dir d;
    // opendir() reports a missing directory as FR_NO_PATH, while stat() and unlink() report a
    // missing last name as FR_NO_FILE.
    EXPECT_EQ(vol.opendir(d, "d"), FR_NO_PATH);
    EXPECT_EQ(fsck(), "");
}

TEST_F(DirTest, StatAndTimeStamps)
{
    host::set_fattime(fattime(2021, 3, 4, 5, 6, 8));
    ASSERT_EQ(put("t.txt", "12345"), FR_OK);
    FileInfo info;
    ASSERT_EQ(vol.stat("t.txt", info), FR_OK);
    EXPECT_EQ(info.size, 5u);
    // The upper 16 bits of a stamp are the date and the lower 16 the time. Seconds are stored in
    // steps of two, so the tests use even ones.
    EXPECT_EQ(info.date, fattime(2021, 3, 4, 5, 6, 8) >> 16);
    EXPECT_EQ(info.time, fattime(2021, 3, 4, 5, 6, 8) & 0xFFFF);
    EXPECT_EQ(info.attributes & (kAttrDirectory | kAttrReadOnly), 0);

    // A write stamps the time of the sync.
    host::set_fattime(fattime(2022, 12, 31, 23, 59, 58));
    File f;
    ASSERT_EQ(vol.open(f, "t.txt", kWrite), FR_OK);
    uint32_t done;
    ASSERT_EQ(f.write("x", 1, done), FR_OK);
    ASSERT_EQ(f.close(), FR_OK);
    ASSERT_EQ(vol.stat("t.txt", info), FR_OK);
    EXPECT_EQ(info.date, fattime(2022, 12, 31, 0, 0, 0) >> 16);
    EXPECT_EQ(info.time, fattime(1980, 1, 1, 23, 59, 58) & 0xFFFF);

    ASSERT_EQ(vol.utime("t.txt", fattime(2000, 2, 29, 12, 0, 0)), FR_OK);
    ASSERT_EQ(vol.stat("T.TXT", info), FR_OK);
    EXPECT_EQ(info.date, fattime(2000, 2, 29, 0, 0, 0) >> 16);
    EXPECT_EQ(info.time, fattime(1980, 1, 1, 12, 0, 0) & 0xFFFF);
    EXPECT_EQ(vol.utime("missing", 0), FR_NO_FILE);

    ASSERT_EQ(vol.mkdir("dir"), FR_OK);
    ASSERT_EQ(vol.stat("dir", info), FR_OK);
    EXPECT_TRUE(info.attributes & kAttrDirectory);
    // The root has no directory entry of its own that could be reported.
    EXPECT_EQ(vol.stat("/", info), FR_INVALID_NAME);
    EXPECT_EQ(vol.stat("nope", info), FR_NO_FILE);
}

}  // namespace
}  // namespace fat_test

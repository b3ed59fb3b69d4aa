/*
 * Gives each test its own Volume and the RamDisk beneath it. use_disk() attaches a disk, format()
 * makes and mounts a file system on it, and put(), get() and list() work through the mounted
 * volume. The helpers return failures as results or as markers such as "<missing>", which tests
 * compare directly. fsck() unmounts and hands a saved image to an outside tool, and TearDown()
 * detaches the disk and deletes that image.
 */
#pragma once

// A volume on a RAM disk, with helpers to move whole files and to run the host's FAT
// tools on a saved image.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fat/host/ram_disk.h"
#include "platform/fat/volume.h"

namespace fat_test {

using namespace fat;
using fat::host::RamDisk;

// 2048 sectors of 512 bytes, so 64 * kMiB is 131072 sectors.
constexpr uint32_t kMiB = 2048;  // sectors

// A FAT time stamp from its parts.
constexpr uint32_t fattime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                           uint32_t second)
{
    // Nothing is range-checked, and odd seconds round down. 2021-03-04 05:06:08 gives 0x526428C4:
    // date 0x5264, time 0x28C4.
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2);
}

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one, so tests
// can rebuild expected data.
inline std::string pattern(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

struct Shell {
    // The raw result of pclose(), or -1 when the command could not be started; 0 means success.
    int status;
    std::string out;
};

inline Shell shell(const std::string& command)
{
    Shell result{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        result.out.append(buf, n);
    }
    result.status = pclose(p);
    return result;
}

inline bool have_tools()
{
    return shell("command -v mkfs.fat && command -v fsck.fat && command -v mdir && command -v mcopy").status == 0;
}

class FatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        host::set_fattime(fattime(2021, 3, 4, 5, 6, 8));
    }
    void TearDown() override
    {
        // The disk is destroyed after this call, so the attached pointer must go first.
        RamDisk::attach(nullptr);
        if (!image_.empty()) {
            unlink(image_.c_str());
        }
    }

    // A fresh disk formatted by our mkfs and mounted.
    void format(uint32_t sectors)
    {
        use_disk(std::make_unique<RamDisk>(sectors));
        ASSERT_EQ(vol.mkfs(nullptr, 0), FR_OK);
        ASSERT_EQ(vol.mount(), FR_OK);
    }

    void use_disk(std::unique_ptr<RamDisk> d)
    {
        // The fixture owns the disk; RamDisk::attach() gets a plain pointer that is valid until
        // the next use_disk() or the end of the test.
        disk = std::move(d);
        RamDisk::attach(disk.get());
    }

    // A path for an image file of this test.
    const std::string& image()
    {
        if (image_.empty()) {
            char name[] = "/tmp/fat_test_XXXXXX";
            const int fd = mkstemp(name);
            close(fd);
            image_ = name;
        }
        return image_;
    }

    Result put(const std::string& path, const std::string& data, uint8_t mode = kWrite | kCreateAlways)
    {
        File f;
        Result r = vol.open(f, path.c_str(), mode);
        if (r != FR_OK) {
            return r;
        }
        uint32_t done = 0;
        r = f.write(data.data(), uint32_t(data.size()), done);
        // The file is closed even after a failed write, so it does not stay open. The write's
        // error takes precedence over the one from close(), and a short write that reported FR_OK
        // becomes FR_DENIED.
        const Result closed = f.close();
        if (r == FR_OK && done != data.size()) {
            r = FR_DENIED;
        }
        return r != FR_OK ? r : closed;
    }

    std::string get(const std::string& path)
    {
        File f;
        if (vol.open(f, path.c_str(), kRead) != FR_OK) {
            return "<missing>";
        }
        std::string s(f.size(), '\0');
        uint32_t done = 0;
        const Result r = f.read(&s[0], uint32_t(s.size()), done);
        f.close();
        return r == FR_OK && done == s.size() ? s : "<read error>";
    }

    std::set<std::string> list(const std::string& path)
    {
        std::set<std::string> names;
        Dir d;
        if (vol.opendir(d, path.c_str()) != FR_OK) {
            return {"<missing>"};
        }
        FileInfo info;
        // An error ends the loop just as the end of the directory does, so the names read up to
        // then are returned.
        while (d.read(info) == FR_OK && info.name[0] != '\0') {
            names.insert(info.name);
        }
        d.close();
        return names;
    }

    // Unmounts, saves the disk and checks it with fsck.fat; the output when it fails.
    std::string fsck()
    {
        // Unmounting first writes out what open files hold. A test that goes on afterwards has to
        // mount again.
        vol.unmount();
        if (!have_tools()) {
            printf("dosfstools not installed: image check skipped\n");
            return "";
        }
        EXPECT_TRUE(disk->save(image()));
        const Shell s = shell("fsck.fat -n " + image());
        return s.status == 0 ? "" : s.out;
    }

    std::unique_ptr<RamDisk> disk;
    Volume vol;

private:
    std::string image_;
};

}  // namespace fat_test

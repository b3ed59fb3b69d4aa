/*
 * Keeps the board's flash and retained registers in one shared file mapping. Opening either maps
 * an existing file and checks its header, or builds a new one under a temporary name; both paths
 * end with the mapping in place, and the accessors point straight into it. Their results are
 * therefore valid only between a successful open and the next close.
 */
#include "sim/board/board_state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mcu/flash_geometry.h"

namespace sim::board {

namespace {
// Eight characters without a terminating zero, so it is compared and copied by size and not as a
// string.
constexpr char kMagic[8] = {'R', 'A', 'V', 'I', 'R', 'I', 'B', 'S'};

// Reads errno, so call it before any clean-up that could change errno.
std::string system_error(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}
}  // namespace

// This is the on-disk layout: a changed field order or size makes existing files unreadable and
// needs a new kVersion.
struct BoardStateFile::Header {
    char magic[8];
    uint32_t version;
    uint32_t file_size;
    uint32_t flash_offset;
    uint32_t flash_size;
    mcu::host::RetainedState retained;
};

const uint8_t BoardStateFile::kDefaultUniqueId[mcu::kUniqueIdLength] = {
    0x52, 0x56, 0x52, 0x49, 0x48, 0x4F, 0x53, 0x54, 0x30, 0x30, 0x30, 0x31,
};

BoardStateFile::~BoardStateFile()
{
    close();
}

size_t BoardStateFile::file_size()
{
    // The flash image starts at byte 4096, so a larger header would overlap it. With 1 MB of flash
    // the file has 4096 + 1048576 = 1052672 bytes.
    static_assert(sizeof(Header) <= kFlashOffset, "the header fits its page");
    return kFlashOffset + mcu::kFlashSize;
}

bool BoardStateFile::open(const std::string &folder, bool wipe, std::string *error)
{
    close();
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = system_error("cannot create the data folder", folder);
        return false;
    }
    file_path = folder + "/" + kFileName;
    // A file that is already absent counts as wiped. The open below then fails with ENOENT, which
    // leads to create().
    if (wipe && unlink(file_path.c_str()) != 0 && errno != ENOENT) {
        *error = system_error("cannot remove", file_path);
        return false;
    }
    const int fd = ::open(file_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file is created; another failure, such as denied permission, must not
        // replace a state that exists.
        if (errno == ENOENT) {
            return create(error);
        }
        *error = system_error("cannot open", file_path);
        return false;
    }
    struct stat st;
    // The size is checked before mapping, because touching mapped pages beyond the end of a file
    // raises SIGBUS.
    if (fstat(fd, &st) != 0 || size_t(st.st_size) != file_size()) {
        ::close(fd);
        *error = file_path + " is not a board state file of this version (start with --wipe to replace it)";
        return false;
    }
    if (!map_file(fd, error)) {
        return false;
    }
    const Header &header = *reinterpret_cast<const Header *>(map);
    if (memcmp(header.magic, kMagic, sizeof(kMagic)) != 0 || header.version != kVersion ||
        header.file_size != file_size() || header.flash_offset != kFlashOffset ||
        header.flash_size != mcu::kFlashSize) {
        close();
        *error = file_path + " is not a board state file of this version (start with --wipe to replace it)";
        return false;
    }
    return true;
}

// Writes the file under a temporary name and renames it, so that a half-written file
// never carries the state file's name.
bool BoardStateFile::create(std::string *error)
{
    // It lies in the same folder, so the rename stays within one file system and replaces the name
    // in one step.
    const std::string temporary = file_path + ".new";
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = system_error("cannot create", temporary);
        return false;
    }
    // A new file is empty and has to get its full length before it can be used through a mapping.
    if (ftruncate(fd, off_t(file_size())) != 0) {
        *error = system_error("cannot size", temporary);
        ::close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (!map_file(fd, error)) {
        unlink(temporary.c_str());
        return false;
    }
    Header &header = *reinterpret_cast<Header *>(map);
    memcpy(header.magic, kMagic, sizeof(kMagic));
    header.version = kVersion;
    header.file_size = uint32_t(file_size());
    header.flash_offset = kFlashOffset;
    header.flash_size = mcu::kFlashSize;
    mcu::host::power_on(header.retained, kDefaultUniqueId);
    memset(flash(), 0xFF, mcu::kFlashSize);
    // The contents are synced first, and a failed sync skips the rename. The mapping belongs to
    // the file and not to its name, so it stays valid after the rename.
    if (msync(map, file_size(), MS_SYNC) != 0 || rename(temporary.c_str(), file_path.c_str()) != 0) {
        *error = system_error("cannot store", file_path);
        close();
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool BoardStateFile::map_file(int fd, std::string *error)
{
    // The mapping keeps its own reference to the file, so the descriptor is closed at once, on
    // failure too; callers must not close it again.
    void *p = mmap(nullptr, file_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *error = system_error("cannot map", file_path);
        return false;
    }
    map = static_cast<uint8_t *>(p);
    return true;
}

void BoardStateFile::close()
{
    // Does nothing when no file is mapped, so open(), the failure paths and the destructor can
    // call it freely.
    if (map != nullptr) {
        munmap(map, file_size());
        map = nullptr;
    }
}

mcu::host::RetainedState &BoardStateFile::retained()
{
    return reinterpret_cast<Header *>(map)->retained;
}

uint8_t *BoardStateFile::flash()
{
    return map + kFlashOffset;
}

size_t BoardStateFile::flash_size() const
{
    return mcu::kFlashSize;
}

}  // namespace sim::board

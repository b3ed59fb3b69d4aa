/*
 * Routes file calls to the backend that owns the path or descriptor. Path calls pick the backend
 * by prefix and pass on the rest of the path; open() then adds the backend's table index times 256
 * to the descriptor, which the later descriptor calls take apart again. Directory handles carry
 * the same index in a small wrapper. Mounting, unmounting and formatting go straight to entry 0,
 * the local card.
 */
#include "core/filesystem/filesystem.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/crc/crc.h"
#include "core/filesystem/filesystem_fatfs.h"
#include "core/filesystem/filesystem_mission.h"
#include "core/filesystem/filesystem_param.h"
#include "core/filesystem/filesystem_romfs.h"
#include "core/filesystem/filesystem_sys.h"

namespace {

constexpr int FDS_PER_BACKEND = 256;
constexpr uint32_t CRC_CHUNK = 64;

NV_Filesystem_FATFS fs_local;
NV_Filesystem_ROMFS fs_romfs;
NV_Filesystem_Param fs_param;
NV_Filesystem_Sys fs_sys;
NV_Filesystem_Mission fs_mission;

NV_Filesystem fs;

}  // namespace

// The first matching prefix wins, so "@SYS/" must stand before "@SYS"; the other way round,
// "@SYS/x" would reach the backend as "/x". Entry 0 has no prefix and must stay the card, as the
// fallback and the mount calls rely on it.
const NV_Filesystem::Backend NV_Filesystem::backends[BACKEND_COUNT] = {
    {nullptr, fs_local},      {"@ROMFS/", fs_romfs}, {"@PARAM/", fs_param},
    {"@SYS/", fs_sys},        {"@SYS", fs_sys},      {"@MISSION/", fs_mission},
};

// Moves the caller's pointer past the prefix: "@SYS/x" becomes "x" with entry 3, and a bare "@SYS"
// becomes an empty path with entry 4. A null path falls through to entry 0.
const NV_Filesystem::Backend &NV_Filesystem::backend_by_path(const char *&path) const
{
    for (uint8_t i = 1; i < BACKEND_COUNT; i++) {
        const size_t n = strlen(backends[i].prefix);
        if (path != nullptr && strncmp(path, backends[i].prefix, n) == 0) {
            path += n;
            return backends[i];
        }
    }
    return backends[0];
}

// Reduces the descriptor to the backend's own number: 770 is entry 3 with descriptor 2.
const NV_Filesystem::Backend &NV_Filesystem::backend_by_fd(int &fd) const
{
    if (fd < 0 || fd >= MAX_FD) {
        return backends[0];  // which refuses it
    }
    const uint8_t index = uint8_t(fd / FDS_PER_BACKEND);
    fd %= FDS_PER_BACKEND;
    return backends[index];
}

int NV_Filesystem::open(const char *path, int flags, bool allow_absolute_paths)
{
    const Backend &b = backend_by_path(path);
    const int fd = b.fs.open(path, flags, allow_absolute_paths);
    if (fd < 0) {
        return -1;
    }
    // A number of 256 or more would read back as belonging to the next backend, so the file is
    // closed again and refused.
    if (fd >= FDS_PER_BACKEND) {
        b.fs.close(fd);
        nv_set_errno(NV_ERANGE);
        return -1;
    }
    // The distance from the start of the table is the backend's index.
    return fd + FDS_PER_BACKEND * int(&b - backends);
}

int NV_Filesystem::close(int fd)
{
    const Backend &b = backend_by_fd(fd);
    return b.fs.close(fd);
}

int32_t NV_Filesystem::read(int fd, void *buffer, uint32_t count)
{
    const Backend &b = backend_by_fd(fd);
    return b.fs.read(fd, buffer, count);
}

int32_t NV_Filesystem::write(int fd, const void *data, uint32_t count)
{
    const Backend &b = backend_by_fd(fd);
    return b.fs.write(fd, data, count);
}

int NV_Filesystem::fsync(int fd)
{
    const Backend &b = backend_by_fd(fd);
    return b.fs.fsync(fd);
}

int32_t NV_Filesystem::lseek(int fd, int32_t offset, int whence)
{
    const Backend &b = backend_by_fd(fd);
    return b.fs.lseek(fd, offset, whence);
}

int NV_Filesystem::stat(const char *path, NV_Stat *st)
{
    const Backend &b = backend_by_path(path);
    return b.fs.stat(path, st);
}

int NV_Filesystem::unlink(const char *path)
{
    const Backend &b = backend_by_path(path);
    return b.fs.unlink(path);
}

int NV_Filesystem::mkdir(const char *path)
{
    const Backend &b = backend_by_path(path);
    return b.fs.mkdir(path);
}

// The wrapper remembers which backend opened the directory, since readdir() and closedir() get no
// path to choose by. The caller must release it with closedir().
NV_Filesystem::DirHandle *NV_Filesystem::opendir(const char *path)
{
    const Backend &b = backend_by_path(path);
    DirHandle *h = new DirHandle;
    if (h == nullptr) {
        return nullptr;
    }
    h->dir = b.fs.opendir(path);
    if (h->dir == nullptr) {
        delete h;
        return nullptr;
    }
    h->fs_index = uint8_t(&b - backends);
    return h;
}

NV_Dirent *NV_Filesystem::readdir(DirHandle *handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    return backends[handle->fs_index].fs.readdir(handle->dir);
}

int NV_Filesystem::closedir(DirHandle *handle)
{
    if (handle == nullptr) {
        return -1;
    }
    const int ret = backends[handle->fs_index].fs.closedir(handle->dir);
    // Freed even when the backend reports an error, so the handle must not be used again.
    delete handle;
    return ret;
}

int NV_Filesystem::rename(const char *old_path, const char *new_path)
{
    const Backend &b = backend_by_path(old_path);
    return b.fs.rename(old_path, new_path);
}

int64_t NV_Filesystem::disk_free(const char *path)
{
    const Backend &b = backend_by_path(path);
    return b.fs.disk_free(path);
}

int64_t NV_Filesystem::disk_space(const char *path)
{
    const Backend &b = backend_by_path(path);
    return b.fs.disk_space(path);
}

bool NV_Filesystem::set_mtime(const char *path, uint32_t unix_time)
{
    const Backend &b = backend_by_path(path);
    return b.fs.set_mtime(path, unix_time);
}

bool NV_Filesystem::retry_mount()
{
    return backends[0].fs.retry_mount();
}

void NV_Filesystem::unmount()
{
    backends[0].fs.unmount();
}

// The armed check is made here because the card backend's format() has none. True means only that
// the request was accepted; progress is read from get_format_status().
bool NV_Filesystem::format()
{
    if (hal.util->get_soft_armed()) {
        return false;
    }
    return backends[0].fs.format();
}

NV_Filesystem_Backend::FormatStatus NV_Filesystem::get_format_status() const
{
    return backends[0].fs.get_format_status();
}

// The caller owns the result; deleting it gives the data back to the backend.
FileData *NV_Filesystem::load_file(const char *path)
{
    const Backend &b = backend_by_path(path);
    return b.fs.load_file(path);
}

// Works on any backend because it goes through open(), read() and close() above. The checksum is
// written only on success, and an empty file gives 0.
bool NV_Filesystem::crc32(const char *path, uint32_t &checksum)
{
    const int fd = open(path, NV_O_RDONLY);
    if (fd == -1) {
        return false;
    }
    uint32_t crc = 0;
    uint8_t buf[CRC_CHUNK];
    for (;;) {
        const int32_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            close(fd);
            return false;
        }
        // Only a read of zero bytes ends the loop, not a short one: 150 bytes arrive as 64, 64 and
        // 22 when the backend fills each request, then 0.
        if (n == 0) {
            break;
        }
        crc = crc_crc32(crc, buf, size_t(n));
    }
    close(fd);
    checksum = crc;
    return true;
}

NV_Filesystem &NV::FS()
{
    return fs;
}

#pragma once

// One POSIX-like file interface over the SD card and the virtual directories. A path's
// prefix chooses the backend ("@ROMFS/", "@PARAM/", "@SYS/", "@SYS", "@MISSION/"; any
// other path is on the card); a file descriptor carries its backend's number times 256.

#include <stdint.h>

#include "core/filesystem/filesystem_backend.h"

class NV_Filesystem {
public:
    static constexpr uint8_t BACKEND_COUNT = 6;
    static constexpr int MAX_FD = 256 * BACKEND_COUNT;  // descriptors 0..1535

    // A directory being listed: its backend and the backend's handle.
    struct DirHandle {
        uint8_t fs_index;
        void *dir;
    };

    int open(const char *path, int flags, bool allow_absolute_paths = false);
    int close(int fd);
    int32_t read(int fd, void *buffer, uint32_t count);
    int32_t write(int fd, const void *data, uint32_t count);
    int fsync(int fd);
    int32_t lseek(int fd, int32_t offset, int whence);
    int stat(const char *path, NV_Stat *st);
    int unlink(const char *path);
    int mkdir(const char *path);
    DirHandle *opendir(const char *path);
    NV_Dirent *readdir(DirHandle *handle);
    int closedir(DirHandle *handle);
    // Routed by the old path; the new one is passed unchanged, for that backend to judge.
    int rename(const char *old_path, const char *new_path);
    int64_t disk_free(const char *path);
    int64_t disk_space(const char *path);
    bool set_mtime(const char *path, uint32_t unix_time);

    // The SD card's.
    bool retry_mount();
    void unmount();
    // False while the vehicle is armed.
    bool format();
    NV_Filesystem_Backend::FormatStatus get_format_status() const;

    FileData *load_file(const char *path);

    // The CRC-32 (reflected 0xEDB88320, from 0, no final inversion) of the file's bytes.
    bool crc32(const char *path, uint32_t &checksum);

private:
    struct Backend {
        const char *prefix;
        NV_Filesystem_Backend &fs;
    };
    static const Backend backends[BACKEND_COUNT];

    const Backend &backend_by_path(const char *&path) const;
    const Backend &backend_by_fd(int &fd) const;
};

namespace NV {
NV_Filesystem &FS();
}

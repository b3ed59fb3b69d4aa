/*
 * Declares a backend whose descriptors are indexes into files and whose directory handles point
 * into dirs, so both are limited by fixed tables inside the object. Each open file owns a separate
 * unpacked buffer, even when two descriptors name the same file.
 */
#pragma once

// "@ROMFS/": the files compiled into the image, read-only, decompressed on open.

#include "core/filesystem/filesystem_backend.h"

class NV_Filesystem_ROMFS : public NV_Filesystem_Backend {
public:
    int open(const char *path, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buffer, uint32_t count) override;
    int32_t write(int fd, const void *data, uint32_t count) override;
    int fsync(int fd) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *path, NV_Stat *st) override;
    int unlink(const char *path) override;
    int mkdir(const char *path) override;
    void *opendir(const char *path) override;
    NV_Dirent *readdir(void *handle) override;
    int closedir(void *handle) override;
    int64_t disk_free(const char *path) override;
    int64_t disk_space(const char *path) override;
    bool set_mtime(const char *path, uint32_t unix_time) override;
    FileData *load_file(const char *path) override;
    void unload_file(FileData *file) override;

private:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t MAX_OPEN_DIRS = 4;

    struct File {
        const uint8_t *data;  // null: slot free
        uint32_t size;
        // Stays within 0 to size; read relies on this when it subtracts.
        uint32_t offset;
    };
    struct Dir {
        char *path;  // null: handle free
        // Where the next search of the embedded table resumes, which is not the number of entries
        // returned.
        uint16_t index;
        // Returned by address from readdir, so the next readdir on the same handle overwrites it.
        NV_Dirent entry;
    };

    File *file_of(int fd);

    File files[MAX_OPEN_FILES] = {};
    Dir dirs[MAX_OPEN_DIRS] = {};
};

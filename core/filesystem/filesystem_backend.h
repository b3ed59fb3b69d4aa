#pragma once

// The interface of one tree of the file system (the SD card, or a virtual directory).
// Calls follow POSIX: -1 (or null) with the error number set on failure.

#include <stdint.h>

#include "core/filesystem/posix_compat.h"

class ExpandingString;
class NV_Filesystem_Backend;

// A whole file in memory; destroying it hands the data back to the backend that loaded
// it.
class FileData {
public:
    explicit FileData(NV_Filesystem_Backend &owner) : backend(owner) {}
    ~FileData();
    FileData(const FileData &) = delete;
    FileData &operator=(const FileData &) = delete;

    uint32_t length = 0;
    const uint8_t *data = nullptr;

private:
    NV_Filesystem_Backend &backend;
};

class NV_Filesystem_Backend {
public:
    // The progress of a card format.
    enum class FormatStatus : uint8_t {
        NOT_STARTED = 0,
        PENDING = 1,
        IN_PROGRESS = 2,
        SUCCESS = 3,
        FAILURE = 4,
    };

    virtual int open(const char *path, int flags, bool allow_absolute_paths = false) = 0;
    virtual int close(int fd) = 0;
    virtual int32_t read(int fd, void *buffer, uint32_t count) = 0;
    virtual int32_t write(int fd, const void *data, uint32_t count);
    virtual int fsync(int fd);
    virtual int32_t lseek(int fd, int32_t offset, int whence) = 0;
    virtual int stat(const char *path, NV_Stat *st) = 0;
    virtual int unlink(const char *path);
    virtual int mkdir(const char *path);
    virtual void *opendir(const char *path);
    virtual NV_Dirent *readdir(void *handle);
    virtual int closedir(void *handle);
    virtual int rename(const char *old_path, const char *new_path);
    virtual int64_t disk_free(const char *path);
    virtual int64_t disk_space(const char *path);
    virtual bool set_mtime(const char *path, uint32_t unix_time);
    virtual bool retry_mount();
    virtual void unmount();
    virtual bool format();
    virtual FormatStatus get_format_status() const;
    // The whole file in memory, null on any failure.
    virtual FileData *load_file(const char *path);
    virtual void unload_file(FileData *file);

protected:
    ~NV_Filesystem_Backend() = default;

    // False only on the main thread while the vehicle is armed: a slow card must not
    // stall the flight loop.
    static bool file_op_allowed();

    // Where a seek from `current` lands for SEEK_SET and SEEK_CUR; false with EINVAL for
    // any other origin.
    static bool seek_target(uint32_t current, int32_t offset, int whence, int64_t &to);
    // The same, where the result must lie within 0 to `max`: false with EINVAL otherwise.
    static bool seek_within(uint32_t current, int32_t offset, int whence, uint32_t max, uint32_t &to);
    // Grows an upload held in memory to at least `size` bytes, never past `max_size`;
    // false with ENOSPC when it cannot.
    static bool reserve_upload(ExpandingString &upload, uint64_t size, uint32_t max_size);
    // Writes `count` bytes at `offset` of an upload held in memory (growing it as above)
    // and moves `offset` past them: the count, or -1 with ENOSPC.
    static int32_t write_upload(ExpandingString &upload, uint32_t &offset, const void *data, uint32_t count,
                                uint32_t max_size);
};

#pragma once

// The SD card's backend: files and directories of the FAT volume on the card, POSIX
// error numbers from the file system's results, a transparent remount (with the open
// files reopened at their positions) after a card error, and formatting on the io
// thread. One semaphore serialises all card access; the main thread of an armed vehicle
// is refused every operation but unmount and format.

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/filesystem/filesystem_backend.h"
#include "platform/fat/result.h"

namespace fat {
class File;
}

class NV_Filesystem_FATFS : public NV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_FILES = 16;  // descriptors 3..15
    static constexpr uint8_t FIRST_FD = 3;
    static constexpr uint32_t MAX_CHUNK = 4096;  // per call into a buffer DMA cannot reach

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
    int rename(const char *old_path, const char *new_path) override;
    int64_t disk_free(const char *path) override;
    int64_t disk_space(const char *path) override;
    bool set_mtime(const char *path, uint32_t unix_time) override;
    bool retry_mount() override;
    void unmount() override;
    bool format() override;
    FormatStatus get_format_status() const override { return format_status; }

    static int fatfs_to_errno(fat::Result result);
    // The symbolic name of an error number ("EIO"), null when it has none.
    static const char *strerror(int error);

private:
    struct Slot {
        fat::File *file;  // null: free
        char *path;
        bool write;
        bool read;
    };
    struct Dir;

    bool remount_file_system();
    bool check_remount();
    int new_file_descriptor(const char *path);
    fat::File *find_file(int fd);
    void free_file(int fd);
    fat::Result open_slot(Slot &slot, uint8_t creation);
    // Runs `op` on the card's volume under the lock, remounting first when needed: 0, or -1
    // with errno set from its result.
    template <typename Op>
    int volume_op(Op op);
    void format_handler();

    Slot files[MAX_FILES] = {};
    bool remount_needed = false;
    bool in_remount = false;
    bool format_registered = false;
    FormatStatus format_status = FormatStatus::NOT_STARTED;
    HAL_Semaphore sem;
};

#pragma once

// "@SYS/": reports of the running system as read-only files, generated when a file is
// opened.
//
// The reports belong to other parts of the system (the board's information pages, the
// main-loop scheduler, the CAN manager). Each owner installs its writer with set_report;
// a file without a writer comes out empty and so cannot be opened. The storage image
// comes from the board's storage driver; the flash image is installed by the flash
// driver (it is served in place, never copied).

#include <stdint.h>

#include "core/common/expanding_string.h"
#include "core/filesystem/filesystem_backend.h"

class NV_Filesystem_Sys : public NV_Filesystem_Backend {
public:
    enum class Report : uint8_t {
        THREADS,     // "threads.txt": the board's thread page
        TASKS,       // "tasks.txt": the scheduler's task statistics
        DMA,         // "dma.txt"
        MEMORY,      // "memory.txt"
        UARTS,       // "uarts.txt"
        TIMERS,      // "timers.txt"
        CAN_LOG,     // "can_log.txt"
        CAN0_STATS,  // "can0_stats.txt"
        COUNT
    };
    using ReportWriter = void (*)(ExpandingString &text);
    static void set_report(Report report, ReportWriter writer);
    // The internal flash as the processor maps it. The sectors that hold the storage
    // image (`hidden_offset`, `hidden_size` bytes from the start) read as erased: the
    // image carries the signing key.
    static void set_flash_image(const uint8_t *start, uint32_t size, uint32_t hidden_offset = 0,
                                uint32_t hidden_size = 0);

    static constexpr uint32_t STORAGE_FILE_SIZE = 15360;
    static constexpr uint32_t ESTIMATED_FILE_SIZE = 100000;

    int open(const char *path, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buffer, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *path, NV_Stat *st) override;
    void *opendir(const char *path) override;
    NV_Dirent *readdir(void *handle) override;
    int closedir(void *handle) override;

    // The name's place in the directory listing, or -1.
    static int8_t file_in_sysfs(const char *name);

private:
    static constexpr uint8_t MAX_OPEN_FILES = 4;

    // Bytes of a file that read as `fill` instead of their content.
    struct Hidden {
        uint32_t offset;
        uint32_t size;
        uint8_t fill;
    };
    struct File {
        ExpandingString *text;  // null: slot free
        uint32_t offset;
        Hidden hidden;
    };
    struct Dir {
        uint8_t index;
        NV_Dirent entry;
    };

    static void generate(uint8_t file_index, ExpandingString &text);
    static Hidden hidden_part(uint8_t file_index);
    static void blank_hidden(const File &f, uint32_t from, uint8_t *bytes, uint32_t count);
    File *file_of(int fd);

    File files[MAX_OPEN_FILES] = {};
};

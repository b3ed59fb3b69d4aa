#pragma once

// "@MISSION/": the stored mission, fence and rally points as one file each
// ("mission.dat", "fence.dat", "rally.dat"), in MAVLink mission-item form, to download
// or to replace with one file transfer.
//
// A file is a 10-byte header {magic 0x763D, mission type, options, start, count} (each
// 16 bits, little-endian) followed by 38-byte MISSION_ITEM_INT payloads in wire order.

#include <stdint.h>

#include "board/hal/semaphores.h"
#include "core/common/expanding_string.h"
#include "core/filesystem/filesystem_backend.h"
#include "mavlink/messages.h"

// The mission, fence and rally stores as these files see them. The stores and their
// item conversions belong to the navigation and ground-station libraries; the vehicle
// installs an adaptor with NV_Filesystem_Mission::set_stores.
class NV_MissionFileStores {
public:
    enum class Type : uint8_t { MISSION = 0, FENCE = 1, RALLY = 2 };

    virtual bool exists(Type type) = 0;
    // The mission's command count, the fence loader's item count, RALLY_TOTAL.
    virtual uint32_t num_items(Type type) = 0;
    // Stored item `index` as a mission item; false past the end.
    virtual bool get_item(Type type, uint32_t index, mavlink_mission_item_int_t &item) = 0;

    // Mission: the semaphore held around a whole replacement, clearing, and storing one
    // converted item (append at index == command count, else replace).
    virtual NV_HAL::Semaphore *mission_semaphore() = 0;
    virtual bool mission_clear() = 0;
    virtual bool mission_store(uint32_t index, const mavlink_mission_item_int_t &item) = 0;

    // Fence: converts every item and writes the whole fence at once.
    virtual bool fence_write(const mavlink_mission_item_int_t *items, uint16_t count) = 0;

    // Rally: truncates the list, appends one converted point.
    virtual bool rally_truncate(uint32_t count) = 0;
    virtual bool rally_append(const mavlink_mission_item_int_t &item) = 0;

protected:
    ~NV_MissionFileStores() = default;
};

class NV_Filesystem_Mission : public NV_Filesystem_Backend {
public:
    static constexpr uint16_t MAGIC = 0x763D;
    static constexpr uint8_t HEADER_SIZE = 10;
    static constexpr uint8_t ITEM_SIZE = 38;
    static constexpr uint32_t MAX_FILE_SIZE = 1048576;  // also what stat reports
    static constexpr uint32_t IDLE_CLOSE_MS = 30000;
    static constexpr uint16_t OPTION_PARTIAL = 1U << 0;
    static constexpr uint16_t MAV_CMD_DO_JUMP = 177;

    static void set_stores(NV_MissionFileStores *stores);

    int open(const char *path, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buffer, uint32_t count) override;
    int32_t write(int fd, const void *data, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *path, NV_Stat *st) override;

    static bool check_file_name(const char *name, NV_MissionFileStores::Type &type);

private:
    using Type = NV_MissionFileStores::Type;
    static constexpr uint8_t MAX_OPEN_FILES = 4;

    struct Header {
        uint16_t magic;
        uint16_t type;
        uint16_t options;
        uint16_t start;
        uint16_t num_items;
    };

    struct File {
        bool open;
        Type type;
        uint32_t offset;
        uint32_t num_items;
        ExpandingString *upload;  // only for files opened for writing
        uint32_t last_access_ms;
    };

    File *file_of(int fd);
    void release(File &f);
    void close_idle_files();
    bool upload_in_progress() const;
    static uint32_t get_num_items(Type type);
    static bool get_item(Type type, uint32_t index, uint8_t bytes[ITEM_SIZE]);
    static bool parse_header(const uint8_t *data, uint32_t length, Header &header);
    static void decode_item(const uint8_t *bytes, mavlink_mission_item_int_t &item);
    bool finish_upload(const File &f);
    static bool finish_upload_mission(const Header &header, const uint8_t *items);
    static bool finish_upload_fence(const Header &header, const uint8_t *items);
    static bool finish_upload_rally(const Header &header, const uint8_t *items);

    File files[MAX_OPEN_FILES] = {};
};

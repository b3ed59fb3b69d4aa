#pragma once

// A FAT volume on drive 0: FAT32 (also FAT12/16 volumes made elsewhere), on a
// partitioned disk or on the whole disk. Paths are relative to the root, "/" separated,
// with long names. The volume is not thread safe: its user serialises the calls.
//
// RAM: the volume holds one sector window for the FAT and directories and one name
// buffer; each open file holds its own sector buffer. Nothing is allocated except the
// work buffer of mkfs when the caller gives none.

#include <stdint.h>

#include "platform/fat/dir.h"
#include "platform/fat/disk.h"
#include "platform/fat/file.h"
#include "platform/fat/file_info.h"
#include "platform/fat/names.h"
#include "platform/fat/result.h"

namespace fat {

enum class FatType : uint8_t { kNone, kFat12, kFat16, kFat32 };

constexpr uint32_t kMaxOpenFiles = 16;

class Volume {
public:
    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Finds the volume: on the whole disk, else in the first usable partition.
    Result mount();
    // Puts what open files have written (data, sizes, chains) and what the volume holds
    // in its window on the disk, then forgets the volume: open files and directories
    // become invalid. The first failed write ends the writing (the disk may be gone).
    void unmount();
    bool mounted() const { return type_ != FatType::kNone; }
    FatType type() const { return type_; }

    // Opens a file (mode: kRead and/or kWrite with kOpenExisting, kOpenAlways or
    // kCreateAlways). A file has at most one writer beside any number of readers; an open
    // file cannot be emptied by another open, removed or renamed (FR_LOCKED).
    Result open(File& file, const char* path, uint8_t mode);
    Result opendir(Dir& dir, const char* path);
    // The entry's size, time stamp and attributes; the name is the path's last component.
    Result stat(const char* path, FileInfo& info);
    // Removes a file or an empty directory.
    Result unlink(const char* path);
    Result mkdir(const char* path);
    // Renames or moves a file or directory within the volume; the new name must be free.
    Result rename(const char* from, const char* to);
    // Sets the modification time stamp (packed like get_fattime).
    Result utime(const char* path, uint32_t fattime);

    Result free_clusters(uint32_t& count);
    uint32_t cluster_count() const { return mounted() ? fat_entries_ - 2 : 0; }
    uint32_t sectors_per_cluster() const { return sectors_per_cluster_; }

    // Formats the whole disk as one FAT32 volume and leaves it unmounted. The work buffer
    // (a multiple of 512 bytes) is allocated through ff_memalloc when null.
    Result mkfs(uint8_t* work, uint32_t work_size);

private:
    friend class File;
    friend class Dir;

    struct Entry {  // a directory entry found by name
        uint32_t dir;          // first cluster of the directory holding it
        uint32_t first_index;  // its first long-name part, or the short entry
        uint32_t index;        // the short entry
        uint32_t sector;
        uint16_t offset;
        uint8_t raw[32];
    };
    struct Target {  // the result of resolving a path
        bool root;
        bool found;
        uint32_t dir;  // directory of the last component
        Entry entry;   // when found; name_ holds the last component either way
    };
    struct OpenRecord {
        uint32_t sector;
        uint16_t offset;
        uint8_t readers;
        uint8_t writers;
        File* writer;  // the one writer, null when none
    };

    // Sectors and the window.
    Result read_sectors(uint8_t* buffer, uint32_t sector, uint32_t count);
    Result write_sectors(const uint8_t* buffer, uint32_t sector, uint32_t count);
    Result load_window(uint32_t sector);
    Result flush_window();
    Result commit();
    Result sync_disk();

    // Mounting and unmounting.
    Result write_back();
    // Forgets the volume without touching the disk: a new mount may be on another disk.
    void forget();
    Result mount_at(uint32_t start, uint32_t limit);
    void read_fsinfo();

    // The allocation table.
    uint32_t cluster_sector(uint32_t cluster) const;
    uint32_t chain_end() const;
    bool valid_cluster(uint32_t cluster) const { return cluster >= 2 && cluster < fat_entries_; }
    Result fat_get(uint32_t cluster, uint32_t& value);
    Result fat_put(uint32_t cluster, uint32_t value);
    Result next_cluster(uint32_t cluster, uint32_t& next);
    Result allocate(uint32_t previous, uint32_t& cluster);
    Result free_chain(uint32_t cluster);
    Result zero_cluster(uint32_t cluster);

    // Directories.
    uint32_t root_dir() const { return type_ == FatType::kFat32 ? root_cluster_ : 0; }
    Result dir_seek(DirPosition& pos, uint32_t start, uint32_t index);
    Result dir_next(DirPosition& pos, bool extend);
    Result dir_entry(const DirPosition& pos, uint8_t*& entry);
    Result find(uint32_t dir, Entry& entry);
    Result read_next(DirPosition& pos, FileInfo& info, bool& end);
    Result choose_short_name(uint32_t dir, ShortName& name);
    Result find_free_run(uint32_t dir, uint32_t count, uint32_t& first);
    Result add_entry(uint32_t dir, const uint8_t* raw, bool long_name, Entry& entry);
    Result create_entry(uint32_t dir, uint8_t* raw, Entry& entry);
    Result remove_entry(const Entry& entry);
    Result dir_is_empty(uint32_t cluster, bool& empty);
    Result resolve(const char* path, Target& target, uint32_t forbidden_dir = 0);
    // Resolves a path that must name an existing file or directory (not the root) of the
    // mounted volume, which must also be writable for a `change`.
    Result resolve_existing(const char* path, bool change, Target& target);
    uint32_t entry_cluster(const uint8_t* raw) const;
    void set_entry_cluster(uint8_t* raw, uint32_t cluster) const;
    Result make_dir_cluster(uint32_t parent, uint32_t fattime, uint32_t& cluster);
    Result point_parent(uint32_t dir_cluster, uint32_t parent);

    // Open files.
    // A writer is noted so that unmount can sync it.
    Result lock(const Entry& entry, File* writer, uint8_t& slot);
    void unlock(uint8_t slot, bool write);
    bool is_open(const Entry& entry) const;
    Result check_writable() const;

    FatType type_ = FatType::kNone;
    bool write_protected_ = false;
    uint32_t mount_id_ = 0;
    uint32_t volume_start_ = 0;
    uint32_t fat_start_ = 0;
    uint32_t fat_size_ = 0;
    uint8_t fat_copies_ = 0;  // copies kept in step
    uint8_t sectors_per_cluster_ = 0;
    uint32_t fat_entries_ = 0;  // clusters + 2
    uint32_t root_sector_ = 0;  // fixed root of FAT12/16
    uint32_t root_entries_ = 0;
    uint32_t root_cluster_ = 0;  // FAT32 root
    uint32_t data_start_ = 0;
    uint32_t fsinfo_sector_ = 0;  // 0: none
    uint32_t free_count_ = 0;     // kUnknown when not known
    uint32_t last_allocated_ = 0;
    bool fsinfo_dirty_ = false;

    uint32_t window_sector_ = 0;
    bool window_dirty_ = false;
    uint8_t window_[kSectorSize] = {};

    uint16_t name_[kMaxNameLength + 1] = {};
    uint32_t name_length_ = 0;

    OpenRecord open_[kMaxOpenFiles] = {};
};

}  // namespace fat

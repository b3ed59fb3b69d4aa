#pragma once

// Directory positions and open directories.

#include <stdint.h>

#include "platform/fat/file_info.h"
#include "platform/fat/result.h"

namespace fat {

class Volume;

// A place in a directory: the directory's first cluster (0 for the fixed root of a
// FAT12/16 volume), the entry number, and the cluster and sector that hold it.
struct DirPosition {
    uint32_t start = 0;
    uint32_t cluster = 0;
    uint32_t sector = 0;
    uint32_t index = 0;
};

// An open directory. The object belongs to the caller; Volume::opendir fills it.
class Dir {
public:
    // The next entry ("." and ".." are skipped); at the end FR_OK with an empty name.
    Result read(FileInfo& info);
    Result close();
    bool is_open() const { return volume_ != nullptr; }

private:
    friend class Volume;

    Volume* volume_ = nullptr;
    uint32_t mount_id_ = 0;
    DirPosition position_;
    bool ended_ = false;
};

}  // namespace fat

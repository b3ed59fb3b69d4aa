#pragma once

// Result codes of every file-system call. The numbers are part of the interface:
// the file backend maps them to errno values.

#include <stdint.h>

namespace fat {

enum Result : uint8_t {
    FR_OK = 0,                  // done
    FR_DISK_ERR = 1,            // a sector read or write failed
    FR_INT_ERR = 2,             // the volume's structures are inconsistent
    FR_NOT_READY = 3,           // the disk did not initialise
    FR_NO_FILE = 4,             // the last path component does not exist
    FR_NO_PATH = 5,             // a directory on the path does not exist
    FR_INVALID_NAME = 6,        // the path is malformed
    FR_DENIED = 7,              // refused: read-only, directory, not empty, or volume full
    FR_EXIST = 8,               // the name already exists
    FR_INVALID_OBJECT = 9,      // the file or directory object is not open on this mount
    FR_WRITE_PROTECTED = 10,    // the disk is write protected
    FR_INVALID_DRIVE = 11,      // no such drive
    FR_NOT_ENABLED = 12,        // the volume is not mounted
    FR_NO_FILESYSTEM = 13,      // no FAT volume found
    FR_MKFS_ABORTED = 14,       // the disk cannot hold a volume
    FR_TIMEOUT = 15,            // not used by this implementation
    FR_LOCKED = 16,             // the file is open elsewhere in a conflicting way
    FR_NOT_ENOUGH_CORE = 17,    // a work buffer could not be allocated
    FR_TOO_MANY_OPEN_FILES = 18,
    FR_INVALID_PARAMETER = 19,
};

}  // namespace fat

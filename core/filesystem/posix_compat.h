#pragma once

// The numbers of the file interface: error numbers, open flags and seek origins with the
// values of the board's C library. They are written into replies to ground stations,
// so they must not change with the C library of the machine the code is built on.

#include <stdint.h>

constexpr int NV_EPERM = 1;
constexpr int NV_ENOENT = 2;
constexpr int NV_EIO = 5;
constexpr int NV_ENXIO = 6;
constexpr int NV_EBADF = 9;
constexpr int NV_ENOMEM = 12;
constexpr int NV_EACCES = 13;
constexpr int NV_EBUSY = 16;
constexpr int NV_EEXIST = 17;
constexpr int NV_ENODEV = 19;
constexpr int NV_EINVAL = 22;
constexpr int NV_ENFILE = 23;
constexpr int NV_EMFILE = 24;
constexpr int NV_ENOSPC = 28;
constexpr int NV_EROFS = 30;
constexpr int NV_ERANGE = 34;
constexpr int NV_EBADMSG = 77;

constexpr int NV_O_RDONLY = 0;
constexpr int NV_O_WRONLY = 1;
constexpr int NV_O_RDWR = 2;
constexpr int NV_O_ACCMODE = 3;
constexpr int NV_O_APPEND = 0x0008;
constexpr int NV_O_CREAT = 0x0200;
constexpr int NV_O_TRUNC = 0x0400;

constexpr int NV_SEEK_SET = 0;
constexpr int NV_SEEK_CUR = 1;
constexpr int NV_SEEK_END = 2;

// File mode bits of stat.
constexpr uint32_t NV_S_IFDIR = 0x4000;
constexpr uint32_t NV_S_IFREG = 0x8000;

// Directory entry types of readdir.
constexpr uint8_t NV_DT_REG = 0;
constexpr uint8_t NV_DT_DIR = 1;

// What stat reports.
struct NV_Stat {
    uint32_t size;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    int64_t atime;
    int64_t mtime;
    int64_t ctime;
};

// One entry of a directory listing.
struct NV_Dirent {
    char d_name[256];
    uint8_t d_type;
};

// Sets the caller-visible error number.
void nv_set_errno(int error);

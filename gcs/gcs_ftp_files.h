#pragma once

#include "gcs/gcs_ftp.h"

// The file transfer's files: the board's file system, with the SD card and the virtual
// directories.
class GCS_FTP_BoardFiles final : public GCS_FTP::Files {
public:
    int open(const char *path, int flags) override;
    int close(int fd) override;
    int32_t read(int fd, void *buffer, uint32_t count) override;
    int32_t write(int fd, const void *data, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *path, NV_Stat *st) override;
    int unlink(const char *path) override;
    int mkdir(const char *path) override;
    int rename(const char *old_path, const char *new_path) override;
    void *opendir(const char *path) override;
    NV_Dirent *readdir(void *dir) override;
    int closedir(void *dir) override;
    bool crc32(const char *path, uint32_t &checksum) override;
};

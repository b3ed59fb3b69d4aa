/*
 * Passes the file transfer's calls straight to the board's file system behind NV::FS() and hands
 * the results back unchanged. Nothing is stored or checked here: descriptors and directory handles
 * come from the file system, and the caller has to give them back through close and closedir.
 */
#include "gcs/gcs_ftp_files.h"

#include "core/filesystem/filesystem.h"

int GCS_FTP_BoardFiles::open(const char *path, int flags)
{
    return NV::FS().open(path, flags);
}

int GCS_FTP_BoardFiles::close(int fd)
{
    return NV::FS().close(fd);
}

int32_t GCS_FTP_BoardFiles::read(int fd, void *buffer, uint32_t count)
{
    return NV::FS().read(fd, buffer, count);
}

int32_t GCS_FTP_BoardFiles::write(int fd, const void *data, uint32_t count)
{
    return NV::FS().write(fd, data, count);
}

int32_t GCS_FTP_BoardFiles::lseek(int fd, int32_t offset, int whence)
{
    return NV::FS().lseek(fd, offset, whence);
}

int GCS_FTP_BoardFiles::stat(const char *path, NV_Stat *st)
{
    return NV::FS().stat(path, st);
}

int GCS_FTP_BoardFiles::unlink(const char *path)
{
    return NV::FS().unlink(path);
}

int GCS_FTP_BoardFiles::mkdir(const char *path)
{
    return NV::FS().mkdir(path);
}

int GCS_FTP_BoardFiles::rename(const char *old_path, const char *new_path)
{
    return NV::FS().rename(old_path, new_path);
}

void *GCS_FTP_BoardFiles::opendir(const char *path)
{
    return NV::FS().opendir(path);
}

NV_Dirent *GCS_FTP_BoardFiles::readdir(void *dir)
{
    // The interface carries a directory as a bare pointer, so the cast is only valid for a handle
    // that came from opendir above, not yet closed.
    return NV::FS().readdir(static_cast<NV_Filesystem::DirHandle *>(dir));
}

int GCS_FTP_BoardFiles::closedir(void *dir)
{
    return NV::FS().closedir(static_cast<NV_Filesystem::DirHandle *>(dir));
}

bool GCS_FTP_BoardFiles::crc32(const char *path, uint32_t &checksum)
{
    return NV::FS().crc32(path, checksum);
}

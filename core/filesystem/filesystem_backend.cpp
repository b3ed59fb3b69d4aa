/*
 * Supplies the default behaviour of a file tree and the helpers its implementations share. A
 * backend has to provide open, close, read, lseek and stat; the other operations refuse, do
 * nothing or report a neutral value until overridden. The default load_file() is built from the
 * backend's own stat(), open(), read() and close(), and pairs with unload_file(), which the
 * FileData destructor calls.
 */
#include "core/filesystem/filesystem_backend.h"

#include <errno.h>
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/common/expanding_string.h"

void nv_set_errno(int error)
{
    errno = error;
}

// The backend must outlive the data it loaded, since it does the freeing.
FileData::~FileData()
{
    backend.unload_file(this);
}

int32_t NV_Filesystem_Backend::write(int, const void *, uint32_t)
{
    return -1;
}

// Succeeds, because a backend that keeps the default write() has nothing to flush.
int NV_Filesystem_Backend::fsync(int)
{
    return 0;
}

int NV_Filesystem_Backend::unlink(const char *)
{
    return -1;
}

int NV_Filesystem_Backend::mkdir(const char *)
{
    return -1;
}

void *NV_Filesystem_Backend::opendir(const char *)
{
    return nullptr;
}

NV_Dirent *NV_Filesystem_Backend::readdir(void *)
{
    return nullptr;
}

int NV_Filesystem_Backend::closedir(void *)
{
    return -1;
}

int NV_Filesystem_Backend::rename(const char *, const char *)
{
    return -1;
}

int64_t NV_Filesystem_Backend::disk_free(const char *)
{
    return 0;
}

int64_t NV_Filesystem_Backend::disk_space(const char *)
{
    return 0;
}

bool NV_Filesystem_Backend::set_mtime(const char *, uint32_t)
{
    return false;
}

bool NV_Filesystem_Backend::retry_mount()
{
    return true;
}

void NV_Filesystem_Backend::unmount() {}

bool NV_Filesystem_Backend::format()
{
    return false;
}

NV_Filesystem_Backend::FormatStatus NV_Filesystem_Backend::get_format_status() const
{
    return FormatStatus::NOT_STARTED;
}

bool NV_Filesystem_Backend::file_op_allowed()
{
    return !(hal.util->get_soft_armed() && hal.scheduler->in_main_thread());
}

bool NV_Filesystem_Backend::seek_target(uint32_t current, int32_t offset, int whence, int64_t &to)
{
    if (whence == NV_SEEK_SET) {
        to = offset;
    } else if (whence == NV_SEEK_CUR) {
        // Widened first, so 4294967295 plus 1 gives 4294967296 instead of wrapping to 0.
        to = int64_t(current) + offset;
    } else {
        nv_set_errno(NV_EINVAL);
        return false;
    }
    return true;
}

bool NV_Filesystem_Backend::seek_within(uint32_t current, int32_t offset, int whence, uint32_t max, uint32_t &to)
{
    int64_t target = 0;
    if (!seek_target(current, offset, whence, target)) {
        return false;
    }
    // Landing exactly on the maximum is allowed: with 100, a move of 10 from 90 succeeds and one
    // of 11 fails.
    if (target < 0 || target > int64_t(max)) {
        nv_set_errno(NV_EINVAL);
        return false;
    }
    to = uint32_t(target);
    return true;
}

bool NV_Filesystem_Backend::reserve_upload(ExpandingString &upload, uint64_t size, uint32_t max_size)
{
    // The limit is tested first, so the narrowing cast loses nothing. An upload of 100 bytes asked
    // to hold 150 grows by 50; asked to hold 80 it stays as it is.
    if (size > max_size || (size > upload.get_length() && !upload.append(nullptr, uint32_t(size) - upload.get_length()))) {
        nv_set_errno(NV_ENOSPC);
        return false;
    }
    return true;
}

int32_t NV_Filesystem_Backend::write_upload(ExpandingString &upload, uint32_t &offset, const void *data,
                                            uint32_t count, uint32_t max_size)
{
    const uint64_t end = uint64_t(offset) + count;
    if (!reserve_upload(upload, end, max_size)) {
        return -1;
    }
    // The buffer address is fetched after growing, so no pointer from before a reallocation is
    // used. On failure the offset has not moved.
    memcpy(const_cast<char *>(upload.get_string()) + offset, data, count);
    offset = uint32_t(end);
    return int32_t(count);
}

FileData *NV_Filesystem_Backend::load_file(const char *path)
{
    NV_Stat st;
    if (stat(path, &st) != 0) {
        return nullptr;
    }
    FileData *fd = new FileData(*this);
    if (fd == nullptr) {
        return nullptr;
    }
    // At least one byte, so that an empty file still has a buffer to free.
    uint8_t *data = new uint8_t[st.size > 0 ? st.size : 1];
    if (data == nullptr) {
        delete fd;
        return nullptr;
    }
    // Handed over before the file is opened, so that deleting the FileData on a later failure
    // frees the buffer too.
    fd->data = data;
    const int file = open(path, NV_O_RDONLY);
    if (file < 0) {
        delete fd;
        return nullptr;
    }
    const int32_t n = read(file, data, st.size);
    close(file);
    // A short read is a failure, so a backend whose stat() size differs from what read() delivers
    // needs its own load_file().
    if (n != int32_t(st.size)) {
        delete fd;
        return nullptr;
    }
    fd->length = st.size;
    return fd;
}

// Matches the new[] in load_file(); a backend that gets its data another way must override both.
void NV_Filesystem_Backend::unload_file(FileData *file)
{
    if (file != nullptr) {
        delete[] file->data;
        file->data = nullptr;
    }
}

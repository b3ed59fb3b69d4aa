/*
 * Serves whole files from memory: open unpacks a file into a heap buffer held by a slot of files,
 * read and lseek move an offset over that buffer, and close frees it. Directory handles are slots
 * of dirs, each with its own copy of the path and a position in the embedded file table. A
 * non-null pointer marks a slot as taken, so a slot is released by clearing it. Write, unlink and
 * mkdir fail with NV_EROFS.
 */
#include "core/filesystem/filesystem_romfs.h"

#include <string.h>

#include "core/common/string_util.h"
#include "core/filesystem/romfs.h"

NV_Filesystem_ROMFS::File *NV_Filesystem_ROMFS::file_of(int fd)
{
    // The range test comes first so that an out-of-range descriptor never indexes the table.
    if (fd < 0 || fd >= MAX_OPEN_FILES || files[fd].data == nullptr) {
        nv_set_errno(NV_EBADF);
        return nullptr;
    }
    return &files[fd];
}

int NV_Filesystem_ROMFS::open(const char *path, int flags, bool)
{
    if ((flags & NV_O_ACCMODE) != NV_O_RDONLY) {
        nv_set_errno(NV_EROFS);
        return -1;
    }
    for (uint8_t i = 0; i < MAX_OPEN_FILES; i++) {
        if (files[i].data != nullptr) {
            continue;
        }
        // On failure the slot's data stays null, so the slot remains free. An empty file still
        // yields a non-null buffer and opens normally.
        files[i].data = NV_ROMFS::find_decompress(path, files[i].size);
        if (files[i].data == nullptr) {
            nv_set_errno(NV_ENOENT);
            return -1;
        }
        files[i].offset = 0;
        return i;
    }
    nv_set_errno(NV_ENFILE);
    return -1;
}

int NV_Filesystem_ROMFS::close(int fd)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    NV_ROMFS::free(f->data);
    f->data = nullptr;
    return 0;
}

int32_t NV_Filesystem_ROMFS::read(int fd, void *buffer, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    // Cannot wrap, because open and lseek keep offset at or below size. At the end of the file
    // left is 0 and read returns 0.
    const uint32_t left = f->size - f->offset;
    if (count > left) {
        count = left;
    }
    memcpy(buffer, f->data + f->offset, count);
    f->offset += count;
    return int32_t(count);
}

int32_t NV_Filesystem_ROMFS::write(int, const void *, uint32_t)
{
    nv_set_errno(NV_EROFS);
    return -1;
}

int NV_Filesystem_ROMFS::fsync(int)
{
    return 0;
}

int32_t NV_Filesystem_ROMFS::lseek(int fd, int32_t offset, int whence)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    switch (whence) {
    case NV_SEEK_SET:
        if (offset < 0) {
            nv_set_errno(NV_EINVAL);
            return -1;
        }
        f->offset = uint32_t(offset) < f->size ? uint32_t(offset) : f->size;
        break;
    case NV_SEEK_CUR: {
        // Summed in 64 bits so that a negative result is seen before clamping. With size 100 and
        // offset 40, a step of 80 lands on 100 and a step of -50 on 0.
        const int64_t to = int64_t(f->offset) + offset;
        f->offset = to < 0 ? 0 : (to > int64_t(f->size) ? f->size : uint32_t(to));
        break;
    }
    case NV_SEEK_END:
        f->offset = f->size;
        break;
    default:
        break;
    }
    return int32_t(f->offset);
}

int NV_Filesystem_ROMFS::stat(const char *path, NV_Stat *st)
{
    uint32_t size = 0;
    // The size is obtained by unpacking the whole file, so stat briefly needs as much heap as open
    // does.
    const uint8_t *data = NV_ROMFS::find_decompress(path, size);
    if (data == nullptr) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    NV_ROMFS::free(data);
    memset(st, 0, sizeof(*st));
    st->size = size;
    return 0;
}

int NV_Filesystem_ROMFS::unlink(const char *)
{
    nv_set_errno(NV_EROFS);
    return -1;
}

int NV_Filesystem_ROMFS::mkdir(const char *)
{
    nv_set_errno(NV_EROFS);
    return -1;
}

void *NV_Filesystem_ROMFS::opendir(const char *path)
{
    for (Dir &d : dirs) {
        if (d.path != nullptr) {
            continue;
        }
        const size_t n = strlen(path);
        d.path = new char[n + 1];
        if (d.path == nullptr) {
            nv_set_errno(NV_ENOMEM);
            return nullptr;
        }
        memcpy(d.path, path, n + 1);
        d.index = 0;
        return &d;
    }
    nv_set_errno(NV_ENFILE);
    return nullptr;
}

NV_Dirent *NV_Filesystem_ROMFS::readdir(void *handle)
{
    for (Dir &d : dirs) {
        // The handle is only compared with the slot addresses and not dereferenced, so a stale or
        // foreign pointer ends in NV_EBADF.
        if (&d != handle || d.path == nullptr) {
            continue;
        }
        const char *name = NV_ROMFS::dir_list(d.path, d.index);
        if (name == nullptr) {
            return nullptr;
        }
        // Drops the directory and its slash: for path "abc" skip is 4, and "abc/x.txt" is listed
        // as "x.txt".
        const size_t skip = strlen(d.path) + 1;
        strncpy_noterm(d.entry.d_name, name + skip, sizeof(d.entry.d_name) - 1);
        // A name that fills the field is copied without a terminator, so the last byte is set
        // here.
        d.entry.d_name[sizeof(d.entry.d_name) - 1] = 0;
        d.entry.d_type = NV_DT_REG;
        return &d.entry;
    }
    nv_set_errno(NV_EBADF);
    return nullptr;
}

int NV_Filesystem_ROMFS::closedir(void *handle)
{
    for (Dir &d : dirs) {
        if (&d == handle && d.path != nullptr) {
            delete[] d.path;
            d.path = nullptr;
            return 0;
        }
    }
    nv_set_errno(NV_EBADF);
    return -1;
}

int64_t NV_Filesystem_ROMFS::disk_free(const char *)
{
    return 0;
}

int64_t NV_Filesystem_ROMFS::disk_space(const char *)
{
    return 0;
}

bool NV_Filesystem_ROMFS::set_mtime(const char *, uint32_t)
{
    return false;
}

FileData *NV_Filesystem_ROMFS::load_file(const char *path)
{
    FileData *fd = new FileData(*this);
    if (fd == nullptr) {
        return nullptr;
    }
    uint32_t size = 0;
    // The buffer now belongs to the FileData and is released through unload_file.
    fd->data = NV_ROMFS::find_decompress(path, size);
    if (fd->data == nullptr) {
        delete fd;
        return nullptr;
    }
    fd->length = size;
    return fd;
}

void NV_Filesystem_ROMFS::unload_file(FileData *file)
{
    if (file != nullptr) {
        NV_ROMFS::free(file->data);
        // Cleared so that a second unload of the same object frees nothing. The FileData itself is
        // not deleted here.
        file->data = nullptr;
    }
}

/*
 * Finds embedded files by exact name and unpacks them into heap buffers that the caller owns and
 * returns through free. find_file instead exposes the compressed bytes in place, and those must
 * not be passed to free.
 */
#include "core/filesystem/romfs.h"

#include <string.h>

#include "core/crc/crc.h"
#include "core/filesystem/romfs_files.h"
#include "core/inflate/inflate.h"

const NV_ROMFS::embedded_file *NV_ROMFS::find(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const embedded_file &f : romfs_files) {
        if (strcmp(name, f.filename) == 0) {
            return &f;
        }
    }
    return nullptr;
}

const uint8_t *NV_ROMFS::find_file(const char *name, uint32_t &size, uint32_t &crc)
{
    const embedded_file *f = find(name);
    if (f == nullptr) {
        return nullptr;
    }
    size = f->compressed_size;
    // This checksum covers the unpacked content, as decompress shows, while size is the compressed
    // length.
    crc = f->crc;
    return f->contents;
}

const uint8_t *NV_ROMFS::find_decompress(const char *name, uint32_t &size)
{
    const embedded_file *f = find(name);
    return f == nullptr ? nullptr : decompress(*f, size);
}

const uint8_t *NV_ROMFS::decompress(const embedded_file &file, uint32_t &size)
{
    uint32_t decompressed_size = 0;
    // UINT32_MAX is refused because adding 1 for the terminator would wrap to a zero-length
    // allocation.
    if (!NV_Inflate::gzip_size(file.contents, file.compressed_size, decompressed_size) ||
        decompressed_size == UINT32_MAX) {
        return nullptr;
    }
    uint8_t *buf = new uint8_t[decompressed_size + 1];
    if (buf == nullptr) {
        return nullptr;
    }
    NV_Inflate *inflater = new NV_Inflate;
    if (inflater == nullptr) {
        delete[] buf;
        return nullptr;
    }
    size_t written = 0;
    const NV_Inflate::Result r =
        inflater->inflate_gzip(file.contents, file.compressed_size, buf, decompressed_size, written);
    delete inflater;
    if (r != NV_Inflate::Result::OK || written != decompressed_size ||
        crc32_small(0, buf, decompressed_size) != file.crc) {
        delete[] buf;
        return nullptr;
    }
    // Lets text be used as a C string; the extra byte is not counted in size.
    buf[decompressed_size] = 0;
    size = decompressed_size;
    return buf;
}

void NV_ROMFS::free(const uint8_t *data)
{
    delete[] data;
}

const char *NV_ROMFS::dir_list(const char *directory, uint16_t &index)
{
    const size_t dlen = strlen(directory);
    for (; index < sizeof(romfs_files) / sizeof(romfs_files[0]); index++) {
        const char *name = romfs_files[index].filename;
        // The slash test keeps directory "ab" from matching "abc/x".
        if (strncmp(name, directory, dlen) == 0 && name[dlen] == '/') {
            // Stepping past the match lets the next call resume after it.
            return romfs_files[index++].filename;
        }
    }
    return nullptr;
}

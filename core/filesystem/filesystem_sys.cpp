/*
 * Presents live system data as read-only files. Opening a name finds its index in the list, lets
 * generate fill or attach an ExpandingString, and stores that with the byte range to hide; read
 * then copies from it and blanks the hidden range in the caller's buffer. Report writers and the
 * flash description are shared by all instances and have to be installed before the files that
 * depend on them can be opened. Directory handles are separate heap objects that closedir deletes.
 */
#include "core/filesystem/filesystem_sys.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/storage.h"
#include "core/storage/storage_manager.h"

namespace {

// The directory listing, in order.
const char *const sysfs_file_list[] = {
    "threads.txt", "tasks.txt",      "dma.txt",        "memory.txt",     "uarts.txt",   "timers.txt",
    "can_log.txt", "can0_stats.txt", "can1_stats.txt", "crash_dump.bin", "storage.bin", "flash.bin",
};
constexpr uint8_t FILE_COUNT = sizeof(sysfs_file_list) / sizeof(sysfs_file_list[0]);
// The first eight names must stay in the order of the Report enum, because a report's value is
// used directly as its file index.
constexpr uint8_t REPORT_FILES = uint8_t(NV_Filesystem_Sys::Report::COUNT);  // the first entries
// This and FLASH_FILE are positions in sysfs_file_list and must move with their names; hidden_part
// also selects by them, so a mismatch would leave the secret bytes readable.
constexpr uint8_t STORAGE_FILE = 10;
constexpr uint8_t FLASH_FILE = 11;

NV_Filesystem_Sys::ReportWriter report_writers[REPORT_FILES];
const uint8_t *flash_start;
uint32_t flash_size;
uint32_t flash_hidden_offset;
uint32_t flash_hidden_size;
constexpr uint8_t ERASED_FLASH = 0xFF;

}  // namespace

void NV_Filesystem_Sys::set_report(Report report, ReportWriter writer)
{
    // COUNT and anything above it would index past the end of report_writers.
    if (report < Report::COUNT) {
        report_writers[uint8_t(report)] = writer;
    }
}

void NV_Filesystem_Sys::set_flash_image(const uint8_t *start, uint32_t size, uint32_t hidden_offset,
                                        uint32_t hidden_size)
{
    // Only the pointer is kept, so the image must stay mapped while it can be read. Files already
    // open keep the range they were opened with.
    flash_start = start;
    flash_size = size;
    flash_hidden_offset = hidden_offset;
    flash_hidden_size = hidden_size;
}

NV_Filesystem_Sys::Hidden NV_Filesystem_Sys::hidden_part(uint8_t file_index)
{
    if (file_index == STORAGE_FILE) {
        return {StorageManager::keys_secret_image_offset(), StorageManager::KEYS_SECRET_SIZE, 0};
    }
    if (file_index == FLASH_FILE) {
        return {flash_hidden_offset, flash_hidden_size, ERASED_FLASH};
    }
    // A size of zero hides nothing: the end of the range is then 0, and blank_hidden finds no
    // overlap.
    return {0, 0, 0};
}

// `bytes` were read from `from` of the file.
void NV_Filesystem_Sys::blank_hidden(const File &f, uint32_t from, uint8_t *bytes, uint32_t count)
{
    // Intersects the bytes just read with the hidden range. If 20 bytes are hidden from 100 and 20
    // were read from 90, start is 100 and end is 110, so bytes 10 to 19 of the buffer are filled.
    // The ends are 64-bit so that offset plus size cannot wrap.
    const uint64_t start = from > f.hidden.offset ? from : f.hidden.offset;
    const uint64_t end_read = uint64_t(from) + count;
    const uint64_t end_hidden = uint64_t(f.hidden.offset) + f.hidden.size;
    const uint64_t end = end_read < end_hidden ? end_read : end_hidden;
    if (start < end) {
        memset(bytes + (start - from), f.hidden.fill, size_t(end - start));
    }
}

int8_t NV_Filesystem_Sys::file_in_sysfs(const char *name)
{
    for (uint8_t i = 0; i < FILE_COUNT; i++) {
        if (strcmp(name, sysfs_file_list[i]) == 0) {
            return int8_t(i);
        }
    }
    return -1;
}

void NV_Filesystem_Sys::generate(uint8_t file_index, ExpandingString &text)
{
    if (file_index < REPORT_FILES) {
        if (report_writers[file_index] != nullptr) {
            report_writers[file_index](text);
        }
        return;
    }
    if (file_index == STORAGE_FILE) {
        void *ptr = nullptr;
        size_t size = 0;
        if (hal.storage != nullptr && hal.storage->get_storage_ptr(ptr, size)) {
            // The length is set along with the buffer, so the whole image counts as file content.
            text.set_buffer(static_cast<char *>(ptr), uint32_t(size), uint32_t(size));
        }
    } else if (file_index == FLASH_FILE && flash_start != nullptr) {
        // Read-only in place: the text is never written to, grown or freed.
        text.set_buffer(const_cast<char *>(reinterpret_cast<const char *>(flash_start)), flash_size, flash_size);
    }
    // "can1_stats.txt" and "crash_dump.bin" have no content on this board.
}

NV_Filesystem_Sys::File *NV_Filesystem_Sys::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || files[fd].text == nullptr) {
        nv_set_errno(NV_EBADF);
        return nullptr;
    }
    return &files[fd];
}

int NV_Filesystem_Sys::open(const char *path, int flags, bool)
{
    if ((flags & NV_O_ACCMODE) != NV_O_RDONLY) {
        nv_set_errno(NV_EROFS);
        return -1;
    }
    int fd = -1;
    for (uint8_t i = 0; i < MAX_OPEN_FILES; i++) {
        if (files[i].text == nullptr) {
            fd = i;
            break;
        }
    }
    if (fd < 0) {
        nv_set_errno(NV_ENFILE);
        return -1;
    }
    ExpandingString *text = new ExpandingString;
    if (text == nullptr) {
        nv_set_errno(NV_ENOMEM);
        return -1;
    }
    const int8_t index = file_in_sysfs(path);
    if (index < 0) {
        delete text;
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    // A report is produced once, here, so later reads and seeks on this descriptor work on the
    // same text.
    generate(uint8_t(index), *text);
    if (text->get_length() == 0) {
        // The error is chosen before the delete because it depends on the state of text.
        nv_set_errno(text->has_failed_allocation() ? NV_ENOMEM : NV_ENOENT);
        delete text;
        return -1;
    }
    files[fd].text = text;
    files[fd].offset = 0;
    // Recorded per descriptor, since read no longer knows which name was opened.
    files[fd].hidden = hidden_part(uint8_t(index));
    return fd;
}

int NV_Filesystem_Sys::close(int fd)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    delete f->text;
    f->text = nullptr;
    return 0;
}

int32_t NV_Filesystem_Sys::read(int fd, void *buffer, uint32_t count)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    const uint32_t length = f->text->get_length();
    // Gives 0 instead of wrapping if the offset is not below the length.
    const uint32_t left = f->offset < length ? length - f->offset : 0;
    if (count > left) {
        count = left;
    }
    memcpy(buffer, f->text->get_string() + f->offset, count);
    // Must come before the offset advances, as blanking needs the position these bytes were read
    // from. The source is left untouched, which matters for images served in place.
    blank_hidden(*f, f->offset, static_cast<uint8_t *>(buffer), count);
    f->offset += count;
    return int32_t(count);
}

int32_t NV_Filesystem_Sys::lseek(int fd, int32_t offset, int whence)
{
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    const int64_t length = f->text->get_length();
    int64_t to = 0;
    if (!seek_target(f->offset, offset, whence, to)) {
        return -1;
    }
    // Targets outside the file are clamped rather than refused: with length 100, a target of 150
    // becomes 100 and -5 becomes 0.
    f->offset = uint32_t(to < 0 ? 0 : (to > length ? length : to));
    return int32_t(f->offset);
}

int NV_Filesystem_Sys::stat(const char *path, NV_Stat *st)
{
    if (path == nullptr || path[0] == '\0') {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        return 0;
    }
    if (path[0] == '/') {
        path++;
    }
    const int8_t index = file_in_sysfs(path);
    if (index < 0) {
        nv_set_errno(NV_ENOENT);
        return -1;
    }
    // Nothing is generated for stat, so sizes other than the storage image's are a fixed estimate;
    // the real end is found by reading until 0 bytes come back.
    st->size = index == STORAGE_FILE ? STORAGE_FILE_SIZE : ESTIMATED_FILE_SIZE;
    return 0;
}

void *NV_Filesystem_Sys::opendir(const char *path)
{
    // The listing is flat, so only the empty path can be opened.
    if (path == nullptr || path[0] != '\0') {
        nv_set_errno(NV_ENOENT);
        return nullptr;
    }
    Dir *d = new Dir;
    if (d == nullptr) {
        nv_set_errno(NV_ENOMEM);
        return nullptr;
    }
    d->index = 0;
    return d;
}

NV_Dirent *NV_Filesystem_Sys::readdir(void *handle)
{
    Dir *d = static_cast<Dir *>(handle);
    // The end of the listing and a null handle both return null without setting an error number.
    if (d == nullptr || d->index >= FILE_COUNT) {
        return nullptr;
    }
    strncpy(d->entry.d_name, sysfs_file_list[d->index++], sizeof(d->entry.d_name) - 1);
    // strncpy adds no terminator when the name fills the space it was given.
    d->entry.d_name[sizeof(d->entry.d_name) - 1] = 0;
    d->entry.d_type = NV_DT_REG;
    return &d->entry;
}

int NV_Filesystem_Sys::closedir(void *handle)
{
    // Also ends the life of the entry last returned by readdir. Deleting a null handle does
    // nothing.
    delete static_cast<Dir *>(handle);
    return 0;
}

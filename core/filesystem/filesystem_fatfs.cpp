/*
 * Serves the SD card's files through a table of slots, each holding an open file, a copy of its
 * path and its access mode. Most calls first refuse an armed main thread, then take the semaphore
 * and complete any pending remount before touching the volume. After a disk error some calls
 * remount the card and try once more; the remount reopens the files from their slots, so
 * descriptors stay valid. Formatting is only requested by the caller and runs later in an I/O
 * process.
 */
#include "core/filesystem/filesystem_fatfs.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "board/common/memory.h"
#include "board/common/sdcard.h"
#include "board/common/time_base.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/common/utc_time.h"
#include "platform/fat/dir.h"
#include "platform/fat/file.h"
#include "platform/fat/volume.h"

using fat::Result;

namespace {

constexpr uint16_t DISK_ERROR_RETRY_DELAY_MS = 100;
constexpr uint32_t REMOUNT_EXPECTED_DELAY_MS = 3000;
constexpr uint32_t OWNER_ID = 1000;
constexpr uint32_t MODE_READ_ONLY = 0555;
constexpr uint32_t MODE_READ_WRITE = 0777;

// Seconds since 1970 of a FAT date and time (years from 1980, 2-second units).
int64_t fat_to_unix(uint16_t date, uint16_t time)
{
    struct tm t {};
    // The C library counts years from 1900 and months from 0. The date 0x586F holds year 44, month
    // 3 and day 15, giving tm_year 124, tm_mon 2 and tm_mday 15: 15 March 2024.
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    // The time 0x63CA holds 12 hours, 30 minutes and 10 two-second units, so 12:30:20.
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
    return nv_mktime(t);
}

// The caller owns the copy and frees it with delete[]. Null when there is no memory.
char *copy_string(const char *s)
{
    const size_t n = strlen(s) + 1;
    char *copy = new char[n];
    if (copy != nullptr) {
        memcpy(copy, s, n);
    }
    return copy;
}

}  // namespace

// The entry lives in the handle because readdir() returns a pointer to it. It holds until the next
// readdir() on the same handle or its closedir().
struct NV_Filesystem_FATFS::Dir {
    fat::Dir dir;
    NV_Dirent entry;
};

int NV_Filesystem_FATFS::fatfs_to_errno(Result result)
{
    switch (result) {
    case fat::FR_OK:
        return 0;
    case fat::FR_DISK_ERR:
        return NV_EIO;
    case fat::FR_INT_ERR:
        return NV_EPERM;
    case fat::FR_NOT_READY:
    case fat::FR_TIMEOUT:
    case fat::FR_LOCKED:
        return NV_EBUSY;
    case fat::FR_NO_FILE:
    case fat::FR_NO_PATH:
        return NV_ENOENT;
    case fat::FR_INVALID_NAME:
    case fat::FR_INVALID_OBJECT:
    case fat::FR_MKFS_ABORTED:
    case fat::FR_INVALID_PARAMETER:
        return NV_EINVAL;
    case fat::FR_DENIED:
        return NV_EACCES;
    case fat::FR_EXIST:
        return NV_EEXIST;
    case fat::FR_WRITE_PROTECTED:
        return NV_EROFS;
    case fat::FR_INVALID_DRIVE:
    case fat::FR_NO_FILESYSTEM:
        return NV_ENXIO;
    case fat::FR_NOT_ENABLED:
        return NV_ENODEV;  // no card mounted: not a full card
    case fat::FR_NOT_ENOUGH_CORE:
        return NV_ENOMEM;
    case fat::FR_TOO_MANY_OPEN_FILES:
        return NV_EMFILE;
    }
    // Reached only by a result that none of the cases lists.
    return NV_EBADMSG;
}

// The error number is the index into the table, so the order of the names must not change. Zero,
// 15 and numbers past ERANGE give null.
const char *NV_Filesystem_FATFS::strerror(int error)
{
    static const char *const names[] = {
        nullptr,   "EPERM",  "ENOENT", "ESRCH",  "EINTR",  "EIO",    "ENXIO",   "E2BIG",   "ENOEXEC",
        "EBADF",   "ECHILD", "EAGAIN", "ENOMEM", "EACCES", "EFAULT", nullptr,   "EBUSY",   "EEXIST",
        "EXDEV",   "ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY",
        "EFBIG",   "ENOSPC", "ESPIPE", "EROFS",  "EMLINK", "EPIPE",  "EDOM",    "ERANGE",
    };
    // Looked up apart from the table, which ends at ERANGE and has no entry for it.
    if (error == NV_EBADMSG) {
        return "EBADMSG";
    }
    if (error < 1 || error >= int(sizeof(names) / sizeof(names[0]))) {
        return nullptr;
    }
    return names[error];
}

// Fails with EIO when a remount is pending and does not succeed now.
bool NV_Filesystem_FATFS::check_remount()
{
    // The in_remount test lets a call made during a remount pass instead of starting another one
    // inside it.
    if (remount_needed && !in_remount && !remount_file_system()) {
        nv_set_errno(NV_EIO);
        return false;
    }
    return true;
}

// The access mode comes from the slot, so the first open and a reopen after a remount ask for the
// same rights and differ only in the creation mode.
Result NV_Filesystem_FATFS::open_slot(Slot &slot, uint8_t creation)
{
    const uint8_t access = uint8_t((slot.read ? fat::kRead : 0) | (slot.write ? fat::kWrite : 0));
    return sdcard_volume().open(*slot.file, slot.path, uint8_t(access | creation));
}

// Brings the card back and reopens the files that were open. A failure leaves remount_needed set,
// so check_remount() tries again on a later call. True means that the card is mounted, not that
// each file could be reopened. The caller holds the semaphore.
bool NV_Filesystem_FATFS::remount_file_system()
{
    EXPECT_DELAY_MS(REMOUNT_EXPECTED_DELAY_MS);
    in_remount = true;
    // With a remount already pending, the earlier attempt has stopped the card, so this one goes
    // straight to the retry.
    if (!remount_needed) {
        sdcard_stop();
    }
    if (!sdcard_retry()) {
        remount_needed = true;
        in_remount = false;
        return false;
    }
    remount_needed = false;
    for (Slot &s : files) {
        if (s.file == nullptr) {
            continue;
        }
        // The old handle belongs to the lost mount; opening it again on the new one
        // keeps only its position.
        const uint32_t position = s.file->tell();
        // A writable file is created again if it has gone, but not with kCreateAlways, which would
        // throw away what was already written. A file open only for reading must still exist. The
        // reopening uses the same File object, so pointers to it held by callers such as write()
        // stay good.
        if (open_slot(s, s.write ? fat::kOpenAlways : fat::kOpenExisting) == fat::FR_OK) {
            s.file->seek(position);
        }
    }
    in_remount = false;
    return true;
}

// Takes the lowest free slot; a slot is free while its file pointer is null. The path is copied
// because a remount needs it long after the caller's string may have gone.
int NV_Filesystem_FATFS::new_file_descriptor(const char *path)
{
    for (int fd = FIRST_FD; fd < MAX_FILES; fd++) {
        Slot &s = files[fd];
        if (s.file != nullptr) {
            continue;
        }
        s.file = new fat::File;
        s.path = copy_string(path);
        // Either allocation may have failed alone. free_file() copes with both cases, since
        // deleting a null pointer does nothing.
        if (s.file == nullptr || s.path == nullptr) {
            free_file(fd);
            nv_set_errno(NV_ENOMEM);
            return -1;
        }
        return fd;
    }
    nv_set_errno(NV_ENFILE);
    return -1;
}

fat::File *NV_Filesystem_FATFS::find_file(int fd)
{
    if (fd < FIRST_FD || fd >= MAX_FILES) {
        return nullptr;
    }
    return files[fd].file;
}

// Does not call close() on the file; a caller that has it open does so first. Resetting the slot
// clears the file pointer, which marks the slot free.
void NV_Filesystem_FATFS::free_file(int fd)
{
    Slot &s = files[fd];
    delete s.file;
    delete[] s.path;
    s = Slot{};
}

int NV_Filesystem_FATFS::open(const char *path, int flags, bool)
{
    // Tested before the semaphore is taken, so an armed main thread does not wait behind another
    // thread's slow card operation.
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    const int fd = new_file_descriptor(path);
    if (fd < 0) {
        return -1;
    }
    // The access mode is kept in the slot before the file is opened, as open_slot() reads it from
    // there, now and at a remount.
    Slot &s = files[fd];
    const int access = flags & NV_O_ACCMODE;
    s.read = access == NV_O_RDONLY || access == NV_O_RDWR;
    s.write = access == NV_O_WRONLY || access == NV_O_RDWR;
    // With NV_O_CREAT a missing file is created, and NV_O_TRUNC then also empties an existing one;
    // with neither flag the file must exist.
    uint8_t creation = fat::kOpenExisting;
    if (flags & NV_O_CREAT) {
        creation = (flags & NV_O_TRUNC) ? fat::kCreateAlways : fat::kOpenAlways;
    }
    Result res = open_slot(s, creation);
    // A disk error gets one more attempt, after a pause and a remount. Other errors, such as a
    // missing file, are reported at once.
    if (res == fat::FR_DISK_ERR) {
        hal.scheduler->delay(DISK_ERROR_RETRY_DELAY_MS);
        if (remount_file_system()) {
            res = open_slot(s, creation);
        }
    }
    // Appending only sets the position here, once; write() does not return to the end after an
    // lseek().
    if (res == fat::FR_OK && (flags & NV_O_APPEND)) {
        res = s.file->seek(s.file->size());
        if (res != fat::FR_OK) {
            s.file->close();
        }
    }
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        free_file(fd);
        return -1;
    }
    return fd;
}

// Does not try a pending remount, so a descriptor can be released while the card is away. The slot
// is freed even when closing fails, so the descriptor must not be used afterwards.
int NV_Filesystem_FATFS::close(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    fat::File *fh = find_file(fd);
    if (fh == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    const Result res = fh->close();
    free_file(fd);
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    return 0;
}

int32_t NV_Filesystem_FATFS::read(int fd, void *buffer, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    // A caller that treats the buffer as text finds an empty string if the read fails before
    // delivering data.
    if (count > 0) {
        out[0] = 0;
    }
    fat::File *fh = find_file(fd);
    if (fh == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    // A buffer that DMA can use is read in one request. Any other is split into pieces of at most
    // MAX_CHUNK, so two and a half times that size takes three reads.
    const bool dma_safe = mem_is_dma_safe(buffer, count, false);
    uint32_t total = 0;
    while (total < count) {
        uint32_t chunk = count - total;
        if (!dma_safe && chunk > MAX_CHUNK) {
            chunk = MAX_CHUNK;
        }
        uint32_t n = 0;
        const Result res = fh->read(out + total, chunk, n);
        // An error in a later piece discards the count of the earlier ones: the caller gets -1
        // although the file position has moved.
        if (res != fat::FR_OK) {
            nv_set_errno(fatfs_to_errno(res));
            return -1;
        }
        if (n == 0) {
            break;
        }
        // Guards the sum: a count above the request would push the total past the buffer's size.
        if (n > chunk) {
            nv_set_errno(NV_EIO);
            return -1;
        }
        total += n;
        // Fewer bytes than asked means the end of the file, so no further read is made. At the
        // very end the result is 0.
        if (n < chunk) {
            break;
        }
    }
    return int32_t(total);
}

// Splits the data as read() does, and survives one disk error per call by remounting.
int32_t NV_Filesystem_FATFS::write(int fd, const void *data, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    fat::File *fh = find_file(fd);
    if (fh == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(data);
    const bool dma_safe = mem_is_dma_safe(data, count, false);
    bool retried = false;
    uint32_t total = 0;
    do {
        uint32_t chunk = count - total;
        if (!dma_safe && chunk > MAX_CHUNK) {
            chunk = MAX_CHUNK;
        }
        uint32_t n = 0;
        Result res = fh->write(in + total, chunk, n);
        // The same piece is written again through the same handle, which the remount has reopened
        // at its earlier position. The flag covers the whole call, so a second disk error in a
        // later piece is final.
        if (res == fat::FR_DISK_ERR && !retried) {
            retried = true;
            hal.scheduler->delay(DISK_ERROR_RETRY_DELAY_MS);
            if (remount_file_system()) {
                res = fh->write(in + total, chunk, n);
            }
        }
        if (res != fat::FR_OK) {
            nv_set_errno(fatfs_to_errno(res));
            return -1;
        }
        if (n == 0 || n > chunk) {
            nv_set_errno(NV_EIO);
            return -1;
        }
        total += n;
        // A partial write is not an error: the shorter total is returned, and the caller must
        // compare it with its count.
        if (n < chunk) {
            break;
        }
    } while (total < count);
    return int32_t(total);
}

// Syncs the handle as it stands, without trying a pending remount first.
int NV_Filesystem_FATFS::fsync(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    fat::File *fh = find_file(fd);
    if (fh == nullptr) {
        nv_set_errno(NV_EBADF);
        return -1;
    }
    const Result res = fh->sync();
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    return 0;
}

int32_t NV_Filesystem_FATFS::lseek(int fd, int32_t offset, int whence)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    fat::File *fh = find_file(fd);
    if (fh == nullptr) {
        nv_set_errno(NV_EMFILE);
        return -1;
    }
    // Worked out in 64 bits so that a large size plus the offset cannot wrap. For a file of 1000
    // bytes, -10 from the end gives 990; for one of 5 bytes it gives -5, which is refused.
    int64_t to = offset;
    if (whence == NV_SEEK_END) {
        to += fh->size();
    } else if (whence == NV_SEEK_CUR) {
        to += fh->tell();
    }
    // The upper limit is that of the return type: a position beyond 2147483647 would come back
    // negative and look like an error.
    if (to < 0 || to > int64_t(INT32_MAX)) {
        nv_set_errno(NV_EINVAL);
        return -1;
    }
    const Result res = fh->seek(uint32_t(to));
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    // Reports where the file now stands, not the position that was asked for.
    return int32_t(fh->tell());
}

int NV_Filesystem_FATFS::stat(const char *path, NV_Stat *st)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    memset(st, 0, sizeof(*st));
    // The root has no directory entry of its own in a FAT volume, so it is answered here. This
    // comes before the remount check and therefore succeeds with no card present.
    if (strcmp(path, "/") == 0 || strcmp(path, ".") == 0) {
        st->mode = NV_S_IFDIR;
        return 0;
    }
    if (!check_remount()) {
        return -1;
    }
    fat::FileInfo info;
    Result res = sdcard_volume().stat(path, info);
    if (res == fat::FR_DISK_ERR && remount_file_system()) {
        res = sdcard_volume().stat(path, info);
    }
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    st->size = info.size;
    // One date and time from the directory entry serves for all three stamps.
    st->mtime = st->atime = st->ctime = fat_to_unix(info.date, info.time);
    st->uid = st->gid = OWNER_ID;
    // FAT has no owners or per-user rights, so the read-only attribute alone chooses between 0555
    // and 0777. The file type is added on the next line.
    st->mode = (info.attributes & fat::kAttrReadOnly) ? MODE_READ_ONLY : MODE_READ_WRITE;
    st->mode |= (info.attributes & fat::kAttrDirectory) ? NV_S_IFDIR : NV_S_IFREG;
    return 0;
}

// Gives operations on paths the common frame: armed check, semaphore, pending remount, and the
// result turned into 0 or -1 with the error number. A disk error is reported without a second
// attempt, unlike in open() and stat().
template <typename Op>
int NV_Filesystem_FATFS::volume_op(Op op)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    const Result res = op(sdcard_volume());
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    return 0;
}

int NV_Filesystem_FATFS::unlink(const char *path)
{
    return volume_op([path](fat::Volume &vol) { return vol.unlink(path); });
}

int NV_Filesystem_FATFS::mkdir(const char *path)
{
    return volume_op([path](fat::Volume &vol) { return vol.mkdir(path); });
}

int NV_Filesystem_FATFS::rename(const char *old_path, const char *new_path)
{
    return volume_op([old_path, new_path](fat::Volume &vol) { return vol.rename(old_path, new_path); });
}

// The returned handle belongs to the caller until closedir(). A disk error leads to one remount
// and a second attempt, without the pause that open() makes.
void *NV_Filesystem_FATFS::opendir(const char *path)
{
    if (!file_op_allowed()) {
        return nullptr;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return nullptr;
    }
    Dir *d = new Dir;
    if (d == nullptr) {
        nv_set_errno(NV_ENOMEM);
        return nullptr;
    }
    Result res = sdcard_volume().opendir(d->dir, path);
    if (res == fat::FR_DISK_ERR && remount_file_system()) {
        res = sdcard_volume().opendir(d->dir, path);
    }
    if (res != fat::FR_OK) {
        // Freed before the error number is set, so that freeing cannot overwrite it.
        delete d;
        nv_set_errno(fatfs_to_errno(res));
        return nullptr;
    }
    return d;
}

NV_Dirent *NV_Filesystem_FATFS::readdir(void *handle)
{
    if (!file_op_allowed() || handle == nullptr) {
        return nullptr;
    }
    WITH_SEMAPHORE(sem);
    Dir *d = static_cast<Dir *>(handle);
    fat::FileInfo info;
    const Result res = d->dir.read(info);
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return nullptr;
    }
    // An empty name marks the end of the directory. Null is returned for the end and for errors
    // alike, so the error number is cleared to tell them apart.
    if (info.name[0] == '\0') {
        nv_set_errno(0);
        return nullptr;
    }
    strncpy(d->entry.d_name, info.name, sizeof(d->entry.d_name) - 1);
    // strncpy() adds no terminator when the name fills the space, so a longer name is cut and
    // ended here.
    d->entry.d_name[sizeof(d->entry.d_name) - 1] = '\0';
    d->entry.d_type = (info.attributes & fat::kAttrDirectory) ? NV_DT_DIR : NV_DT_REG;
    return &d->entry;
}

int NV_Filesystem_FATFS::closedir(void *handle)
{
    if (!file_op_allowed() || handle == nullptr) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    Dir *d = static_cast<Dir *>(handle);
    const Result res = d->dir.close();
    // Deleted whatever the close returned, so the handle is gone even when the result is -1.
    delete d;
    if (res != fat::FR_OK) {
        nv_set_errno(fatfs_to_errno(res));
        return -1;
    }
    return 0;
}

int64_t NV_Filesystem_FATFS::disk_free(const char *)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    fat::Volume &vol = sdcard_volume();
    uint32_t clusters = 0;
    if (vol.free_clusters(clusters) != fat::FR_OK) {
        return -1;
    }
    // The cast comes first to keep the product in 64 bits. With 512-byte sectors, 1000 free
    // clusters of 64 sectors are 32768000 bytes, but a large card exceeds 32 bits.
    return int64_t(clusters) * vol.sectors_per_cluster() * fat::kSectorSize;
}

int64_t NV_Filesystem_FATFS::disk_space(const char *)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return -1;
    }
    fat::Volume &vol = sdcard_volume();
    // Without a mounted volume there is no cluster count to work from, so the size is reported as
    // -1.
    if (!vol.mounted()) {
        return -1;
    }
    return int64_t(vol.cluster_count()) * vol.sectors_per_cluster() * fat::kSectorSize;
}

bool NV_Filesystem_FATFS::set_mtime(const char *path, uint32_t unix_time)
{
    if (!file_op_allowed()) {
        return false;
    }
    WITH_SEMAPHORE(sem);
    if (!check_remount()) {
        return false;
    }
    // Seconds are turned into microseconds in 64 bits; 1700000000 seconds is 1.7e15, far beyond 32
    // bits.
    return sdcard_volume().utime(path, fat_time_stamp(uint64_t(unix_time) * 1000000ULL)) == fat::FR_OK;
}

// Only mounts the card. Reopening files is the work of remount_file_system().
bool NV_Filesystem_FATFS::retry_mount()
{
    if (!file_op_allowed()) {
        return false;
    }
    WITH_SEMAPHORE(sem);
    return sdcard_retry();
}

void NV_Filesystem_FATFS::unmount()
{
    WITH_SEMAPHORE(sem);
    sdcard_stop();
}

// Marks the request and returns; the work is done by format_handler(). The handler is registered
// on the first request only, as a second registration would have it called twice.
bool NV_Filesystem_FATFS::format()
{
    WITH_SEMAPHORE(sem);
    if (!format_registered) {
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&NV_Filesystem_FATFS::format_handler, NV_Filesystem_FATFS));
        format_registered = true;
    }
    format_status = FormatStatus::PENDING;
    return true;
}

void NV_Filesystem_FATFS::format_handler()
{
    // The I/O process calls this repeatedly, so without a request it leaves before taking the
    // semaphore.
    if (format_status != FormatStatus::PENDING) {
        return;
    }
    WITH_SEMAPHORE(sem);
    // The semaphore is held from here to the end, so other card calls wait for the format. A new
    // request made meanwhile waits in format() as well and becomes pending afterwards.
    format_status = FormatStatus::IN_PROGRESS;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Formatting SDCard");
    uint8_t *work = static_cast<uint8_t *>(malloc_dma(fat::kSectorSize));
    // Without a work buffer the format cannot run; it ends as failed rather than
    // staying "in progress" for ever.
    const Result res = work == nullptr ? fat::FR_NOT_ENOUGH_CORE : sdcard_volume().mkfs(work, fat::kSectorSize);
    board_free(work);
    if (res == fat::FR_OK) {
        format_status = FormatStatus::SUCCESS;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Format: OK");
    } else {
        format_status = FormatStatus::FAILURE;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Format: Failed (%d)", int(res));
    }
    // The card is stopped and mounted afresh so that the volume is read again from its new
    // contents. This is done after a failed format too.
    sdcard_stop();
    sdcard_retry();
}

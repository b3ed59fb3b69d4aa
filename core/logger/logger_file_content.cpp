// Copies of files in the log and on the card, done by the log I/O thread: the crash dump
// saved to the card, and the system files logged as FILE records after arming.

#include <string.h>

#include "board/common/memory.h"
#include "board/hal/gcs_text.h"
#include "core/common/string_util.h"
#include "core/filesystem/filesystem.h"
#include "core/logger/logger.h"

namespace {

// Queued in this order, and a file is read to its end before the next is opened, so the crash
// dump, seventh here, waits for the six before it.
const char *const SYS_FILES[] = {
    "@SYS/uarts.txt",      "@SYS/memory.txt",     "@SYS/threads.txt",      "@SYS/timers.txt",
    "@ROMFS/hwdef.dat",    "@SYS/storage.bin",    "@SYS/crash_dump.bin",   "@ROMFS/defaults.parm",
};

// Outside fast mode only one call in this many of file_content_update() reads a chunk, which
// spreads the files thinly over the log.
constexpr uint8_t SLOW_PASSES = 10;

}  // namespace

// False comes back only when the card file cannot be opened. A dump that is not there counts as
// done, so a caller has no reason to ask again.
bool NV_Logger::check_crash_dump_save()
{
    NV_Filesystem &fs = NV::FS();
    const int fd_from = fs.open("@SYS/crash_dump.bin", NV_O_RDONLY);
    if (fd_from == -1) {
        return true;  // nothing to save
    }
    const int fd_to = fs.open("NVX/crash_dump.bin", NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    if (fd_to == -1) {
        fs.close(fd_from);
        return false;
    }
    uint8_t buf[128];
    int32_t n;
    // Zero at the end of the file and a negative error both end the loop. Only the bytes read are
    // written: with full reads, 300 bytes go as 128, 128 and 44.
    while ((n = fs.read(fd_from, buf, sizeof(buf))) > 0) {
        fs.write(fd_to, buf, uint32_t(n));
    }
    fs.close(fd_from);
    fs.close(fd_to);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Saved crash_dump.bin");
    return true;
}

// Starts the queue afresh: entries left from an earlier request go first, even one half sent,
// whose file file_content_pop() closes. The semaphore is held throughout, so no other holder sees
// a partly built list.
void NV_Logger::file_content_prepare_for_arming()
{
    WITH_SEMAPHORE(file_content_sem);
    while (file_content.head != nullptr) {
        file_content_pop();
    }
    for (const char *name : SYS_FILES) {
        file_content_add(name);
    }
}

// The entry owns a heap copy of the name, which file_content_pop() frees. When memory runs out the
// file is left out and the queue stays as it was.
void NV_Logger::file_content_add(const char *filename)
{
    file_list *f = static_cast<file_list *>(board_malloc(sizeof(file_list)));
    if (f == nullptr) {
        return;
    }
    const size_t length = strlen(filename);
    f->filename = static_cast<char *>(board_malloc(length + 1));
    if (f->filename == nullptr) {
        board_free(f);
        return;
    }
    memcpy(f->filename, filename, length + 1);
    // The record carries 16 characters: the file's own name when the path is longer.
    const char *record_name = filename;
    // "@SYS/threads.txt" has exactly 16 characters and stays whole, without a terminator;
    // "@SYS/crash_dump.bin" has 19 and becomes "crash_dump.bin".
    if (length > sizeof(f->log_filename)) {
        const char *slash = strrchr(filename, '/');
        if (slash != nullptr) {
            record_name = slash + 1;
        }
    }
    memset(f->log_filename, 0, sizeof(f->log_filename));
    strncpy_noterm(f->log_filename, record_name, sizeof(f->log_filename));
    f->next = nullptr;
    if (file_content.tail == nullptr) {
        file_content.head = f;
    } else {
        file_content.tail->next = f;
    }
    file_content.tail = f;
}

// Drops the head of the queue, closing its file.
void NV_Logger::file_content_pop()
{
    file_list *f = file_content.head;
    if (f == nullptr) {
        return;
    }
    // The descriptor belongs to the head entry. Left open, it would make file_content_update()
    // read on from the old file under the next entry's name.
    if (file_content.fd != -1) {
        NV::FS().close(file_content.fd);
        file_content.fd = -1;
    }
    file_content.head = f->next;
    if (file_content.head == nullptr) {
        file_content.tail = nullptr;
    }
    file_content.fast = false;
    board_free(f->filename);
    board_free(f);
}

void NV_Logger::file_content_update()
{
    // Done before the semaphore is taken below, because file_content_prepare_for_arming() takes it
    // itself. The flag is cleared first, so a request made during the rebuild stays pending.
    if (_log_sys_files_pending) {
        _log_sys_files_pending = false;
        file_content_prepare_for_arming();
    }

    WITH_SEMAPHORE(file_content_sem);
    file_list *file = file_content.head;
    if (file == nullptr) {
        return;
    }
    file_content.counter++;
    if (!file_content.fast && file_content.counter % SLOW_PASSES != 0) {
        return;
    }
    NV_Filesystem &fs = NV::FS();
    // -1 means the head has not been opened yet. Opening it also picks the pace: a crash dump gets
    // a chunk on every call.
    if (file_content.fd == -1) {
        file_content.fd = fs.open(file->filename, NV_O_RDONLY);
        file_content.offset = 0;
        file_content.fast = strncmp(file->filename, "@SYS/crash_dump", 15) == 0;
        if (file_content.fast) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Logging %s", file->filename);
        }
        if (file_content.fd == -1) {
            file_content_pop();
            return;
        }
    }

    log_File pkt = zeroed_packet<log_File>(LOG_FILE_MSG);
    memcpy(pkt.filename, file->log_filename, sizeof(pkt.filename));
    const int32_t n = fs.read(file_content.fd, pkt.data, sizeof(pkt.data));
    // The end of the file and a read error both finish the entry, so no empty record is written.
    if (n <= 0) {
        file_content_pop();
        return;
    }
    pkt.offset = file_content.offset;
    pkt.length = uint8_t(n);
    // The read has already moved the file position, while the offset moves only once the record is
    // accepted; a refusal therefore has to seek back.
    if (WriteBlock_first_succeed(&pkt, sizeof(pkt))) {
        file_content.offset += uint32_t(n);
    } else {
        // The same chunk goes again on the next turn.
        fs.lseek(file_content.fd, int32_t(file_content.offset), NV_SEEK_SET);
    }
}

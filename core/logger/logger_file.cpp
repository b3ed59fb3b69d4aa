/*
 * Stores log records as numbered files on the card. Writers copy whole records into a ring buffer
 * under `semaphore`; the periodic io_timer() moves the bytes to the open file under
 * `write_fd_semaphore`, so a slow card does not hold up writers. Opening is requested through
 * start_new_log_pending, which io_timer() carries out, and a stop or an erase is likewise finished
 * there when it can't be done at once. LASTLOG.TXT holds the number of the newest log, and numbers
 * wrap to 1 after the maximum, so finding the oldest log needs a directory scan. Init() must
 * succeed first, as _initialised gates the rest.
 */
#include "core/logger/logger_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/hal/asprintf.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/filesystem_fatfs.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/logger/logger_message_writer.h"
#include "core/rtc/rtc.h"

namespace {

constexpr const char *LOG_DIRECTORY = "/NVX/LOGS";
// get_log_boundaries() counts in this unit and get_log_data() turns page numbers back into byte
// positions with it, so both must use the same value.
constexpr uint32_t READ_PAGE_SIZE = 1024;
constexpr uint32_t ARMING_OPEN_WAIT_MS = 1000;

// The result is not null, so it can go straight into a %s.
const char *error_text(int error)
{
    const char *text = NV_Filesystem_FATFS::strerror(error);
    return text != nullptr ? text : "unknown error";
}

// `seconds` is set only when the result is true; callers must not use it otherwise.
bool utc_seconds(uint32_t &seconds)
{
    const NV_RTC *rtc = NV_RTC::get_singleton();
    uint64_t usec;
    if (rtc == nullptr || !rtc->get_utc_usec(usec)) {
        return false;
    }
    seconds = uint32_t(usec / 1000000U);
    return true;
}

// Frees a heap text at the end of a scope.
struct HeapText {
    explicit HeapText(char *t) : text(t) {}
    ~HeapText() { board_free(text); }
    // A copy would free the same text a second time.
    HeapText(const HeapText &) = delete;
    HeapText &operator=(const HeapText &) = delete;
    char *text;
};

}  // namespace

NV_Logger_File::NV_Logger_File(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : NV_Logger_Backend(front, writer), _log_directory(LOG_DIRECTORY)
{
}

// On failure _initialised stays false, which makes logging_failed() true and keeps the periodic
// work from opening a log.
void NV_Logger_File::Init()
{
    const int32_t kb = _front._params.file_bufsize.get();
    const uint32_t desired = kb > 0 ? uint32_t(kb) * 1024U : 0U;
    uint32_t bufsize = desired;
    // Shrinks by a tenth until the allocation succeeds: 16384 bytes, then 14745, then 13270. It
    // gives up after the first failing size below WRITE_CHUNK.
    while (!_writebuf.set_size(bufsize) && bufsize >= WRITE_CHUNK) {
        bufsize = uint32_t(float(bufsize) * 0.9f);
    }
    if (_writebuf.get_size() == 0) {
        console_printf("Out of memory for logging\n");
        return;
    }
    if (bufsize != desired) {
        console_printf("NV_Logger: reduced buffer %u/%u\n", unsigned(bufsize), unsigned(desired));
    }
    console_printf("NV_Logger_File: buffer size=%u\n", unsigned(bufsize));
    // Set before Prep_MinSpace() below, which goes through CardInserted() and would return at once
    // without it.
    _initialised = true;

    // Called for its side effect: it sets _last_log_is_marked_discard from the stored text.
    find_last_log();
    if (_last_log_is_marked_discard) {
        // That log never saw arming.
        HeapText name(_log_file_name(find_last_log()));
        if (name.text != nullptr) {
            // LASTLOG.TXT keeps the number. A missing file has size 0 for _get_log_size(), so
            // start_new_log() uses the same number again.
            NV::FS().unlink(name.text);
        }
    }
    Prep_MinSpace();
}

// --- Names -----------------------------------------------------------------------------

char *NV_Logger_File::_log_file_name(uint16_t log_num) const
{
    // The caller frees the result. An existing short name wins, otherwise the padded one is
    // returned whether or not it exists: log 12 is /NVX/LOGS/12.BIN if that is on the card, else
    // /NVX/LOGS/00000012.BIN.
    char *buf = nullptr;
    if (NV_HAL::asprintf(&buf, "%s/%u.BIN", _log_directory, unsigned(log_num)) == -1) {
        return nullptr;
    }
    if (file_exists(buf)) {
        return buf;
    }
    board_free(buf);
    if (NV_HAL::asprintf(&buf, "%s/%08u.BIN", _log_directory, unsigned(log_num)) == -1) {
        return nullptr;
    }
    return buf;
}

// The caller frees the result, which is null if the text could not be built.
char *NV_Logger_File::_lastlog_file_name() const
{
    char *buf = nullptr;
    if (NV_HAL::asprintf(&buf, "%s/LASTLOG.TXT", _log_directory) == -1) {
        return nullptr;
    }
    return buf;
}

// A failing stat counts as "not there", whatever the reason for the failure.
bool NV_Logger_File::file_exists(const char *filename) const
{
    NV_Stat st;
    return NV::FS().stat(filename, &st) == 0;
}

// Returns 0 for anything that is not a log, which is why log numbers start at 1.
uint16_t NV_Logger_File::dirent_to_log_num(const NV_Dirent *de) const
{
    const char *name = de->d_name;
    // The search is bounded by the array, so a name that fills d_name without a terminator is
    // measured correctly too.
    const void *end = memchr(name, '\0', sizeof(de->d_name));
    const size_t length = end != nullptr ? size_t(static_cast<const char *>(end) - name) : sizeof(de->d_name);
    if (length <= 4 || strncmp(&name[length - 4], ".BIN", 4) != 0 || name[0] < '0' || name[0] > '9') {
        return 0;
    }
    // Parsing stops at the first non-digit, at the latest the dot, so 12.BIN and 00000012.BIN both
    // give 12.
    const unsigned long number = strtoul(name, nullptr, 10);
    if (number > _front.get_max_num_logs()) {
        return 0;
    }
    return uint16_t(number);
}

// --- State -----------------------------------------------------------------------------

bool NV_Logger_File::recent_open_error() const
{
    // Read once, so that both tests below see the same value even if it changes in between. Zero
    // means no error; the unsigned difference stays right when the millisecond counter wraps.
    const uint32_t at = _open_error_ms;
    return at != 0 && NV_HAL::millis() - at < OPEN_ERROR_BLOCK_MS;
}

bool NV_Logger_File::io_thread_alive() const
{
    // The heartbeat is not judged until the system is up, or start-up would look like a stalled
    // thread.
    if (!hal.scheduler->is_system_initialized()) {
        return true;
    }
    return NV_HAL::millis() - _io_timer_heartbeat < IO_STALL_MS;
}

bool NV_Logger_File::CardInserted() const
{
    return _initialised && !recent_open_error();
}

bool NV_Logger_File::WritesOK() const
{
    // While a stop is deferred the file is still open, but it must take no further records.
    return _write_fd != -1 && !_stop_deferred && !recent_open_error();
}

bool NV_Logger_File::logging_failed() const
{
    return !_initialised || recent_open_error() || !io_thread_alive() || _last_write_failed;
}

bool NV_Logger_File::StartNewLogOK() const
{
    // Logs are opened by the I/O thread only, never by a write.
    if (recent_open_error() || hal.scheduler->in_main_thread()) {
        return false;
    }
    return NV_Logger_Backend::StartNewLogOK();
}

uint32_t NV_Logger_File::bufferspace_available()
{
    const uint32_t space = _writebuf.space();
    // A buffer smaller than the reserve is all reserve, so this then reports 0 to callers.
    const uint32_t reserve = _writebuf.get_size() < CRITICAL_RESERVE ? _writebuf.get_size() : CRITICAL_RESERVE;
    return space > reserve ? space - reserve : 0;
}

int64_t NV_Logger_File::disk_space_avail()
{
    return NV::FS().disk_free(_log_directory);
}

int64_t NV_Logger_File::disk_space()
{
    return NV::FS().disk_space(_log_directory);
}

// --- Writing ---------------------------------------------------------------------------

bool NV_Logger_File::_WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical)
{
    WITH_SEMAPHORE(semaphore);
    return write_to_buffer(pBuffer, size, is_critical);
}

bool NV_Logger_File::_WriteBlockNonBlocking(const void *pBuffer, uint16_t size)
{
    // A busy lock costs the record instead of a wait. The record is treated as critical, so it may
    // use the reserve.
    if (!semaphore.take_nonblocking()) {
        _dropped++;
        return false;
    }
    const bool written = write_to_buffer(pBuffer, size, true);
    semaphore.give();
    return written;
}

// The caller holds `semaphore`. A record goes in whole or not at all, which keeps the file
// parseable, and the checks run from the start-up state through the reserve to the real space
// left.
bool NV_Logger_File::write_to_buffer(const void *pBuffer, uint16_t size, bool is_critical)
{
    if (!WriteBlockCheckStartupMessages(is_critical)) {
        _dropped++;
        return false;
    }
    const uint32_t space = _writebuf.space();
    const uint32_t reserve = _writebuf.get_size() < CRITICAL_RESERVE ? _writebuf.get_size() : CRITICAL_RESERVE;
    if (_writing_startup_messages && _startup_messagewriter->fmt_done()) {
        // Start-up records may use the reserve, but only one per 100 ms once it is in use.
        const uint32_t now = NV_HAL::millis();
        // A refusal here is not counted in _dropped, unlike the others. With a buffer no larger
        // than the reserve this pacing does not apply, since such a buffer would be "in use" all
        // the time.
        if (space < CRITICAL_RESERVE && _writebuf.get_size() > CRITICAL_RESERVE &&
            now - _last_startup_record_ms < 101) {
            return false;
        }
        _last_startup_record_ms = now;
    } else if (!is_critical && space < reserve) {
        _dropped++;
        return false;
    }
    if (size > space) {
        _dropped++;
        return false;
    }
    _writebuf.write(static_cast<const uint8_t *>(pBuffer), size);
    df_stats_gather(size, _writebuf.space());
    return true;
}

// --- Logs ------------------------------------------------------------------------------

void NV_Logger_File::close_write_file()
{
    // Cleared even when no file is open, so that a deferred stop is not retried for ever.
    _stop_deferred = false;
    if (_write_fd != -1) {
        const int fd = _write_fd;
        // Marked closed before the slow close call, so nobody who checks _write_fd meanwhile takes
        // the file as open. The caller holds write_fd_semaphore.
        _write_fd = -1;
        last_io_operation = "close";
        NV::FS().close(fd);
        last_io_operation = "";
    }
}

void NV_Logger_File::stop_logging()
{
    // Waits less when armed, where a delay matters more. If the lock is not free, the flag makes
    // WritesOK() refuse records and io_timer() repeats the stop.
    if (!write_fd_semaphore.take(hal.util->get_soft_armed() ? 1 : 20)) {
        _stop_deferred = true;
        return;
    }
    write_rest_of_buffer();
    close_write_file();
    write_fd_semaphore.give();
}

// A log that ends normally takes what the buffer still holds, so that it ends with the
// last whole record rather than at the last 512-byte boundary. File semaphore held.
void NV_Logger_File::write_rest_of_buffer()
{
    uint32_t remaining;
    {
        // Writers put whole records in under this semaphore.
        WITH_SEMAPHORE(semaphore);
        // Taken once: records added after this point are not followed, so the loop below ends even
        // if writers go on.
        remaining = _writebuf.available();
    }
    EXPECT_DELAY_MS(3000);
    while (remaining > 0 && _write_fd != -1) {
        uint32_t contiguous = 0;
        // The ring hands out one contiguous piece at a time, so data that wraps round its end
        // takes a second pass.
        const uint8_t *head = _writebuf.readptr(contiguous);
        const uint32_t n = remaining < contiguous ? remaining : contiguous;
        last_io_operation = "write";
        const int32_t written = NV::FS().write(_write_fd, head, n);
        last_io_operation = "";
        // On a failed write the rest stays in the buffer; start_new_log() clears it before the
        // next file is filled.
        if (written <= 0) {
            return;
        }
        _write_offset += uint32_t(written);
        _writebuf.advance(uint32_t(written));
        remaining -= uint32_t(written);
    }
}

void NV_Logger_File::PrepForArming_start_logging()
{
    if (logging_started()) {
        return;
    }
    const uint32_t start_ms = NV_HAL::millis();
    EXPECT_DELAY_MS(ARMING_OPEN_WAIT_MS);
    // Only a request: StartNewLogOK() bars the main thread from opening logs, and io_timer() does
    // the work.
    start_new_log_pending = true;
    // The I/O thread clears the request once it has tried: a log that failed to open
    // (no card, say) is not waited for.
    while (!logging_started() && start_new_log_pending && NV_HAL::millis() - start_ms < ARMING_OPEN_WAIT_MS) {
        // Keeps this update running while the loop holds up its caller, for up to
        // ARMING_OPEN_WAIT_MS.
        NV_Logger::links().ahrs_update();
        hal.scheduler->delay(1);
    }
}

void NV_Logger_File::start_new_log()
{
    if (recent_open_error() || _front.shutting_down()) {
        return;
    }
    // A log opened now could be deleted by the running erase, which walks through all the numbers.
    if (erase.log_num != 0) {
        // Logging restarts once the erase is done.
        erase.was_logging = true;
        return;
    }

    const uint32_t previous_open_error_ms = _open_error_ms;
    // Any early return blocks new attempts for a while.
    _open_error_ms = NV_HAL::millis();

    stop_logging();
    start_new_log_reset_variables();
    close_read_file();

    const int64_t total = disk_space();
    // The check is skipped when the card's size can't be read; the open below then finds out
    // whether the card works.
    if (total > 0 && disk_space_avail() < MIN_FREE_SPACE) {
        console_printf("Out of space for logging\n");
        return;
    }

    uint16_t log_num = find_last_log();
    // With last log 7, an empty file gives 7 again and a filled one gives 8. With no log known, 0
    // becomes 1.
    if (log_num == 0 || _get_log_size(log_num) > 0) {
        log_num++;  // an empty last log is reused
    }
    if (log_num > _front.get_max_num_logs()) {
        log_num = 1;
    }

    if (!write_fd_semaphore.take(1)) {
        return;
    }
    // The shutdown's stop takes this semaphore after it is marked, so no log opens after
    // that stop; and a stop deferred above leaves a log open that must end first.
    if (_front.shutting_down() || _write_fd != -1) {
        write_fd_semaphore.give();
        return;
    }
    board_free(_write_filename);
    _write_filename = _log_file_name(log_num);
    if (_write_filename == nullptr) {
        write_fd_semaphore.give();
        return;
    }
    uint32_t seconds;
    // Without a UTC time at opening, the file's time is set later, after the first successful
    // write that finds the clock ready.
    _need_rtc_update = !utc_seconds(seconds);

    NV_Filesystem &fs = NV::FS();
    NV_Stat st;
    // A directory that already exists is fine, even if stat failed to see it.
    if (fs.stat(_log_directory, &st) != 0 && fs.mkdir(_log_directory) != 0 && errno != NV_EEXIST) {
        // No log can be opened in it either: one report for the first failure of a series.
        if (previous_open_error_ms == 0) {
            console_printf("Failed to create log directory %s : %s\n", _log_directory, error_text(errno));
        }
        write_fd_semaphore.give();
        return;
    }

    {
        EXPECT_DELAY_MS(3000);
        // Truncation matters once numbers have wrapped or an empty log is reused: the old contents
        // must not show behind the new ones.
        _write_fd = fs.open(_write_filename, NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    }
    // The new file may have replaced the oldest log, so the next lookup must scan again.
    _cached_oldest_log = 0;

    if (_write_fd == -1) {
        // Saved first, since releasing the semaphore or printing may change errno.
        const int saved_errno = errno;
        write_fd_semaphore.give();
        if (previous_open_error_ms == 0) {
            // The board's standard output is its console: one line.
            console_printf("Log open fail for %s - %s\n", _write_filename, error_text(saved_errno));
        }
        return;
    }
    _open_error_ms = 0;
    _last_write_ms = NV_HAL::millis();
    _write_offset = 0;
    {
        WITH_SEMAPHORE(semaphore);
        // Bytes left from the previous log would otherwise start this file in the middle of a
        // record. `semaphore` is taken inside write_fd_semaphore here and in
        // write_rest_of_buffer(); taking them the other way round could deadlock.
        _writebuf.clear();
    }
    write_fd_semaphore.give();

    _last_log_is_marked_discard = _front._params.log_disarmed.get() == NV_Logger::LOG_DISARMED_DISCARD;
    // If the number is not stored, find_last_log() goes on naming the previous log, so this counts
    // as an open error and WritesOK() refuses records for a while.
    if (!write_lastlog_file(log_num)) {
        _open_error_ms = NV_HAL::millis();
    }
}

bool NV_Logger_File::write_lastlog_file(uint16_t log_num)
{
    char buf[30];
    // Log 12 is stored as "12D" when it is to be discarded unless arming follows, else as "12".
    NV_HAL::snprintf(buf, sizeof(buf), "%u%s\r\n", unsigned(log_num), _last_log_is_marked_discard ? "D" : "");
    HeapText fname(_lastlog_file_name());
    if (fname.text == nullptr) {
        return false;
    }
    NV_Filesystem &fs = NV::FS();
    EXPECT_DELAY_MS(3000);
    // Written over the old text without truncating it: a reader stops after the number.
    const int fd = fs.open(fname.text, NV_O_WRONLY | NV_O_CREAT);
    if (fd == -1) {
        return false;
    }
    const uint32_t length = uint32_t(strlen(buf));
    const int32_t written = fs.write(fd, buf, length);
    fs.fsync(fd);
    fs.close(fd);
    // A short write counts as failure, as the number may be cut.
    return written == int32_t(length);
}

// Returns 0 when no number can be read. On success it also overwrites _last_log_is_marked_discard
// with the mark found in the file, so callers that only want the number refresh that flag too.
uint16_t NV_Logger_File::find_last_log()
{
    HeapText fname(_lastlog_file_name());
    if (fname.text == nullptr) {
        return 0;
    }
    NV_Filesystem &fs = NV::FS();
    EXPECT_DELAY_MS(3000);
    const int fd = fs.open(fname.text, NV_O_RDONLY);
    if (fd == -1) {
        return 0;
    }
    char buf[10] = {};
    // One byte less than the buffer, so the text stays terminated for strtoul. The longest text,
    // 65535D with its line end, is 8 bytes and fits.
    const int32_t n = fs.read(fd, buf, sizeof(buf) - 1);
    fs.close(fd);
    if (n <= 0 || buf[0] < '0' || buf[0] > '9') {
        return 0;
    }
    char *end = nullptr;
    const unsigned long number = strtoul(buf, &end, 10);
    if (number > UINT16_MAX) {
        return 0;
    }
    _last_log_is_marked_discard = *end == 'D';
    return uint16_t(number);
}

// Numbers above the last log can only be left from before a wrap, so the smallest of them is the
// oldest: with last log 3 and files 1, 2, 3, 7 and 8 the answer is 7. Without such numbers it is
// simply the smallest. The result is cached because the scan is slow.
uint16_t NV_Logger_File::find_oldest_log()
{
    if (_cached_oldest_log != 0) {
        return _cached_oldest_log;
    }
    const uint16_t last = find_last_log();
    if (last == 0) {
        return 0;
    }
    NV_Filesystem &fs = NV::FS();
    EXPECT_DELAY_MS(2000);
    NV_Filesystem::DirHandle *d = fs.opendir(_log_directory);
    if (d == nullptr) {
        return 0;
    }
    uint16_t smallest = UINT16_MAX;
    uint16_t smallest_above_last = UINT16_MAX;
    for (NV_Dirent *de = fs.readdir(d); de != nullptr; de = fs.readdir(d)) {
        const uint16_t n = dirent_to_log_num(de);
        if (n == 0) {
            continue;
        }
        if (n < smallest) {
            smallest = n;
        }
        if (n > last && n < smallest_above_last) {
            smallest_above_last = n;
        }
    }
    fs.closedir(d);
    if (smallest_above_last != UINT16_MAX) {
        _cached_oldest_log = smallest_above_last;  // the numbers have wrapped
    } else if (smallest != UINT16_MAX) {
        _cached_oldest_log = smallest;
    }
    return _cached_oldest_log;
}

// Without a wrap the count is the last number itself. Gaps from deleted files are counted too, so
// an entry may name a log that does not exist.
uint16_t NV_Logger_File::get_num_logs()
{
    const uint16_t last = find_last_log();
    NV_Filesystem &fs = NV::FS();
    EXPECT_DELAY_MS(2000);
    NV_Filesystem::DirHandle *d = fs.opendir(_log_directory);
    if (d == nullptr) {
        return 0;
    }
    uint16_t smallest_above_last = 0;
    for (NV_Dirent *de = fs.readdir(d); de != nullptr; de = fs.readdir(d)) {
        const uint16_t n = dirent_to_log_num(de);
        if (n > last && (smallest_above_last == 0 || n < smallest_above_last)) {
            smallest_above_last = n;
        }
    }
    fs.closedir(d);
    if (smallest_above_last == 0) {
        return last;
    }
    // With a maximum of 500, last log 3 and 499 the smallest above it: 3 + 500 - 499 + 1 = 5, for
    // logs 499, 500, 1, 2 and 3.
    return uint16_t(last + _front.get_max_num_logs() - smallest_above_last + 1);
}

uint32_t NV_Logger_File::_get_log_size(uint16_t log_num)
{
    HeapText fname(_log_file_name(log_num));
    if (fname.text == nullptr) {
        return 0;
    }
    // For the log being written, the count of bytes written so far is used. If the semaphore is
    // busy, the size comes from stat instead of waiting.
    if (_write_filename != nullptr && strcmp(fname.text, _write_filename) == 0 &&
        write_fd_semaphore.take_nonblocking()) {
        // Both are copied under the semaphore, so the size belongs to the file found open.
        const bool open = _write_fd != -1;
        const uint32_t size = _write_offset;
        write_fd_semaphore.give();
        if (open) {
            return size;
        }
    }
    NV_Stat st;
    if (NV::FS().stat(fname.text, &st) != 0) {
        return 0;
    }
    return st.size;
}

uint32_t NV_Logger_File::_get_log_time(uint16_t log_num)
{
    HeapText fname(_log_file_name(log_num));
    if (fname.text == nullptr) {
        return 0;
    }
    // The log being written reports the present time, or 0 while UTC is unknown.
    if (_write_fd != -1 && _write_filename != nullptr && strcmp(fname.text, _write_filename) == 0) {
        uint32_t seconds = 0;
        return utc_seconds(seconds) ? seconds : 0;
    }
    NV_Stat st;
    if (NV::FS().stat(fname.text, &st) != 0) {
        return 0;
    }
    return uint32_t(st.mtime);
}

void NV_Logger_File::get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page)
{
    const uint16_t log_num = log_num_from_list_entry(list_entry);
    start_page = 0;
    // The number of the last page, counted from 0: 2500 bytes give 2. An unknown entry gives 0 for
    // both ends, just as a log shorter than one page does.
    end_page = log_num == 0 ? 0 : _get_log_size(log_num) / READ_PAGE_SIZE;
}

void NV_Logger_File::get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc)
{
    const uint16_t log_num = log_num_from_list_entry(list_entry);
    if (log_num == 0) {
        size = 0;
        time_utc = 0;
        return;
    }
    size = _get_log_size(log_num);
    time_utc = _get_log_time(log_num);
}

// Returns the bytes read, or a negative value on failure. The file stays open between calls, so
// consecutive requests read on without a seek or a new open.
int16_t NV_Logger_File::get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                     uint8_t *data)
{
    if (!_initialised || recent_open_error()) {
        return -1;
    }
    const uint16_t log_num = log_num_from_list_entry(list_entry);
    if (log_num == 0) {
        return -1;
    }
    NV_Filesystem &fs = NV::FS();
    if (log_num != _read_fd_log_num) {
        close_read_file();
    }
    if (_read_fd == -1) {
        HeapText fname(_log_file_name(log_num));
        if (fname.text == nullptr) {
            return -1;
        }
        // Logging ends before a download starts, which also flushes the buffer, so the log being
        // fetched is complete if it was the open one.
        stop_logging();
        EXPECT_DELAY_MS(3000);
        _read_fd = fs.open(fname.text, NV_O_RDONLY);
        if (_read_fd == -1) {
            // This also holds back new logs and further reads for the blocking time.
            _open_error_ms = NV_HAL::millis();
            const int saved_errno = errno;
            console_printf("Log read open fail for %s - %s\n", fname.text, error_text(saved_errno));
            return -1;
        }
        _read_offset = 0;
        _read_fd_log_num = log_num;
    }
    // Page 3 with offset 100 is byte 3172.
    const uint32_t position = offset + uint32_t(page) * READ_PAGE_SIZE;
    if (position != _read_offset) {
        if (fs.lseek(_read_fd, int32_t(position), NV_SEEK_SET) == -1) {
            close_read_file();
            return -1;
        }
        _read_offset = position;
    }
    const int32_t ret = fs.read(_read_fd, data, len);
    if (ret > 0) {
        _read_offset += uint32_t(ret);
    }
    return int16_t(ret);
}

// Only starts the erase; io_timer() then deletes one number per call through erase_next(). Ignored
// while armed.
void NV_Logger_File::EraseAll()
{
    if (hal.util->get_soft_armed() || !_initialised) {
        return;
    }
    // Must be read before stop_logging(), which closes the file.
    erase.was_logging = _write_fd != -1;
    stop_logging();
    // A log left open by a download could not be deleted, and would keep a new log from
    // starting after the erase.
    close_read_file();
    // Non-zero means an erase is running, so this comes last, once the files are closed.
    erase.log_num = 1;
}

void NV_Logger_File::close_read_file()
{
    if (_read_fd != -1) {
        NV::FS().close(_read_fd);
        // _read_fd_log_num keeps its old value; the -1 alone makes get_log_data() open the file
        // again.
        _read_fd = -1;
    }
}

// Tries every number from 1 to the maximum, whether the file exists or not. Doing one per call
// lets io_timer() refresh its heartbeat in between.
void NV_Logger_File::erase_next()
{
    char *fname = _log_file_name(erase.log_num);
    if (fname == nullptr) {
        erase.log_num = 0;
        return;
    }
    NV::FS().unlink(fname);
    board_free(fname);

    erase.log_num++;
    if (erase.log_num <= _front.get_max_num_logs()) {
        return;
    }
    // Removed after the logs: with no stored number, the next log starts at 1.
    fname = _lastlog_file_name();
    if (fname != nullptr) {
        NV::FS().unlink(fname);
        board_free(fname);
    }
    _cached_oldest_log = 0;
    // Ends the erase; periodic_1Hz() then restarts logging if erase.was_logging is set.
    erase.log_num = 0;
}

void NV_Logger_File::Prep_MinSpace()
{
    // Skipped after a watchdog reset, where slow deletions would delay the restart.
    if (hal.util->was_watchdog_reset() || !CardInserted()) {
        return;
    }
    const uint16_t first_log_to_remove = find_oldest_log();
    if (first_log_to_remove == 0) {
        return;
    }
    const uint16_t max_logs = _front.get_max_num_logs();
    // Megabytes of 1000000 bytes, matching the 1e6 in the message below.
    const int64_t wanted = int64_t(_front._params.min_MB_free.get()) * 1000000;
    uint16_t log_to_remove = first_log_to_remove;
    uint16_t count = 0;
    // Goes once round the numbers from the oldest log, checking the free space before each
    // deletion. With a maximum of 500, oldest 499 and last log 3 the order is 499, 500, 1, 2, 3.
    do {
        const int64_t avail = disk_space_avail();
        if (avail == -1 || avail >= wanted) {
            return;
        }
        if (count++ > max_logs + 10) {
            NV::internalerror().error(NV_InternalError::error_t::many_deletes, __LINE__);
            return;
        }
        HeapText fname(_log_file_name(log_to_remove));
        if (fname.text == nullptr) {
            NV::internalerror().error(NV_InternalError::error_t::bad_getfile, __LINE__);
            return;
        }
        if (file_exists(fname.text)) {
            console_printf("Removing (%s) for minimum-space requirements (%.0fMB < %.0fMB)\n", fname.text,
                           double(avail) / 1e6, double(wanted) / 1e6);
            EXPECT_DELAY_MS(2000);
            if (NV::FS().unlink(fname.text) == -1) {
                const int saved_errno = errno;
                console_printf("Failed to remove %s: %s\n", fname.text, error_text(saved_errno));
                _cached_oldest_log = 0;
                // A file that has vanished in the meantime is as good as removed; any other error
                // would probably hit the next file too.
                if (saved_errno != NV_ENOENT) {
                    return;
                }
            }
        }
        log_to_remove++;
        if (log_to_remove > max_logs) {
            log_to_remove = 1;
        }
    } while (log_to_remove != first_log_to_remove);
}

// --- The I/O thread --------------------------------------------------------------------

void NV_Logger_File::periodic_1Hz()
{
    NV_Logger_Backend::periodic_1Hz();

    if (_initialised) {
        // An open download counts as busy, because start_new_log() would close its file.
        const bool idle = !logging_started() && _read_fd == -1;
        // Comes before the general case, so logging that ran before the erase resumes without
        // asking logging_enabled().
        if (idle && erase.log_num == 0 && erase.was_logging) {
            erase.was_logging = false;
            start_new_log_pending = true;
        } else if (idle && !start_new_log_pending && logging_enabled() && !recent_open_error()) {
            start_new_log_pending = true;
        }
    }

    if (_initialised && !io_thread_alive()) {
        // Warns on the first call of a stall and on every 32nd after it, to keep the link from
        // filling with the same text.
        if (io_timer_heartbeat_warning_count++ % 32 == 0) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "NV_Logger: stuck thread (%s)",
                                  static_cast<const char *>(last_io_operation));
        }
    }

    create_rate_limiter_if_configured(_front._params.file_ratemax);
}

void NV_Logger_File::io_timer()
{
    const uint32_t tnow = NV_HAL::millis();
    // Set before any card access, so a call that hangs below lets the heartbeat age and
    // io_thread_alive() turn false.
    _io_timer_heartbeat = tnow;

    // Comes before the start request, since start_new_log() backs out while the old file is still
    // open.
    if (_stop_deferred) {
        stop_logging();
    }
    if (start_new_log_pending) {
        start_new_log();
        // Cleared only after the attempt, because PrepForArming_start_logging() takes the cleared
        // flag as "tried".
        start_new_log_pending = false;
    }
    if (erase.log_num != 0) {
        erase_next();
        return;
    }
    if (_write_fd == -1 || !_initialised || recent_open_error()) {
        return;
    }
    if (_last_log_is_marked_discard && hal.util->get_soft_armed()) {
        // The number is the one in the file already; only the mark goes.
        const uint16_t last = find_last_log();
        // Must follow find_last_log(), which sets the flag again from the file, and precede the
        // write, which adds the mark if it is set.
        _last_log_is_marked_discard = false;
        write_lastlog_file(last);
    }
    write_buffer_to_card();
}

void NV_Logger_File::write_buffer_to_card()
{
    const uint32_t tnow = NV_HAL::millis();
    uint32_t nbytes = _writebuf.available();
    // Less than a chunk waits until SLOW_WRITE_MS has passed, so the card gets few large writes
    // but a trickle of records still reaches it.
    if (nbytes == 0 || (nbytes < WRITE_CHUNK && tnow - _last_write_time < SLOW_WRITE_MS)) {
        return;
    }
    if (tnow - _free_space_last_check_time > FREE_SPACE_CHECK_MS) {
        _free_space_last_check_time = tnow;
        last_io_operation = "disk_space_avail";
        const int64_t avail = disk_space_avail();
        last_io_operation = "";
        // The second test tells a full card from one whose size can't be read.
        if (avail < MIN_FREE_SPACE && disk_space() > 0) {
            console_printf("Out of space for logging\n");
            stop_logging();
            _open_error_ms = NV_HAL::millis();  // no new log for a while
            return;
        }
    }

    // The time of the last attempt, which paces small writes; _last_write_ms is the time of the
    // last success, which the timeout uses.
    _last_write_time = tnow;
    uint32_t contiguous = 0;
    const uint8_t *head = _writebuf.readptr(contiguous);
    if (nbytes > WRITE_CHUNK) {
        nbytes = WRITE_CHUNK;
    }
    // Data beyond the ring's end waits for the next call.
    if (nbytes > contiguous) {
        nbytes = contiguous;
    }
    // Writes end on 512-byte boundaries of the file, so the card writes whole blocks.
    const uint32_t over = (_write_offset + nbytes) % WRITE_ALIGNMENT;
    // From offset 300, 1000 bytes would end at 1300, 276 past a boundary, so 724 are written and
    // the file ends at 1024. A piece that crosses no boundary is written as it is, or nothing
    // would be left of it.
    if (over != 0 && over < nbytes) {
        nbytes -= over;
    }

    if (!write_fd_semaphore.take(1)) {
        return;
    }
    // Checked again under the semaphore, as stop_logging() may have closed the file since
    // io_timer() looked.
    if (_write_fd != -1) {
        NV_Filesystem &fs = NV::FS();
        last_io_operation = "write";
        const int32_t nwritten = fs.write(_write_fd, head, nbytes);
        last_io_operation = "";
        if (nwritten <= 0) {
            const int saved_errno = errno;
            _last_write_failed = true;
            // The bytes stay in the buffer, so a failed write is retried on later calls until the
            // timeout. Whole seconds are compared: a timeout of 2 closes the file once 3 seconds
            // have passed since the last success or the opening.
            if ((NV_HAL::millis() - _last_write_ms) / 1000 > uint32_t(_front._params.file_timeout.get())) {
                close_write_file();
                console_printf("Failed to write to File: %s\n", error_text(saved_errno));
            }
        } else {
            _last_write_failed = false;
            _last_write_ms = NV_HAL::millis();
            _write_offset += uint32_t(nwritten);
            // Advances by what was really written, so the rest of a short write goes out next
            // time.
            _writebuf.advance(uint32_t(nwritten));
            last_io_operation = "fsync";
            // Syncing after each write limits what a sudden power loss can cost to the data not
            // yet written.
            fs.fsync(_write_fd);
            last_io_operation = "";
            uint32_t seconds;
            if (_need_rtc_update && utc_seconds(seconds)) {
                fs.set_mtime(_write_filename, seconds);
                _need_rtc_update = false;
            }
        }
    }
    write_fd_semaphore.give();
}

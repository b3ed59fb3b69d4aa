#pragma once

// The log on the SD card: one numbered file per log through the file system. Records go
// into a RAM ring by whichever thread writes them; the log I/O thread moves the ring to
// the card in large chunks that end on 512-byte boundaries of the file, opens and closes
// logs, keeps the number of the last log in a small text file, deletes old logs when the
// card runs short of space, and serves reads for log download.

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/ring_buffer.h"
#include "core/logger/logger_backend.h"

struct NV_Dirent;

class NV_Logger_File : public NV_Logger_Backend {
public:
    static constexpr uint32_t WRITE_CHUNK = 4096;
    static constexpr uint32_t WRITE_ALIGNMENT = 512;
    static constexpr uint32_t CRITICAL_RESERVE = 1024;
    static constexpr int64_t MIN_FREE_SPACE = 8388608;
    static constexpr uint32_t FREE_SPACE_CHECK_MS = 1000;
    static constexpr uint32_t OPEN_ERROR_BLOCK_MS = 5000;
    static constexpr uint32_t IO_STALL_MS = 5000;
    static constexpr uint32_t SLOW_WRITE_MS = 2000;

    NV_Logger_File(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    bool CardInserted() const override;
    void EraseAll() override;
    uint16_t find_last_log() override;
    void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) override;
    void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) override;
    int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data) override;
    uint16_t get_num_logs() override;
    void end_log_transfer() override { close_read_file(); }
    uint16_t find_oldest_log() override;
    bool logging_started() const override { return _write_fd != -1; }
    void Init() override;
    uint32_t bufferspace_available() override;
    void start_new_log() override;
    void stop_logging() override;
    bool logging_failed() const override;
    void io_timer() override;

    const char *log_directory() const { return _log_directory; }
    // The log file's name for a number (heap text, freed with board_free); null when it
    // cannot be formed.
    char *_log_file_name(uint16_t log_num) const;

protected:
    bool WritesOK() const override;
    bool StartNewLogOK() const override;
    void PrepForArming_start_logging() override;
    void periodic_1Hz() override;
    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) override;
    bool _WriteBlockNonBlocking(const void *pBuffer, uint16_t size) override;

private:
    // A record into the write buffer, the file's semaphore held.
    bool write_to_buffer(const void *pBuffer, uint16_t size, bool is_critical);
    char *_lastlog_file_name() const;
    bool recent_open_error() const;
    bool io_thread_alive() const;
    uint16_t dirent_to_log_num(const NV_Dirent *de) const;
    uint32_t _get_log_size(uint16_t log_num);
    uint32_t _get_log_time(uint16_t log_num);
    bool write_lastlog_file(uint16_t log_num);
    bool file_exists(const char *filename) const;
    int64_t disk_space_avail();
    int64_t disk_space();
    void erase_next();
    void close_read_file();
    void Prep_MinSpace();
    void write_buffer_to_card();
    void write_rest_of_buffer();
    void close_write_file();

    int _write_fd = -1;
    char *_write_filename = nullptr;
    uint32_t _write_offset = 0;
    bool _need_rtc_update = false;
    bool _last_log_is_marked_discard = false;
    uint32_t _last_write_ms = 0;

    int _read_fd = -1;
    uint16_t _read_fd_log_num = 0;
    uint32_t _read_offset = 0;

    volatile uint32_t _open_error_ms = 0;
    bool _last_write_failed = false;
    const char *_log_directory;
    volatile uint32_t _io_timer_heartbeat = 0;

    ByteBuffer _writebuf{0};
    uint32_t _last_write_time = 0;
    uint32_t _free_space_last_check_time = 0;

    HAL_Semaphore semaphore;             // the buffer
    HAL_Semaphore write_fd_semaphore;    // opening, writing and closing the file
    // A stop that could not have the file semaphore: the I/O thread, whose write holds
    // it, ends the log at its next pass. The file is never closed under that write.
    volatile bool _stop_deferred = false;

    volatile bool start_new_log_pending = false;
    uint32_t _last_startup_record_ms = 0;

    struct {
        bool was_logging;
        uint16_t log_num;  // 0: not erasing
    } erase = {false, 0};

    const char *volatile last_io_operation = "";
    uint8_t io_timer_heartbeat_warning_count = 0;
};

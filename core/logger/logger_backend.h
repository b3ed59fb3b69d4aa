#pragma once

// What every log backend shares: whether a record may be written now, the reserve for
// critical records, the rate limiter of high-rate streams, packing of named messages,
// the statistics record, the rotation of logs at disarm, and the start-of-log writer.

#include <stdarg.h>
#include <stdint.h>

#include "core/common/bitmask.h"
#include "board/hal/functor.h"
#include "board/hal/printf_format.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger_links.h"
#include "core/param/param.h"

class GCS_MAVLINK;
class NV_Logger;
class LoggerMessageWriter_DFLogStart;

// Thins out streaming messages to at most a configured rate per message id.
class NV_Logger_RateLimiter {
public:
    NV_Logger_RateLimiter(const NV_Logger &front, const NV_Float &limit_hz, const NV_Float &disarm_limit_hz);

    // Whether a non-critical record of `msgid` may be written now.
    bool should_log(uint8_t msgid, bool writev_streaming);

private:
    bool should_log_streaming(uint8_t msgid, float rate_hz);

    const NV_Logger &front;
    const NV_Float &rate_limit_hz;
    const NV_Float &disarm_rate_limit_hz;

    uint16_t last_send_ms[256] = {};
    uint16_t last_sched_count[256] = {};
    Bitmask<256> not_streaming;
    Bitmask<256> last_return;
};

class NV_Logger_Backend {
public:
    NV_Logger_Backend(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    NV_Logger_Backend(const NV_Logger_Backend &) = delete;
    NV_Logger_Backend &operator=(const NV_Logger_Backend &) = delete;

    virtual bool CardInserted() const = 0;
    virtual void EraseAll() = 0;
    virtual uint16_t find_last_log() = 0;
    virtual void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) = 0;
    virtual void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) = 0;
    virtual int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                 uint8_t *data) = 0;
    virtual uint16_t get_num_logs() = 0;
    virtual void end_log_transfer() {}
    virtual uint16_t find_oldest_log();
    virtual bool logging_started() const = 0;
    virtual void Init() = 0;
    virtual uint32_t bufferspace_available() = 0;
    virtual void PrepForArming();
    virtual void start_new_log() {}
    virtual void stop_logging() = 0;
    virtual void stop_logging_async() { stop_logging(); }
    // REMOTE_LOG_BLOCK_STATUS from a ground station; only the streaming backend answers.
    virtual void remote_log_block_status_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
    {
        (void)link, (void)msg;
    }
    void periodic_tasks();
    virtual bool logging_enabled() const;
    virtual bool logging_failed() const = 0;
    virtual void vehicle_was_disarmed();
    virtual void io_timer() {}

    // Writing.
    bool WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical, bool writev_streaming = false);
    // For threads that must not wait on the log's lock nor open a log: dropped instead.
    bool WriteBlockNonBlocking(const void *pBuffer, uint16_t size);
    bool WriteCriticalBlock(const void *pBuffer, uint16_t size)
    {
        return WritePrioritisedBlock(pBuffer, size, true);
    }
    bool WriteBlock(const void *pBuffer, uint16_t size) { return WritePrioritisedBlock(pBuffer, size, false); }
    // A record of the named message `msg_type`, packed from the arguments.
    bool Write(uint8_t msg_type, va_list arg_list, bool is_critical = false, bool is_streaming = false);
    bool Write_Emit_FMT(uint8_t msg_type);

    // The fixed records.
    bool Write_Format(const LogStructure *structure);
    bool Write_Format_Units(const LogStructure *structure);
    bool Write_Unit(const LogUnit *unit);
    bool Write_Multiplier(const LogMultiplier *multiplier);
    bool Write_Parameter(const char *name, float value, float default_val);
    bool Write_Parameter(const NV_Param *ap, const NV_Param::ParamToken &token, nv_var_type type, float default_val);
    bool Write_Message(const char *message);
    bool Write_MessageF(const char *fmt, ...) NV_PRINTF_FORMAT(2, 3);
    bool Write_Mode(uint8_t mode, uint8_t reason);
    bool Write_Mission_Cmd(uint16_t command_total, const mavlink_mission_item_int_t &item);
    bool Write_RallyPoint(uint8_t total, uint8_t sequence, const NV_LoggerLinks::RallyPoint &point);
    bool Write_FencePoint(uint16_t total, uint16_t sequence, const NV_LoggerLinks::FenceItem &item);
    bool Write_VER();
    bool Write_EntireMission();
    bool Write_Rally();
    bool Write_Fence();

    // Start-of-log state.
    // True once a record may enter the log: its formats are out (written at once for a
    // critical record in the main thread).
    bool WriteBlockCheckStartupMessages(bool is_critical = false);
    void WriteMoreStartupMessages();
    bool allow_start_ekf() const;
    bool writing_startup_messages() const { return _writing_startup_messages; }
    LoggerMessageWriter_DFLogStart *startup_writer() const { return _startup_messagewriter; }
    Functor vehicle_message_writer() const;

    bool ShouldLog(bool is_critical);
    void start_new_log_reset_variables();
    uint16_t log_num_from_list_entry(uint16_t list_entry);

    uint32_t num_dropped() const { return _dropped; }
    bool initialised() const { return _initialised; }
    NV_Logger &front() const { return _front; }

protected:
    ~NV_Logger_Backend() = default;

    virtual void periodic_10Hz(uint32_t now) { (void)now; }
    virtual void periodic_1Hz();
    virtual void periodic_fullrate() { push_log_blocks(); }
    virtual bool WritesOK() const = 0;
    virtual bool StartNewLogOK() const;
    virtual void PrepForArming_start_logging() { start_new_log(); }
    virtual void push_log_blocks() { WriteMoreStartupMessages(); }
    virtual bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) = 0;
    // A critical record from a thread that must never wait on the log's lock; dropped when
    // the lock is held. Backends whose writes never wait use their normal path.
    virtual bool _WriteBlockNonBlocking(const void *pBuffer, uint16_t size)
    {
        return _WritePrioritisedBlock(pBuffer, size, true);
    }

    // Creates the rate limiter once `limit_hz` or the disarmed limit is above 0.
    void create_rate_limiter_if_configured(const NV_Float &limit_hz);
    void df_stats_gather(uint16_t bytes_written, uint32_t space_remaining);
    void df_stats_clear();
    void df_stats_log();

    NV_Logger &_front;
    LoggerMessageWriter_DFLogStart *_startup_messagewriter;
    bool _writing_startup_messages = false;
    uint16_t _cached_oldest_log = 0;
    uint32_t _dropped = 0;
    bool _initialised = false;
    bool _rotate_pending = false;
    NV_Logger_RateLimiter *rate_limiter = nullptr;

    struct {
        uint16_t blocks;
        uint32_t bytes;
        uint32_t buf_space_min;
        uint32_t buf_space_max;
        uint32_t buf_space_sum;
    } stats = {};

private:
    uint32_t _last_periodic_1Hz = 0;
    uint32_t _last_periodic_10Hz = 0;
    bool have_logged_armed = false;
};

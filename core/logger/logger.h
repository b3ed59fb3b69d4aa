#pragma once

// The binary flight log's front end: it owns the backends (the card file, the MAVLink
// stream), decides whether anything is logged, hands out ids to messages that libraries
// define by name, runs the log I/O thread and copies system files and the crash dump
// into the log.

#include <stdarg.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/functor.h"
#include "board/hal/printf_format.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger_links.h"
#include "core/param/param.h"

class GCS_MAVLINK;
class NV_Logger_Backend;
class LoggerMessageWriter_DFLogStart;

// Log listing and download for a ground station, supplied by the ground-station link:
// the front end passes it the download messages and its 400 Hz step, and asks it
// whether a download is running.
class NV_Logger_Download {
public:
    enum class Activity : uint8_t { IDLE = 0, LISTING = 1, SENDING = 2 };

    virtual void handle_log_message(GCS_MAVLINK &link, const mavlink_message_t &msg) = 0;
    virtual void handle_log_send() = 0;
    virtual Activity transfer_activity() const = 0;
    // When the last download request came (0: none, or the pause is over).
    virtual uint32_t last_download_request_ms() const = 0;
    virtual void clear_last_download_request() = 0;

protected:
    ~NV_Logger_Download() = default;
};

// One step of a PID controller as the controllers keep it.
struct NV_PIDInfo {
    float target;
    float actual;
    float error;
    float P;
    float I;
    float D;
    float FF;
    float DFF;
    float Dmod;
    float slew_rate;
    bool limit;
    bool PD_limit;
    bool reset;
    bool I_term_set;
};

class NV_Logger {
public:
    static constexpr uint8_t MAX_BACKENDS = 2;

    enum class Backend_Type : uint8_t {
        NONE = 0,
        FILESYSTEM = 1U << 0,
        MAVLINK = 1U << 1,
        BLOCK = 1U << 2,
    };

    // A message written by name: its id is allocated at the first write.
    struct NamedLogFormat {
        NamedLogFormat *next;
        uint8_t msg_type;
        uint8_t msg_len;
        uint8_t sent_mask;  // bit i: FMT and FMTU written to backend i in its current log
        const char *name;
        const char *format;
        const char *labels;
        const char *units;
        const char *mults;
    };

    // A message description with its own copies of the texts.
    struct FilledStructure {
        LogStructure structure;
        char name[LOG_NAME_LEN + 1];
        char format[LOG_FORMAT_LEN + 1];
        char labels[LOG_LABELS_LEN + 1];
        char units[LOG_FORMAT_LEN + 1];
        char multipliers[LOG_FORMAT_LEN + 1];
    };

    explicit NV_Logger(const NV_Int32 &log_bitmask);
    NV_Logger(const NV_Logger &) = delete;
    NV_Logger &operator=(const NV_Logger &) = delete;

    static NV_Logger *get_singleton() { return _singleton; }
    static void set_links(NV_LoggerLinks *links);
    static NV_LoggerLinks &links();

    // --- Set-up and state --------------------------------------------------------------

    void Init(const LogStructure *structures, uint8_t num_types);
    void setVehicle_Startup_Writer(Functor writer) { _vehicle_messages = writer; }
    Functor vehicle_message_writer() const { return _vehicle_messages; }

    void set_vehicle_armed(bool armed);
    bool vehicle_is_armed() const { return _armed; }
    void PrepForArming();
    void StopLogging();
    // Before a reboot: every log ends, and no new one starts in this boot.
    void StopLoggingForShutdown();
    bool shutting_down() const { return _shutting_down; }
    void EraseAll();
    bool CardInserted();

    bool logging_present() const { return _next_backend != 0; }
    bool logging_enabled() const;
    bool logging_failed() const;
    bool logging_started() const;

    bool should_log(uint32_t mask) const;
    bool log_while_disarmed() const;
    bool in_log_persistance() const;
    bool in_log_download() const;
    bool allow_start_ekf() const;

    // Paused by the pilot's switch: the periodic writers (should_log) stop, records
    // written directly still land.
    void log_pause(bool paused) { _log_pause = paused; }
    bool log_paused() const { return _log_pause; }

    // From the arming code.
    void set_long_log_persist(bool on) { _force_long_log_persist = on; }
    void arming_failure();

    // The delay callback clears this while it runs.
    void set_writes_enabled(bool enabled) { _writes_enabled = enabled; }
    bool writes_enabled() const { return _writes_enabled; }

    uint16_t get_num_logs();
    void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc);
    void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page);
    int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data);
    // A download has ended: the backend closes the log it kept open for reading, so that
    // logging while disarmed can start a new log again.
    void end_log_transfer();
    uint16_t get_max_num_logs();

    // Main-loop task at 400 Hz.
    void periodic_tasks();

    // Every message a channel receives: the log download and log streaming ones are
    // handled, others ignored.
    void handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void set_download(NV_Logger_Download *download) { _download = download; }
    NV_Logger_Download *download() const { return _download; }

    // Makes the MAVLink streaming backend, which the ground-station link supplies;
    // without one, bit 1 of LOG_BACKEND_TYPE creates nothing. Before Init.
    using BackendCreator = NV_Logger_Backend *(*)(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    static void set_mavlink_backend_creator(BackendCreator creator) { _mavlink_backend_creator = creator; }

    // The tables.
    const LogStructure *structure(uint16_t i) const;
    const LogUnit *unit(uint16_t i) const;
    const LogMultiplier *multiplier(uint16_t i) const;
    uint8_t num_types() const { return _num_types; }
    uint8_t num_units() const { return LOG_UNIT_COUNT; }
    uint8_t num_multipliers() const { return LOG_MULTIPLIER_COUNT; }
    const LogStructure *structure_for_msg_type(uint8_t msg_type) const;

    // --- Writing -----------------------------------------------------------------------

    void WriteBlock(const void *pBuffer, uint16_t size);
    void WriteCriticalBlock(const void *pBuffer, uint16_t size);
    bool WriteBlock_first_succeed(const void *pBuffer, uint16_t size);
    bool WriteReplayBlock(uint8_t msg_id, const void *pBuffer, uint16_t size);

    void Write(const char *name, const char *labels, const char *fmt, ...);
    void Write(const char *name, const char *labels, const char *units, const char *mults, const char *fmt, ...);
    void WriteStreaming(const char *name, const char *labels, const char *fmt, ...);
    void WriteStreaming(const char *name, const char *labels, const char *units, const char *mults,
                        const char *fmt, ...);
    void WriteCritical(const char *name, const char *labels, const char *fmt, ...);
    void WriteV(const char *name, const char *labels, const char *units, const char *mults, const char *fmt,
                va_list arg_list, bool is_critical = false, bool is_streaming = false);

    void Write_Event(uint8_t id);
    void Write_Error(uint8_t sub_system, uint8_t error_code);
    // The same from a thread that must not wait on a lock the main thread may hold.
    void Write_Error_nonblocking(uint8_t sub_system, uint8_t error_code);
    void Write_Message(const char *message);
    void Write_MessageF(const char *fmt, ...) NV_PRINTF_FORMAT(2, 3);
    void Write_Mode(uint8_t mode, uint8_t reason);
    void Write_Parameter(const char *name, float value);
    void Write_Mission_Cmd(uint16_t command_total, const mavlink_mission_item_int_t &item);
    void Write_RallyPoint(uint8_t total, uint8_t sequence, const NV_LoggerLinks::RallyPoint &point);
    void Write_EntireMission();
    void Write_Rally();
    void Write_Fence();

    void Write_RCIN();
    void Write_RCOUT();
    void Write_RSSI();
    void Write_Power();
    void Write_Compass();
    void Write_Radio(const mavlink_radio_status_t &packet);
    void Write_Command(const mavlink_command_int_t &packet, uint8_t source_system, uint8_t source_component,
                       uint8_t result, bool was_command_long);
    void Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force, float speed,
                           uint8_t power_pct, float pos_cmd, float voltage, float current, float mot_temp,
                           float pcb_temp, uint8_t error);
    void Write_PID(uint8_t msg_type, const NV_PIDInfo &info);
    void Write_SRTL(bool active, uint16_t num_points, uint16_t max_points, uint8_t action, const Vector3f &point);
    void Write_PSCN(float pos_target, float pos, float vel_desired, float vel_target, float vel, float accel_desired,
                    float accel_target, float accel);
    void Write_PSCE(float pos_target, float pos, float vel_desired, float vel_target, float vel, float accel_desired,
                    float accel_target, float accel);
    void Write_PSCD(float pos_target, float pos, float vel_desired, float vel_target, float vel, float accel_desired,
                    float accel_target, float accel);

    // --- For the backends --------------------------------------------------------------

    // The named format of `msg_type`; null when there is none.
    const NamedLogFormat *named_format(uint8_t msg_type);
    bool fill_log_write_logstructure(FilledStructure &out, uint8_t msg_type);
    // A backend starts a new log: every named message must describe itself again there.
    void backend_starting_new_log(const NV_Logger_Backend *backend);
    // Logs started by any backend since boot: a change tells that a new log began.
    uint32_t get_log_counter() const { return _log_counter; }
    uint8_t backend_index(const NV_Logger_Backend *backend) const;
    // Adds a backend beside those that Init creates; before Init.
    void add_backend(NV_Logger_Backend *backend);

    // The parameters (group "LOG").
    struct {
        NV_Int8 backend_types;
        NV_Int16 file_bufsize;  // kilobytes
        NV_Int8 log_disarmed;
        NV_Int8 log_replay;
        NV_Int8 file_disarm_rot;
        NV_Int8 mav_bufsize;  // kilobytes
        NV_Int16 file_timeout;  // seconds
        NV_Int16 min_MB_free;
        NV_Float file_ratemax;
        NV_Float mav_ratemax;
        NV_Float disarm_ratemax;
        NV_Int16 max_log_files;
    } _params;

    static const NV_Param::GroupInfo var_info[];

    const NV_Int32 &log_bitmask() const { return _log_bitmask; }

    // LOG_DISARMED values.
    static constexpr int8_t LOG_DISARMED_NONE = 0;
    static constexpr int8_t LOG_DISARMED_ALWAYS = 1;
    static constexpr int8_t LOG_DISARMED_NOT_USB = 2;
    static constexpr int8_t LOG_DISARMED_DISCARD = 3;

    static constexpr uint16_t MAX_LOG_FILES_LIMIT = 500;
    static constexpr uint16_t MIN_LOG_FILES_LIMIT = 2;
    static constexpr uint32_t LOG_PERSIST_MS = 15000;
    static constexpr uint32_t LOG_LONG_PERSIST_MS = 150000;

    // Crash-dump copy and system files in the log, from the I/O thread.
    bool check_crash_dump_save();
    void file_content_update();
    void prepare_at_arming_sys_file_logging();

private:
    NV_Logger_Backend *create_backend(Backend_Type type, LoggerMessageWriter_DFLogStart *writer);
    void start_io_thread();
    void io_thread();
    bool msg_type_in_use(uint8_t msg_type) const;
    int16_t find_free_msg_type() const;
    NamedLogFormat *msg_fmt_for_name(const char *name, const char *labels, const char *units, const char *mults,
                                     const char *fmt, bool direct_comp);
    void write_to_backends(const void *record, uint16_t size, bool is_critical);
    void Write_PSCx(uint8_t msg_type, float pos_target, float pos, float vel_desired, float vel_target, float vel,
                    float accel_desired, float accel_target, float accel);

    struct file_list {
        file_list *next;
        char *filename;
        char log_filename[16];
    };
    void file_content_prepare_for_arming();
    void file_content_add(const char *filename);
    void file_content_pop();

    static NV_Logger *_singleton;
    static NV_LoggerLinks *_links;

    const NV_Int32 &_log_bitmask;
    Functor _vehicle_messages;

    const LogStructure *_structures = nullptr;
    uint8_t _num_types = 0;

    NV_Logger_Backend *backends[MAX_BACKENDS] = {};
    uint8_t _next_backend = 0;

    NamedLogFormat *log_write_fmts = nullptr;
    HAL_Semaphore log_write_fmts_sem;

    bool _armed = false;
    volatile bool _writes_enabled = false;
    volatile bool _force_long_log_persist = false;
    volatile uint32_t _last_arming_failure_ms = 0;
    volatile bool _log_sys_files_pending = false;
    bool _log_pause = false;
    volatile uint32_t _log_counter = 0;
    volatile bool _shutting_down = false;

    // The system-file queue.
    struct {
        file_list *head;
        file_list *tail;
        int fd;
        uint32_t offset;
        uint8_t counter;
        bool fast;
    } file_content = {nullptr, nullptr, -1, 0, 0, false};
    HAL_Semaphore file_content_sem;

    NV_Logger_Download *_download = nullptr;
    static BackendCreator _mavlink_backend_creator;

    bool _io_thread_started = false;
    HAL_Semaphore _io_thread_sem;

    friend class NV_Logger_Backend;
};

namespace NV {
NV_Logger *logger();
// Writes event `id` to the log when there is a logger.
void log_event(uint8_t id);
}

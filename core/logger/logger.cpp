/*
 * Fans log writes out to the registered backends and answers questions about the state of logging.
 * Finished blocks go straight to each backend, while named messages pass through WriteV, which
 * finds or creates a NamedLogFormat and has its FMT record emitted before the first data record.
 * Each format keeps one bit per backend slot for that, and backend_starting_new_log clears it so
 * that the new log gets its own FMT. The format list is shared between threads and guarded by
 * log_write_fmts_sem. Backend slot 0 alone serves log listing and reading.
 */
#include "core/logger/logger.h"

#include <string.h>

#include <new>

#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger_backend.h"
#include "core/logger/logger_message_writer.h"

NV_Logger *NV_Logger::_singleton;
NV_LoggerLinks *NV_Logger::_links;
NV_Logger::BackendCreator NV_Logger::_mavlink_backend_creator;

namespace {

// The sources used while the vehicle has installed none: all absent.
class NoLinks : public NV_LoggerLinks {
};
// Lets links() hand out a reference at all times, so callers need no null test.
NoLinks no_links;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Logger::var_info[] = {
    // Bit 0: card file; bit 1: MAVLink stream; bit 2: listing counts as a download.
    PARAM_ROW("_BACKEND_TYPE", 0, NV_Logger, _params.backend_types, 1),
    // Kilobytes of the card file's write buffer.
    PARAM_ROW("_FILE_BUFSIZE", 1, NV_Logger, _params.file_bufsize, 16),
    // 0: armed only; 1: also disarmed; 2: disarmed unless USB is connected; 3: as 1 and
    // logs that never saw arming are deleted.
    PARAM_ROW("_DISARMED", 2, NV_Logger, _params.log_disarmed, 0),
    PARAM_ROW("_REPLAY", 3, NV_Logger, _params.log_replay, 0),
    // Start a new card log after each disarm.
    PARAM_ROW("_FILE_DSRMROT", 4, NV_Logger, _params.file_disarm_rot, 0),
    PARAM_ROW("_MAV_BUFSIZE", 5, NV_Logger, _params.mav_bufsize, 8),
    // Seconds of failed writes after which the card log is closed.
    PARAM_ROW("_FILE_TIMEOUT", 6, NV_Logger, _params.file_timeout, 5),
    // Megabytes kept free on the card by deleting old logs at start-up.
    PARAM_ROW("_FILE_MB_FREE", 7, NV_Logger, _params.min_MB_free, 500),
    PARAM_ROW("_FILE_RATEMAX", 8, NV_Logger, _params.file_ratemax, 0),
    PARAM_ROW("_MAV_RATEMAX", 9, NV_Logger, _params.mav_ratemax, 0),
    PARAM_ROW("_DARM_RATEMAX", 11, NV_Logger, _params.disarm_ratemax, 0),
    // Highest log number (2..500); numbering wraps to 1 after it.
    PARAM_ROW("_MAX_FILES", 12, NV_Logger, _params.max_log_files, 500),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Logger::NV_Logger(const NV_Int32 &log_bitmask) : _log_bitmask(log_bitmask)
{
    NV_Param::setup_object_defaults(this, var_info);
    // There can be one instance only, since the static accessors reach the logger through this
    // pointer; a second one stops the system.
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_Logger must be singleton");
    }
    _singleton = this;
}

// Static, so the links can be installed before the logger exists. Null brings back the absent
// sources.
void NV_Logger::set_links(NV_LoggerLinks *links)
{
    _links = links;
}

NV_LoggerLinks &NV_Logger::links()
{
    return _links != nullptr ? *_links : no_links;
}

void NV_Logger::add_backend(NV_Logger_Backend *backend)
{
    // A null backend, or one that comes when the slots are full, is ignored without a report. The
    // slot is lasting: it decides the bit in sent_mask, and the first backend added answers the
    // log listing calls.
    if (backend != nullptr && _next_backend < MAX_BACKENDS) {
        backends[_next_backend++] = backend;
    }
}

uint8_t NV_Logger::backend_index(const NV_Logger_Backend *backend) const
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (backends[i] == backend) {
            return i;
        }
    }
    // An index no slot can have; callers must test for it before they shift by it.
    return MAX_BACKENDS;
}

// --- State -----------------------------------------------------------------------------

void NV_Logger::set_vehicle_armed(bool armed)
{
    // Acts on changes only, so repeating the same state does not tell the backends of a second
    // disarm.
    if (armed == _armed) {
        return;
    }
    _armed = armed;
    if (armed) {
        // Arming reaches no backend from here; it only requests the system files.
        prepare_at_arming_sys_file_logging();
        return;
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->vehicle_was_disarmed();
    }
}

void NV_Logger::arming_failure()
{
    // Starts the window in which in_log_persistance() keeps logging on after a failed attempt. A
    // value of 0 there means no failure.
    _last_arming_failure_ms = NV_HAL::millis();
    prepare_at_arming_sys_file_logging();
}

void NV_Logger::prepare_at_arming_sys_file_logging()
{
    // Only raises a flag, so it costs the arming path no file access.
    _log_sys_files_pending = true;
}

void NV_Logger::PrepForArming()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->PrepForArming();
    }
}

void NV_Logger::StopLogging()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->stop_logging();
    }
}

void NV_Logger::StopLoggingForShutdown()
{
    // Set first, so it is already true while the backends stop.
    _shutting_down = true;
    StopLogging();
}

void NV_Logger::EraseAll()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->EraseAll();
    }
}

bool NV_Logger::CardInserted()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (backends[i]->CardInserted()) {
            return true;
        }
    }
    return false;
}

bool NV_Logger::logging_enabled() const
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (backends[i]->logging_enabled()) {
            return true;
        }
    }
    return false;
}

bool NV_Logger::logging_failed() const
{
    // Having no backend counts as failed. Otherwise one failing backend is enough, even while
    // another still logs.
    if (_next_backend == 0) {
        return true;
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (backends[i]->logging_failed()) {
            return true;
        }
    }
    return false;
}

bool NV_Logger::logging_started() const
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (backends[i]->logging_started()) {
            return true;
        }
    }
    return false;
}

// Every test must pass: the mask shares a bit with the bitmask, the vehicle is armed or may log
// disarmed, no download or pause is active, and a backend exists. With a bitmask of 6, mask 4
// passes the first test and mask 1 does not; mask 0 never does.
bool NV_Logger::should_log(uint32_t mask) const
{
    if ((mask & uint32_t(_log_bitmask.get())) == 0) {
        return false;
    }
    if (!vehicle_is_armed() && !log_while_disarmed()) {
        return false;
    }
    if (in_log_download() || _log_pause) {
        return false;
    }
    return _next_backend != 0;
}

bool NV_Logger::log_while_disarmed() const
{
    const int8_t mode = _params.log_disarmed.get();
    if (mode == LOG_DISARMED_ALWAYS || mode == LOG_DISARMED_DISCARD) {
        return true;
    }
    // A board without a GPIO driver counts as not connected to USB.
    if (mode == LOG_DISARMED_NOT_USB && (hal.gpio == nullptr || !hal.gpio->usb_connected())) {
        return true;
    }
    // Even in the armed-only mode logging goes on for a while after a disarm or a failed arming.
    return in_log_persistance();
}

// True within a window after the last disarm or the last arming failure. The unsigned subtraction
// stays right when the millisecond counter wraps: now 100 and a change at 4294967200 give 196 ms.
bool NV_Logger::in_log_persistance() const
{
    const uint32_t window_ms = _force_long_log_persist ? LOG_LONG_PERSIST_MS : LOG_PERSIST_MS;
    const uint32_t now = NV_HAL::millis();
    const uint32_t arm_change_ms = hal.util->get_last_armed_change();
    if (!hal.util->get_soft_armed() && arm_change_ms != 0 && now - arm_change_ms < window_ms) {
        return true;
    }
    // Read once, so the zero test and the subtraction use the same value.
    const uint32_t failure_ms = _last_arming_failure_ms;
    return failure_ms != 0 && now - failure_ms < window_ms;
}

bool NV_Logger::in_log_download() const
{
    if (_download == nullptr) {
        return false;
    }
    switch (_download->transfer_activity()) {
    case NV_Logger_Download::Activity::IDLE:
        return false;
    case NV_Logger_Download::Activity::LISTING:
        // Listing halts logging only when the backend type parameter has this bit set; sending log
        // data does so in any case.
        return (uint8_t(_params.backend_types.get()) & uint8_t(Backend_Type::BLOCK)) != 0;
    case NV_Logger_Download::Activity::SENDING:
        return true;
    }
    return false;
}

bool NV_Logger::allow_start_ekf() const
{
    // Backends have a say only when replay logging is on and records are wanted before arming;
    // then each of them must agree.
    if (_params.log_replay.get() == 0 || !log_while_disarmed()) {
        return true;
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (!backends[i]->allow_start_ekf()) {
            return false;
        }
    }
    return true;
}

uint16_t NV_Logger::get_max_num_logs()
{
    const int16_t stored = _params.max_log_files.get();
    const int16_t clamped = constrain_value<int16_t>(stored, MIN_LOG_FILES_LIMIT, MAX_LOG_FILES_LIMIT);
    if (clamped != stored) {
        // The corrected value is stored too, so the parameter shows the limit in use and the next
        // call has nothing to save. With the limits 2 and 500, a stored 1000 becomes 500.
        _params.max_log_files.set_and_save(clamped);
    }
    return uint16_t(clamped);
}

uint16_t NV_Logger::get_num_logs()
{
    return _next_backend == 0 ? 0 : backends[0]->get_num_logs();
}

void NV_Logger::get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc)
{
    // The outputs are set even without a backend, so a caller never reads them uninitialised.
    if (_next_backend == 0) {
        size = 0;
        time_utc = 0;
        return;
    }
    backends[0]->get_log_info(list_entry, size, time_utc);
}

void NV_Logger::get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page)
{
    if (_next_backend == 0) {
        start_page = 0;
        end_page = 0;
        return;
    }
    backends[0]->get_log_boundaries(list_entry, start_page, end_page);
}

int16_t NV_Logger::get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data)
{
    // Without a backend it reports 0 bytes and leaves data untouched.
    return _next_backend == 0 ? 0 : backends[0]->get_log_data(list_entry, page, offset, len, data);
}

void NV_Logger::end_log_transfer()
{
    if (_next_backend != 0) {
        backends[0]->end_log_transfer();
    }
}

void NV_Logger::periodic_tasks()
{
    // A pending download is served before the backends do their own periodic work.
    if (_download != nullptr) {
        _download->handle_log_send();
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->periodic_tasks();
    }
}

void NV_Logger::handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS:
        // Every backend gets the status message and has to decide for itself whether it is
        // concerned.
        for (uint8_t i = 0; i < _next_backend; i++) {
            backends[i]->remote_log_block_status_msg(link, msg);
        }
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
    case MAVLINK_MSG_ID_LOG_ERASE:
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        // Nothing is handled from inside a long main-thread wait.
        if (_download != nullptr && _writes_enabled) {
            _download->handle_log_message(link, msg);
        }
        break;
    default:
        break;
    }
}

// Covers the vehicle's table only; named messages are found through named_format(). Null past the
// end lets a caller walk the table without knowing its size.
const LogStructure *NV_Logger::structure(uint16_t i) const
{
    return i < _num_types ? &_structures[i] : nullptr;
}

const LogUnit *NV_Logger::unit(uint16_t i) const
{
    return i < LOG_UNIT_COUNT ? &log_Units[i] : nullptr;
}

const LogMultiplier *NV_Logger::multiplier(uint16_t i) const
{
    return i < LOG_MULTIPLIER_COUNT ? &log_Multipliers[i] : nullptr;
}

const LogStructure *NV_Logger::structure_for_msg_type(uint8_t msg_type) const
{
    for (uint8_t i = 0; i < _num_types; i++) {
        if (_structures[i].msg_type == msg_type) {
            return &_structures[i];
        }
    }
    return nullptr;
}

// --- Blocks ----------------------------------------------------------------------------

void NV_Logger::write_to_backends(const void *record, uint16_t size, bool is_critical)
{
    // The results are dropped: one backend that refuses the record does not keep it from the
    // others.
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->WritePrioritisedBlock(record, size, is_critical);
    }
}

void NV_Logger::WriteBlock(const void *pBuffer, uint16_t size)
{
    write_to_backends(pBuffer, size, false);
}

void NV_Logger::WriteCriticalBlock(const void *pBuffer, uint16_t size)
{
    write_to_backends(pBuffer, size, true);
}

bool NV_Logger::WriteBlock_first_succeed(const void *pBuffer, uint16_t size)
{
    if (_next_backend == 0) {
        return false;
    }
    // The other backends get the block first and their results are ignored; success is that of
    // slot 0 alone.
    for (uint8_t i = 1; i < _next_backend; i++) {
        backends[i]->WritePrioritisedBlock(pBuffer, size, false);
    }
    return backends[0]->WritePrioritisedBlock(pBuffer, size, false);
}

bool NV_Logger::WriteReplayBlock(uint8_t msg_id, const void *pBuffer, uint16_t size)
{
    if (_params.log_replay.get() == 0) {
        // With replay logging off there is nothing to write, which is not a failure.
        return true;
    }
    uint8_t record[UINT8_MAX];
    // The header and payload must fit 255 bytes, so 252 is the largest payload and 253 is refused.
    if (size > sizeof(record) - LOG_HEADER_SIZE) {
        return false;
    }
    record[0] = HEAD_BYTE1;
    record[1] = HEAD_BYTE2;
    record[2] = msg_id;
    memcpy(&record[LOG_HEADER_SIZE], pBuffer, size);
    bool ok = true;
    // Goes on after a refusal so that the remaining backends still get the block. A caller that
    // repeats the call after false therefore writes it again to those that took it.
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (!backends[i]->WritePrioritisedBlock(record, uint16_t(size + LOG_HEADER_SIZE), true)) {
            ok = false;
        }
    }
    return ok;
}

// --- Named messages --------------------------------------------------------------------

void NV_Logger::Write(const char *name, const char *labels, const char *fmt, ...)
{
    va_list arg_list;
    va_start(arg_list, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, arg_list);
    va_end(arg_list);
}

void NV_Logger::Write(const char *name, const char *labels, const char *units, const char *mults, const char *fmt,
                      ...)
{
    va_list arg_list;
    va_start(arg_list, fmt);
    WriteV(name, labels, units, mults, fmt, arg_list);
    va_end(arg_list);
}

// Same path as Write, but marked as streaming, so a rate limit may thin the records out.
void NV_Logger::WriteStreaming(const char *name, const char *labels, const char *fmt, ...)
{
    va_list arg_list;
    va_start(arg_list, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, arg_list, false, true);
    va_end(arg_list);
}

void NV_Logger::WriteStreaming(const char *name, const char *labels, const char *units, const char *mults,
                               const char *fmt, ...)
{
    va_list arg_list;
    va_start(arg_list, fmt);
    WriteV(name, labels, units, mults, fmt, arg_list, false, true);
    va_end(arg_list);
}

void NV_Logger::WriteCritical(const char *name, const char *labels, const char *fmt, ...)
{
    va_list arg_list;
    va_start(arg_list, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, arg_list, true);
    va_end(arg_list);
}

// Each backend gets the message's FMT before any of its data. The format is looked up once, then
// the loop handles the slots independently, so one backend that cannot take the FMT misses this
// record while the others store it.
void NV_Logger::WriteV(const char *name, const char *labels, const char *units, const char *mults, const char *fmt,
                       va_list arg_list, bool is_critical, bool is_streaming)
{
    NamedLogFormat *f = msg_fmt_for_name(name, labels, units, mults, fmt, false);
    // Null means an unusable format or missing text, no free message type or no memory.
    if (f == nullptr) {
        NV::internalerror().error(NV_InternalError::error_t::mapfailure, __LINE__);
        return;
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        NV_Logger_Backend *backend = backends[i];
        const uint8_t bit = uint8_t(1U << i);
        // Tested without the semaphore first, so once the FMT is out later writes skip the lock
        // here.
        if ((f->sent_mask & bit) == 0) {
            // One FMT per log even when several threads write the same message: the
            // test and the emission happen under the list's semaphore, taken without
            // waiting so that a writer holding a buffer can never wait for it.
            if (!log_write_fmts_sem.take_nonblocking()) {
                // The record is lost for this backend; the next write of the message tries again.
                continue;
            }
            // Tested again because another thread may have emitted the FMT between the first test
            // and taking the semaphore.
            bool described = (f->sent_mask & bit) != 0;
            if (!described && backend->Write_Emit_FMT(f->msg_type)) {
                // Set only after the backend took the FMT, so a failed attempt is repeated with
                // the next record.
                f->sent_mask = uint8_t(f->sent_mask | bit);
                described = true;
            }
            log_write_fmts_sem.give();
            if (!described) {
                continue;
            }
        }
        va_list copy;
        // Reading the arguments uses up a va_list, so each backend needs its own copy.
        va_copy(copy, arg_list);
        backend->Write(f->msg_type, copy, is_critical, is_streaming);
        va_end(copy);
    }
}

// Walks the list without taking the semaphore; msg_fmt_for_name() holds it when it gets here.
bool NV_Logger::msg_type_in_use(uint8_t msg_type) const
{
    if (structure_for_msg_type(msg_type) != nullptr) {
        return true;
    }
    for (const NamedLogFormat *f = log_write_fmts; f != nullptr; f = f->next) {
        if (f->msg_type == msg_type) {
            return true;
        }
    }
    return false;
}

int16_t NV_Logger::find_free_msg_type() const
{
    // Runs from 254 down to 1, so 0 and 255 are never given out. The wider signed type leaves room
    // for -1 as the sign that all are taken.
    for (int16_t id = 254; id > 0; id--) {
        if (!msg_type_in_use(uint8_t(id))) {
            return id;
        }
    }
    return -1;
}

NV_Logger::NamedLogFormat *NV_Logger::msg_fmt_for_name(const char *name, const char *labels, const char *units,
                                                        const char *mults, const char *fmt, bool direct_comp)
{
    (void)direct_comp;
    WITH_SEMAPHORE(log_write_fmts_sem);
    NamedLogFormat *last = nullptr;
    for (NamedLogFormat *f = log_write_fmts; f != nullptr; f = f->next) {
        // Compares the pointer, not the text. The same name at another address makes a second
        // entry with its own id, and a known name keeps its first format even if later calls pass
        // a different one.
        if (f->name == name) {
            return f;
        }
        last = f;
    }

    // The format must fit its FMT record, or a reader could not parse the records.
    const int16_t length = fmt != nullptr ? log_format_record_length(fmt) : -1;
    // A null fmt has set length to -1, so the test ends before strlen sees it. QZZZZ would need 3
    // + 8 + 4 * 64 = 267 bytes and is refused, as the length has to fit one byte.
    if (length < 0 || length > UINT8_MAX || strlen(fmt) > LOG_FORMAT_LEN || name == nullptr || labels == nullptr) {
        return nullptr;
    }
    const int16_t msg_type = find_free_msg_type();
    if (msg_type < 0) {
        return nullptr;
    }
    NamedLogFormat *f = new (std::nothrow) NamedLogFormat();
    if (f == nullptr) {
        return nullptr;
    }
    f->msg_type = uint8_t(msg_type);
    f->msg_len = uint8_t(length);
    // The texts are kept as pointers, not copied, so they must outlive the logger; string literals
    // do.
    f->name = name;
    f->format = fmt;
    f->labels = labels;
    f->units = units;
    f->mults = mults;
    // Linked in at the end once all its fields are set.
    if (last == nullptr) {
        log_write_fmts = f;
    } else {
        last->next = f;
    }
    return f;
}

// The caller uses the result after the semaphore is released, which relies on entries being added
// but not freed.
const NV_Logger::NamedLogFormat *NV_Logger::named_format(uint8_t msg_type)
{
    WITH_SEMAPHORE(log_write_fmts_sem);
    for (const NamedLogFormat *f = log_write_fmts; f != nullptr; f = f->next) {
        if (f->msg_type == msg_type) {
            return f;
        }
    }
    return nullptr;
}

namespace {

void copy_text(char *dest, size_t size, const char *src)
{
    // Cuts the text to size - 1 characters, and strncpy leaves the last byte alone, so the
    // terminator is set by hand.
    strncpy(dest, src, size - 1);
    dest[size - 1] = '\0';
}

// One letter per format letter: the given text, or '?' for each.
void copy_per_letter(char *dest, const char *given, size_t letters)
{
    // dest must hold LOG_FORMAT_LEN + 1 bytes. A given text is taken as it is, without comparing
    // its length with the number of letters.
    if (given != nullptr) {
        copy_text(dest, LOG_FORMAT_LEN + 1, given);
        return;
    }
    memset(dest, '?', letters);
    dest[letters] = '\0';
}

}  // namespace

// Builds a table-like description of a named message for a backend; false when no named message
// has this type.
bool NV_Logger::fill_log_write_logstructure(FilledStructure &out, uint8_t msg_type)
{
    const NamedLogFormat *f = named_format(msg_type);
    if (f == nullptr) {
        return false;
    }
    memset(&out, 0, sizeof(out));
    copy_text(out.name, sizeof(out.name), f->name);
    copy_text(out.format, sizeof(out.format), f->format);
    copy_text(out.labels, sizeof(out.labels), f->labels);
    const size_t letters = strlen(out.format);
    copy_per_letter(out.units, f->units, letters);
    copy_per_letter(out.multipliers, f->mults, letters);
    // Without multipliers a leading TimeUS column is still marked as microseconds: labels
    // TimeUS,Alt with format Qf and no units give units s? and multipliers F?. Units that were
    // given also get s as their first letter.
    if (f->mults == nullptr && strncmp(f->labels, "TimeUS,", 7) == 0) {
        out.units[0] = 's';
        out.multipliers[0] = 'F';
    }
    // The pointers lead into out itself, so they are valid only as long as out is, and a copy of
    // out would still point at the original.
    out.structure = {f->msg_type, f->msg_len, out.name, out.format, out.labels, out.units, out.multipliers, false};
    return true;
}

// Makes the backend's next named messages emit their FMT again, since the new log has none. The
// counter goes up even for a backend that is not registered.
void NV_Logger::backend_starting_new_log(const NV_Logger_Backend *backend)
{
    _log_counter = _log_counter + 1;
    const uint8_t index = backend_index(backend);
    if (index >= MAX_BACKENDS) {
        return;
    }
    WITH_SEMAPHORE(log_write_fmts_sem);
    for (NamedLogFormat *f = log_write_fmts; f != nullptr; f = f->next) {
        // Clears this backend's bit alone: for slot 1 a mask of 3 becomes 1, and slot 0 does not
        // repeat its FMT.
        f->sent_mask = uint8_t(f->sent_mask & ~(1U << index));
    }
}

// --- The log I/O thread ----------------------------------------------------------------

NV_Logger *NV::logger()
{
    // Null until a logger has been constructed, so callers must test it.
    return NV_Logger::get_singleton();
}

void NV::log_event(uint8_t id)
{
    // An event raised before the logger exists is dropped silently.
    if (NV_Logger *logger = NV::logger()) {
        logger->Write_Event(id);
    }
}

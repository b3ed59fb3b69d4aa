/*
 * Decides for one log backend which records enter its log, and builds the records themselves. A
 * named message is packed from its format string, then passes WritePrioritisedBlock, which asks
 * ShouldLog, opens a log if none is running, applies the rate limit and hands the bytes to the
 * concrete backend. The fixed records fill a packet and go out as ordinary or critical blocks. A
 * startup message writer, reset for each new log, must put the formats out before other records
 * may follow. Disarming only marks the log for rotation; the 1 Hz step or the next arming ends it.
 */
#include "core/logger/logger_backend.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "board/hal/buffer_printer.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "core/common/string_util.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/logger/logger_message_writer.h"
#include "core/math/math_util.h"
#include "core/scheduler/scheduler.h"

namespace {

// While disarmed, records are held back until this long after the last download request.
constexpr uint32_t DOWNLOAD_PAUSE_MS = 10000;

// The clamp is done in 64 bits before the cast, so a value out of range sticks at the limit
// instead of wrapping: for uint8_t, 300 becomes 255 and -5 becomes 0.
template <typename T>
T saturate_int(int64_t value, int64_t low, int64_t high)
{
    return T(value < low ? low : (value > high ? high : value));
}

// Clearing the field first leaves no stack bytes in the log after a short text, and makes a null
// source an empty field. The full width is open to text, so a reader must not count on a
// terminating zero.
void copy_field(char *dest, size_t width, const char *src)
{
    memset(dest, 0, width);
    if (src != nullptr) {
        strncpy_noterm(dest, src, width);
    }
}

}  // namespace

// --- Rate limiter ----------------------------------------------------------------------

NV_Logger_RateLimiter::NV_Logger_RateLimiter(const NV_Logger &front_end, const NV_Float &limit_hz,
                                             const NV_Float &disarm_limit_hz)
    : front(front_end), rate_limit_hz(limit_hz), disarm_rate_limit_hz(disarm_limit_hz)
{
}

// Passes a record when at least one period has gone by since the last one that passed: at 10 Hz a
// gap of 99 ms is refused and 100 ms passes. Refused records leave the stamp alone, otherwise a
// fast writer would keep pushing its next slot away.
bool NV_Logger_RateLimiter::should_log_streaming(uint8_t msgid, float rate_hz)
{
    const uint16_t now = NV_HAL::millis16();
    // The cast back to 16 bits keeps the gap right when the clock wraps: from 65530 to 4 is 10 ms.
    const uint16_t delta_ms = uint16_t(now - last_send_ms[msgid]);
    if (is_positive(rate_hz) && float(delta_ms) < 1000.0f / rate_hz) {
        return false;
    }
    last_send_ms[msgid] = now;
    return true;
}

// Chooses the rate that applies now, lets messages that are not streaming through, and gives one
// answer per message id and main-loop pass.
bool NV_Logger_RateLimiter::should_log(uint8_t msgid, bool writev_streaming)
{
    float rate_hz = rate_limit_hz.get();
    // The disarmed rate replaces the normal one only once the persistence time is over, so the
    // records just after a disarm keep their full rate. A disarmed rate of zero means the normal
    // rate stays in force.
    if (!hal.util->get_soft_armed() && !front.in_log_persistance() && !is_zero(disarm_rate_limit_hz.get())) {
        rate_hz = disarm_rate_limit_hz.get();
    }
    // A rate of zero or below means no limit.
    if (rate_hz < FLT_EPSILON) {
        return true;
    }
    // A zero stamp is what an id has before it first passes the limiter, so only then is its kind
    // looked up. Ids without a table entry or without the streaming flag are remembered in a
    // bitmask, which spares the table search on later writes. Their stamp stays zero, so they
    // return here each time.
    if (last_send_ms[msgid] == 0 && !writev_streaming) {
        if (not_streaming.get(msgid)) {
            return true;
        }
        const LogStructure *s = front.structure_for_msg_type(msgid);
        if (s == nullptr || !s->streaming) {
            not_streaming.set(msgid);
            return true;
        }
    }
    // Every instance of a message written in one main-loop pass gets the same answer.
    const NV_Scheduler *scheduler = NV::scheduler();
    const uint16_t sched_ticks = scheduler != nullptr ? uint16_t(scheduler->ticks32()) : 0;
    // Without the stored answer, the first instance of a sensor message would set the stamp and
    // the second, 0 ms later, would be refused, so the log would hold only the first instance.
    if (sched_ticks == last_sched_count[msgid]) {
        return last_return.get(msgid);
    }
    last_sched_count[msgid] = sched_ticks;
    const bool ret = should_log_streaming(msgid, rate_hz);
    if (ret) {
        last_return.set(msgid);
    } else {
        last_return.clear(msgid);
    }
    return ret;
}

// --- Backend ---------------------------------------------------------------------------

NV_Logger_Backend::NV_Logger_Backend(NV_Logger &front_end, LoggerMessageWriter_DFLogStart *writer)
    : _front(front_end), _startup_messagewriter(writer)
{
    writer->set_logger_backend(this);
    df_stats_clear();
}

Functor NV_Logger_Backend::vehicle_message_writer() const
{
    return _front.vehicle_message_writer();
}

// The tests go from hard stops to permissions: writes disabled or no initialisation, a log still
// opening, a recent download, and only then the armed state. An earlier refusal therefore also
// holds for critical records.
bool NV_Logger_Backend::ShouldLog(bool is_critical)
{
    if (!_front.writes_enabled() || !_initialised) {
        return false;
    }
    if (!_startup_messagewriter->finished() && !hal.scheduler->in_main_thread()) {
        // Only the main thread may write while a log is being opened.
        return false;
    }
    NV_Logger_Download *download = _front.download();
    if (_front.in_log_download() && download->last_download_request_ms() != 0) {
        // With a request at 5000 ms, a disarmed write at 14999 is refused. One at 15000 clears the
        // request time, which ends the pause until another request comes. An armed vehicle logs
        // throughout.
        if (NV_HAL::millis() - download->last_download_request_ms() < DOWNLOAD_PAUSE_MS) {
            if (!_front.vehicle_is_armed()) {
                return false;
            }
        } else {
            download->clear_last_download_request();
        }
    }
    // With rotation on disarm switched on, critical records get no exception and follow the
    // ordinary disarmed rule below.
    if (is_critical && have_logged_armed && _front._params.file_disarm_rot.get() == 0) {
        // Critical records keep going after a disarm until the log ends.
        return true;
    }
    if (_front.vehicle_is_armed()) {
        // Stays set after a disarm, which is what the critical test above relies on;
        // start_new_log_reset_variables clears it.
        have_logged_armed = true;
        return true;
    }
    return _front.log_while_disarmed();
}

// Returns false whenever the record does not enter the log. The size test comes first because the
// message id is read from the third byte further down.
bool NV_Logger_Backend::WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical,
                                              bool writev_streaming)
{
    if (size < LOG_HEADER_SIZE || !ShouldLog(is_critical)) {
        return false;
    }
    if (StartNewLogOK()) {
        start_new_log();
    }
    if (!WritesOK()) {
        return false;
    }
    // The limiter runs after WritesOK because a pass uses up the message's time slot; asked
    // earlier, it would spend the slot on a record that cannot be written. Critical records skip
    // it.
    if (!is_critical && rate_limiter != nullptr) {
        const uint8_t msgid = static_cast<const uint8_t *>(pBuffer)[2];
        if (!rate_limiter->should_log(msgid, writev_streaming)) {
            return false;
        }
    }
    return _WritePrioritisedBlock(pBuffer, size, is_critical);
}

// Treats the record as critical but never opens a log and never asks the rate limiter; with no
// writable log, the record is refused.
bool NV_Logger_Backend::WriteBlockNonBlocking(const void *pBuffer, uint16_t size)
{
    if (size < LOG_HEADER_SIZE || !ShouldLog(true) || !WritesOK()) {
        return false;
    }
    return _WriteBlockNonBlocking(pBuffer, size);
}

// A log is opened only from the main thread, and not with an empty log bitmask or during a
// download. Records from other threads can only join a log that is already open.
bool NV_Logger_Backend::StartNewLogOK() const
{
    if (logging_started() || _front.log_bitmask().get() == 0 || _front.in_log_download()) {
        return false;
    }
    return hal.scheduler->in_main_thread();
}

// Each log must be readable by itself, so the startup writer begins again and the front end is
// told that named messages need their formats written again here.
void NV_Logger_Backend::start_new_log_reset_variables()
{
    _dropped = 0;
    have_logged_armed = false;
    _startup_messagewriter->reset();
    _front.backend_starting_new_log(this);
}

bool NV_Logger_Backend::logging_enabled() const
{
    return hal.util->get_soft_armed() || _front.log_while_disarmed();
}

// Only marks the log, because records may still be wanted for a while after the disarm. With
// replay logging on, the log is not rotated.
void NV_Logger_Backend::vehicle_was_disarmed()
{
    if (_front._params.file_disarm_rot.get() != 0 && _front._params.log_replay.get() == 0) {
        _rotate_pending = true;
    }
}

void NV_Logger_Backend::PrepForArming()
{
    // A rotation still waiting from the last disarm is done now, before the check below, so that
    // the new flight can get its own log instead of continuing the old one.
    if (_rotate_pending) {
        _rotate_pending = false;
        stop_logging();
    }
    if (!logging_started()) {
        PrepForArming_start_logging();
    }
}

// Counts back from the newest log, taking the numbers as consecutive: last log 7 with 3 logs gives
// 5. Zero means no log was found, and also that the cache is empty, so a zero result is worked out
// again at the next call.
uint16_t NV_Logger_Backend::find_oldest_log()
{
    if (_cached_oldest_log != 0) {
        return _cached_oldest_log;
    }
    const uint16_t last = find_last_log();
    if (last == 0) {
        return 0;
    }
    const int32_t oldest = int32_t(last) - int32_t(get_num_logs()) + 1;
    _cached_oldest_log = oldest > 0 ? uint16_t(oldest) : 0;
    return _cached_oldest_log;
}

// List entries count from 1, the oldest log. Numbers wrap at the maximum: with oldest 499 and a
// maximum of 500, entry 4 gives 502 and so log 2. Returns 0 when there is no oldest log; the entry
// itself is not checked against the number of logs.
uint16_t NV_Logger_Backend::log_num_from_list_entry(uint16_t list_entry)
{
    const uint16_t oldest = find_oldest_log();
    if (oldest == 0) {
        return 0;
    }
    uint32_t log_num = uint32_t(oldest) + list_entry - 1;
    const uint16_t max_logs = _front.get_max_num_logs();
    if (log_num > max_logs) {
        log_num -= max_logs;
    }
    return uint16_t(log_num);
}

// The slow steps run from the time of their last run, so after a long delay they run once and do
// not catch up.
void NV_Logger_Backend::periodic_tasks()
{
    const uint32_t now = NV_HAL::millis();
    if (now - _last_periodic_1Hz > 1000) {
        periodic_1Hz();
        _last_periodic_1Hz = now;
    }
    if (now - _last_periodic_10Hz > 100) {
        periodic_10Hz(now);
        _last_periodic_10Hz = now;
    }
    periodic_fullrate();
}

void NV_Logger_Backend::periodic_1Hz()
{
    // Waits until the vehicle is disarmed and disarmed logging no longer applies, then asks for
    // the stop without waiting for it, unlike PrepForArming.
    if (_rotate_pending && !logging_enabled()) {
        _rotate_pending = false;
        stop_logging_async();
    }
    df_stats_log();
}

// The limiter is made at most once, and only if one of the rates is above zero at the time of the
// call. If memory runs out the pointer stays null and records go unlimited.
void NV_Logger_Backend::create_rate_limiter_if_configured(const NV_Float &limit_hz)
{
    if (rate_limiter == nullptr && (limit_hz.get() > 0.0f || _front._params.disarm_ratemax.get() > 0.0f)) {
        rate_limiter = new (std::nothrow) NV_Logger_RateLimiter(_front, limit_hz, _front._params.disarm_ratemax);
    }
}

// --- Start-of-log state ----------------------------------------------------------------

bool NV_Logger_Backend::WriteBlockCheckStartupMessages(bool is_critical)
{
    // The flag lets the startup writer's own records through; without it the formats would be held
    // back waiting for themselves.
    if (_startup_messagewriter->fmt_done() || _writing_startup_messages) {
        return true;
    }
    if (!hal.scheduler->in_main_thread()) {
        return false;
    }
    // Until the formats are out no other record may enter a new log. A critical record
    // that comes as the log opens (the arming's, in a pass the wait for the card has
    // used up) is not lost to the loop's time budget: the formats go out at once for it.
    if (!is_critical) {
        // Moves the startup messages on, but this record is still refused; the caller has to
        // accept its loss.
        push_log_blocks();
        return false;
    }
    _writing_startup_messages = true;
    const bool formats_written = _startup_messagewriter->write_formats();
    _writing_startup_messages = false;
    // The critical record may follow only if all formats went out in this call.
    return formats_written;
}

void NV_Logger_Backend::WriteMoreStartupMessages()
{
    if (_startup_messagewriter->finished()) {
        return;
    }
    // Marks the records written inside process() as the writer's own, so that
    // WriteBlockCheckStartupMessages lets them pass.
    _writing_startup_messages = true;
    _startup_messagewriter->process();
    _writing_startup_messages = false;
}

bool NV_Logger_Backend::allow_start_ekf() const
{
    return _startup_messagewriter->fmt_done() && _startup_messagewriter->finished();
}

// --- Statistics ------------------------------------------------------------------------

void NV_Logger_Backend::df_stats_gather(uint16_t bytes_written, uint32_t space_remaining)
{
    stats.blocks++;
    stats.bytes += bytes_written;
    // The sum of free space is kept so that df_stats_log can give the mean over the blocks.
    stats.buf_space_sum += space_remaining;
    if (space_remaining < stats.buf_space_min) {
        stats.buf_space_min = space_remaining;
    }
    if (space_remaining > stats.buf_space_max) {
        stats.buf_space_max = space_remaining;
    }
}

// The minimum starts at the largest value so that the first sample replaces it. An interval
// without blocks is therefore logged with minimum UINT32_MAX and maximum 0.
void NV_Logger_Backend::df_stats_clear()
{
    memset(&stats, 0, sizeof(stats));
    stats.buf_space_min = UINT32_MAX;
}

// Covers the time since the previous call. The counters are cleared even if the record is refused,
// and anything gathered while writing it is cleared too. The dropped count is not reset here; it
// runs on until a new log starts.
void NV_Logger_Backend::df_stats_log()
{
    const log_DSF pkt = {
        LOG_PACKET_HEADER_INIT(LOG_DF_FILE_STATS),
        NV_HAL::micros64(),
        _dropped,
        stats.blocks,
        stats.bytes,
        stats.buf_space_min,
        stats.buf_space_max,
        stats.blocks != 0 ? stats.buf_space_sum / stats.blocks : 0,
    };
    WriteBlock(&pkt, sizeof(pkt));
    df_stats_clear();
}

// --- Named messages --------------------------------------------------------------------

bool NV_Logger_Backend::Write(uint8_t msg_type, va_list arg_list, bool is_critical, bool is_streaming)
{
    const NV_Logger::NamedLogFormat *f = _front.named_format(msg_type);
    if (f == nullptr || f->format == nullptr) {
        NV::internalerror().error(NV_InternalError::error_t::write_mssfmt, __LINE__);
        return false;
    }
    // Tests for room for the whole record before any argument is read, which saves the packing
    // when the buffer is full.
    if (bufferspace_available() < f->msg_len) {
        return false;
    }
    // Holds the largest record a one-byte length can describe. The loop does not check the offset,
    // so header and fields together must fit in 255 bytes.
    uint8_t buffer[UINT8_MAX];
    buffer[0] = HEAD_BYTE1;
    buffer[1] = HEAD_BYTE2;
    buffer[2] = msg_type;
    uint16_t offset = LOG_HEADER_SIZE;
    // Each letter takes one argument and appends its bytes without padding: "Qf" gives 3 + 8 + 4 =
    // 15 bytes. Nothing checks the argument types, so a caller whose arguments do not match the
    // format shifts all later fields. The fields may be unaligned, hence memcpy.
    for (const char *p = f->format; *p != '\0'; p++) {
        uint8_t *dst = &buffer[offset];
        const uint8_t size = log_format_letter_size(*p);
        switch (*p) {
        case 'b': {
            // Small integers arrive as int through the variable arguments, so they are clamped to
            // the field: 200 for 'b' is logged as 127.
            const int8_t v = saturate_int<int8_t>(va_arg(arg_list, int), INT8_MIN, INT8_MAX);
            memcpy(dst, &v, size);
            break;
        }
        case 'B':
        case 'M': {
            const uint8_t v = saturate_int<uint8_t>(va_arg(arg_list, int), 0, UINT8_MAX);
            memcpy(dst, &v, size);
            break;
        }
        case 'h':
        case 'c': {
            const int16_t v = saturate_int<int16_t>(va_arg(arg_list, int), INT16_MIN, INT16_MAX);
            memcpy(dst, &v, size);
            break;
        }
        case 'H':
        case 'C': {
            const uint16_t v = saturate_int<uint16_t>(va_arg(arg_list, int), 0, UINT16_MAX);
            memcpy(dst, &v, size);
            break;
        }
        case 'i':
        case 'e':
        case 'L': {
            const int32_t v = va_arg(arg_list, int32_t);
            memcpy(dst, &v, size);
            break;
        }
        case 'I':
        case 'E': {
            const uint32_t v = va_arg(arg_list, uint32_t);
            memcpy(dst, &v, size);
            break;
        }
        case 'f': {
            // A float passed through variable arguments arrives as a double and must be read as
            // one.
            const float v = float(va_arg(arg_list, double));
            memcpy(dst, &v, size);
            break;
        }
        case 'd': {
            const double v = va_arg(arg_list, double);
            memcpy(dst, &v, size);
            break;
        }
        case 'q': {
            const int64_t v = va_arg(arg_list, int64_t);
            memcpy(dst, &v, size);
            break;
        }
        case 'Q': {
            const uint64_t v = va_arg(arg_list, uint64_t);
            memcpy(dst, &v, size);
            break;
        }
        case 'n':
        case 'N':
        case 'Z':
            copy_field(reinterpret_cast<char *>(dst), size, va_arg(arg_list, const char *));
            break;
        case 'a': {
            // The argument is a pointer, and as many bytes as the letter stands for are read from
            // it, so the caller's array must be at least that long. Null gives zeros.
            const int16_t *values = va_arg(arg_list, const int16_t *);
            if (values != nullptr) {
                memcpy(dst, values, size);
            } else {
                memset(dst, 0, size);
            }
            break;
        }
        default:
            // The size of an unknown letter's argument is not known, so the arguments after it
            // cannot be found either; the whole record is given up.
            return false;
        }
        offset = uint16_t(offset + size);
    }
    return WritePrioritisedBlock(buffer, offset, is_critical, is_streaming);
}

// Writes the format and then its units. True means both were accepted; if the format is refused
// the units are not tried. The texts live in the local structure, which must outlast both writes.
bool NV_Logger_Backend::Write_Emit_FMT(uint8_t msg_type)
{
    NV_Logger::FilledStructure ls;
    if (!_front.fill_log_write_logstructure(ls, msg_type)) {
        NV::internalerror().error(NV_InternalError::error_t::miss_struct, __LINE__);
        return false;
    }
    if (!Write_Format(&ls.structure)) {
        return false;
    }
    return Write_Format_Units(&ls.structure);
}

// --- Fixed records ---------------------------------------------------------------------

bool NV_Logger_Backend::Write_Format(const LogStructure *s)
{
    // Sent as critical, because records of this type cannot be decoded without their format.
    log_Format pkt = zeroed_packet<log_Format>(LOG_FORMAT_MSG);
    pkt.type = s->msg_type;
    pkt.length = s->msg_len;
    copy_field(pkt.name, sizeof(pkt.name), s->name);
    copy_field(pkt.format, sizeof(pkt.format), s->format);
    copy_field(pkt.labels, sizeof(pkt.labels), s->labels);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Format_Units(const LogStructure *s)
{
    log_Format_Units pkt = zeroed_packet<log_Format_Units>(LOG_FORMAT_UNITS_MSG);
    pkt.time_us = NV_HAL::micros64();
    pkt.format_type = s->msg_type;
    copy_field(pkt.units, sizeof(pkt.units), s->units);
    copy_field(pkt.multipliers, sizeof(pkt.multipliers), s->multipliers);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Unit(const LogUnit *s)
{
    log_Unit pkt = zeroed_packet<log_Unit>(LOG_UNIT_MSG);
    pkt.time_us = NV_HAL::micros64();
    pkt.type = s->id;
    copy_field(pkt.unit, sizeof(pkt.unit), s->label);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Multiplier(const LogMultiplier *s)
{
    const log_Format_Multiplier pkt = {
        LOG_PACKET_HEADER_INIT(LOG_MULT_MSG),
        NV_HAL::micros64(),
        s->id,
        s->multiplier,
    };
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Parameter(const char *name, float value, float default_val)
{
    log_Parameter pkt = zeroed_packet<log_Parameter>(LOG_PARAMETER_MSG);
    pkt.time_us = NV_HAL::micros64();
    copy_field(pkt.name, sizeof(pkt.name), name);
    pkt.value = value;
    pkt.default_value = default_val;
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Parameter(const NV_Param *ap, const NV_Param::ParamToken &token, nv_var_type type,
                                        float default_val)
{
    char name[NV_Param::MAX_NAME_SIZE + 1];
    NV_Param::copy_name_token(token, name, sizeof(name), true);
    // All parameter types are logged as float, so integers beyond 24 bits lose their low digits:
    // 16777217 is logged as 16777216.
    return Write_Parameter(name, ap->cast_to_float(type), default_val);
}

bool NV_Logger_Backend::Write_Message(const char *message)
{
    log_Message pkt = zeroed_packet<log_Message>(LOG_MESSAGE_MSG);
    pkt.time_us = NV_HAL::micros64();
    copy_field(pkt.msg, sizeof(pkt.msg), message);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_MessageF(const char *fmt, ...)
{
    // The formatted text is cut to this buffer first, and then to the width of the record's field.
    char msg[LOG_LABELS_LEN + 1];
    va_list ap;
    va_start(ap, fmt);
    NV_HAL::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    return Write_Message(msg);
}

bool NV_Logger_Backend::Write_Mode(uint8_t mode, uint8_t reason)
{
    // The record has two mode fields, and both get the same number.
    const log_Mode pkt = {
        LOG_PACKET_HEADER_INIT(LOG_MODE_MSG), NV_HAL::micros64(), mode, mode, reason,
    };
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_Mission_Cmd(uint16_t command_total, const mavlink_mission_item_int_t &item)
{
    const log_Cmd pkt = {
        LOG_PACKET_HEADER_INIT(LOG_CMD_MSG),
        NV_HAL::micros64(),
        command_total,
        item.seq,
        item.command,
        item.param1,
        item.param2,
        item.param3,
        item.param4,
        item.x,
        item.y,
        item.z,
        item.frame,
    };
    // Goes out as an ordinary block, unlike parameters and text messages.
    return WriteBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_RallyPoint(uint8_t total, uint8_t sequence, const NV_LoggerLinks::RallyPoint &point)
{
    const log_Rally pkt = {
        LOG_PACKET_HEADER_INIT(LOG_RALLY_MSG),
        NV_HAL::micros64(),
        total,
        sequence,
        point.lat,
        point.lng,
        point.alt,
        point.flags,
    };
    return WriteBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_FencePoint(uint16_t total, uint16_t sequence, const NV_LoggerLinks::FenceItem &item)
{
    // The record keeps total and sequence in one byte each. A fence of 300 items is logged with
    // total 255, and items from 255 on all carry sequence 255.
    const log_Fence pkt = {
        LOG_PACKET_HEADER_INIT(LOG_FENCE_MSG),
        NV_HAL::micros64(),
        saturate_int<uint8_t>(total, 0, UINT8_MAX),
        saturate_int<uint8_t>(sequence, 0, UINT8_MAX),
        item.type,
        item.lat,
        item.lng,
        item.vertex_count,
        item.radius,
    };
    return WriteBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_VER()
{
    const NV_FWVersion &fw = NV::fwversion();
    log_VER pkt = zeroed_packet<log_VER>(LOG_VER_MSG);
    pkt.time_us = NV_HAL::micros64();
    pkt.board_type = fw.board_type;
    pkt.board_subtype = fw.board_subtype;
    pkt.major = fw.major;
    pkt.minor = fw.minor;
    pkt.patch = fw.patch;
    pkt.fw_type = fw.fw_type;
    // The hash text is read as hexadecimal, so "1a2b3c4d" becomes 0x1A2B3C4D. Reading stops at the
    // first character that is not a hex digit, and a missing hash is logged as 0.
    pkt.git_hash = fw.fw_hash_str != nullptr ? uint32_t(strtoul(fw.fw_hash_str, nullptr, 16)) : 0;
    copy_field(pkt.fw_string, sizeof(pkt.fw_string), fw.fw_string);
    pkt.board_id = NV_FWVersion::BOARD_ID;
    pkt.build_type = fw.vehicle_type;
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool NV_Logger_Backend::Write_EntireMission()
{
    // Mission, rally points and fence are written by the same writer that fills the start of a
    // log, so its state also decides when they go out.
    return _startup_messagewriter->writeentiremission();
}

bool NV_Logger_Backend::Write_Rally()
{
    return _startup_messagewriter->writeallrallypoints();
}

bool NV_Logger_Backend::Write_Fence()
{
    return _startup_messagewriter->writeallfence();
}

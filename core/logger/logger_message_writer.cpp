/*
 * Writes the records that open a log, in small steps that can be broken off and resumed. The start
 * sequence goes through formats, parameters, units, multipliers and format units, then runs the
 * sub-writers for system information, mission, rally points and fence, and ends with the vehicle's
 * own messages. Stage and index are kept between calls, so when the backend refuses a record or
 * the time is used up, the next process() call goes on from the same place. The backend must be
 * set and reset() called before the first process(). Once the sequence is done, the mission, rally
 * points or fence can be sent again by resetting that one sub-writer and stepping back to the
 * sub-writer stage.
 */
#include "core/logger/logger_message_writer.h"

#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "core/common/fwversion.h"
#include "core/logger/logger.h"
#include "core/logger/logger_backend.h"
#include "core/scheduler/scheduler.h"

namespace {

// Without a scheduler this reads as no time left, which holds the start sequence back at its first
// check.
uint32_t loop_time_available_us()
{
    const NV_Scheduler *scheduler = NV::scheduler();
    return scheduler != nullptr ? scheduler->time_available_usec() : 0;
}

NV_LoggerLinks &links()
{
    return NV_Logger::links();
}

}  // namespace

// --- The start-of-log sequence ---------------------------------------------------------

void LoggerMessageWriter_DFLogStart::set_logger_backend(NV_Logger_Backend *backend)
{
    // The sub-writers are writers in their own right, each with its own backend pointer, so the
    // backend has to be handed to all of them before the sequence reaches them.
    LoggerMessageWriter::set_logger_backend(backend);
    _writesysinfo.set_logger_backend(backend);
    _writeentiremission.set_logger_backend(backend);
    _writeallrallypoints.set_logger_backend(backend);
    _writeallpolyfence.set_logger_backend(backend);
}

void LoggerMessageWriter_DFLogStart::reset()
{
    _finished = false;
    _fmt_done = false;
    _params_done = false;
    _writesysinfo.reset();
    _writeentiremission.reset();
    _writeallrallypoints.reset();
    _writeallpolyfence.reset();

    stage = Stage::FORMATS;
    next_format_to_send = 0;
    _next_unit_to_send = 0;
    _next_multiplier_to_send = 0;
    _next_format_unit_to_send = 0;
    // The default is set to "no value" before the iterator runs, so a parameter for which it
    // supplies none is not logged with a stale one. The first parameter is fetched here, ready for
    // write_parameters().
    param_default = log_no_value();
    ap = NV_Param::first(&token, &type, &param_default);
}

// Formats go out as long as any loop time is left; the later stages need at least
// MIN_LOOP_TIME_LEFT_US.
bool LoggerMessageWriter_DFLogStart::out_of_time_for_writing_messages() const
{
    const uint32_t available = loop_time_available_us();
    if (stage == Stage::FORMATS) {
        return available == 0;
    }
    return available < MIN_LOOP_TIME_LEFT_US;
}

// The loops ask this after a record has been written, not before, so a call that passes the first
// time check gets at least one record out unless the backend refuses it.
bool LoggerMessageWriter_DFLogStart::check_process_limit(uint32_t start_us) const
{
    return NV_HAL::micros() - start_us > MAX_CALL_US;
}

// With a null budget there is no time limit, and only a refused record stops the loop. Once the
// formats are done a further call writes nothing and returns true. The stage is moved on here
// rather than in process(), so a direct call leaves the sequence ready for the parameters.
bool LoggerMessageWriter_DFLogStart::write_formats(const uint32_t *budget_start_us)
{
    if (stage != Stage::FORMATS) {
        return _fmt_done;
    }
    NV_Logger &front = _logger_backend->front();
    while (next_format_to_send < front.num_types()) {
        if (!_logger_backend->Write_Format(front.structure(next_format_to_send))) {
            return false;
        }
        next_format_to_send++;
        // This can return false just after the last format. The next call then finds nothing left
        // to write and only moves the stage on.
        if (budget_start_us != nullptr && check_process_limit(*budget_start_us)) {
            return false;
        }
    }
    _fmt_done = true;
    stage = Stage::PARMS;
    return true;
}

// The pointer, token, type and default together are the saved position. They move on only after a
// successful write, so a refused parameter is tried again on the next call.
bool LoggerMessageWriter_DFLogStart::write_parameters(uint32_t start_us)
{
    while (ap != nullptr) {
        // The iterator may start on a vector; its components follow as scalars.
        if (type <= nv_var_type::FLOAT && !_logger_backend->Write_Parameter(ap, token, type, param_default)) {
            return false;
        }
        param_default = log_no_value();
        ap = NV_Param::next_scalar(&token, &type, &param_default);
        if (check_process_limit(start_us)) {
            return false;
        }
    }
    _params_done = true;
    return true;
}

// The cases fall through, so one call may cover several stages, all measured against the same
// start time. Every early return leaves the stage where the next call has to enter.
void LoggerMessageWriter_DFLogStart::process()
{
    if (out_of_time_for_writing_messages()) {
        return;
    }
    NV_Logger &front = _logger_backend->front();
    const uint32_t start_us = NV_HAL::micros();

    switch (stage) {
    case Stage::FORMATS:
        if (!write_formats(&start_us)) {
            return;
        }
        [[fallthrough]];

    case Stage::PARMS:
        if (!write_parameters(start_us)) {
            return;
        }
        stage = Stage::UNITS;
        [[fallthrough]];

    case Stage::UNITS:
        // The index moves only after the backend has taken the record, so a refused unit is
        // neither lost nor written twice. The next two stages work the same way.
        while (_next_unit_to_send < front.num_units()) {
            if (!_logger_backend->Write_Unit(front.unit(_next_unit_to_send))) {
                return;
            }
            _next_unit_to_send++;
            if (check_process_limit(start_us)) {
                return;
            }
        }
        stage = Stage::MULTIPLIERS;
        [[fallthrough]];

    case Stage::MULTIPLIERS:
        while (_next_multiplier_to_send < front.num_multipliers()) {
            if (!_logger_backend->Write_Multiplier(front.multiplier(_next_multiplier_to_send))) {
                return;
            }
            _next_multiplier_to_send++;
            if (check_process_limit(start_us)) {
                return;
            }
        }
        stage = Stage::FORMAT_UNITS;
        [[fallthrough]];

    case Stage::FORMAT_UNITS:
        // Goes through the same structure table as the formats, but with an index of its own, as
        // that of the formats already stands at the end.
        while (_next_format_unit_to_send < front.num_types()) {
            if (!_logger_backend->Write_Format_Units(front.structure(_next_format_unit_to_send))) {
                return;
            }
            _next_format_unit_to_send++;
            if (check_process_limit(start_us)) {
                return;
            }
        }
        stage = Stage::RUNNING_SUBWRITERS;
        [[fallthrough]];

    case Stage::RUNNING_SUBWRITERS: {
        LoggerMessageWriter *const subwriters[] = {&_writesysinfo, &_writeentiremission, &_writeallrallypoints,
                                                   &_writeallpolyfence};
        // One sub-writer has to finish before the next starts. Finished ones are passed over,
        // which is what lets a repeat of the mission alone come back to this stage.
        for (LoggerMessageWriter *w : subwriters) {
            if (!w->finished()) {
                w->process();
                if (!w->finished()) {
                    return;
                }
            }
        }
        stage = Stage::VEHICLE_MESSAGES;
        [[fallthrough]];
    }

    case Stage::VEHICLE_MESSAGES: {
        const Functor vehicle_messages = _logger_backend->vehicle_message_writer();
        if (!vehicle_messages.empty()) {
            // The vehicle's messages are written in one call that reports no result, so they
            // cannot be resumed halfway. The space is therefore checked first, and the stage waits
            // until there is enough.
            if (_logger_backend->bufferspace_available() < VEHICLE_MESSAGES_SPACE) {
                return;
            }
            vehicle_messages();
        }
        stage = Stage::DONE;
        break;
    }

    case Stage::DONE:
        break;
    }
    _finished = true;
}

// Refused with false until the whole sequence is done, so the caller has to ask again later. On
// success the following process() calls write the mission and then pass through the vehicle
// messages stage once more before finishing.
bool LoggerMessageWriter_DFLogStart::writeentiremission()
{
    if (stage != Stage::DONE) {
        return false;
    }
    stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    _writeentiremission.reset();
    return true;
}

// A mission repeat still in progress also keeps the stage away from DONE, so a rally request made
// right after it gets false until that repeat has finished.
bool LoggerMessageWriter_DFLogStart::writeallrallypoints()
{
    if (stage != Stage::DONE) {
        return false;
    }
    stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    _writeallrallypoints.reset();
    return true;
}

// Only the fence writer is reset. The other three still report finished, so their records are not
// repeated.
bool LoggerMessageWriter_DFLogStart::writeallfence()
{
    if (stage != Stage::DONE) {
        return false;
    }
    stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    _writeallpolyfence.reset();
    return true;
}

// --- System information ----------------------------------------------------------------

void LoggerMessageWriter_WriteSysInfo::reset()
{
    _finished = false;
    stage = Stage::FIRMWARE_STRING;
}

// Each stage writes at most one message and moves on only when it was accepted, so a retry does
// not repeat the earlier ones.
void LoggerMessageWriter_WriteSysInfo::process()
{
    const NV_FWVersion &fw = NV::fwversion();
    switch (stage) {
    case Stage::FIRMWARE_STRING:
        if (!_logger_backend->Write_Message(fw.fw_string)) {
            return;
        }
        stage = Stage::GIT_VERSIONS;
        [[fallthrough]];

    case Stage::GIT_VERSIONS:
        // With both names the message covers middleware and OS, with the OS name alone just the
        // OS. Without an OS name nothing is written and the stage still moves on.
        if (fw.middleware_name != nullptr && fw.os_name != nullptr) {
            if (!_logger_backend->Write_MessageF("%s: %s %s: %s", fw.middleware_name, fw.middleware_hash_str,
                                                 fw.os_name, fw.os_hash_str)) {
                return;
            }
        } else if (fw.os_name != nullptr) {
            if (!_logger_backend->Write_MessageF("%s: %s", fw.os_name, fw.os_hash_str)) {
                return;
            }
        }
        stage = Stage::VER;
        [[fallthrough]];

    case Stage::VER:
        if (!_logger_backend->Write_VER()) {
            return;
        }
        stage = Stage::SYSTEM_ID;
        [[fallthrough]];

    case Stage::SYSTEM_ID: {
        char sysid[50];
        // A board without an identity text skips the message; only a refused write keeps the stage
        // here. The text is fetched again on a retry, since the buffer does not outlive the call.
        if (links().system_id(sysid, sizeof(sysid)) && !_logger_backend->Write_Message(sysid)) {
            return;
        }
        stage = Stage::PARAM_SPACE_USED;
        [[fallthrough]];
    }

    case Stage::PARAM_SPACE_USED:
        if (!_logger_backend->Write_MessageF("Param space used: %u/%u", unsigned(NV_Param::get_sentinal_offset()),
                                             unsigned(NV_Param::storage_size()))) {
            return;
        }
        stage = Stage::RC_PROTOCOL;
        [[fallthrough]];

    case Stage::RC_PROTOCOL: {
        // A missing RC input driver and a driver that names no protocol are both logged as "None".
        const char *protocol = hal.rcin != nullptr ? hal.rcin->protocol() : nullptr;
        if (!_logger_backend->Write_MessageF("RC Protocol: %s", protocol != nullptr ? protocol : "None")) {
            return;
        }
        stage = Stage::RC_OUTPUT;
        [[fallthrough]];
    }

    case Stage::RC_OUTPUT: {
        char banner[50];
        if (hal.rcout != nullptr && hal.rcout->get_output_mode_banner(banner, sizeof(banner)) &&
            !_logger_backend->Write_Message(banner)) {
            return;
        }
        // There is no done stage here: the stage stays at RC_OUTPUT, and a further process() call
        // would write the banner again. The finished() test in the start sequence prevents that.
        break;
    }
    }
    _finished = true;
}

// --- Mission, rally points and fence ---------------------------------------------------

void LoggerMessageWriter_WriteEntireMission::reset()
{
    _finished = false;
    stage = Stage::WRITE_NEW_MISSION_MESSAGE;
    _mission_number_to_send = 0;
}

void LoggerMessageWriter_WriteEntireMission::process()
{
    NV_LoggerLinks &l = links();
    switch (stage) {
    case Stage::WRITE_NEW_MISSION_MESSAGE:
        // Without a mission store the writer finishes at once, with no heading in the log.
        if (!l.have_mission()) {
            break;
        }
        if (!_logger_backend->Write_Message("New mission")) {
            return;
        }
        stage = Stage::WRITE_MISSION_ITEMS;
        [[fallthrough]];

    case Stage::WRITE_MISSION_ITEMS: {
        // The count is read anew on each call. If the mission shrinks between calls, say to 10
        // commands with the index at 12, the loop ends and the writer finishes.
        const uint16_t total = l.mission_num_commands();
        while (_mission_number_to_send < total) {
            // The start sequence's time limit is not passed down to the sub-writers, so the loop
            // time is checked here before each command is read. The index is unchanged, and the
            // same command comes first next time.
            if (loop_time_available_us() < LoggerMessageWriter_DFLogStart::MIN_LOOP_TIME_LEFT_US) {
                return;
            }
            mavlink_mission_item_int_t item;
            // A command that cannot be read is skipped.
            if (l.mission_item(_mission_number_to_send, item) &&
                !_logger_backend->Write_Mission_Cmd(total, item)) {
                return;
            }
            _mission_number_to_send++;
        }
        stage = Stage::DONE;
        break;
    }

    case Stage::DONE:
        break;
    }
    _finished = true;
}

void LoggerMessageWriter_WriteAllRallyPoints::reset()
{
    _finished = false;
    stage = Stage::WRITE_NEW_RALLY_MESSAGE;
    _rally_number_to_send = 0;
}

// Unlike the mission writer this loop has no time check: it runs until the backend refuses a
// record or the points, at most 255, are done.
void LoggerMessageWriter_WriteAllRallyPoints::process()
{
    NV_LoggerLinks &l = links();
    switch (stage) {
    case Stage::WRITE_NEW_RALLY_MESSAGE:
        if (!l.have_rally()) {
            break;
        }
        if (!_logger_backend->Write_Message("New rally")) {
            return;
        }
        stage = Stage::WRITE_ALL_RALLY_POINTS;
        [[fallthrough]];

    case Stage::WRITE_ALL_RALLY_POINTS: {
        const uint8_t total = l.rally_count();
        while (_rally_number_to_send < total) {
            NV_LoggerLinks::RallyPoint point;
            // The record carries the point's own index, so a point that cannot be read is skipped
            // and leaves a gap in the numbering.
            if (l.rally_point(_rally_number_to_send, point) &&
                !_logger_backend->Write_RallyPoint(total, _rally_number_to_send, point)) {
                return;
            }
            _rally_number_to_send++;
        }
        stage = Stage::DONE;
        break;
    }

    case Stage::DONE:
        break;
    }
    _finished = true;
}

void LoggerMessageWriter_Write_Polyfence::reset()
{
    _finished = false;
    stage = Stage::WRITE_NEW_FENCE_MESSAGE;
    // Without this, a repeat asked for through writeallfence() would write the heading and no
    // items, as the index would still stand at the old total.
    _fence_number_to_send = 0;
}

void LoggerMessageWriter_Write_Polyfence::process()
{
    NV_LoggerLinks &l = links();
    switch (stage) {
    case Stage::WRITE_NEW_FENCE_MESSAGE:
        if (!l.have_fence()) {
            break;
        }
        if (!_logger_backend->Write_Message("New fence")) {
            return;
        }
        stage = Stage::WRITE_FENCE_ITEMS;
        [[fallthrough]];

    case Stage::WRITE_FENCE_ITEMS: {
        const uint16_t total = l.fence_count();
        while (_fence_number_to_send < total) {
            NV_LoggerLinks::FenceItem item;
            // An unreadable item is passed over, while a refused write returns with the index
            // unchanged. The heading is not repeated on the retry, because the stage has already
            // moved past it.
            if (l.fence_item(_fence_number_to_send, item) &&
                !_logger_backend->Write_FencePoint(total, _fence_number_to_send, item)) {
                return;
            }
            _fence_number_to_send++;
        }
        stage = Stage::DONE;
        break;
    }

    case Stage::DONE:
        break;
    }
    _finished = true;
}

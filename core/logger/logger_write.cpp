// The front end's writers of the common records.

#include <string.h>

#include "board/hal/analog_in.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "core/logger/logger_backend.h"
#include "core/math/math_util.h"

void NV_Logger::Write_Event(uint8_t id)
{
    // The initialisers follow the order of the record's fields, so a change to the structure has
    // to be matched here. The time is read as the record is built.
    const log_Event pkt = {LOG_PACKET_HEADER_INIT(LOG_EVENT_MSG), NV_HAL::micros64(), id};
    // Sent as a critical block, unlike the periodic records below, which go through WriteBlock.
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void NV_Logger::Write_Error(uint8_t sub_system, uint8_t error_code)
{
    const log_Error pkt = {LOG_PACKET_HEADER_INIT(LOG_ERROR_MSG), NV_HAL::micros64(), sub_system, error_code};
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Builds the same record as Write_Error but hands it to each backend's non-blocking write
// directly. The record is stamped once, before the loop, so every backend gets the same time.
void NV_Logger::Write_Error_nonblocking(uint8_t sub_system, uint8_t error_code)
{
    const log_Error pkt = {LOG_PACKET_HEADER_INIT(LOG_ERROR_MSG), NV_HAL::micros64(), sub_system, error_code};
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->WriteBlockNonBlocking(&pkt, sizeof(pkt));
    }
}

// Each backend receives the text rather than a finished record and does its own writing; with no
// backends the call does nothing.
void NV_Logger::Write_Message(const char *message)
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_Message(message);
    }
}

void NV_Logger::Write_MessageF(const char *fmt, ...)
{
    // Room for LOG_LABELS_LEN characters and the terminator. The size passed to vsnprintf bounds
    // the output, so longer text is cut off.
    char msg[LOG_LABELS_LEN + 1];
    va_list ap;
    va_start(ap, fmt);
    NV_HAL::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    Write_Message(msg);
}

void NV_Logger::Write_Mode(uint8_t mode, uint8_t reason)
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_Mode(mode, reason);
    }
}

void NV_Logger::Write_Parameter(const char *name, float value)
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        // Only a name and a value are known here, so log_no_value() is passed as the third
        // argument in place of a real number.
        backends[i]->Write_Parameter(name, value, log_no_value());
    }
}

void NV_Logger::Write_Mission_Cmd(uint16_t command_total, const mavlink_mission_item_int_t &item)
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_Mission_Cmd(command_total, item);
    }
}

void NV_Logger::Write_RallyPoint(uint8_t total, uint8_t sequence, const NV_LoggerLinks::RallyPoint &point)
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_RallyPoint(total, sequence, point);
    }
}

void NV_Logger::Write_EntireMission()
{
    // The request is passed to each backend in turn, and any result is dropped, so the caller does
    // not learn whether a backend took it.
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_EntireMission();
    }
}

void NV_Logger::Write_Rally()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_Rally();
    }
}

void NV_Logger::Write_Fence()
{
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Write_Fence();
    }
}

// Logs the receiver channels as two records. Nothing is written when the link has no input state
// to give, so rc is read only after it has been filled.
void NV_Logger::Write_RCIN()
{
    NV_LoggerLinks::RCInputState rc;
    if (!links().rc_input(rc)) {
        return;
    }
    // One time is read for both records, so that they can be matched up in the log.
    const uint64_t now = NV_HAL::micros64();
    log_RCIN pkt = zeroed_packet<log_RCIN>(LOG_RCIN_MSG);
    pkt.time_us = now;
    // The size of the record's array decides how many channels are copied, so radio_in must hold
    // at least that many bytes, with elements of the same width.
    memcpy(pkt.chan, rc.radio_in, sizeof(pkt.chan));
    WriteBlock(&pkt, sizeof(pkt));

    // Channels 15 and 16 (indexes 14 and 15) go here with the override mask. The last field packs
    // two flags: bit 0 for valid input and bit 1 for failsafe, so valid input during failsafe
    // gives 1 | 2 = 3.
    const log_RCI2 pkt2 = {
        LOG_PACKET_HEADER_INIT(LOG_RCIN2_MSG),
        now,
        rc.radio_in[14],
        rc.radio_in[15],
        rc.override_mask,
        uint8_t((rc.has_valid_input ? 1U : 0U) | (rc.in_failsafe ? 2U : 0U)),
    };
    WriteBlock(&pkt2, sizeof(pkt2));
}

namespace {

// Whether outputs first..first+count-1 (0-based) are all GPIO pins.
bool all_outputs_gpio(NV_LoggerLinks &links, uint8_t first, uint8_t count)
{
    // A single output that is not GPIO settles the answer; an empty range counts as all GPIO.
    for (uint8_t i = first; i < first + count; i++) {
        if (!links.output_is_gpio(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Logs outputs 0 to 13 and 14 to 17 as two records with one shared time. A group is left out only
// when all its outputs are GPIO pins; with one other output in it the whole group is written, GPIO
// pins included.
void NV_Logger::Write_RCOUT()
{
    if (hal.rcout == nullptr) {
        return;
    }
    const uint64_t now = NV_HAL::micros64();
    if (!all_outputs_gpio(links(), 0, 14)) {
        log_RCOUT pkt = zeroed_packet<log_RCOUT>(LOG_RCOUT_MSG);
        pkt.time_us = now;
        for (uint8_t i = 0; i < 14; i++) {
            pkt.chan[i] = hal.rcout->read(i);
        }
        WriteBlock(&pkt, sizeof(pkt));
    }
    if (!all_outputs_gpio(links(), 14, 4)) {
        log_RCOUT2 pkt = zeroed_packet<log_RCOUT2>(LOG_RCOUT2_MSG);
        pkt.time_us = now;
        for (uint8_t i = 0; i < 4; i++) {
            // The record's array starts at 0 while the outputs of this group start at 14, so
            // chan[3] holds output 17.
            pkt.chan[i] = hal.rcout->read(uint8_t(14 + i));
        }
        WriteBlock(&pkt, sizeof(pkt));
    }
}

void NV_Logger::Write_RSSI()
{
    // Both values are uninitialised until the link fills them, so they may be read only after it
    // returns true.
    float rssi;
    float link_quality;
    if (!links().rssi(rssi, link_quality)) {
        return;
    }
    const log_RSSI pkt = {LOG_PACKET_HEADER_INIT(LOG_RSSI_MSG), NV_HAL::micros64(), rssi, link_quality};
    WriteBlock(&pkt, sizeof(pkt));
}

void NV_Logger::Write_Power()
{
    // Without an analog driver both flag words stay 0 and the record is still written, since it
    // also carries the safety and arming state.
    uint16_t flags = 0;
    uint16_t accumulated = 0;
    if (hal.analogin != nullptr) {
        flags = hal.analogin->power_status_flags();
        accumulated = hal.analogin->accumulated_power_status_flags();
    }
    uint8_t safety = links().safety_switch_state();
    // The armed state is added as bit 2 beside the switch state: a state of 2 on an armed vehicle
    // is logged as 6.
    if (hal.util->get_soft_armed()) {
        safety = uint8_t(safety | 4U);
    }
    // Nothing in this function supplies the two values after the time, so they are logged as
    // log_no_value().
    const log_POWR pkt = {
        LOG_PACKET_HEADER_INIT(LOG_POWR_MSG), NV_HAL::micros64(), log_no_value(), log_no_value(), flags, accumulated,
        safety,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

void NV_Logger::Write_Compass()
{
    NV_LoggerLinks &l = links();
    // Read once before the loop, so the records of all compasses from one call share a time.
    const uint64_t now = NV_HAL::micros64();
    const uint8_t count = l.compass_count();
    for (uint8_t i = 0; i < count; i++) {
        NV_LoggerLinks::CompassSample s;
        // A compass without a sample is skipped, not the rest. The record carries the loop index,
        // so the others keep their instance numbers.
        if (!l.compass_sample(i, s)) {
            continue;
        }
        // Readings far outside a field's range must not wrap around.
        const log_MAG pkt = {
            LOG_PACKET_HEADER_INIT(LOG_MAG_MSG),
            now,
            i,
            float_to_int16(s.field.x),
            float_to_int16(s.field.y),
            float_to_int16(s.field.z),
            float_to_int16(s.offsets.x),
            float_to_int16(s.offsets.y),
            float_to_int16(s.offsets.z),
            float_to_int16(s.motor_compensation.x),
            float_to_int16(s.motor_compensation.y),
            float_to_int16(s.motor_compensation.z),
            uint8_t(s.healthy ? 1 : 0),
            s.last_update_ms,
        };
        WriteBlock(&pkt, sizeof(pkt));
    }
}

// Copies the radio's own status fields unscaled; the time is when the record is made, not a time
// from the packet.
void NV_Logger::Write_Radio(const mavlink_radio_status_t &packet)
{
    const log_Radio pkt = {
        LOG_PACKET_HEADER_INIT(LOG_RADIO_MSG),
        NV_HAL::micros64(),
        packet.rssi,
        packet.remrssi,
        packet.txbuf,
        packet.noise,
        packet.remnoise,
        packet.rxerrors,
        packet.fixed,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

void NV_Logger::Write_Command(const mavlink_command_int_t &packet, uint8_t source_system, uint8_t source_component,
                              uint8_t result, bool was_command_long)
{
    // The command is held in its int form either way, so the last field keeps whether it came as a
    // command_long. The target comes from the packet, while the source and the result come from
    // the caller.
    const log_MAVLink_Command pkt = {
        LOG_PACKET_HEADER_INIT(LOG_MAVLINK_COMMAND_MSG),
        NV_HAL::micros64(),
        packet.target_system,
        packet.target_component,
        source_system,
        source_component,
        packet.frame,
        packet.command,
        packet.param1,
        packet.param2,
        packet.param3,
        packet.param4,
        packet.x,
        packet.y,
        packet.z,
        result,
        uint8_t(was_command_long ? 1 : 0),
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// The caller supplies the time, unlike most writers here, which read the clock themselves.
void NV_Logger::Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force, float speed,
                                  uint8_t power_pct, float pos_cmd, float voltage, float current, float mot_temp,
                                  float pcb_temp, uint8_t error)
{
    const log_CSRV pkt = {
        LOG_PACKET_HEADER_INIT(LOG_CSRV_MSG), time_us, id, position, force, speed, power_pct, pos_cmd, voltage,
        current, mot_temp, pcb_temp, error,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// The caller's msg_type chooses which controller's record this becomes. It has to be a type laid
// out as log_PID, because that structure is written whatever the number says.
void NV_Logger::Write_PID(uint8_t msg_type, const NV_PIDInfo &info)
{
    // Each state has a bit of its own: limit 1, PD_limit 2, reset 4 and I_term_set 8. A controller
    // that is limited and was just reset gives 1 | 4 = 5.
    const uint8_t flags = uint8_t((info.limit ? 1U : 0U) | (info.PD_limit ? 2U : 0U) | (info.reset ? 4U : 0U) |
                                  (info.I_term_set ? 8U : 0U));
    const log_PID pkt = {
        LOG_PACKET_HEADER_INIT(msg_type), NV_HAL::micros64(), info.target, info.actual, info.error, info.P, info.I,
        info.D, info.FF, info.DFF, info.Dmod, info.slew_rate, flags,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

void NV_Logger::Write_SRTL(bool active, uint16_t num_points, uint16_t max_points, uint8_t action,
                           const Vector3f &point)
{
    // The point is logged as passed in, with no change of unit.
    const log_SRTL pkt = {
        LOG_PACKET_HEADER_INIT(LOG_SRTL_MSG), NV_HAL::micros64(), uint8_t(active ? 1 : 0), num_points, max_points,
        action, point.x, point.y, point.z,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// The controllers keep centimetres; the records carry metres.
void NV_Logger::Write_PSCx(uint8_t msg_type, float pos_target, float pos, float vel_desired, float vel_target,
                           float vel, float accel_desired, float accel_target, float accel)
{
    // Every value is scaled alike, so a position of 250 becomes 2.5 and a velocity of -40 becomes
    // -0.4. As in Write_PID, msg_type must name a record with this structure's layout.
    const log_PSCx pkt = {
        LOG_PACKET_HEADER_INIT(msg_type),
        NV_HAL::micros64(),
        pos_target * 0.01f,
        pos * 0.01f,
        vel_desired * 0.01f,
        vel_target * 0.01f,
        vel * 0.01f,
        accel_desired * 0.01f,
        accel_target * 0.01f,
        accel * 0.01f,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// This and the two functions after it differ only in the message type; the scaling is left to
// Write_PSCx, so callers must pass unscaled values.
void NV_Logger::Write_PSCN(float pos_target, float pos, float vel_desired, float vel_target, float vel,
                           float accel_desired, float accel_target, float accel)
{
    Write_PSCx(LOG_PSCN_MSG, pos_target, pos, vel_desired, vel_target, vel, accel_desired, accel_target, accel);
}

void NV_Logger::Write_PSCE(float pos_target, float pos, float vel_desired, float vel_target, float vel,
                           float accel_desired, float accel_target, float accel)
{
    Write_PSCx(LOG_PSCE_MSG, pos_target, pos, vel_desired, vel_target, vel, accel_desired, accel_target, accel);
}

void NV_Logger::Write_PSCD(float pos_target, float pos, float vel_desired, float vel_target, float vel,
                           float accel_desired, float accel_target, float accel)
{
    // No sign is changed on the way, so the log has the same vertical direction as the caller's
    // values.
    Write_PSCx(LOG_PSCD_MSG, pos_target, pos, vel_desired, vel_target, vel, accel_desired, accel_target, accel);
}

/*
 * Runs a PiccoloCAN port with two threads that meet in the per-device ESC and servo objects. On
 * the main thread update() stores pulses as commands; the driver's thread in loop() takes them,
 * packs them four to a frame and sends them, then reads status frames into the same objects. One
 * semaphore guards the status records between the two. The thread sends nothing until both init()
 * and add_interface() have succeeded, and the presence and enable queries decide whether a device
 * gets commands or an enable packet.
 */
#include "can/piccolo_can/piccolo_can.h"

#include <stdio.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/can_manager.h"
#include "core/logger/logger.h"
#include "io/srv_channel/srv_channel.h"
#include "io/srv_channel/srv_channels.h"

namespace {

constexpr const char *LOG_TAG = "PiccoloCAN";
constexpr uint64_t SEND_DEADLINE_US = 1000;
constexpr uint64_t READ_DEADLINE_US = 250;
constexpr uint16_t LOOP_PERIOD_US = 1000;
constexpr uint16_t MAX_RATE_HZ = 500;

void log(NV_CANManager::LogLevel level, const char *text)
{
    NV::can().log_text(level, LOG_TAG, "%s", text);
}

// Motors 1-8 are functions 33-40, motors 9-16 functions 82-89.
SRV_Channel::Aux_servo_function_t motor_function(uint8_t index)
{
    return SRV_Channel::Aux_servo_function_t(index < 8 ? SRV_Channel::k_motor1 + index : 74 + index);
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_PiccoloCAN::var_info[] = {
    PARAM_ROW("ESC_BM", 1, NV_PiccoloCAN, _esc_bm, 0xFFFF),
    PARAM_ROW("ESC_RT", 2, NV_PiccoloCAN, _esc_hz, 50),
    PARAM_ROW("SRV_BM", 3, NV_PiccoloCAN, _srv_bm, 0xFFFF),
    PARAM_ROW("SRV_RT", 4, NV_PiccoloCAN, _srv_hz, 50),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_PiccoloCAN::NV_PiccoloCAN()
{
    NV_Param::setup_object_defaults(this, var_info);
    NV::can().log_text(NV_CANManager::LOG_INFO, LOG_TAG, "PiccoloCAN: constructed\n\r");
}

void NV_PiccoloCAN::init(uint8_t driver_index, bool enable_filters)
{
    (void)enable_filters;
    NV::can().log_text(NV_CANManager::LOG_DEBUG, LOG_TAG, "PiccoloCAN: starting init\n\r");
    if (_initialized) {
        log(NV_CANManager::LOG_ERROR, "PiccoloCAN: already initialized\n\r");
        return;
    }
    snprintf(_thread_name, sizeof(_thread_name), "PiccoloCAN_%u", unsigned(driver_index));
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&NV_PiccoloCAN::loop, NV_PiccoloCAN), _thread_name, 4096,
                                      NV_HAL::Scheduler::PRIORITY_MAIN, 1)) {
        log(NV_CANManager::LOG_ERROR, "PiccoloCAN: couldn't create thread\n\r");
        return;
    }
    // Set only after the thread exists; loop() may already be running and waits for this flag, and
    // read_frame and write_frame refuse to work without it.
    _initialized = true;
    NV::can().log_text(NV_CANManager::LOG_DEBUG, LOG_TAG, "PiccoloCAN: init done\n\r");
}

bool NV_PiccoloCAN::add_interface(NV_HAL::CANIface *can_iface)
{
    // The first failed check names the refusal, and the event handle is attached only once the
    // others have passed. A refused call leaves _can_iface as it was, so a second interface cannot
    // replace the first.
    const char *refusal = nullptr;
    if (_can_iface != nullptr) {
        refusal = "PiccoloCAN: Multiple Interface not supported\n\r";
    } else if (can_iface == nullptr) {
        refusal = "PiccoloCAN: CAN driver not found\n\r";
    } else if (!can_iface->is_initialized()) {
        refusal = "PiccoloCAN: Driver not initialized\n\r";
    } else if (!can_iface->set_event_handle(&_event_handle)) {
        refusal = "PiccoloCAN: Cannot add event handle\n\r";
    }
    if (refusal != nullptr) {
        log(NV_CANManager::LOG_ERROR, refusal);
        return false;
    }
    _can_iface = can_iface;
    return true;
}

// --- Driver thread ------------------------------------------------------------------

uint16_t NV_PiccoloCAN::limited_interval(NV_Int16 &rate_hz)
{
    // Limiting before the division keeps a rate of 0 from dividing by zero and a negative one from
    // giving a negative interval. 50 Hz gives 1000 / 50 = 20 and 500 Hz gives 2; the division
    // truncates, so 300 Hz gives 3.
    const int16_t limited = rate_hz.get() < 1 ? 1 : (rate_hz.get() > MAX_RATE_HZ ? MAX_RATE_HZ : rate_hz.get());
    if (limited != rate_hz.get()) {
        rate_hz.set(limited);
    }
    return uint16_t(1000 / limited);
}

void NV_PiccoloCAN::loop()
{
    while (!_initialized || _can_iface == nullptr) {
        log(NV_CANManager::LOG_DEBUG, "PiccoloCAN: not initialized\n\r");
        hal.scheduler->delay_microseconds(10000);
    }
    uint16_t esc_passes = 0;
    uint16_t servo_passes = 0;
    while (true) {
        const uint16_t esc_interval = limited_interval(_esc_hz);
        const uint16_t servo_interval = limited_interval(_srv_hz);
        // Taken before the 1000 us delay, so the read deadline 250 us after it has passed by the
        // time frames are read; read_frame then waits zero and the inner loop drains what has
        // already arrived.
        const uint64_t pass_start_us = NV_HAL::micros64();
        hal.scheduler->delay_microseconds(LOOP_PERIOD_US);
        if (esc_passes > esc_interval) {
            send_esc_messages();
            esc_passes = 0;
        } else {
            esc_passes++;
        }
        if (servo_passes > servo_interval) {
            send_servo_messages();
            servo_passes = 0;
        } else {
            servo_passes++;
        }
        NV_HAL::CANFrame frame;
        while (read_frame(frame, pass_start_us + READ_DEADLINE_US)) {
            handle_frame(frame);
        }
    }
}

void NV_PiccoloCAN::handle_frame(NV_HAL::CANFrame &frame)
{
    // Held for the whole decode, so that the main thread does not log or check a record that is
    // half written.
    WITH_SEMAPHORE(_telem_sem);
    dispatch_status_frame(frame, _escs, _servos, MAX_DEVICES);
}

bool NV_PiccoloCAN::send_packet(NV_HAL::CANFrame &frame, uint8_t address)
{
    // The encoders leave the low byte of the identifier zero, and the address goes there. OR-ing a
    // second address into the same frame would mix the two, so each send follows a fresh encode.
    frame.id |= address;
    return write_frame(frame, NV_HAL::micros64() + SEND_DEADLINE_US);
}

void NV_PiccoloCAN::send_esc_messages()
{
    if (_esc_bm.get() == 0) {
        return;
    }
    NV_HAL::CANFrame frame;
    // While disarmed, one broadcast disables the ESCs and no command is taken; the servos have no
    // such branch and still get positions.
    if (!hal.util->get_soft_armed()) {
        encodeESC_DisablePacket(frame);
        send_packet(frame, PiccoloCAN::ADDRESS_BROADCAST);
        return;
    }
    for (uint8_t group = 0; group < MAX_DEVICES / 4; group++) {
        uint16_t commands[4] = {PiccoloCAN::NO_COMMAND, PiccoloCAN::NO_COMMAND, PiccoloCAN::NO_COMMAND,
                                PiccoloCAN::NO_COMMAND};
        bool any = false;
        for (uint8_t k = 0; k < 4; k++) {
            const uint8_t i = uint8_t(group * 4 + k);
            if (!is_esc_channel_active(i)) {
                continue;
            }
            // An ESC that has not answered still gets commands; one that answers disabled
            // is enabled first.
            if (!is_esc_present(i) || is_esc_enabled(i)) {
                // take_command stands left of the || so that it runs for each channel; the other
                // way round, the first success would skip the rest and leave their slots at
                // NO_COMMAND.
                any = _escs[i].take_command(commands[k]) || any;
            } else {
                encodeESC_EnablePacket(frame);
                send_packet(frame, uint8_t(i + 1));
            }
        }
        if (any) {
            // The group number doubles as the packet id: packet 2 carries indices 8 to 11, and
            // inactive slots stay at NO_COMMAND.
            encodeESC_CommandMultipleESCsPacket(frame, commands[0], commands[1], commands[2], commands[3], group);
            send_packet(frame, PiccoloCAN::ADDRESS_BROADCAST);
        }
    }
}

void NV_PiccoloCAN::send_servo_messages()
{
    if (_srv_bm.get() == 0) {
        return;
    }
    NV_HAL::CANFrame frame;
    for (uint8_t group = 0; group < MAX_DEVICES / 4; group++) {
        uint16_t positions[4] = {PiccoloCAN::NO_COMMAND, PiccoloCAN::NO_COMMAND, PiccoloCAN::NO_COMMAND,
                                 PiccoloCAN::NO_COMMAND};
        bool any = false;
        for (uint8_t k = 0; k < 4; k++) {
            const uint8_t i = uint8_t(group * 4 + k);
            if (!is_servo_channel_active(i)) {
                continue;
            }
            // Unlike an ESC, a servo that has not answered gets no positions, just enable packets
            // until its status shows it present and enabled.
            if (is_servo_present(i) && is_servo_enabled(i)) {
                any = _servos[i].take_command(positions[k]) || any;
            } else {
                encodeServo_EnablePacket(frame);
                send_packet(frame, uint8_t(i + 1));
            }
        }
        if (any) {
            encodeServo_MultiPositionCommandPacket(frame, int16_t(positions[0]), int16_t(positions[1]),
                                                   int16_t(positions[2]), int16_t(positions[3]), group);
            send_packet(frame, PiccoloCAN::ADDRESS_BROADCAST);
        }
    }
}

bool NV_PiccoloCAN::write_frame(NV_HAL::CANFrame &out_frame, uint64_t timeout_us)
{
    if (!_initialized || _can_iface == nullptr) {
        log(NV_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for write_frame\n\r");
        return false;
    }
    const uint64_t now = NV_HAL::micros64();
    bool read_select = false;
    bool write_select = true;
    // The select flags carry the wish in and the result out. A deadline already past becomes a
    // wait of 0, since the unsigned subtraction would otherwise wrap to an enormous one.
    _can_iface->select(read_select, write_select, &out_frame, timeout_us > now ? timeout_us - now : 0);
    if (!write_select) {
        return false;
    }
    return _can_iface->send(out_frame, timeout_us, NV_HAL::CANIface::AbortOnError) == 1;
}

bool NV_PiccoloCAN::read_frame(NV_HAL::CANFrame &recv_frame, uint64_t timeout_us)
{
    if (!_initialized || _can_iface == nullptr) {
        log(NV_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for read_frame\n\r");
        return false;
    }
    const uint64_t now = NV_HAL::micros64();
    bool read_select = true;
    bool write_select = false;
    _can_iface->select(read_select, write_select, nullptr, timeout_us > now ? timeout_us - now : 0);
    if (!read_select) {
        return false;
    }
    uint64_t time_us = 0;
    NV_HAL::CANIface::CanIOFlags flags = 0;
    return _can_iface->receive(recv_frame, time_us, flags) == 1;
}

// --- Main thread --------------------------------------------------------------------

void NV_PiccoloCAN::update()
{
    uint16_t pwm;
    // A servo's index is its output channel, while an ESC's is its motor number wherever that
    // motor is mapped, hence the two loops. pwm is used only when get_output_pwm succeeds and so
    // needs no initial value.
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (is_servo_channel_active(i) &&
            SRV_Channels::get_output_pwm(SRV_Channel::Aux_servo_function_t(SRV_Channels::channel_function(i)), pwm)) {
            _servos[i].set_command(pwm);
        }
    }
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (is_esc_channel_active(i) && SRV_Channels::get_output_pwm(motor_function(i), pwm)) {
            _escs[i].set_command(pwm);
        }
    }
    NV_Logger *logger = NV::logger();
    if (logger != nullptr && logger->logging_started()) {
        log_servo_status();
    }
}

void NV_PiccoloCAN::log_servo_status()
{
    WITH_SEMAPHORE(_telem_sem);
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        NV_PiccoloCAN_Servo &s = _servos[i];
        // Reading and clearing the flag in one step keeps the same status from being logged twice.
        if (!s.newTelemetry.exchange(false)) {
            continue;
        }
        // Negated as an int, so a duty of -128 becomes 128 and still fits the unsigned byte.
        const int8_t duty = s.statusB.dutyCycle;
        NV::logger()->Write_ServoStatus(NV_HAL::micros64(), i, float(s.statusA.position),
                                        float(s.statusB.current) * 0.0001f, float(s.statusB.speed),
                                        uint8_t(duty < 0 ? -duty : duty), float(uint16_t(s.statusA.command)),
                                        float(s.statusB.voltage) * 0.01f, float(s.statusB.current) * 0.01f,
                                        float(s.statusB.temperature), float(s.statusB.temperature),
                                        s.statusA.errors.flags);
    }
}

// --- Presence -----------------------------------------------------------------------

bool NV_PiccoloCAN::is_servo_present(uint8_t index, int64_t timeout_ms) const
{
    // The index is checked first, so an out-of-range one reads no array element and counts as
    // absent.
    return index < MAX_DEVICES && _servos[index].is_connected(timeout_ms);
}

bool NV_PiccoloCAN::is_esc_present(uint8_t index, int64_t timeout_ms) const
{
    return index < MAX_DEVICES && _escs[index].is_connected(timeout_ms);
}

bool NV_PiccoloCAN::is_servo_enabled(uint8_t index) const
{
    // Requiring presence too means that an enabled flag from a device silent beyond the timeout no
    // longer counts.
    return is_servo_present(index) && _servos[index].is_enabled();
}

bool NV_PiccoloCAN::is_esc_enabled(uint8_t index) const
{
    return is_esc_present(index) && _escs[index].is_enabled();
}

bool NV_PiccoloCAN::is_servo_channel_active(uint8_t index) const
{
    if (index >= MAX_DEVICES || (uint32_t(_srv_bm.get()) & (1UL << index)) == 0) {
        return false;
    }
    // Zero and negative functions do not make a channel active. Motor outputs are left to the ESC
    // side, so one output is not sent both as a servo and as an ESC.
    const int16_t function = SRV_Channels::channel_function(index);
    return function > 0 && !SRV_Channel::is_motor(function);
}

bool NV_PiccoloCAN::is_esc_channel_active(uint8_t index) const
{
    return index < MAX_DEVICES && (uint32_t(_esc_bm.get()) & (1UL << index)) != 0 &&
           SRV_Channels::function_assigned(motor_function(index));
}

bool NV_PiccoloCAN::pre_arm_check(char *fail_msg, uint8_t fail_msg_len) const
{
    // The first problem found is the one reported, servos before ESCs; numbers in the text start
    // at 1, so index 0 is Servo 1.
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (is_servo_channel_active(i) && !is_servo_present(i)) {
            snprintf(fail_msg, fail_msg_len, "Servo %u not detected", unsigned(i + 1));
            return false;
        }
    }
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (!is_esc_channel_active(i)) {
            continue;
        }
        if (!is_esc_present(i)) {
            snprintf(fail_msg, fail_msg_len, "ESC %u not detected", unsigned(i + 1));
            return false;
        }
        WITH_SEMAPHORE(_telem_sem);
        if (_escs[i].hardware_inhibited()) {
            snprintf(fail_msg, fail_msg_len, "ESC %u is hardware inhibited", unsigned(i + 1));
            return false;
        }
    }
    return true;
}

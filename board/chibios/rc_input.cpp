/*
 * Feeds captured receiver pulses to a protocol front end and keeps the latest decoded frame for
 * the vehicle. _timer_tick is the producer: it drains the capture, then copies a new frame's
 * channels under rcin_mutex. new_input, num_channels and the read methods take the same mutex, so
 * channel values and count come from one frame within a call. Until init has run they return false
 * or zero.
 */
#include "board/chibios/rc_input.h"

#include <cstring>

#include "board/chibios/board_pin_table.h"
#include "board/hal/gcs_text.h"
#include "board/hal/semaphores.h"
#include "board/hal/system.h"

namespace ChibiOS {

void RCInput::init()
{
    if (_front_end != nullptr) {
        _front_end->init();
    }
    sig_reader.init(board_pins::RCIN_TIMER, board_pins::RCIN_TIMER_CHANNEL);
    pulse_input_enabled = true;
    // Set last, because _timer_tick and the readers do nothing until it is true.
    _init = true;
}

bool RCInput::new_input()
{
    if (!_init) {
        return false;
    }
    WITH_SEMAPHORE(rcin_mutex);
    // The test consumes the frame: a second call returns false until a later frame changes the
    // time stamp. Comparing for inequality keeps working when the microsecond count wraps.
    const bool valid = _last_frame_us != _rcin_timestamp_last_signal;
    _rcin_timestamp_last_signal = _last_frame_us;
    return valid;
}

uint8_t RCInput::num_channels()
{
    if (!_init) {
        return 0;
    }
    WITH_SEMAPHORE(rcin_mutex);
    return _num_channels;
}

uint16_t RCInput::read(uint8_t ch)
{
    if (!_init) {
        return 0;
    }
    WITH_SEMAPHORE(rcin_mutex);
    if (ch >= _num_channels || ch >= RC_INPUT_MAX_CHANNELS) {
        return 0;
    }
    return _rc_values[ch];
}

// Copies whatever the buffer takes up to the driver's maximum, whatever the last
// frame's channel count.
uint8_t RCInput::read(uint16_t *periods, uint8_t len)
{
    if (!_init) {
        return 0;
    }
    if (len > RC_INPUT_MAX_CHANNELS) {
        len = RC_INPUT_MAX_CHANNELS;
    }
    WITH_SEMAPHORE(rcin_mutex);
    for (uint8_t i = 0; i < len; i++) {
        periods[i] = _rc_values[i];
    }
    return len;
}

bool RCInput::rc_bind(int)
{
    if (_front_end != nullptr) {
        _front_end->start_bind();
    }
    return true;
}

// Once stopped, capture stays stopped until the next init.
void RCInput::pulse_input_enable(bool enable)
{
    pulse_input_enabled = enable;
    if (!enable) {
        sig_reader.disable();
    }
}

void RCInput::_timer_tick()
{
    if (!_init) {
        return;
    }
    if (pulse_input_enabled) {
        uint32_t width_s0, width_s1;
        // Drains whatever was captured since the last tick; without a front end the pulses are
        // still taken out and dropped.
        while (sig_reader.read(width_s0, width_s1)) {
            if (_front_end != nullptr) {
                _front_end->process_pulse(width_s0, width_s1);
            }
        }
    }
    if (_front_end == nullptr || !_front_end->new_input()) {
        return;
    }

    const char *name;
    uint8_t source;
    {
        WITH_SEMAPHORE(rcin_mutex);
        _last_frame_us = NV_HAL::micros();
        const uint8_t n = _front_end->num_channels();
        // Limits the count before the copy, since _rc_values holds 18 entries: a frame of 24
        // channels is kept as 18.
        _num_channels = n < RC_INPUT_MAX_CHANNELS ? n : RC_INPUT_MAX_CHANNELS;
        _front_end->read(_rc_values, _num_channels);
        _rssi = _front_end->get_RSSI();
        _rx_link_quality = _front_end->get_rx_link_quality();
        name = _front_end->protocol_name();
        source = _front_end->detected_with_bytes() ? SOURCE_BYTES : SOURCE_PULSES;
    }
    // Announces the first protocol and later changes of name or source, after the mutex is
    // released so that sending text does not hold up readers. The name pointer is kept, not
    // copied.
    const bool new_name = last_protocol == nullptr || (name != nullptr && strcmp(name, last_protocol) != 0);
    if (name != nullptr && (new_name || source != last_source)) {
        last_protocol = name;
        last_source = source;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_DEBUG, "RCInput: decoding %s(%u)", name, unsigned(source));
    }
}

}  // namespace ChibiOS

#pragma once

#include <cstdint>

#include "board/chibios/rc_protocol_front_end.h"
#include "board/chibios/semaphores.h"
#include "board/chibios/soft_sig_reader_int.h"
#include "board/hal/rc_input.h"

namespace ChibiOS {

// The receiver on the RC input pin (pulses captured by timer 3) or on the serial port
// assigned to RC input: the rcin thread feeds both to the protocol front end and
// keeps the channels of each decoded frame for the vehicle.
class RCInput : public NV_HAL::RCInput {
public:
    static constexpr uint8_t RC_INPUT_MAX_CHANNELS = 18;
    // Sources of a decoded frame, as announced.
    static constexpr uint8_t SOURCE_PULSES = 2;
    static constexpr uint8_t SOURCE_BYTES = 3;

    void set_front_end(RCProtocolFrontEnd *front_end) { _front_end = front_end; }

    void init() override;
    bool new_input() override;
    uint8_t num_channels() override;
    uint16_t read(uint8_t ch) override;
    uint8_t read(uint16_t *periods, uint8_t len) override;
    int16_t get_rssi() override { return _rssi; }
    int16_t get_rx_link_quality() override { return _rx_link_quality; }
    const char *protocol() const override { return last_protocol; }
    bool rc_bind(int dsmMode) override;
    void pulse_input_enable(bool enable) override;

    // The rcin thread's work, every millisecond.
    void _timer_tick();

private:
    uint16_t _rc_values[RC_INPUT_MAX_CHANNELS] = {};
    uint32_t _rcin_timestamp_last_signal = 0;
    uint8_t _num_channels = 0;
    Semaphore rcin_mutex;
    int16_t _rssi = -1;
    int16_t _rx_link_quality = -1;
    uint32_t _last_frame_us = 0;
    bool _init = false;
    const char *last_protocol = nullptr;
    uint8_t last_source = 0;
    bool pulse_input_enabled = false;
    SoftSigReaderInt sig_reader;
    RCProtocolFrontEnd *_front_end = nullptr;
};

}  // namespace ChibiOS

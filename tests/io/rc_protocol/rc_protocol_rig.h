// The RC protocol front end on the booted host board: the board's RC input driver, the
// serial-port manager and the RC channels with their parameters, the front end handed
// to both as the firmware's start-up does, and receivers on the RC input pin and on a
// UART. Every test boots in a fresh process and runs its body in the vehicle's setup,
// on the main thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_protocol/rc_protocol.h"
#include "sim/board/world_board.h"
#include "sim/pins/pulse_generator.h"
#include "tests/io/rc_channel/rc_test_channels.h"
#include "tests/io/rc_protocol/listening_receiver.h"
#include "tests/io/rc_protocol/rc_frames.h"
#include "tests/io/rc_protocol/rc_receivers.h"

namespace rc_test {

// The serial ports SERIAL1 to SERIAL3 are USART6 (receiving without DMA), USART3 and
// USART1.
constexpr uint8_t SERIAL_USART[4] = {0, 6, 3, 1};
constexpr uint8_t SERIAL1_USART = SERIAL_USART[1];
// SERIALn_OPTIONS: one wire, transmitting and receiving in turn.
constexpr uint16_t SERIAL_OPTION_HALF_DUPLEX = 1U << 2;

class Rig {
public:
    Rig();

    // Receivers: one on the RC input pin, one on the pins of SERIAL1 (which hears what
    // the board sends back).
    sim::pins::PulseGenerator pin;
    ListeningReceiver uart;

    NV_RCProtocol &rc;
    TestChannels &channels;
    NV_SerialManager &serial_manager;

    // Starts the front end as the firmware does: the serial-port manager hands it the
    // RC input port (SERIAL1_PROTOCOL 23 when `serial_rc`, with SERIAL1_OPTIONS
    // `serial_options`), then the RC input driver starts it.
    void start(bool serial_rc = false, uint16_t serial_options = 0);
    // The same with the port set for `receiver` (one wire for a half-duplex one).
    void start_for(const Receiver &receiver, bool on_uart);
    // The receiver on SERIALn's pins instead of SERIAL1's, before `start`.
    void use_serial(uint8_t n);
    uint8_t rc_serial = 1;
    // The receiver's frames, one a period, on the pin after an idle period, or on the
    // UART's pins; `frames_sent` counts the frames begun.
    void play_on_pin(const Receiver &receiver);
    void play_on_uart(const Receiver &receiver);
    uint32_t frames_sent = 0;
    // The protocol's bit of RC_PROTOCOLS alone.
    static uint32_t only(NV_RCProtocol::rcprotocol_t protocol) { return 1U << (protocol + 1); }
    void set_protocols(uint32_t mask);
    void set_options(uint32_t options);
    // Waits, 1 ms at a time, until a protocol is locked or `ms` passed; the time waited.
    uint32_t wait_for_lock(uint32_t ms);

    static void wait_ms(uint32_t ms);
    // Radio reads every 2.5 ms for `ms`, as the vehicle's loop does; true when one had a
    // new frame.
    bool read_input_for(uint32_t ms);
    // The pulses of the first `n` channels as the radio read gave them.
    std::vector<uint16_t> channel_pulses(size_t n);

    // "RCInput: decoding ..." texts so far.
    std::vector<std::string> decoding_texts() const;
    // A logger with a memory backend; null until made.
    NV_Logger &make_logger();
    std::vector<uint8_t> log_bytes() const;
    NV_Scheduler &scheduler();
};

// Status texts sent, as "severity text".
std::vector<std::string> &texts();

// Boots the board in a fresh process and runs `body` after the parameters were loaded.
void on_board(const std::function<void(Rig &)> &body);
// The same with the simulated world wired to the board (its RC receiver on the pin).
void on_board_with_world(const std::function<void(Rig &, sim::board::WorldBoard &)> &body);

}  // namespace rc_test

// Receivers of every protocol as the board meets them: the line each one drives (on the
// RC input pin, or on a UART's pins at its own line format), its frames from the
// generators and what the RC channels must read back.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "io/rc_protocol/rc_protocol.h"
#include "sim/endpoints/serial_line.h"
#include "sim/pins/pulse_train.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace rc_test {

struct Receiver {
    std::string name;
    NV_RCProtocol::rcprotocol_t protocol;  // what it locks
    uint32_t period_us;
    // The line: baud, 8E2 (else 8N1), idling low.
    uint32_t baud;
    bool parity_8e2;
    bool inverted;
    // The n-th frame's bytes (PPM: none, see `ppm`).
    std::function<rc_frames::Bytes(uint32_t n)> frame;
    bool ppm;
    std::vector<uint16_t> readback;  // the channels read back
    // On a UART: one wire for both ways (SERIALn_OPTIONS half duplex).
    bool half_duplex = false;

    // One period of the line on the pin, the frame then the idle level.
    sim::pins::Train pin_train(uint32_t n) const;
    // The line format of the receiver on a UART.
    sim::LineFormat line_format() const;
};

// The pilot's channels every receiver sends (16; each protocol takes what it carries).
const std::vector<uint16_t> &pilot_channels();

Receiver ppm_receiver();
Receiver sbus_receiver();               // inverted, on the pin
Receiver sbus_non_inverted_receiver();  // protocol 3
Receiver fast_sbus_receiver();
Receiver dsm_receiver();
Receiver ibus_receiver();
Receiver sumd_receiver();
Receiver srxl_receiver();
Receiver st24_receiver();
// SBUS through an external inverter on a UART: a normal line.
Receiver sbus_inverter_receiver();
// CRSF at 416666 baud (or `baud`), channels with link statistics every tenth frame.
Receiver crsf_receiver(uint32_t baud = 416666);
// FPort and FPort2: a control frame and a poll each period; inverted on the pin, on a
// UART a normal line on one wire.
Receiver fport_receiver(bool on_uart);
Receiver fport2_receiver(bool on_uart);
// GHST at 420000 baud: the three channel frames and the link statistics in turn.
Receiver ghst_receiver();
// SRXL2 as a receiver that streams: a handshake every tenth packet, else channel data.
Receiver srxl2_receiver();

// The protocols that have decoders.
const std::vector<NV_RCProtocol::rcprotocol_t> &decoded_protocols();

}  // namespace rc_test

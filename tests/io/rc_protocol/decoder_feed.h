// One RC decoder fed directly, without the board: the bytes of frames as the RC serial
// port hands them over, or the pulse pairs of the same frames on the RC input pin, each
// frame after a silence, on a clock of the feed's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "io/rc_protocol/rc_protocol.h"
#include "io/rc_protocol/rc_protocol_backend.h"
#include "sim/pins/pulse_train.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace rc_test {

// How a receiver sends its bytes.
struct Line {
    uint32_t baud;
    bool parity_8e2;  // else 8N1
    bool inverted;

    // Line time of one byte, us (rounded up).
    uint32_t byte_us() const { return ((parity_8e2 ? 12U : 10U) * 1000000U + baud - 1) / baud; }
    sim::pins::Train train(const rc_frames::Bytes &bytes) const
    {
        return parity_8e2 ? sim::pins::serial_8e2(bytes.data(), bytes.size(), 1000000 / baud, inverted)
                          : sim::pins::serial_8n1(bytes.data(), bytes.size(), baud, inverted);
    }
    uint8_t idle_level() const { return inverted ? 0 : 1; }
};

// Makes the decoder under test for its front end.
using MakeDecoder = NV_RCProtocol_Backend *(*)(NV_RCProtocol &frontend);
template <typename D>
NV_RCProtocol_Backend *make(NV_RCProtocol &frontend)
{
    return new D(frontend);
}

// The line of most serial receivers.
constexpr Line LINE_115200{115200, false, false};

class Feed {
public:
    Feed(const Line &l, MakeDecoder make) : decoder(make(frontend)), line(l) {}
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // The frame's bytes from the serial port, `gap_us` after the last byte, one every
    // `spacing_us` (0: back to back at the line's rate).
    void bytes(const rc_frames::Bytes &frame, uint32_t gap_us = 20000, uint32_t spacing_us = 0)
    {
        now_us += gap_us;
        for (uint8_t b : frame) {
            decoder->process_byte(b, line.baud, now_us);
            now_us += spacing_us != 0 ? spacing_us : line.byte_us();
        }
    }
    // The same on the pin, after `gap_us` of idle line.
    void pulses(const rc_frames::Bytes &frame, uint32_t gap_us = 20000)
    {
        sim::pins::Train t{{line.idle_level(), gap_us}};
        const sim::pins::Train bits = line.train(frame);
        t.insert(t.end(), bits.begin(), bits.end());
        pairs(t);
    }
    // Any line levels on the pin; a pair is handed over at its rising edge, as the RC
    // input driver does.
    void pairs(const sim::pins::Train &more)
    {
        pin.insert(pin.end(), more.begin(), more.end());
        const std::vector<rc_frames::PulsePair> all = rc_frames::pulse_pairs(pin);
        for (; pairs_fed < all.size(); pairs_fed++) {
            decoder->process_pulse(all[pairs_fed].high, all[pairs_fed].low);
        }
    }
    void pair(uint32_t high, uint32_t low) { decoder->process_pulse(high, low); }
    // A byte's stop bits are handed over only with the next edges: this ends the last
    // frame with a silence and two short pulses (which make no byte).
    void close()
    {
        const uint8_t idle = line.idle_level();
        const uint32_t bit = 1000000 / line.baud + 1;
        pairs({{idle, 20000}, {uint8_t(idle ^ 1), bit}, {idle, bit}, {uint8_t(idle ^ 1), bit}});
    }

    uint32_t frames() const { return decoder->get_rc_frame_count(); }
    bool new_input() { return decoder->new_input(); }
    std::vector<uint16_t> values() const
    {
        std::vector<uint16_t> v(decoder->num_channels());
        decoder->read(v.data(), uint8_t(v.size()));
        return v;
    }

    NV_RCProtocol frontend;
    std::unique_ptr<NV_RCProtocol_Backend> decoder;
    Line line;
    uint64_t now_us = 1000000;

private:
    sim::pins::Train pin;
    size_t pairs_fed = 0;
};

}  // namespace rc_test

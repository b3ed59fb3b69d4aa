/*
 * Builds a description of each test receiver, holding its line settings, a function that makes the
 * bytes of its n-th frame, and the channel values that must come back. Everything starts from one
 * table of pilot channels: the frame functions encode its first values and the readback lists pass
 * the same values through the rounding of the protocol, so what is sent and what is expected
 * cannot drift apart. A receiver on the pin is played as a train of levels from `pin_train`, while
 * on a UART its `line_format` and frame bytes serve instead. Receivers that mix frame kinds choose
 * by the frame number, so the sequence repeats exactly in every run.
 */
#include "tests/io/rc_protocol/rc_receivers.h"

namespace rc_test {

namespace {

using rc_frames::Bytes;
using rc_frames::Channels;

// Copies the leading `n` channels. `n` must not exceed the 16 in the table, as nothing checks it.
Channels first(size_t n)
{
    return Channels(pilot_channels().begin(), pilot_channels().begin() + long(n));
}

// The values expected after a trip through a protocol. A null `scale` means that the protocol
// carries microseconds without loss, so the sent values are expected unchanged.
std::vector<uint16_t> read_back(size_t n, uint16_t (*scale)(uint16_t))
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(scale != nullptr ? scale(pilot_channels()[i]) : pilot_channels()[i]);
    }
    return out;
}

// Fixes the resolution at 11 bits so that the function fits the one-argument pointer `read_back`
// takes; it must match the 11 passed to the frame generator in `dsm_receiver`.
uint16_t dsm11(uint16_t us)
{
    return rc_frames::dsm_readback(us, 11);
}

// The SBUS variants differ just in name, protocol, baud, polarity and period; all are 8E2 and
// carry 16 channels.
Receiver sbus_like(const std::string &name, NV_RCProtocol::rcprotocol_t protocol, uint32_t baud, bool inverted,
                   uint32_t period_us)
{
    return Receiver{name, protocol, period_us, baud, true, inverted,
                    [](uint32_t) { return rc_frames::sbus(first(16)); }, false, read_back(16, rc_frames::sbus_readback)};
}

}  // namespace

const std::vector<uint16_t> &pilot_channels()
{
    // Built once and kept for the life of the process, so the returned reference stays valid. All
    // 16 values differ, so a decoder that swaps or shifts channels cannot pass by chance.
    static const std::vector<uint16_t> channels = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
                                                   1900, 1000, 2000, 1150, 1250, 1350, 1450, 1550};
    return channels;
}

sim::pins::Train Receiver::pin_train(uint32_t n) const
{
    // PPM has to be handled first: its `frame` is empty, and calling an empty `std::function`
    // throws.
    if (ppm) {
        return sim::pins::ppm_sum_frame(first(8), period_us, 300);
    }
    const Bytes bytes = frame(n);
    // The 8E2 generator takes a bit time in microseconds and the 8N1 one takes the baud. The
    // division is exact for the rates used: 10 us at 100000 baud and 5 us at 200000.
    sim::pins::Train t = parity_8e2 ? sim::pins::serial_8e2(bytes.data(), bytes.size(), 1000000 / baud, inverted)
                                    : sim::pins::serial_8n1(bytes.data(), bytes.size(), baud, inverted);
    // Fills the rest of the period with the idle level, low for an inverted line and high
    // otherwise, so trains placed end to end keep the frame rate.
    sim::pins::pad_to(t, inverted ? 0 : 1, period_us);
    return t;
}

sim::LineFormat Receiver::line_format() const
{
    sim::LineFormat f;
    f.baud = baud;
    f.parity = parity_8e2 ? sim::LineFormat::Parity::even : sim::LineFormat::Parity::none;
    f.stop_bits = parity_8e2 ? 2 : 1;
    f.inverted = inverted;
    return f;
}

Receiver ppm_receiver()
{
    // The baud of 0 and the null frame are never used, since `pin_train` returns early for PPM.
    return Receiver{"PPM", NV_RCProtocol::PPMSUM, 22500, 0, false, false, nullptr, true, read_back(8, nullptr)};
}

Receiver sbus_receiver()
{
    return sbus_like("SBUS", NV_RCProtocol::SBUS, 100000, true, 14000);
}

Receiver sbus_non_inverted_receiver()
{
    return sbus_like("SBUS non-inverted", NV_RCProtocol::SBUS_NI, 100000, false, 14000);
}

Receiver fast_sbus_receiver()
{
    return sbus_like("FastSBUS", NV_RCProtocol::FASTSBUS, 200000, true, 7000);
}

Receiver sbus_inverter_receiver()
{
    // Locks the same protocol as the inverted receiver on the pin, but with a normal line, because
    // the inverter has already turned the signal.
    return sbus_like("SBUS through an inverter", NV_RCProtocol::SBUS, 100000, false, 14000);
}

Receiver dsm_receiver()
{
    return Receiver{"DSM", NV_RCProtocol::DSM, 11000, 115200, false, false,
                    [](uint32_t) { return rc_frames::dsm(first(7), 11)[0]; }, false, read_back(7, dsm11)};
}

Receiver ibus_receiver()
{
    return Receiver{"IBUS", NV_RCProtocol::IBUS, 7000, 115200, false, false,
                    [](uint32_t) { return rc_frames::ibus(first(14)); }, false, read_back(14, nullptr)};
}

Receiver sumd_receiver()
{
    return Receiver{"SUMD", NV_RCProtocol::SUMD, 10000, 115200, false, false,
                    [](uint32_t) { return rc_frames::sumd(first(16)); }, false, read_back(16, nullptr)};
}

Receiver srxl_receiver()
{
    return Receiver{"SRXL", NV_RCProtocol::SRXL, 14000, 115200, false, false,
                    [](uint32_t) { return rc_frames::srxl(2, first(16)); }, false,
                    read_back(16, rc_frames::srxl_readback)};
}

Receiver st24_receiver()
{
    return Receiver{"ST24", NV_RCProtocol::ST24, 10000, 115200, false, false,
                    [](uint32_t) { return rc_frames::st24(0, first(12)); }, false,
                    read_back(12, rc_frames::st24_readback)};
}

Receiver crsf_receiver(uint32_t baud)
{
    return Receiver{"CRSF", NV_RCProtocol::CRSF, 4000, baud, false, false,
                    [](uint32_t n) {
                        // Frames 0 to 8 carry channels and frame 9 the link statistics, then the
                        // pattern repeats, so a decoder meets channels first.
                        return n % 10 == 9 ? rc_frames::crsf_link_statistics(60, 60, 100) : rc_frames::crsf_channels(first(16));
                    },
                    false, read_back(16, rc_frames::crsf_readback)};
}

namespace {

// One period of an FPort receiver: its control frame, then a poll of the flight
// controller's sensor; FPort2 the same in its own frames.
Bytes fport_period(uint32_t)
{
    // Control frame and poll are joined into one block of bytes, so the poll follows the control
    // frame with no gap and the idle time comes after both.
    Bytes out = rc_frames::fport_control(first(16));
    const Bytes poll = rc_frames::fport_downlink(0x10);
    out.insert(out.end(), poll.begin(), poll.end());
    return out;
}

Bytes fport2_period(uint32_t)
{
    Bytes out = rc_frames::fport2_control(first(16), 16);
    const Bytes poll = rc_frames::fport2_downlink(0x1B, 0x10);
    out.insert(out.end(), poll.begin(), poll.end());
    return out;
}

Receiver fport_like(const std::string &name, NV_RCProtocol::rcprotocol_t protocol, bool on_uart,
                    Bytes (*period)(uint32_t))
{
    // `on_uart` decides polarity and wiring together: on the pin the line is inverted, on a UART
    // it is normal and half duplex. The readback is that of SBUS in both cases.
    Receiver r{name + (on_uart ? " on one wire" : ""), protocol, 9000, 115200, false, !on_uart, period, false,
               read_back(16, rc_frames::sbus_readback)};
    r.half_duplex = on_uart;
    return r;
}

// GHST channels 1-4 at full resolution, the others in 2 us steps from 988 to 1498.
uint16_t ghst_aux(uint16_t us)
{
    // Worked in signed `int`, so a value below 988 goes negative and is held at 0 instead of
    // wrapping. 1150 gives 81, while 1600 gives 306 and is held at 255.
    const int v = (us - 988) / 2;
    return uint16_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

Receiver fport_receiver(bool on_uart)
{
    return fport_like("FPort", NV_RCProtocol::FPORT, on_uart, fport_period);
}

Receiver fport2_receiver(bool on_uart)
{
    return fport_like("FPort2", NV_RCProtocol::FPORT2, on_uart, fport2_period);
}

Receiver ghst_receiver()
{
    std::vector<uint16_t> readback = first(4);
    for (size_t i = 4; i < 16; i++) {
        // Turns the 8-bit step back into microseconds, so the expectation includes rounding and
        // limiting: 1150 comes back as 1150, but 1600 comes back as 1498.
        readback.push_back(uint16_t(2 * ghst_aux(pilot_channels()[i]) + 988));
    }
    return Receiver{"GHST", NV_RCProtocol::GHST, 4000, 420000, false, false,
                    [](uint32_t n) {
                        if (n % 4 == 3) {
                            return rc_frames::ghst_link_statistics(100, 60, 5);
                        }
                        std::vector<uint16_t> primary;
                        std::vector<uint8_t> aux;
                        for (size_t i = 0; i < 4; i++) {
                            primary.push_back(rc_frames::ghst_raw(pilot_channels()[i]));
                            // Each channel frame repeats channels 1-4 and adds its own group of
                            // four: remainder 0 takes indexes 4-7, 1 takes 8-11 and 2 takes 12-15.
                            // The frame type 0x30 to 0x32 follows the same remainder.
                            aux.push_back(uint8_t(ghst_aux(pilot_channels()[4 + 4 * (n % 4) + i])));
                        }
                        return rc_frames::ghst_channels(uint8_t(0x30 + n % 4), primary, aux);
                    },
                    false, readback};
}

Receiver srxl2_receiver()
{
    return Receiver{"SRXL2", NV_RCProtocol::SRXL2, 11000, 115200, false, false,
                    [](uint32_t n) {
                        // The handshake has to be frame 0, because the decoder yields no frame
                        // from channel data that comes before one.
                        return n % 10 == 0 ? rc_frames::srxl2_handshake(0x21, 0x30)
                                           : rc_frames::srxl2_channel_data(first(16));
                    },
                    false, read_back(16, rc_frames::srxl2_readback)};
}

const std::vector<NV_RCProtocol::rcprotocol_t> &decoded_protocols()
{
    static const std::vector<NV_RCProtocol::rcprotocol_t> protocols = {
        NV_RCProtocol::PPMSUM, NV_RCProtocol::IBUS, NV_RCProtocol::SBUS, NV_RCProtocol::SBUS_NI,
        NV_RCProtocol::DSM,    NV_RCProtocol::SUMD, NV_RCProtocol::SRXL, NV_RCProtocol::SRXL2,
        NV_RCProtocol::CRSF,   NV_RCProtocol::ST24, NV_RCProtocol::FPORT, NV_RCProtocol::FPORT2,
        NV_RCProtocol::FASTSBUS, NV_RCProtocol::GHST,
    };
    return protocols;
}

}  // namespace rc_test

#include "tests/io/rc_protocol/rc_receivers.h"

namespace rc_test {

namespace {

using rc_frames::Bytes;
using rc_frames::Channels;

Channels first(size_t n)
{
    return Channels(pilot_channels().begin(), pilot_channels().begin() + long(n));
}

std::vector<uint16_t> read_back(size_t n, uint16_t (*scale)(uint16_t))
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(scale != nullptr ? scale(pilot_channels()[i]) : pilot_channels()[i]);
    }
    return out;
}

uint16_t dsm11(uint16_t us)
{
    return rc_frames::dsm_readback(us, 11);
}

Receiver sbus_like(const std::string &name, NV_RCProtocol::rcprotocol_t protocol, uint32_t baud, bool inverted,
                   uint32_t period_us)
{
    return Receiver{name, protocol, period_us, baud, true, inverted,
                    [](uint32_t) { return rc_frames::sbus(first(16)); }, false, read_back(16, rc_frames::sbus_readback)};
}

}  // namespace

const std::vector<uint16_t> &pilot_channels()
{
    static const std::vector<uint16_t> channels = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
                                                   1900, 1000, 2000, 1150, 1250, 1350, 1450, 1550};
    return channels;
}

sim::pins::Train Receiver::pin_train(uint32_t n) const
{
    if (ppm) {
        return sim::pins::ppm_sum_frame(first(8), period_us, 300);
    }
    const Bytes bytes = frame(n);
    sim::pins::Train t = parity_8e2 ? sim::pins::serial_8e2(bytes.data(), bytes.size(), 1000000 / baud, inverted)
                                    : sim::pins::serial_8n1(bytes.data(), bytes.size(), baud, inverted);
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

const std::vector<NV_RCProtocol::rcprotocol_t> &decoded_protocols()
{
    static const std::vector<NV_RCProtocol::rcprotocol_t> protocols = {
        NV_RCProtocol::PPMSUM, NV_RCProtocol::IBUS, NV_RCProtocol::SBUS, NV_RCProtocol::SBUS_NI,
        NV_RCProtocol::DSM,    NV_RCProtocol::SUMD, NV_RCProtocol::SRXL, NV_RCProtocol::ST24,
        NV_RCProtocol::FASTSBUS,
    };
    return protocols;
}

}  // namespace rc_test

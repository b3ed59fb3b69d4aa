// libFuzzer target of one RC decoder, chosen at build time (RC_FUZZ_DECODER: the
// protocol number). The first input byte sets options (bit 0: failsafe frames count as
// input; bits 1-2: the SBUS variant; for the decoders that talk back: bit 3 an RC serial
// port exists, bit 4 the decoder is locked on it, bit 5 RC_OPTIONS 8, 2048 and 8192,
// bit 6 RC_PROTOCOLS holds the decoder alone, bit 7 the GHST telemetry exists); then
// records, each led by one byte:
//   00tttttt b        the byte b at the decoder's baud, t * 8 us after the last event
//   01tttttt b        the same after t ms
//   10tttttt b        the byte b at a baud that is not the decoder's
//   11------ w0 w1    a pulse pair, 16-bit little-endian widths, and a bind request
// After every event the decoder runs its periodic work and handshake, and its channels,
// counters and RSSI must hold together; the links below check what it hands the logger,
// the video transmitter and the port: no reply longer than its protocol's frame.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/rc_protocol_crsf.h"
#include "io/rc_protocol/rc_protocol_dsm.h"
#include "io/rc_protocol/rc_protocol_fport.h"
#include "io/rc_protocol/rc_protocol_ghst.h"
#include "io/rc_protocol/rc_protocol_ibus.h"
#include "io/rc_protocol/rc_protocol_ppmsum.h"
#include "io/rc_protocol/rc_protocol_sbus.h"
#include "io/rc_protocol/rc_protocol_srxl.h"
#include "io/rc_protocol/rc_protocol_srxl2.h"
#include "io/rc_protocol/rc_protocol_st24.h"
#include "io/rc_protocol/rc_protocol_sumd.h"
#include "io/rc_protocol/rc_telemetry_links.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

struct Options {
    bool failsafe_is_input;
    bool has_port;
    bool locked_on_port;
    bool rc_options;
    bool decoder_alone;
    bool ghst_telemetry;
} options;

uint64_t now_us = 1000000;
uint8_t last_data_byte = 0;

// The longest reply each decoder may write in one go: an FPort reply with its pad and
// every byte stuffed, FPort2's ten bytes, a GHST frame, an SRXL2 packet; CRSF none.
size_t max_reply()
{
    switch (RC_FUZZ_DECODER) {
    case NV_RCProtocol::FPORT:
        return 21;
    case NV_RCProtocol::FPORT2:
        return 10;
    case NV_RCProtocol::GHST:
        return NV_RCProtocol_GHST::GHST_FRAMELEN_MAX;
    case NV_RCProtocol::SRXL2:
        return SRXL_MAX_PACKET_LENGTH;
    default:
        return 0;
    }
}

// The RC serial port: the last byte arrived at the last byte event; writes are checked.
class Port : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 1024; }
    void uart_info(ExpandingString &) override {}
    uint32_t get_baud_rate() const override { return baud; }
    uint64_t receive_time_constraint_us(uint16_t) override { return last_byte_us; }

    uint32_t baud = 0;
    uint64_t last_byte_us = 0;

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override { baud = b != 0 ? b : baud; }
    size_t _write(const uint8_t *data, size_t length) override
    {
        require(length <= max_reply());
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < length; i++) {
            sink = uint8_t(sink ^ data[i]);
        }
        return length;
    }
    int32_t _read(uint8_t *, uint16_t) override { return 0; }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return 0; }
    bool _discard_input() override { return true; }
} port;

// The decoders never call their front end; it is only named.
alignas(NV_RCProtocol) uint8_t frontend_storage[sizeof(NV_RCProtocol)];

NV_RCProtocol_Backend *make_decoder(uint8_t option_bits, uint32_t &baud)
{
    NV_RCProtocol &fe = *reinterpret_cast<NV_RCProtocol *>(frontend_storage);
    baud = 115200;
    switch (RC_FUZZ_DECODER) {
    case NV_RCProtocol::PPMSUM:
        return new NV_RCProtocol_PPMSum(fe);
    case NV_RCProtocol::IBUS:
        return new NV_RCProtocol_IBUS(fe);
    case NV_RCProtocol::SBUS: {
        const uint8_t variant = (option_bits >> 1) & 3;
        baud = variant == 2 ? 200000 : 100000;
        return new NV_RCProtocol_SBUS(fe, variant != 1, baud);
    }
    case NV_RCProtocol::DSM:
        return new NV_RCProtocol_DSM(fe);
    case NV_RCProtocol::SUMD:
        return new NV_RCProtocol_SUMD(fe);
    case NV_RCProtocol::SRXL:
        return new NV_RCProtocol_SRXL(fe);
    case NV_RCProtocol::SRXL2:
        return new NV_RCProtocol_SRXL2(fe);
    case NV_RCProtocol::CRSF:
        baud = NV_RCProtocol_CRSF::CRSF_BAUDRATE;
        return new NV_RCProtocol_CRSF(fe);
    case NV_RCProtocol::ST24:
        return new NV_RCProtocol_ST24(fe);
    case NV_RCProtocol::FPORT:
        return new NV_RCProtocol_FPort(fe);
    case NV_RCProtocol::FPORT2:
        return new NV_RCProtocol_FPort2(fe);
    case NV_RCProtocol::GHST:
        baud = 416666;
        return new NV_RCProtocol_GHST(fe);
    default:
        return nullptr;
    }
}

}  // namespace

// The decoders' links, checked.
bool NV_RCProtocol_Backend::failsafe_frames_are_input()
{
    return options.failsafe_is_input;
}

bool NV_RCProtocol_Backend::fport_pad_option()
{
    return options.rc_options;
}

bool NV_RCProtocol_Backend::crsf_lq_as_rssi_option()
{
    return options.rc_options;
}

bool NV_RCProtocol_Backend::crsf_420k_option()
{
    return options.rc_options;
}

bool NV_RCProtocol_Backend::protocol_enabled(NV_RCProtocol::rcprotocol_t protocol) const
{
    return !options.decoder_alone || protocol == RC_FUZZ_DECODER;
}

uint32_t NV_RCProtocol_Backend::enabled_protocols() const
{
    return options.decoder_alone ? 1U << (RC_FUZZ_DECODER + 1) : 1U;
}

NV_HAL::UARTDriver *NV_RCProtocol_Backend::get_UART() const
{
    return options.has_port ? &port : nullptr;
}

bool NV_RCProtocol_Backend::detected_on_uart(NV_RCProtocol::rcprotocol_t protocol) const
{
    return options.has_port && options.locked_on_port && protocol == RC_FUZZ_DECODER;
}

NV_RCProtocol::rcprotocol_t NV_RCProtocol_Backend::locked_protocol() const
{
    return options.locked_on_port ? NV_RCProtocol::rcprotocol_t(RC_FUZZ_DECODER) : NV_RCProtocol::NONE;
}

void NV_RCProtocol_Backend::log_data(NV_RCProtocol::rcprotocol_t prot, uint32_t, const uint8_t *data,
                                     uint8_t len) const
{
    require(prot < NV_RCProtocol::NONE);
    volatile uint8_t sink = 0;
    for (uint8_t i = 0; i < len && i < 40; i++) {
        sink = uint8_t(sink ^ data[i]);  // the bytes handed over must be there
    }
}

// DSM hands over fields of a few bits; SRXL2 passes the receiver's bytes as they are.
void NV_RCProtocol_Backend::configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
{
    require(RC_FUZZ_DECODER == NV_RCProtocol::SRXL2 || (band <= 7 && channel <= 15 && power <= 7 && pitmode <= 1));
}

// The telemetry the decoders carry: packets and frames made from the input, GHST frames
// with any length.
class FuzzTelemetry : public RC_TelemetryLinks {
public:
    bool sport_get_telem_data(SPortPacket *packets, uint8_t &count, uint8_t max_size) override
    {
        require(max_size >= 1);
        packets[0] = SPortPacket{0, last_data_byte, uint16_t(now_us), uint32_t(now_us >> 3)};
        count = 1;
        return (last_data_byte & 1) != 0;
    }
    bool sport_set_telem_data(uint8_t frame, uint16_t, uint32_t) override
    {
        require(frame == 0x30 || frame == 0x31);
        return true;
    }
    bool ghst_process_frame(NV_RCProtocol_GHST::FrameType, const void *payload) override
    {
        require(payload != nullptr);
        return options.ghst_telemetry;
    }
    bool ghst_get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool) override
    {
        *frame = NV_RCProtocol_GHST::Frame{0x89, last_data_byte, 0x23, {}};
        return true;
    }
} telemetry;

uint64_t NV_HAL::micros64()
{
    return now_us;
}

uint32_t NV_HAL::millis()
{
    return uint32_t(now_us / 1000);
}

void NV_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t o = data[0];
    options = Options{(o & 1) != 0,        (o & 0x08) != 0, (o & 0x10) != 0,
                      (o & 0x20) != 0,     (o & 0x40) != 0, (o & 0x80) != 0};
    port.baud = 0;
    port.last_byte_us = 0;
    RC_TelemetryLinks::install(&telemetry);
    uint32_t baud = 0;
    std::unique_ptr<NV_RCProtocol_Backend> decoder(make_decoder(o, baud));
    require(decoder != nullptr);
    uint32_t frames = 0;
    uint32_t inputs = 0;
    for (size_t i = 1; i < size;) {
        const uint8_t op = data[i++];
        const uint8_t arg = op & 0x3F;
        switch (op >> 6) {
        case 0:
        case 1:
        case 2:
            if (i >= size) {
                return 0;
            }
            now_us += (op >> 6) == 1 ? arg * 1000U : arg * 8U;
            last_data_byte = data[i++];
            port.last_byte_us = now_us;
            decoder->process_byte(last_data_byte, (op >> 6) == 2 ? baud + 1 : baud, now_us);
            break;
        default:
            if (i + 4 > size) {
                return 0;
            }
            decoder->process_pulse(uint32_t(data[i] | data[i + 1] << 8), uint32_t(data[i + 2] | data[i + 3] << 8));
            i += 4;
            decoder->start_bind();
            break;
        }
        decoder->update();
        decoder->process_handshake(baud);
        decoder->is_rx_active();
        // One event makes at most one frame; only DSM starts its count again (a failed
        // decode); input is counted only with a frame.
        const uint32_t f = decoder->get_rc_frame_count();
        const uint32_t in = decoder->get_rc_input_count();
        require(f == frames || f == frames + 1 || (RC_FUZZ_DECODER == NV_RCProtocol::DSM && f == 0));
        require(in == inputs || (in == inputs + 1 && f != frames));
        frames = f;
        inputs = in;
        require(decoder->num_channels() <= NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
        require(decoder->get_RSSI() >= -1 && decoder->get_RSSI() <= 255);
        require(decoder->get_rx_link_quality() >= -1 && decoder->get_rx_link_quality() <= 255);
        uint16_t values[NV_RCProtocol_Backend::MAX_RCIN_CHANNELS];
        decoder->read(values, NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
        decoder->new_input();
    }
    return 0;
}

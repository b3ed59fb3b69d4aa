// libFuzzer target of one RC decoder, chosen at build time (RC_FUZZ_DECODER: the
// protocol number). The first input byte sets options (bit 0: failsafe frames count as
// input; bits 1-2: the SBUS variant); then records, each led by one byte:
//   00tttttt b        the byte b at the decoder's baud, t * 8 us after the last event
//   01tttttt b        the same after t ms
//   10tttttt b        the byte b at a baud that is not the decoder's
//   11------ w0 w1    a pulse pair, 16-bit little-endian widths
// After every event the decoder's channels and counters must hold together; the links
// below check what it hands the logger and the video transmitter.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/rc_protocol_dsm.h"
#include "io/rc_protocol/rc_protocol_ibus.h"
#include "io/rc_protocol/rc_protocol_ppmsum.h"
#include "io/rc_protocol/rc_protocol_sbus.h"
#include "io/rc_protocol/rc_protocol_srxl.h"
#include "io/rc_protocol/rc_protocol_st24.h"
#include "io/rc_protocol/rc_protocol_sumd.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

bool failsafe_is_input = false;

// The decoders never call their front end; it is only named.
alignas(NV_RCProtocol) uint8_t frontend_storage[sizeof(NV_RCProtocol)];

NV_RCProtocol_Backend *make_decoder(uint8_t options, uint32_t &baud)
{
    NV_RCProtocol &fe = *reinterpret_cast<NV_RCProtocol *>(frontend_storage);
    baud = 115200;
    switch (RC_FUZZ_DECODER) {
    case NV_RCProtocol::PPMSUM:
        return new NV_RCProtocol_PPMSum(fe);
    case NV_RCProtocol::IBUS:
        return new NV_RCProtocol_IBUS(fe);
    case NV_RCProtocol::SBUS: {
        const uint8_t variant = (options >> 1) & 3;
        baud = variant == 2 ? 200000 : 100000;
        return new NV_RCProtocol_SBUS(fe, variant != 1, baud);
    }
    case NV_RCProtocol::DSM:
        return new NV_RCProtocol_DSM(fe);
    case NV_RCProtocol::SUMD:
        return new NV_RCProtocol_SUMD(fe);
    case NV_RCProtocol::SRXL:
        return new NV_RCProtocol_SRXL(fe);
    case NV_RCProtocol::ST24:
        return new NV_RCProtocol_ST24(fe);
    default:
        return nullptr;
    }
}

}  // namespace

// The decoders' links, checked.
bool NV_RCProtocol_Backend::failsafe_frames_are_input()
{
    return failsafe_is_input;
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

void NV_RCProtocol_Backend::configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
{
    require(band <= 7 && channel <= 15 && power <= 7 && pitmode <= 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    failsafe_is_input = (data[0] & 1) != 0;
    uint32_t baud = 0;
    std::unique_ptr<NV_RCProtocol_Backend> decoder(make_decoder(data[0], baud));
    require(decoder != nullptr);
    uint64_t now_us = 1000000;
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
            decoder->process_byte(data[i++], (op >> 6) == 2 ? baud + 1 : baud, now_us);
            break;
        default:
            if (i + 4 > size) {
                return 0;
            }
            decoder->process_pulse(uint32_t(data[i] | data[i + 1] << 8), uint32_t(data[i + 2] | data[i + 3] << 8));
            i += 4;
            break;
        }
        // One event makes at most one frame; only DSM starts its count again (a failed
        // decode); input is counted only with a frame.
        const uint32_t f = decoder->get_rc_frame_count();
        const uint32_t in = decoder->get_rc_input_count();
        require(f == frames || f == frames + 1 || (RC_FUZZ_DECODER == NV_RCProtocol::DSM && f == 0));
        require(in == inputs || (in == inputs + 1 && f != frames));
        frames = f;
        inputs = in;
        require(decoder->num_channels() <= NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
        uint16_t values[NV_RCProtocol_Backend::MAX_RCIN_CHANNELS];
        decoder->read(values, NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
        decoder->new_input();
    }
    return 0;
}

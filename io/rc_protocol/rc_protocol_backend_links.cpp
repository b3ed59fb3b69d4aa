// What the decoders reach outside themselves: the RC options, the logger, the video
// transmitter and the front end's RC serial port.
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "gcs/video_tx.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_protocol/rc_protocol_backend.h"

namespace {

// Ten 32-bit words, the U0 to U9 of the record.
constexpr uint8_t LOG_DATA_BYTES = 40;

// Before the RC channels object exists every option reads as off.
bool rc_option(RC_Channels::Option option)
{
    const RC_Channels *channels = RC_Channels::get_singleton();
    return channels != nullptr && channels->option_is_enabled(option);
}

// Built byte by byte, so neither the alignment of the data nor the processor's byte order matters:
// bytes 1, 2, 0, 0 give 513.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool NV_RCProtocol_Backend::fport_pad_option()
{
    return rc_option(RC_Channels::Option::FPORT_PAD);
}

bool NV_RCProtocol_Backend::crsf_lq_as_rssi_option()
{
    return rc_option(RC_Channels::Option::USE_CRSF_LQ_AS_RSSI);
}

bool NV_RCProtocol_Backend::crsf_420k_option()
{
    return rc_option(RC_Channels::Option::CRSF_HANDSHAKE_420K);
}

bool NV_RCProtocol_Backend::protocol_enabled(NV_RCProtocol::rcprotocol_t protocol) const
{
    return frontend.protocol_enabled(protocol);
}

uint32_t NV_RCProtocol_Backend::enabled_protocols() const
{
    return frontend.enabled_protocols();
}

NV_HAL::UARTDriver *NV_RCProtocol_Backend::get_UART() const
{
    return frontend.get_UART();
}

// A lock made from pulses gives false even when a serial port is assigned, so a decoder can tell
// whether its receiver is really on that port.
bool NV_RCProtocol_Backend::detected_on_uart(NV_RCProtocol::rcprotocol_t protocol) const
{
    return frontend.protocol_detected() == protocol && frontend.get_UART() != nullptr && frontend.detected_with_bytes();
}

NV_RCProtocol::rcprotocol_t NV_RCProtocol_Backend::locked_protocol() const
{
    return frontend.protocol_detected();
}

// With the option set, add_input counts failsafe frames as new input; otherwise they raise only
// the frame count.
bool NV_RCProtocol_Backend::failsafe_frames_are_input()
{
    return rc_option(RC_Channels::Option::IGNORE_FAILSAFE);
}

// The record carries the length given, even when only the first 40 bytes fit.
void NV_RCProtocol_Backend::log_data(NV_RCProtocol::rcprotocol_t prot, uint32_t timestamp, const uint8_t *data,
                                     uint8_t len) const
{
    NV_Logger *logger = NV::logger();
    // Tested before the copy, so a frame costs next to nothing when raw logging is off.
    if (logger == nullptr || !rc_option(RC_Channels::Option::LOG_RAW_DATA)) {
        return;
    }
    // Zeroed first because all 40 bytes are written: a 25-byte frame leaves the last 15 as zeros,
    // and Len tells where the data ends.
    uint8_t block[LOG_DATA_BYTES] = {};
    for (uint8_t i = 0; i < len && i < LOG_DATA_BYTES; i++) {
        block[i] = data[i];
    }
    // Labels, format letters and arguments must stay in step, fourteen of each: one Q, one I, two
    // B and ten I. A mismatch would make the logger read the wrong arguments.
    logger->Write("RCDA", "TimeUS,TS,Prot,Len,U0,U1,U2,U3,U4,U5,U6,U7,U8,U9", "QIBBIIIIIIIIII", NV_HAL::micros64(),
                  timestamp, unsigned(prot), unsigned(len), le32(block), le32(block + 4), le32(block + 8),
                  le32(block + 12), le32(block + 16), le32(block + 20), le32(block + 24), le32(block + 28),
                  le32(block + 32), le32(block + 36));
}

void NV_RCProtocol_Backend::configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
{
    NV_VideoTX *vtx_ptr = NV::vtx();
    if (vtx_ptr == nullptr) {
        return;
    }
    NV_VideoTX &vtx = *vtx_ptr;
    // The receiver's band numbers in the transmitter's band order.
    static const int8_t bands[] = {3, 4, 2, 1, 0};
    // The entries are one byte each, so sizeof is also their number. Band 0 becomes 3 and band 4
    // becomes 0; from 5 up the configured band is left as it was.
    if (band < sizeof(bands)) {
        vtx.set_configured_band(bands[band]);
    }
    vtx.set_configured_channel(int8_t(channel));
    const int16_t options = vtx.get_configured_options();
    // Only bit 0 follows the pit mode; the other option bits are kept.
    vtx.set_configured_options(pitmode != 0 ? int16_t(options | 1) : int16_t(options & ~1));
    // Several receiver levels share one output, such as 3 and 4 at 100 mW. Level 0 and those above
    // 6 leave the configured power alone.
    switch (power) {
    case 1:
    case 2:
        vtx.set_configured_power_mw(25);
        break;
    case 3:
    case 4:
        vtx.set_configured_power_mw(100);
        break;
    case 5:
        vtx.set_configured_power_mw(400);
        break;
    case 6:
        vtx.set_configured_power_mw(800);
        break;
    default:
        break;
    }
}

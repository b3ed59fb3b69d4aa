/*
 * Turns the serial bytes of a satellite receiver into channel pulse widths. Silence on the line
 * marks where a frame starts, and `decode_byte` collects bytes from there until 16 are in `buf`.
 * `dsm_decode` spends the first frames on `guess_format`, and only once `channel_shift` is set
 * does it fill `last_values`, which persist between frames. Channels are handed on once
 * `chan_count` reaches 5.
 */
#include "io/rc_protocol/rc_protocol_dsm.h"

namespace {

constexpr uint32_t DSM_FRAME_GAP_MS = 5;
constexpr uint32_t DSM_FORMAT_TIMEOUT_MS = 200;
// Frames that only collect channel numbers before the format is decided.
constexpr uint8_t DSM_GUESS_SAMPLES = 5;
constexpr uint16_t EMPTY_WORD = 0xFFFF;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

}  // namespace

NV_RCProtocol_DSM::NV_RCProtocol_DSM(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1, false)
{
}

void NV_RCProtocol_DSM::reset_format_guess()
{
    cs10 = 0;
    cs11 = 0;
    samples = 0;
    channel_shift = 0;
}

// The channel sets of 5 to 16 consecutive channels: only one of the two readings of the
// first frames can give one of them.
void NV_RCProtocol_DSM::guess_format(const uint8_t *frame, uint8_t words)
{
    for (uint8_t i = 0; i < words; i++) {
        const uint16_t word = be16(frame + 2 + 2 * i);
        if (word != EMPTY_WORD) {
            // The same word gives different numbers: 0x0C00 is channel 3 with value 0 in the
            // 10-bit reading, but channel 1 with value 1024 in the 11-bit one.
            cs10 = uint16_t(cs10 | 1U << ((word >> 10) & 0x0F));
            cs11 = uint16_t(cs11 | 1U << ((word >> 11) & 0x0F));
        }
    }
    // The post-increment lets five frames return here; the sixth is collected too and then
    // decides.
    if (samples++ < DSM_GUESS_SAMPLES) {
        return;
    }
    static const uint16_t masks[] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};
    uint8_t votes10 = 0;
    uint8_t votes11 = 0;
    for (uint16_t mask : masks) {
        votes10 += cs10 == mask ? 1 : 0;
        votes11 += cs11 == mask ? 1 : 0;
    }
    // Exactly one reading must match a mask; if neither or both do, collecting starts again from
    // nothing.
    if (votes11 == 1 && votes10 == 0) {
        channel_shift = 11;
    } else if (votes10 == 1 && votes11 == 0) {
        channel_shift = 10;
    } else {
        reset_format_guess();
    }
}

bool NV_RCProtocol_DSM::dsm_decode(uint32_t frame_time_ms, const uint8_t *frame)
{
    if (frame_time_ms - last_frame_time_ms > DSM_FORMAT_TIMEOUT_MS && channel_shift != 0) {
        reset_format_guess();  // after a pause the receiver may be another one
    }
    last_frame_time_ms = frame_time_ms;

    const uint32_t tail = uint32_t(frame[12]) << 24 | uint32_t(frame[13]) << 16 | uint32_t(frame[14]) << 8 | frame[15];
    const bool vtx = (tail & 0xF000F000U) == 0xE000E000U && (frame[2] & 0x80) == 0;
    // Bytes 12 to 15 are the last two words, so with settings in them only five words are
    // channels.
    const uint8_t words = vtx ? 5 : 7;
    if (channel_shift == 0) {
        guess_format(frame, words);
        return false;
    }
    if (vtx) {
        configure_vtx(uint8_t((tail >> 21) & 7), uint8_t((tail >> 16) & 0x0F), uint8_t(tail & 7),
                      uint8_t((tail >> 4) & 1));
    }

    // A channel missing from this frame keeps its last value.
    for (uint8_t i = 0; i < words; i++) {
        const uint16_t word = be16(frame + 2 + 2 * i);
        if (word == EMPTY_WORD) {
            continue;
        }
        const uint8_t channel = uint8_t((word >> channel_shift) & 0x0F);
        uint32_t value = word & ((1U << channel_shift) - 1U);
        // The 4-bit number can reach 15, past the end of `last_values`.
        if (channel >= DSM_MAX_CHANNELS) {
            continue;
        }
        if (channel >= chan_count) {
            chan_count = uint16_t(channel + 1);
        }
        // Doubling puts both formats on the 11-bit scale, centred on 1024.
        if (channel_shift == 10) {
            value *= 2;
        }
        // The subtraction must be signed, as values below 1024 go negative: 0 gives 898, 1024
        // gives 1500 and 2047 gives 2101.
        const uint16_t pulse = uint16_t((int32_t(value) - 1024) * 1000 / 1700 + 1500);
        // The receiver sends throttle, roll, pitch; the outputs are roll, pitch, throttle.
        static const uint8_t first_three[] = {2, 0, 1};
        last_values[channel < 3 ? first_three[channel] : channel] = pulse;
    }
    return true;
}

void NV_RCProtocol_DSM::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t now_ms = uint32_t(timestamp_us / 1000U);
    const bool gap = now_ms - last_rx_time_ms >= DSM_FRAME_GAP_MS;
    last_rx_time_ms = now_ms;
    if (state == State::DESYNC) {
        if (gap) {
            state = State::SYNC;
            buf[0] = byte;
            fill = 1;
        }
        return;
    }
    // The byte after the gap is dropped as well, so reception resumes only after another gap.
    if (gap && fill != 0) {
        state = State::DESYNC;  // a cut frame
        return;
    }
    buf[fill++] = byte;
    if (fill < DSM_FRAME_SIZE) {
        return;
    }
    fill = 0;
    log_data(NV_RCProtocol::DSM, now_ms * 1000U, buf, DSM_FRAME_SIZE);
    // False means the format was still being learned; even the frame that settles it yields no
    // channels.
    if (!dsm_decode(now_ms, buf)) {
        state = State::DESYNC;
        reset_rc_frame_count();
        return;
    }
    if (chan_count >= 5) {
        add_input(uint8_t(chan_count), last_values, false);
    }
}

/*
 * Rebuilds S.Port packets from single bytes, undoing the byte stuffing. A frame head restarts
 * collection in any state, which is how a bare poll, a head and one id, is dropped when the next
 * head comes. After nine restored bytes the frame is checked, and the packet is filled only if it
 * passes.
 */
#include "gcs/frsky_sport_parser.h"

// --- Receive parser --------------------------------------------------------------------

bool NV_Frsky_SPortParser::process_byte(NV_Frsky_Backend::sport_packet_t &packet, uint8_t byte)
{
    if (byte == NV_Frsky_Backend::FRAME_HEAD) {
        _state = State::START;
        _len = 0;
        return false;
    }
    switch (_state) {
    case State::IDLE:
        return false;
    case State::START:
    case State::IN_FRAME:
        if (byte == NV_Frsky_Backend::FRAME_DLE) {
            _state = State::XOR;
            return false;
        }
        _raw[_len++] = byte;
        _state = State::IN_FRAME;
        break;
    case State::XOR:
        _raw[_len++] = uint8_t(byte ^ NV_Frsky_Backend::FRAME_XOR);
        _state = State::IN_FRAME;
        break;
    }
    if (_len < FRAME_BYTES) {
        return false;
    }
    _state = State::IDLE;
    _len = 0;
    if (!should_process_packet(_raw, true)) {
        return false;
    }
    packet.sensor = _raw[0];
    packet.frame = _raw[1];
    packet.appid = uint16_t(_raw[2] | _raw[3] << 8);
    packet.data = uint32_t(_raw[4]) | uint32_t(_raw[5]) << 8 | uint32_t(_raw[6]) << 16 | uint32_t(_raw[7]) << 24;
    return true;
}

bool NV_Frsky_SPortParser::should_process_packet(const uint8_t *raw, bool discard_duplicates)
{
    bool duplicate = true;
    // Starts at 1: the sensor byte takes no part in the comparison, nor in the checksum below.
    for (uint8_t i = 1; i < FRAME_BYTES; i++) {
        duplicate = duplicate && raw[i] == _last[i];
    }
    if (discard_duplicates && duplicate) {
        return false;
    }
    // Remembered before the checksum is tested, so a damaged frame also becomes the one to compare
    // with.
    for (uint8_t i = 0; i < FRAME_BYTES; i++) {
        _last[i] = raw[i];
    }
    return NV_Frsky_Backend::sport_sum(raw + 1, FRAME_BYTES - 1) == 0xFF;
}

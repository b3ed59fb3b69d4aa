/*
 * Handles one byte per call according to the step the previous call left, with read() and detect()
 * sharing the steps but not the state. After read() returns true, the next frame's bytes gradually
 * overwrite the class, length and payload, so a caller uses them before feeding on.
 */
#include "sensors/gps/ublox_parser.h"

#include "core/crc/crc.h"

namespace {

// SYNC1 must stay 0, since a zeroed state and reset() both start there.
enum Step : uint8_t { SYNC1, SYNC2, CLASS, ID, LENGTH_LOW, LENGTH_HIGH, PAYLOAD, CK_A, CK_B };

// After a mismatch the byte itself may be the first sync byte of the next frame.
uint8_t restart_with(uint8_t byte)
{
    return byte == UBX_Parser::PREAMBLE1 ? SYNC2 : SYNC1;
}

}  // namespace

bool UBX_Parser::frame_byte(UBLOX_detect_state &s, uint8_t byte, uint16_t max_payload, uint8_t *class_id,
                            uint8_t *payload)
{
    switch (s.step) {
    case SYNC2:
        if (byte == PREAMBLE2) {
            s.step = CLASS;
            return false;
        }
        // The byte is looked at again as a first sync byte, so 0xB5 0xB5 0x62 still starts a
        // frame.
        s.step = SYNC1;
        [[fallthrough]];
    case SYNC1:
        s.step = restart_with(byte);
        return false;
    case CLASS:
        s.ck_a = 0;
        s.ck_b = 0;
        if (class_id != nullptr) {
            class_id[0] = byte;
        }
        s.step = ID;
        break;
    case ID:
        if (class_id != nullptr) {
            class_id[1] = byte;
        }
        s.step = LENGTH_LOW;
        break;
    case LENGTH_LOW:
        s.payload_length = byte;
        s.step = LENGTH_HIGH;
        break;
    case LENGTH_HIGH:
        s.payload_length = uint16_t(s.payload_length | byte << 8);
        // Checked before any payload byte is stored, which keeps the index in the PAYLOAD step
        // inside the buffer.
        if (s.payload_length > max_payload) {
            s.step = restart_with(byte);
            return false;
        }
        s.payload_counter = 0;
        s.step = s.payload_length == 0 ? CK_A : PAYLOAD;
        break;
    case PAYLOAD:
        if (payload != nullptr) {
            payload[s.payload_counter] = byte;
        }
        if (++s.payload_counter >= s.payload_length) {
            s.step = CK_A;
        }
        break;
    case CK_A:
        s.step = byte == s.ck_a ? uint8_t(CK_B) : restart_with(byte);
        return false;
    case CK_B:
    default:
        if (byte == s.ck_b) {
            s.step = SYNC1;
            return true;
        }
        s.step = restart_with(byte);
        return false;
    }
    // Reached only by the steps that break, from class to payload; sync and checksum bytes stay
    // out of the sum.
    crc_fletcher8(&byte, 1, s.ck_a, s.ck_b);
    return false;
}

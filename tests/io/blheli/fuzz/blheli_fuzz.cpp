// libFuzzer target of the ESC passthrough's byte routing: every input byte goes to
// `process_input` as the link hands it over, MSP and 4-way frames alike. Four ESCs sit
// on the outputs of a motor output driver whose wires answer nothing (so the bootloader
// link fails at once) and whose writes are checked: no motor is ever written a value
// between 1 and 999, and nothing but a valid MSP_SET_MOTOR writes one at all. Every reply
// must be a whole MSP or 4-way frame with a good checksum, written with the port's key.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tests/io/blheli/fuzz/blheli_fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    blheli_fuzz::Board &board = blheli_fuzz::board();
    board.reset();
    for (size_t i = 0; i < size; i++) {
        board.blheli.protocol_handler(data[i], &board.port);
        board.check_replies();
    }
    board.check_replies();
    return 0;
}

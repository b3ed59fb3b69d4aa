#pragma once

// Runs one sequence of file-transfer requests, read from bytes, through the worker over
// a freshly formatted card image in memory, and checks every reply and the volume
// afterwards (a failed check traps). The fuzz target and the corpus test share it.
//
// Each request is 6 header bytes (opcode, session, size, sequence step, offset low and
// high byte) and then up to `size` data bytes; the sequence step's low nibble also moves
// the clock on by that many half seconds.

#include <stddef.h>
#include <stdint.h>

namespace ftp_fuzz {

void run(const uint8_t *bytes, size_t length);

}  // namespace ftp_fuzz

// The host model of the internal flash: 12 sectors of the chip's sizes, erased to 0xFF,
// programmed only from 1 to 0 in aligned half-words and words, with the erase time
// charged to the simulated clock inside the system lock.
//
// The bytes live where the host board puts them (the board state file, so that they
// survive resets and runs); until then in an erased buffer of the model's own.
//
// Power loss: after a chosen number of further operations (each unit programmed and
// each sector erase is one) power is cut, and from then on nothing reaches the flash,
// as on a board whose supply dropped; the bytes stay as they were at the cut.
#pragma once

#include <stdint.h>

namespace mcu::host {

// Uses `bytes` (1 MB) as the flash; null returns to the model's own buffer.
void flash_attach(uint8_t *bytes);
uint8_t *flash_bytes();

// Typical sector erase time at 32-bit parallelism.
uint32_t flash_erase_time_us(uint8_t sector);

// Operations done since the model started (or since the count was reset).
uint64_t flash_operations();
void flash_reset_operations();
// Cuts power after `n` more operations; `flash_restore_power` ends the cut.
void flash_cut_power_after(uint64_t n);
void flash_restore_power();
bool flash_power_cut();

// The high-speed internal oscillator (on unless a test turns it off).
void set_hsi_running(bool running);

// Program and erase requests the controller refused: misaligned, outside the flash, or
// with the controller locked. (Programming a 1 over a 0 is no error on this chip: the
// bit stays 0.)
uint32_t flash_refused_programs();

}  // namespace mcu::host

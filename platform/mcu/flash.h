// The processor's flash interface: the controller that erases and programs the
// internal flash (see flash_geometry.h for the sectors), and the high-speed internal
// oscillator it needs to program.
//
// Erased bits read 1; programming only clears bits. A sector erase or a program
// operation keeps the controller busy; the flash cannot be read meanwhile, so the
// caller runs these with interrupts held off and waits until the controller is idle.
#pragma once

#include <stdint.h>

#include "platform/mcu/flash_geometry.h"

namespace mcu {

// The documented two-word sequence that unlocks the control register.
constexpr uint32_t kFlashKey1 = 0x45670123u;
constexpr uint32_t kFlashKey2 = 0xCDEF89ABu;

// Program and erase widths.
enum class FlashParallelism : uint8_t { x8 = 0, x16 = 1, x32 = 2, x64 = 3 };

bool flash_busy();
bool flash_locked();
// Writes one word of the unlock sequence.
void flash_write_key(uint32_t key);
void flash_lock();
// Clears the end-of-operation and error flags.
void flash_clear_status();

// The flash interface's data cache, which must be off while the flash changes and is
// reset before it is enabled again.
void flash_data_cache_enable(bool on);
void flash_data_cache_reset();

// Starts the erase of one sector (0-11).
void flash_start_sector_erase(uint8_t sector, FlashParallelism parallelism);
// Programs one aligned unit: a word at a 4-byte aligned address, a half-word at an even
// address. A misaligned unit is refused by the controller and changes nothing.
void flash_program_word(uint32_t address, uint32_t value);
void flash_program_halfword(uint32_t address, uint16_t value);
// Leaves programming (and erase) mode.
void flash_end_programming();

// The flash contents at `address` (inside the flash), for reading.
const volatile uint8_t *flash_memory(uint32_t address);

// Whether the high-speed internal oscillator runs.
bool hsi_running();

}  // namespace mcu

#pragma once

#include <stdint.h>

// The processor's internal flash: 12 sectors from 0x08000000. Every erase and write runs
// inside the kernel's system lock (the processor stalls while the flash is busy) and is
// verified by reading back.

uint32_t stm32_flash_getnumpages();
// The sector's address; 0 for a sector above 11.
uint32_t stm32_flash_getpageaddr(uint32_t page);
// The sector's size; 0 for a sector above 11.
uint32_t stm32_flash_getpagesize(uint32_t page);
bool stm32_flash_ispageerased(uint32_t page);
// Erases one sector; true when it then reads erased.
bool stm32_flash_erasepage(uint32_t page);
// Programs `count` bytes (even) at `addr`; false when refused (odd length, outside the
// flash, oscillator off) or when any unit reads back different.
bool stm32_flash_write(uint32_t addr, const void *buf, uint32_t count);
// While set, the controller stays unlocked between operations.
void stm32_flash_keep_unlocked(bool set);
// True for 3 s after an erase began or ended.
bool stm32_flash_recent_erase();

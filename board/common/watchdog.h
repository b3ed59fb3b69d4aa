#pragma once

#include <cstdint>

// The independent hardware watchdog, the reset-cause record and the RTC backup
// registers: register 0 holds the boot command word for the bootloader, registers 1
// to 19 the persistent diagnostic record.

// Starts the watchdog: about 2 s (divider 16, reload 4095 on the 32 kHz oscillator).
// It cannot be stopped.
void stm32_watchdog_init();
// Reloads the watchdog when it runs.
void stm32_watchdog_pat();
bool stm32_watchdog_enabled();

// The reset-cause register, read once after reset (the first call records it), and the
// clearing of the hardware's flags; both are called once at start-up, in that order.
void stm32_watchdog_save_reason();
void stm32_watchdog_clear_reason();
// Whether the recorded reset cause is the independent watchdog; the same for the whole
// boot, even once the hardware flags are cleared.
bool stm32_was_watchdog_reset();

// `count` words to or from backup registers 1 onwards.
void stm32_watchdog_save(const uint32_t *words, uint32_t count);
void stm32_watchdog_load(uint32_t *words, uint32_t count);

// Consecutive backup registers from `first`. Writing prepares the backup domain first:
// the RTC clock (low-speed internal oscillator) is enabled if it is not, and write
// access is granted.
void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t count);
void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t count);

// The boot command word in backup register 0; set_fast_reboot writes only a change.
uint32_t check_fast_reboot();
void set_fast_reboot(uint32_t word);

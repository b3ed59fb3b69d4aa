// The processor's system-control registers that the board drives directly: the
// independent watchdog, the reset-cause flags, the RTC backup registers, the unique
// device id and the core's reset request.
//
// These registers sit in the always-on parts of the chip: the backup registers and
// the RTC clock selection survive a system reset (they live in the backup domain),
// and the reset-cause flags accumulate over resets until cleared.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

// ---------------------------------------------------------------------------------
// Independent watchdog, clocked by the 32 kHz low-speed internal oscillator.

constexpr uint32_t kWatchdogClockHz = 32000;
// The counter's longest reload.
constexpr uint16_t kWatchdogMaxReload = 4095;

// Starts the watchdog with prescaler code `prescaler` (divider 4 << code, code 0-6)
// and `reload` (at most 4095). Once started it cannot be stopped; it resets the
// processor when not refreshed for (reload + 1) * divider / 32000 s.
void watchdog_start(uint8_t prescaler, uint16_t reload);
// Reloads the counter. Nothing when the watchdog does not run.
void watchdog_refresh();

// ---------------------------------------------------------------------------------
// Reset cause: the flags of the reset-and-clock control/status register.

constexpr uint32_t kResetFlagBrownOut = 1u << 25;
constexpr uint32_t kResetFlagPin = 1u << 26;
constexpr uint32_t kResetFlagPowerOn = 1u << 27;
constexpr uint32_t kResetFlagSoftware = 1u << 28;
constexpr uint32_t kResetFlagIndependentWatchdog = 1u << 29;
constexpr uint32_t kResetFlagWindowWatchdog = 1u << 30;
constexpr uint32_t kResetFlagLowPower = 1u << 31;

// The whole control/status register; the flags above tell every reset since the
// flags were last cleared.
uint32_t reset_flags();
// Clears every reset flag (the remove-flags bit).
void clear_reset_flags();

// ---------------------------------------------------------------------------------
// RTC backup registers: 20 words kept across system resets.

constexpr uint8_t kBackupRegisterCount = 20;

// Reads register `index` (0-19); 0 for an index out of range.
uint32_t backup_read(uint8_t index);
// Writes register `index` (0-19). Takes effect only while backup-domain writes are
// enabled (`backup_domain_write_enable`); an index out of range is ignored.
void backup_write(uint8_t index, uint32_t value);

// Whether the RTC clock is enabled, which the backup registers need.
bool rtc_clock_enabled();
// Selects the low-speed internal oscillator as RTC clock and enables it; needs
// backup-domain write access.
void rtc_clock_enable_lsi();
// Allows writes to the backup domain until the next reset.
void backup_domain_write_enable();

// ---------------------------------------------------------------------------------
// The 96-bit unique device id, as 12 bytes in address order.

constexpr size_t kUniqueIdLength = 12;
void read_unique_id(uint8_t id[kUniqueIdLength]);

// ---------------------------------------------------------------------------------
// Core reset: disables interrupts and requests a system reset, keeping the interrupt
// priority grouping. Never returns.
[[noreturn]] void system_reset();

}  // namespace mcu

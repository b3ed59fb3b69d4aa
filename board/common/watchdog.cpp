/*
 * Drives the watchdog and the registers that carry data across a reset. At start-up the reset
 * cause is copied to a variable before the hardware flags are cleared, and later questions are
 * answered from that copy. The diagnostic record and the boot command word share one pair of
 * register routines, whose writes open the backup domain first.
 */
#include "board/common/watchdog.h"

#include "platform/mcu/system_control.h"

namespace {

// Divider 16 and the longest reload: 4096 * 16 / 32000 Hz = 2.048 s.
constexpr uint8_t WATCHDOG_PRESCALER = 2;
constexpr uint16_t WATCHDOG_RELOAD = 4095;

bool watchdog_enabled;
// The reset-cause register as read at the first request after reset; 0 = not read yet.
uint32_t reset_reason;

void prepare_backup_domain()
{
    if (!mcu::rtc_clock_enabled()) {
        mcu::backup_domain_write_enable();
        mcu::rtc_clock_enable_lsi();
    }
    // Needed on its own when the RTC clock already runs, since the branch above is then skipped.
    mcu::backup_domain_write_enable();
}

}  // namespace

void stm32_watchdog_init()
{
    mcu::watchdog_start(WATCHDOG_PRESCALER, WATCHDOG_RELOAD);
    watchdog_enabled = true;
}

void stm32_watchdog_pat()
{
    if (watchdog_enabled) {
        mcu::watchdog_refresh();
    }
}

bool stm32_watchdog_enabled()
{
    return watchdog_enabled;
}

void stm32_watchdog_save_reason()
{
    // A recorded cause is kept, so a call after the flags are cleared cannot overwrite it.
    if (reset_reason == 0) {
        reset_reason = mcu::reset_flags();
    }
}

void stm32_watchdog_clear_reason()
{
    mcu::clear_reset_flags();
}

bool stm32_was_watchdog_reset()
{
    return (reset_reason & mcu::kResetFlagIndependentWatchdog) != 0;
}

void stm32_watchdog_save(const uint32_t *words, uint32_t count)
{
    // Starts at 1 to leave the boot command word in register 0 alone; count is cut to 8 bits.
    set_rtc_backup(1, words, uint8_t(count));
}

void stm32_watchdog_load(uint32_t *words, uint32_t count)
{
    get_rtc_backup(1, words, uint8_t(count));
}

void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        words[i] = mcu::backup_read(uint8_t(first + i));
    }
}

void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t count)
{
    prepare_backup_domain();
    for (uint8_t i = 0; i < count; i++) {
        mcu::backup_write(uint8_t(first + i), words[i]);
    }
}

uint32_t check_fast_reboot()
{
    uint32_t word;
    get_rtc_backup(0, &word, 1);
    return word;
}

void set_fast_reboot(uint32_t word)
{
    if (check_fast_reboot() != word) {
        set_rtc_backup(0, &word, 1);
    }
}

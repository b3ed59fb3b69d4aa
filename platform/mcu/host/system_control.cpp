// The host's system-control registers: plain state over the board state file, with
// the watchdog counting down on the simulated clock.
#include <string.h>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/system_model.h"

namespace mcu {

namespace {

// Bits 25 to 31, the part of the register that clear_reset_flags wipes; the lower bits are left
// alone.
constexpr uint32_t kResetFlagMask = 0xFE000000u;
constexpr uint32_t kRtcEnabled = 1u << 15;
constexpr uint32_t kRtcSourceMask = 3u << 8;
constexpr uint32_t kRtcSourceLsi = 2u << 8;

// State of one boot. begin_boot replaces it whole, so only what `retained` points to carries over.
struct Chip {
    host::RetainedState *retained = nullptr;
    // Once set it stays set until the next begin_boot.
    bool backup_writable = false;
    host::ResetCause reset = host::ResetCause::none;
    uint32_t backup_writes = 0;
    bool watchdog_running = false;
    uint64_t watchdog_period_us = 0;
    // Refreshes move this value only, so the posted expiry event may come earlier than the
    // deadline.
    uint64_t watchdog_deadline_us = 0;
};

Chip chip;

host::RetainedState &retained()
{
    if (chip.retained == nullptr) {
        kernel::halt("system registers used before the board state is attached");
    }
    return *chip.retained;
}

bool in_reset()
{
    return chip.reset != host::ResetCause::none;
}

// The first cause wins; a later one changes neither the cause nor the flags. Flags are ORed in, so
// they pile up over boots until the firmware clears them.
void enter_reset(host::ResetCause cause, uint32_t flag)
{
    if (in_reset()) {
        return;
    }
    retained().reset_flags |= flag | kResetFlagPin;
    chip.reset = cause;
}

// The watchdog's expiry: a refresh since it was posted moves the deadline, so it is
// posted again for the new one instead of being cancelled on every refresh.
void watchdog_expiry(void *)
{
    if (!chip.watchdog_running || in_reset()) {
        return;
    }
    const uint64_t now = kernel::now_us();
    // With a period of 1 s started at 0 and refreshed at 0.6 s, the event at 1.0 s finds a
    // deadline of 1.6 s and is posted again 0.6 s ahead.
    if (now < chip.watchdog_deadline_us) {
        kernel::host::clock().post_in(chip.watchdog_deadline_us - now, watchdog_expiry, nullptr);
        return;
    }
    enter_reset(host::ResetCause::watchdog, kResetFlagIndependentWatchdog);
}

}  // namespace

void watchdog_start(uint8_t prescaler, uint16_t reload)
{
    // A running watchdog keeps its period; a second start is ignored and posts no second event.
    if (chip.watchdog_running) {
        return;
    }
    // Prescaler 0 divides by 4 and each step doubles that, so 4 divides by 64. The counter takes
    // reload + 1 ticks: a reload of 999 then lasts 64000 periods of the watchdog clock.
    const uint64_t divider = 4u << (prescaler & 7u);
    const uint64_t ticks = uint64_t(reload & kWatchdogMaxReload) + 1;
    chip.watchdog_period_us = ticks * divider * 1000000u / kWatchdogClockHz;
    chip.watchdog_deadline_us = kernel::now_us() + chip.watchdog_period_us;
    chip.watchdog_running = true;
    kernel::host::clock().post_in(chip.watchdog_period_us, watchdog_expiry, nullptr);
}

void watchdog_refresh()
{
    if (chip.watchdog_running) {
        chip.watchdog_deadline_us = kernel::now_us() + chip.watchdog_period_us;
    }
}

uint32_t reset_flags()
{
    return retained().reset_flags;
}

// Ignored once in reset, so that the next boot still finds the cause that was just recorded.
void clear_reset_flags()
{
    if (!in_reset()) {
        retained().reset_flags &= ~kResetFlagMask;
    }
}

uint32_t backup_read(uint8_t index)
{
    return index < kBackupRegisterCount ? retained().backup[index] : 0;
}

// Refused writes are dropped silently and not counted, so firmware must call
// backup_domain_write_enable first in each boot.
void backup_write(uint8_t index, uint32_t value)
{
    if (index >= kBackupRegisterCount || !chip.backup_writable || in_reset()) {
        return;
    }
    retained().backup[index] = value;
    chip.backup_writes++;
}

bool rtc_clock_enabled()
{
    return (retained().backup_domain & kRtcEnabled) != 0;
}

void rtc_clock_enable_lsi()
{
    if (!chip.backup_writable || in_reset()) {
        return;
    }
    uint32_t &domain = retained().backup_domain;
    // The old source is cleared before the new one is set; ORing alone would turn source 1 into 3.
    domain = (domain & ~kRtcSourceMask) | kRtcSourceLsi | kRtcEnabled;
}

void backup_domain_write_enable()
{
    chip.backup_writable = true;
}

void read_unique_id(uint8_t id[kUniqueIdLength])
{
    memcpy(id, retained().unique_id, kUniqueIdLength);
}

// Does not return. If the watchdog has already caused a reset, its cause is kept and the caller
// still stops here.
void system_reset()
{
    enter_reset(host::ResetCause::software, kResetFlagSoftware);
    // The core stops here; the host board ends the boot once every context waits.
    for (;;) {
        kernel::sleep(kernel::kForever);
    }
}

namespace host {

// `unique_id` must not point into `state`, which is cleared before the id is copied.
void power_on(RetainedState &state, const uint8_t unique_id[kUniqueIdLength])
{
    memset(&state, 0, sizeof(state));
    state.reset_flags = kResetFlagPowerOn | kResetFlagPin;
    memcpy(state.unique_id, unique_id, kUniqueIdLength);
}

// The state is only referenced, so it must outlive the boot. With null, the first access through
// retained() halts.
void begin_boot(RetainedState *state)
{
    chip = Chip();
    chip.retained = state;
}

ResetCause reset_requested()
{
    return chip.reset;
}

bool watchdog_running()
{
    return chip.watchdog_running;
}

uint64_t watchdog_deadline_us()
{
    return chip.watchdog_deadline_us;
}

uint32_t backup_write_count()
{
    return chip.backup_writes;
}

}  // namespace host

}  // namespace mcu

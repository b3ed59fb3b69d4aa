/*
 * Gives the board's utility interface its implementation, mostly by handing each request to the
 * board's system information, tone alarm, DMA, watchdog or output code. The parts with logic of
 * their own choose the alarm timer's output pin, check a bootloader image against flash, and carry
 * a record of state across resets. That record has two copies: a live one that is saved, and one
 * that keeps what the last restore found. Several methods reach drivers through the global hal
 * object, so its pointers must be set before they are called.
 */
#include "board/chibios/util.h"

#include "board/chibios/board_pin_table.h"
#include "board/chibios/bootloader_update.h"
#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/rc_output.h"
#include "board/chibios/shared_dma.h"
#include "board/chibios/system_info.h"
#include "board/common/watchdog.h"
#include "board/hal/flash.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/uart_driver.h"
#include "board/hwdef.h"
#include "core/filesystem/romfs.h"
#include "platform/mcu/flash.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

namespace {

// The watchdog calls count in 32-bit words, not bytes: 19 words are 76 bytes. A field that changes
// the record's word count stops the build at the assertion below.
constexpr uint32_t WORDS_OF_RECORD = sizeof(PersistentData) / sizeof(uint32_t);
static_assert(WORDS_OF_RECORD == 19, "the record fills backup registers 1 to 19");
static_assert(SYSTEM_ID_SIZE == NV_HAL::Util::SYSTEM_ID_SIZE, "one size of the system id");
static_assert(ToneAlarm::TYPE_DSHOT == NV_HAL::Util::ALARM_DSHOT, "one DShot alarm bit");

// The alarm timer sits on the APB1 bus, whose timers run at TIM2's clock.
constexpr uint32_t ALARM_TIMER_CLOCK_HZ = hwdef::TIM2_CLOCK_HZ;

// Whether channel `channel` of output timer `timer` drives its complementary (N) pin.
bool complementary_channel(uint8_t timer, uint8_t channel)
{
    for (const hwdef::OutputGroup &group : hwdef::OUTPUT_GROUPS) {
        // The channel bound is tested before channel_modes is indexed. A timer absent from the
        // table, or a channel out of range, ends as false, meaning the normal pin.
        if (group.timer == timer && channel < mcu::kPwmChannels) {
            const auto mode = mcu::ChannelOutput(group.channel_modes[channel]);
            return mode == mcu::ChannelOutput::complementary_active_high ||
                   mode == mcu::ChannelOutput::complementary_active_low;
        }
    }
    return false;
}

// The bootloader update on this board: the image from the ROM files, the flash as the
// processor maps it, the scheduler's announcements and operator texts at info severity.
class RomBootloaderBoard final : public BootloaderUpdate::Board {
public:
    uint8_t *find_rom_file(const char *name, uint32_t &size) override
    {
        // The const is cast away only to fit the interface; the buffer goes back through
        // free_rom_file().
        return const_cast<uint8_t *>(NV_ROMFS::find_decompress(name, size));
    }
    void free_rom_file(uint8_t *data) override { NV_ROMFS::free(data); }
    bool flash_matches(uint32_t address, const uint8_t *data, uint32_t length) override
    {
        const uint32_t end = mcu::kFlashBase + mcu::kFlashSize;
        // Comparing length with the room left avoids a sum that could wrap. For an address 16
        // bytes before the end, a length of 17 fails as 17 > 16, while address + 0xFFFFFFF0 would
        // wrap to 32 bytes before the end and seem to fit. Testing address > end first keeps end -
        // address from going below zero.
        if (address < mcu::kFlashBase || address > end || length > end - address) {
            return false;
        }
        // Volatile makes each comparison a real read of the flash, not a value the compiler
        // remembers from before a write.
        const volatile uint8_t *flash = mcu::flash_memory(address);
        for (uint32_t i = 0; i < length; i++) {
            if (flash[i] != data[i]) {
                return false;
            }
        }
        return true;
    }
    void expect_delay_ms(uint32_t ms) override { hal.scheduler->expect_delay_ms(ms); }
    void delay_ms(uint16_t ms) override { hal.scheduler->delay(ms); }
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    void send_text(const char *text) override { NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s", text); }
};

}  // namespace

Util::Util()
{
    tone_alarm.set_dshot_escs(&esc_beeps);
}

bool Util::was_watchdog_reset() const
{
    return stm32_was_watchdog_reset();
}

bool Util::sensors_optional() const
{
    return hwdef::FEATURE_SENSORS_OPTIONAL;
}

// On this board the HAL object's output driver is the board's own.
NV_HAL::Util::safety_state Util::safety_switch_state()
{
    // The cast has no run-time check, so hal.rcout must point to this board's RCOutput. The state
    // is converted by number, so both enumerations must agree in value.
    return safety_state(static_cast<RCOutput *>(hal.rcout)->_safety_switch_state());
}

void Util::set_hw_rtc(uint64_t time_utc_usec)
{
    ChibiOS::set_hw_rtc(time_utc_usec);
}

uint64_t Util::get_hw_rtc() const
{
    return ChibiOS::get_hw_rtc();
}

NV_HAL::Util::FlashBootloader Util::flash_bootloader()
{
    RomBootloaderBoard board;
    BootloaderUpdate update(board, *hal.flash);
    return FlashBootloader(update.flash_bootloader());
}

bool Util::get_system_id(char buf[SYSTEM_ID_SIZE])
{
    return ChibiOS::get_system_id(buf);
}

bool Util::get_system_id_unformatted(uint8_t buf[], uint8_t &len)
{
    return ChibiOS::get_system_id_unformatted(buf, len);
}

bool Util::toneAlarm_init(uint8_t types)
{
    mcu::PwmConfig config{};
    config.input_clock_hz = ALARM_TIMER_CLOCK_HZ;
    // The timer is configured before the pin is switched over to it, and both come before the tone
    // alarm receives the timer. The false selects the normal output, not the complementary one.
    alarm_timer.attach(board_pins::ALARM_TIMER, config, false);
    mcu::line_set_mode(board_pins::ALARM_LINE, mcu::mode_alternate(board_pins::ALARM_ALTERNATE));
    return tone_alarm.init(types, &alarm_timer, board_pins::ALARM_TIMER_CHANNEL);
}

void Util::toneAlarm_init(const mcu::PwmConfig &config, uint8_t timer, uint8_t channel, bool active_high)
{
    // Only the choice of pin comes from the output table: active-high and active-low complementary
    // modes both give true here, and the polarity is passed separately as active_high.
    alarm_timer.attach(timer, config, complementary_channel(timer, channel));
    tone_alarm.init(alarm_timer, channel, active_high);
}

void Util::toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms)
{
    tone_alarm.set_buzzer_tone(frequency, volume, duration_ms, get_soft_armed());
}

bool Util::EscBeeps::dshot_active() const
{
    // A missing output driver counts as no DShot, so this can be asked before one exists.
    return hal.rcout != nullptr && hal.rcout->get_dshot_esc_type() != NV_HAL::RCOutput::DSHOT_ESC_NONE;
}

bool Util::EscBeeps::send_dshot_command(uint8_t command, uint8_t channel, uint32_t duration_ms, uint16_t repeat_count,
                                        bool priority)
{
    // Uses hal.rcout without a null test, so dshot_active() must have returned true beforehand.
    return hal.rcout->send_dshot_command(command, channel, duration_ms, repeat_count, priority);
}

void Util::thread_info(ExpandingString &str)
{
    ChibiOS::thread_info(str, get_main_thread());
}

void Util::dma_info(ExpandingString &str)
{
    Shared_DMA::dma_info(str);
}

void Util::mem_info(ExpandingString &str)
{
    ChibiOS::mem_info(str);
}

void Util::uart_info(ExpandingString &str)
{
    NV_HAL::UARTDriver *ports[INFO_SERIAL_PORTS];
    for (uint8_t i = 0; i < INFO_SERIAL_PORTS; i++) {
        ports[i] = hal.serial(i);
    }
    ChibiOS::uart_info(str, ports);
}

void Util::timer_info(ExpandingString &str)
{
    hal.rcout->timer_info(str);
}

bool Util::get_random_vals(uint8_t *data, size_t size)
{
    return ChibiOS::get_random_vals(data, size);
}

void Util::log_stack_info()
{
    stack_log.set_main_thread(get_main_thread());
    // Each call logs a single record, written as raw bytes, so the layout of log_STAK is also the
    // layout in the log.
    const log_STAK record = stack_log.next(NV_HAL::micros64());
    NV_HAL::write_log_block(&record, sizeof(record));
}

void Util::restore_persistent_data()
{
    // The load must come before the copy, which then keeps the restored values while the live
    // record changes. Call this before the first save, which overwrites the same 19 registers.
    stm32_watchdog_load(reinterpret_cast<uint32_t *>(&persistent_data), WORDS_OF_RECORD);
    last_persistent_data = persistent_data;
}

void Util::save_persistent_data()
{
    stm32_watchdog_save(reinterpret_cast<const uint32_t *>(&persistent_data), WORDS_OF_RECORD);
}

}  // namespace ChibiOS

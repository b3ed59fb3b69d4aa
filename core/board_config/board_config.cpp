#include "core/board_config/board_config.h"

#include "board/chibios/board_options.h"
#include "board/chibios/raw_console.h"
#include "board/common/time_base.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"

namespace {

constexpr uint32_t ERROR_REPORT_INTERVAL_MS = 5000;
constexpr uint16_t ERROR_LOOP_SLEEP_MS = 5;
constexpr uint32_t ERROR_LOOP_EXPECTED_DELAY_MS = 10;
// The error's format: "<type>: <format>" cut at this many characters.
constexpr size_t ERROR_FORMAT_SIZE = 52;
constexpr size_t ERROR_TEXT_SIZE = 128;
constexpr size_t ALLOCATION_FORMAT_SIZE = 64;

constexpr int8_t SD_SLOWDOWN_LIMIT = 32;
// The card is given up after the attempt whose slowdown count reaches this.
constexpr int8_t SD_LAST_SLOWDOWN_ATTEMPT = 7;
constexpr uint16_t SD_RETRY_SLEEP_MS = 5;

constexpr uint16_t BOOT_DELAY_AFTER_ARMED_WATCHDOG_MS = 200;

constexpr uint8_t SAFETY_POLLS = 20;
constexpr uint16_t SAFETY_POLL_MS = 20;
constexpr uint8_t SAFETY_BUTTON_PRESS_COUNT = 10;

struct NoLinks : NV_BoardConfig::Links {
} default_links_object;
NV_BoardConfig::Links *links = &default_links_object;

}  // namespace

NV_BoardConfig *NV_BoardConfig::_singleton;
bool NV_BoardConfig::_in_error_loop;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BoardConfig::var_info[] = {
    // A number for the user's own use.
    PARAM_ROW("SERIAL_NUM", 5, NV_BoardConfig, vehicleSerialNumber, 0),
    // 0: the safety switch is off from start-up.
    PARAM_ROW("SAFETY_DEFLT", 6, NV_BoardConfig, safety_enable, 1),
    // Output channels (bit per channel) driven while the safety switch is on.
    PARAM_ROW("SAFETY_MASK", 7, NV_BoardConfig, ignore_safety_channels, 0),
    // Safety button: bit 0 may turn safety off, bit 1 on, bit 2 also while armed.
    PARAM_ROW("SAFETYOPTION", 13, NV_BoardConfig, safety_option, 3),
    PARAM_NESTED_GROUP("RTC_", 14, NV_BoardConfig, rtc, NV_RTC),
    // SD-card clock slowdown (0..32).
    PARAM_ROW("SD_SLOWDOWN", 17, NV_BoardConfig, _sdcard_slowdown, 0),
    // Bit 0 watchdog, bit 1 no file transfer, bit 2 internal parameters settable, bit 3
    // safety on at disarm.
    PARAM_ROW("OPTIONS", 19, NV_BoardConfig, _options, 1),
    // Milliseconds to wait at start-up.
    PARAM_ROW("BOOT_DELAY", 20, NV_BoardConfig, _boot_delay_ms, 0),
    // Alternative pin configuration.
    PARAM_ROW("ALT_CONFIG", 22, NV_BoardConfig, _alt_config, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BoardConfig::NV_BoardConfig()
{
    if (_singleton == nullptr) {
        _singleton = this;
    }
    NV_Param::setup_object_defaults(this, var_info);
    ChibiOS::set_board_options_reader([](uint32_t &options) {
        const NV_BoardConfig *config = NV::boardConfig();
        if (config == nullptr) {
            return false;
        }
        options = config->get_options();
        return true;
    });
}

void NV_BoardConfig::set_links(Links *new_links)
{
    links = new_links != nullptr ? new_links : &default_links_object;
}

void NV_BoardConfig::init()
{
    vehicleSerialNumber._convert_parameter_width(nv_var_type::INT16, 1.0f, false);

    board_setup();

    rtc.set_utc_usec(stm32_get_utc_usec(), NV_RTC::SOURCE_HW);

    if (_boot_delay_ms > 0) {
        uint16_t delay_ms = uint16_t(_boot_delay_ms.get());
        if (hal.util->was_watchdog_reset() && hal.util->persistent_data.was_armed &&
            delay_ms > BOOT_DELAY_AFTER_ARMED_WATCHDOG_MS) {
            delay_ms = BOOT_DELAY_AFTER_ARMED_WATCHDOG_MS;
        }
        hal.scheduler->delay(delay_ms);
    }

    sdcard_retry();
}

void NV_BoardConfig::board_setup()
{
    links->board_setup();
}

// Every attempt runs at the configured slowdown; after a success the count of attempts is
// kept (in RAM) as the slowdown for the card driver's later remounts.
void NV_BoardConfig::sdcard_retry()
{
    int8_t slowdown = _sdcard_slowdown.get();
    slowdown = slowdown < 0 ? 0 : (slowdown > SD_SLOWDOWN_LIMIT ? SD_SLOWDOWN_LIMIT : slowdown);
    for (;;) {
        if (links->retry_mount()) {
            _sdcard_slowdown.set(slowdown);
            return;
        }
        hal.scheduler->delay(SD_RETRY_SLEEP_MS);
        slowdown++;
        if (slowdown > SD_LAST_SLOWDOWN_ATTEMPT) {
            console_printf("SDCard failed to start\n");
            return;
        }
    }
}

void NV_BoardConfig::init_safety()
{
    board_init_safety();
    board_init_debug();
}

void NV_BoardConfig::board_init_safety()
{
    bool force_safety_off = safety_enable.get() == 0;
    if (!force_safety_off && hal.util->was_watchdog_reset() &&
        hal.util->persistent_data.safety_state == SAFETY_ARMED) {
        force_safety_off = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Forcing safety off for watchdog\n");
    }
    if (!force_safety_off) {
        return;
    }
    links->force_safety_off();
    for (uint8_t i = 0; i < SAFETY_POLLS && links->safety_switch_state() != SAFETY_ARMED; i++) {
        hal.scheduler->delay(SAFETY_POLL_MS);
    }
}

void NV_BoardConfig::set_default_safety_ignore_mask(uint32_t mask)
{
    ignore_safety_channels.set_default(int32_t(mask));
}

bool NV_BoardConfig::safety_button_handle_pressed(uint8_t press_count)
{
    if (press_count != SAFETY_BUTTON_PRESS_COUNT) {
        return false;
    }
    const uint16_t options = get_safety_button_options();
    if ((options & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_ARMED) == 0 && hal.util->get_soft_armed()) {
        return false;
    }
    switch (links->safety_switch_state()) {
    case SAFETY_DISARMED:
        return (options & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_OFF) != 0;
    case SAFETY_ARMED:
        return (options & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_ON) != 0;
    default:
        return true;
    }
}

// The error loop: the vehicle stops here, reporting the error every 5 s on the console and
// to the ground station, whose link stays served so that parameters can still be changed.
// The arguments are formatted into the text once per report (a va_list is read only once).
void NV_BoardConfig::throw_error(const char *err_type, const char *fmt, va_list args)
{
    _in_error_loop = true;
    char error_format[ERROR_FORMAT_SIZE];
    NV_HAL::snprintf(error_format, sizeof(error_format), "%s: %s", err_type, fmt);

    uint32_t last_report_ms = 0;
    for (;;) {
        const uint32_t now_ms = NV_HAL::millis();
        if (now_ms - last_report_ms >= ERROR_REPORT_INTERVAL_MS) {
            last_report_ms = now_ms;
            report_error(error_format, args);
        }
        links->update_receive();
        links->update_send();
        hal.scheduler->expect_delay_ms(ERROR_LOOP_EXPECTED_DELAY_MS);
        hal.scheduler->delay(ERROR_LOOP_SLEEP_MS);
        hal.scheduler->expect_delay_ms(0);
    }
}

// One report of an error on the console and to the ground station.
void NV_BoardConfig::report_error(const char *error_format, va_list args)
{
    char text[ERROR_TEXT_SIZE];
    va_list report_args;
    va_copy(report_args, args);
    NV_HAL::vsnprintf(text, sizeof(text), error_format, report_args);
    va_end(report_args);
    console_printf("%s\n", text);
    links->send_critical_text(text);
}

void NV_BoardConfig::sensor_missing(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (!hal.util->sensors_optional()) {
        throw_error("Config Error", fmt, args);
    }
    char error_format[ERROR_FORMAT_SIZE];
    NV_HAL::snprintf(error_format, sizeof(error_format), "%s: %s", "Config Error", fmt);
    report_error(error_format, args);
    va_end(args);
}

void NV_BoardConfig::Links::send_critical_text(const char *text)
{
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "%s", text);
}

void NV_BoardConfig::config_error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    throw_error("Config Error", fmt, args);
}

void NV_BoardConfig::allocation_error(const char *fmt, ...)
{
    char allocation_format[ALLOCATION_FORMAT_SIZE];
    NV_HAL::snprintf(allocation_format, sizeof(allocation_format), "Unable to allocate %s", fmt);
    va_list args;
    va_start(args, fmt);
    throw_error("Allocation Error", allocation_format, args);
}

NV_BoardConfig *NV::boardConfig()
{
    return NV_BoardConfig::get_singleton();
}

#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "board/hal/printf_format.h"
#include "core/param/param.h"
#include "core/rtc/rtc.h"

// The board-level parameters (group "BRD_"), the board's bring-up at vehicle start, the
// safety switch's start-up state and button rules, and the two fatal start-up error loops
// that stop the vehicle but keep the ground-station link alive.
class NV_BoardConfig {
public:
    // Safety switch states as the board reports them.
    enum safety_state : uint8_t {
        SAFETY_NONE = 0,
        SAFETY_DISARMED = 1,  // safety on
        SAFETY_ARMED = 2,     // safety off
    };

    enum board_options : uint32_t {
        BOARD_OPTION_WATCHDOG = 1U << 0,
        DISABLE_FTP = 1U << 1,
        ALLOW_SET_INTERNAL_PARM = 1U << 2,
        BOARD_OPTION_SAFETY_ON_DISARM = 1U << 3,
    };

    enum safety_options : uint16_t {
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_OFF = 1U << 0,
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_ON = 1U << 1,
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_ARMED = 1U << 2,
    };

    // What the board configuration drives beyond itself: the board's drivers, the file
    // system's card mount and the ground-station link. Their owners install it; without
    // it there is nothing to bring up, no card and no link.
    class Links {
    public:
        // Starts the board's GPIO, RC input and RC output drivers, in this order.
        virtual void board_setup() {}
        virtual void force_safety_off() {}
        virtual uint8_t safety_switch_state() { return SAFETY_NONE; }
        // One attempt to mount the SD card.
        virtual bool retry_mount() { return false; }
        // Lets the ground-station link receive and send.
        virtual void update_receive() {}
        virtual void update_send() {}
        // The error loop's report, whole, at critical severity: a text longer than one
        // status text goes out in parts rather than cut.
        virtual void send_critical_text(const char *text);

    protected:
        ~Links() = default;
    };

    NV_BoardConfig();
    NV_BoardConfig(const NV_BoardConfig &) = delete;
    NV_BoardConfig &operator=(const NV_BoardConfig &) = delete;

    static NV_BoardConfig *get_singleton() { return _singleton; }
    static void set_links(Links *links);

    void init();
    void init_safety();
    void set_default_safety_ignore_mask(uint32_t mask);
    bool safety_button_handle_pressed(uint8_t press_count);

    uint32_t get_safety_mask() const { return uint32_t(ignore_safety_channels.get()); }
    uint16_t get_safety_button_options() const { return uint16_t(safety_option.get()); }
    uint32_t get_options() const { return uint32_t(_options.get()); }
    int8_t get_sdcard_slowdown() const { return _sdcard_slowdown; }
    uint8_t get_alt_config() const { return uint8_t(_alt_config.get()); }
    int32_t get_serial_number() const { return vehicleSerialNumber; }

    // Never return.
    [[noreturn]] static void config_error(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);
    [[noreturn]] static void allocation_error(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);
    // A sensor the vehicle needs is missing: a configuration error, except on a board
    // whose sensors may be absent (Util::sensors_optional), where the error is reported
    // once and start-up goes on without the sensor.
    static void sensor_missing(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);

    // Set once an error loop runs.
    static bool in_error_loop() { return _in_error_loop; }

    static const NV_Param::GroupInfo var_info[];

private:
    [[noreturn]] static void throw_error(const char *err_type, const char *fmt, va_list args)
        NV_PRINTF_FORMAT(2, 0);
    static void report_error(const char *error_format, va_list args) NV_PRINTF_FORMAT(1, 0);
    void board_setup();
    void board_init_safety();
    void board_init_debug() {}
    void sdcard_retry();

    static NV_BoardConfig *_singleton;
    static bool _in_error_loop;

    NV_Int32 vehicleSerialNumber;
    NV_Int8 safety_enable;
    NV_Int32 ignore_safety_channels;
    NV_Int16 safety_option;
    NV_RTC rtc;
    NV_Int8 _sdcard_slowdown;
    NV_Int32 _options;
    NV_Int16 _boot_delay_ms;
    NV_Int8 _alt_config;
};

namespace NV {
NV_BoardConfig *boardConfig();
}

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/param.h"
#include "io/notify/notify_device.h"
#include "mavlink/messages.h"

// What the vehicle shows the pilot through LEDs and sounds. Every library that has
// something to show writes it into two shared records: `flags`, conditions that hold
// until cleared, and `events`, one-shot events that live until the next update. The front
// end owns up to six devices, created at start-up from the NTF_ parameters, and runs
// each of them at 50 Hz.
class NV_Notify {
public:
    static constexpr uint8_t MAX_DEVICES = 6;
    static constexpr size_t SEND_TEXT_LEN = 50;
    static constexpr size_t FLIGHT_MODE_STR_LEN = 4;
    // Longest tune a PLAY_TUNE message passes on.
    static constexpr size_t MAX_TUNE_LEN = 99;

    // Conditions, one byte each (0 = false). The DroneCAN node reads them by offset: the
    // order is fixed.
    struct notify_flags_and_values_type {
        bool sensors_initialising;   // gyro calibration at start, simple accelerometer calibration
        uint8_t gps_fix_type;        // fix status of the primary GPS
        uint8_t gps_satellites;      // satellites used by the primary GPS
        uint8_t mode_number;         // current flight mode
        bool armed;
        bool in_flight;              // not landed
        bool prearm_passed;
        bool prearm_gps_passed;
        bool trim_in_progress;
        bool esc_cal_or_motor_test;  // also compass-motor calibration
        bool radio_failsafe;
        bool battery_failsafe;
        bool gcs_failsafe;
        bool ekf_failsafe;
        bool parachute_released;
        bool ekf_unhealthy;          // navigation filter variance check failing
        bool autonomous_mode;
        bool reboot_pending;
        bool compass_cal_active;     // compass calibration or learning
        bool spare19;
        bool nav_status_13;          // bits 13, 14 and 4 of the navigation filter status
        bool nav_status_14;
        bool nav_status_4;
        bool lost_vehicle_alarm;
        bool throw_pending;
        bool power_off_pending;
        bool spare26;
        bool spare27;
        bool gyro_init_done;
    };

    // One-shot events: writers set their bit, the update clears the word after every
    // device ran.
    struct notify_events_type {
        uint32_t arm_failed : 1;
        uint32_t mode_changed : 1;
        uint32_t mode_change_refused : 1;
        uint32_t failsafe_mode_changed : 1;
        uint32_t spare4 : 1;
        uint32_t spare5 : 1;
        uint32_t autotune_step : 1;
        uint32_t mission_done : 1;
        uint32_t waypoint_reached : 1;
        uint32_t compass_cal_begun : 1;
        uint32_t compass_cal_accepted : 1;
        uint32_t compass_cal_failed : 1;
        uint32_t compass_cal_cancelled : 1;
        uint32_t unused : 19;
    };

    static notify_flags_and_values_type flags;
    static notify_events_type events;

    NV_Notify();
    NV_Notify(const NV_Notify &) = delete;
    NV_Notify &operator=(const NV_Notify &) = delete;

    static NV_Notify *get_singleton() { return _singleton; }

    // Start-up: creates the devices. These two live with the device drivers, in
    // nv_notify_devices.
    void init();
    // Creates the devices that NTF_LED_TYPES and the buzzer settings ask for, once: the
    // LED drivers by type bit, then the buzzer and the tone alarm, at most MAX_DEVICES.
    void add_backends();
    // Takes `device`, gives it the front end and initialises it; a device that does not
    // initialise, or finds every slot taken, is deleted. True when it was kept.
    bool add_device(NotifyDevice *device);

    // 50 Hz: every device's update, then the events are cleared.
    void update();

    void handle_led_control(const mavlink_message_t &msg);
    // The tune is the first field followed by as much of the second as fits in
    // MAX_TUNE_LEN characters.
    void handle_play_tune(const mavlink_message_t &msg);
    void play_tune(const char *tune);

    // For displays: the last status text and the flight mode's short name.
    void send_text(const char *text);
    void set_flight_mode_str(const char *name);
    const char *get_text() const { return _send_text; }
    uint32_t get_text_updated_millis() const { return _send_text_updated_millis; }
    const char *get_flight_mode_str() const { return _flight_mode_str; }

    uint8_t num_devices() const { return _num_devices; }

    // Parameter values for the devices.
    int8_t get_led_brightness() const { return _rgb_led_brightness; }
    int8_t get_buzzer_types() const { return _buzzer_type; }
    int8_t get_rgb_led_override() const { return _rgb_led_override; }
    int8_t get_buzz_pin() const { return _buzzer_pin; }
    int32_t get_led_types() const { return _led_type; }
    int8_t get_buzz_level() const { return _buzzer_level; }
    int8_t get_buzz_volume() const { return _buzzer_volume; }
    int8_t get_led_len() const { return _led_len; }

    static const NV_Param::GroupInfo var_info[];

private:
    static NV_Notify *_singleton;
    static uint8_t _num_devices;
    static NotifyDevice *_devices[MAX_DEVICES];

    NV_Int8 _rgb_led_brightness;
    NV_Int8 _buzzer_type;
    NV_Int8 _rgb_led_override;
    NV_Int8 _buzzer_pin;
    NV_Int32 _led_type;
    NV_Int8 _buzzer_level;
    NV_Int8 _buzzer_volume;
    NV_Int8 _led_len;

    char _send_text[SEND_TEXT_LEN + 1] = {};
    uint32_t _send_text_updated_millis = 0;
    char _flight_mode_str[FLIGHT_MODE_STR_LEN + 1] = {};
};

static_assert(sizeof(bool) == 1, "each condition is one byte");
static_assert(sizeof(NV_Notify::notify_flags_and_values_type) == 29, "29 condition bytes");
static_assert(offsetof(NV_Notify::notify_flags_and_values_type, armed) == 4, "fixed order");
static_assert(offsetof(NV_Notify::notify_flags_and_values_type, compass_cal_active) == 18, "fixed order");
static_assert(offsetof(NV_Notify::notify_flags_and_values_type, lost_vehicle_alarm) == 23, "fixed order");
static_assert(offsetof(NV_Notify::notify_flags_and_values_type, gyro_init_done) == 28, "fixed order");
static_assert(sizeof(NV_Notify::notify_events_type) == 4, "one 32-bit word");

namespace NV {
// The notification front end; null before the vehicle constructed it.
NV_Notify *notify();
}

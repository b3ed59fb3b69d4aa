#include "io/notify/notify.h"

#include <string.h>

#include "board/hal/system.h"

NV_Notify *NV_Notify::_singleton;
uint8_t NV_Notify::_num_devices;
NotifyDevice *NV_Notify::_devices[NV_Notify::MAX_DEVICES];
NV_Notify::notify_flags_and_values_type NV_Notify::flags;
NV_Notify::notify_events_type NV_Notify::events;

namespace {
// NTF_LED_TYPES by default: the Toshiba-style LEDs on both buses, and the LP5562 and
// IS31FL3195 on every bus.
constexpr int32_t DEFAULT_LED_TYPES = 0x1E007;

// The length of a text field that is NUL-terminated only when shorter than the field.
size_t field_length(const char *field, size_t size)
{
    const void *end = memchr(field, '\0', size);
    return end == nullptr ? size : size_t(static_cast<const char *>(end) - field);
}
}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Notify::var_info[] = {
    // LED brightness: 0 off, 1 low, 2 medium, 3 high.
    PARAM_ROW("LED_BRIGHT", 0, NV_Notify, _rgb_led_brightness, 3),
    // Buzzer kinds (bit 2: beeps also as DroneCAN beep commands; 0: no buzzer or tones).
    PARAM_ROW("BUZZ_TYPES", 1, NV_Notify, _buzzer_type, 0),
    // LED pattern source: 0 standard, 1 ground station, 2 red/green by arming, 3 traffic light.
    PARAM_ROW("LED_OVERRIDE", 2, NV_Notify, _rgb_led_override, 0),
    // GPIO pin of a plain buzzer (0 or less: none).
    PARAM_ROW("BUZZ_PIN", 5, NV_Notify, _buzzer_pin, -1),
    // LED drivers to create, one bit each.
    PARAM_ROW("LED_TYPES", 6, NV_Notify, _led_type, DEFAULT_LED_TYPES),
    // Pin level that sounds the plain buzzer.
    PARAM_ROW("BUZZ_ON_LVL", 7, NV_Notify, _buzzer_level, 1),
    // Tone volume in percent.
    PARAM_ROW("BUZZ_VOLUME", 8, NV_Notify, _buzzer_volume, 100),
    // LEDs per serial LED string.
    PARAM_ROW("LED_LEN", 9, NV_Notify, _led_len, 1),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Notify::NV_Notify()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_Notify must be singleton");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

bool NV_Notify::add_device(NotifyDevice *device)
{
    if (device == nullptr) {
        return false;
    }
    if (_num_devices >= MAX_DEVICES) {
        delete device;
        return false;
    }
    device->pNotify = this;
    if (!device->init()) {
        delete device;
        return false;
    }
    _devices[_num_devices++] = device;
    return true;
}

void NV_Notify::update()
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->update();
    }
    events = notify_events_type{};
}

void NV_Notify::handle_led_control(const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->handle_led_control(msg);
    }
}

void NV_Notify::handle_play_tune(const mavlink_message_t &msg)
{
    mavlink_play_tune_t packet;
    mavlink_msg_play_tune_decode(&msg, &packet);
    // Neither field need be terminated when it is full.
    char tune[MAX_TUNE_LEN + 1];
    const size_t first = field_length(packet.tune, sizeof(packet.tune));
    memcpy(tune, packet.tune, first);
    size_t second = field_length(packet.tune2, sizeof(packet.tune2));
    if (second > MAX_TUNE_LEN - first) {
        second = MAX_TUNE_LEN - first;
    }
    memcpy(tune + first, packet.tune2, second);
    tune[first + second] = '\0';
    play_tune(tune);
}

void NV_Notify::play_tune(const char *tune)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->play_tune(tune);
    }
}

void NV_Notify::send_text(const char *text)
{
    strncpy(_send_text, text, SEND_TEXT_LEN);
    _send_text[SEND_TEXT_LEN] = '\0';
    _send_text_updated_millis = NV_HAL::millis();
}

void NV_Notify::set_flight_mode_str(const char *name)
{
    strncpy(_flight_mode_str, name, FLIGHT_MODE_STR_LEN);
    _flight_mode_str[FLIGHT_MODE_STR_LEN] = '\0';
}

NV_Notify *NV::notify()
{
    return NV_Notify::get_singleton();
}
